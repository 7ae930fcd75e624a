// Release packages as the simulator serves them: a file (read from disk at each download), bytes,
// or generated: `size` bytes of a fixed pattern, each 64 KiB chunk numbered in its first four
// bytes, the whole beginning with `head`. Every kind is produced chunk by chunk, so hundreds of
// megabytes are never held.
import { createHash } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { pause } from './http.mjs';

const CHUNK = 64 * 1024;
const PATTERN = Buffer.concat(
  Array.from({ length: CHUNK / 32 }, (_, i) => createHash('sha256').update(`wol-package-${i}`).digest()),
);

// The source of POST /packages' body: { path } | { base64 } | { generate: { size, head } }.
function packageSource(body) {
  if (body.path !== undefined) return { path: body.path };
  if (body.base64 !== undefined) return { bytes: Buffer.from(body.base64, 'base64') };
  if (body.generate)
    return { generate: { size: body.generate.size, head: Buffer.from(body.generate.head ?? '', 'hex') } };
  throw new Error('a package needs path, base64 or generate');
}

export function* generated({ size, head }) {
  for (let offset = 0, n = 0; offset < size; offset += CHUNK, n++) {
    const chunk = Buffer.from(PATTERN.subarray(0, Math.min(CHUNK, size - offset)));
    if (chunk.length >= 4) chunk.writeUInt32BE(n, 0);
    if (offset < head.length) head.copy(chunk, 0, offset, offset + chunk.length);
    yield chunk;
  }
}

function* bytesOf(buffer) {
  for (let offset = 0; offset < buffer.length; offset += CHUNK) yield buffer.subarray(offset, offset + CHUNK);
}

export function chunksOf(source) {
  if (source.path) return createReadStream(source.path, { highWaterMark: CHUNK });
  if (source.bytes) return bytesOf(source.bytes);
  return generated(source.generate);
}

// The package of POST /packages' body, its size and SHA-256 read through once.
export async function measuredPackage(body) {
  const source = packageSource(body);
  const hash = createHash('sha256');
  let size = 0;
  for await (const chunk of chunksOf(source)) {
    hash.update(chunk);
    size += chunk.length;
  }
  return { source, size, sha256: hash.digest('hex') };
}

// Writes the chunks, at most `limit` bytes, waiting `chunkDelayMs` between chunks, and counts
// them in `record.sent` as they go out; stops when the client goes away.
export async function writeChunks(res, chunks, record, { limit = Infinity, chunkDelayMs = 0 } = {}) {
  const closed = new Promise((r) => res.once('close', r));
  for await (const chunk of chunks) {
    if (res.destroyed || record.sent >= limit) break;
    if (record.sent > 0 && chunkDelayMs) await pause(chunkDelayMs);
    const part = chunk.subarray(0, limit - record.sent);
    const flushed = new Promise((r) => res.write(part, r));
    record.sent += part.length;
    await Promise.race([flushed, closed]);
  }
}
