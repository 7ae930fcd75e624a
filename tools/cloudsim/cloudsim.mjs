#!/usr/bin/env node
// Stand-in for the cloud service: the HTTP API (plain and TLS on one port), checked the way the
// real service checks it, and a control interface for tests and the demo.
//
//   node cloudsim.mjs [--host 127.0.0.1] [--port 0] [--broker-port 0] [--control-port 0]
//                     [--settings FILE] [--certs DIR] [--base /index.php/v2/]  (--help: the options)
//
// The control port also serves the web page a person drives the terminals with (at /).
// The MQTT broker (MQTT 3.1.1 over WebSocket at /mqtt, plain and TLS on one port) is announced
// in get_config_mqtt. Release packages registered with POST /packages are served at /pkg/NAME on
// the API port. Prints one JSON line when ready:
// {"api":PORT,"broker":PORT,"control":PORT,"ca":PATH,"base":...}.
//
// A request it cannot read (a body that is not a JSON object, a path that does not decode) is
// answered 400 and the simulator goes on. The service itself is lib/service.mjs, which other
// programs can import; this is its command line.
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { Cloudsim, defaultOptions } from './lib/service.mjs';

const usage = `Usage: node cloudsim.mjs [options]
Local stand-in for the cloud service: the HTTP API, an MQTT broker over WebSocket and a control
interface with the web page at / (all on 127.0.0.1 unless --host says otherwise).

  --host HOST            address of the API and the broker (default 127.0.0.1)
  --port N               API port, plain HTTP and TLS on one port (default 0: any free port)
  --broker-port N        MQTT over WebSocket port, ws and wss at /mqtt (default 0)
  --broker-tcp-port N    also plain MQTT over TCP on 127.0.0.1:N (0: any free port), for a
                         bridge from another broker; announced as "brokerTcp"
  --control-port N       control interface and web page on 127.0.0.1 (default 0)
  --control-socket PATH  the control interface on this Unix socket instead of a port
  --settings FILE        JSON settings merged over the defaults (accounts, keys, release, ...)
  --certs DIR            folder of the test CA and server certificate, made on first use
                         (default tools/cloudsim/certs)
  --base PATH            API base path (default /index.php/v2/)
  --help                 print this text and exit

When ready it prints one JSON line: {"api":PORT,"broker":PORT,"control":PORT,"ca":PATH,"base":...}.
`;
// The signals end the process through exit, so the exit handlers (which remove temporary
// folders) run; installed first, as the start-up below can take a while.
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));

let parsed;
try {
  parsed = parseArgs({
    options: {
      help: { type: 'boolean', default: false },
      host: { type: 'string', default: defaultOptions.host },
      port: { type: 'string', default: '0' },
      'broker-port': { type: 'string', default: '0' },
      'broker-tcp-port': { type: 'string' },
      'control-port': { type: 'string', default: '0' },
      // A Unix socket reaches the control interface from outside the simulator's network namespace.
      'control-socket': { type: 'string' },
      settings: { type: 'string' },
      certs: { type: 'string', default: defaultOptions.certs },
      base: { type: 'string', default: defaultOptions.base },
    },
  });
} catch (err) {
  process.stderr.write(`${err.message}\n\n${usage}`);
  process.exit(2);
}
const opts = parsed.values;
if (opts.help) {
  process.stdout.write(usage);
  process.exit(0);
}

const sim = new Cloudsim({
  host: opts.host,
  port: Number(opts.port),
  brokerPort: Number(opts['broker-port']),
  brokerTcpPort: opts['broker-tcp-port'] === undefined ? undefined : Number(opts['broker-tcp-port']),
  controlPort: Number(opts['control-port']),
  controlSocket: opts['control-socket'],
  settings: opts.settings ? JSON.parse(readFileSync(opts.settings, 'utf8')) : {},
  certs: opts.certs,
  base: opts.base,
});
process.stdout.write(JSON.stringify(await sim.start()) + '\n');
