// Pieces the simulator's servers share: reading bodies, answering requests it cannot read, one
// port for plain HTTP and TLS, and listening.
import net from 'node:net';

export const pause = (ms) => new Promise((r) => setTimeout(r, ms));
export const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// A request the simulator cannot read: answered 400 with the reason.
export class BadRequest extends Error {}

export function parseBodyObject(raw) {
  if (!raw) return {};
  let body;
  try {
    body = JSON.parse(raw);
  } catch (err) {
    throw new BadRequest(`the request body is not JSON: ${err.message}`);
  }
  if (!isObject(body)) throw new BadRequest('the request body is not a JSON object');
  return body;
}

// A server's request handler whose failures answer the request (400 for a request it cannot read,
// 500 with a log line for a fault of its own) instead of ending the simulator.
export function answering(handler) {
  return (req, res) =>
    handler(req, res).catch((err) => {
      const status = err instanceof BadRequest || err instanceof URIError ? 400 : 500;
      if (status === 500) process.stderr.write(`cloudsim: ${req.method} ${req.url}: ${err.stack ?? err}\n`);
      if (res.headersSent) return res.destroy();
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: err.message }));
    });
}

// One port for both schemes: a TLS handshake starts with byte 0x16.
export function sniffingServer(plain, tls) {
  return net.createServer((socket) => {
    socket.once('data', (first) => {
      socket.pause();
      socket.unshift(first);
      (first[0] === 0x16 ? tls : plain).emit('connection', socket);
      process.nextTick(() => socket.resume());
    });
    socket.on('error', () => {});
  });
}

// Resolves once `server` listens on `address` (a port with `host`, or a Unix socket path).
export function listenOn(server, ...address) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(...address, () => {
      server.off('error', reject);
      resolve();
    });
  });
}

// Keeps the connections `server` takes, so that `stop()` ends them as it closes the server;
// resolves once it is closed. `tlsServers` are the TLS servers `server` hands sockets to (see
// sniffingServer): their TLS sockets, once through the handshake, are ended first, each before
// the socket it runs over. On Node 18 a TLS socket whose underlying socket is destroyed never
// closes (Node 20 closes it), so what reads from it, a WebSocket and the broker's client behind
// it, would never hear of the end.
export function stoppable(server, tlsServers = []) {
  const keep = (set) => (s) => {
    set.add(s);
    s.on('close', () => set.delete(s));
  };
  const sockets = new Set();
  const secure = new Set();
  server.on('connection', keep(sockets));
  for (const tls of tlsServers) tls.on('secureConnection', keep(secure));
  return () => {
    const closed = new Promise((r) => server.close(r));
    for (const s of [...secure, ...sockets]) s.destroy();
    return closed;
  };
}
