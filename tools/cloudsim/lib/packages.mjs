// Release packages as the simulator serves them: a file (read from disk at each download), bytes,
// or generated: `size` bytes of a fixed pattern, each 64 KiB chunk numbered in its first four
// bytes, the whole beginning with `head`. Every kind is produced chunk by chunk, so hundreds of
// megabytes are never held.
import { createHash } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { BadRequest, pause } from './http.mjs';

const CHUNK = 64 * 1024;
const PATTERN = Buffer.concat(
  Array.from({ length: CHUNK / 32 }, (_, i) => createHash('sha256').update(`wol-package-${i}`).digest()),
);

// The largest generated package: past the terminal's own limit of 512 MiB, so an oversized
// package can still be made, yet its hashing takes seconds, not days.
const MAX_GENERATED_SIZE = 1024 * 1024 * 1024;

// A generated body's size and head from a request, checked: a size past the bound, negative or
// not a whole number is refused, as is a head that is not hexadecimal.
function generateSpec(generate) {
  const { size, head = '' } = generate;
  if (!Number.isSafeInteger(size) || size < 0 || size > MAX_GENERATED_SIZE)
    throw new BadRequest(`generate.size must be a whole number of bytes from 0 to ${MAX_GENERATED_SIZE}`);
  if (typeof head !== 'string' || !/^([0-9a-fA-F]{2})*$/.test(head))
    throw new BadRequest('generate.head must be hexadecimal bytes');
  return { size, head: Buffer.from(head, 'hex') };
}

// The source of POST /packages' body: { path } | { base64 } | { generate: { size, head } }.
function packageSource(body) {
  if (body.path !== undefined) return { path: body.path };
  if (body.base64 !== undefined) return { bytes: Buffer.from(body.base64, 'base64') };
  if (body.generate) return { generate: generateSpec(body.generate) };
  throw new BadRequest('a package needs path, base64 or generate');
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

// Chunks hashed between two turns of the event loop (1 MiB): a synchronous source under `for
// await` never gives the loop a turn of its own, so without these the whole service (its
// requests, the broker, SIGTERM) would wait for the last chunk.
const CHUNKS_PER_TURN = 16;
const nextTurn = () => new Promise((r) => setImmediate(r));

// The package of POST /packages' body, its size and SHA-256 read through once.
export async function measuredPackage(body) {
  const source = packageSource(body);
  const hash = createHash('sha256');
  let size = 0;
  let chunks = 0;
  for await (const chunk of chunksOf(source)) {
    hash.update(chunk);
    size += chunk.length;
    if (++chunks % CHUNKS_PER_TURN === 0) await nextTurn();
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
