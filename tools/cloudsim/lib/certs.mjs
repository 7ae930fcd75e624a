// A test CA and a server certificate for localhost and 127.0.0.1, made with the openssl command
// line on first use and kept in a folder. Several simulators may start at once: each makes its
// own set in a fresh folder and the first to rename it into place wins.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

const filesIn = (dir) => ({ ca: join(dir, 'ca.pem'), cert: join(dir, 'server.pem'), key: join(dir, 'server.key') });

export function ensureTestCertificates(dir) {
  const files = filesIn(dir);
  if (existsSync(files.key)) return files;
  mkdirSync(dirname(dir), { recursive: true });
  const work = mkdtempSync(`${dir}.tmp-`);
  try {
    const run = (...args) => execFileSync('openssl', args, { cwd: work, stdio: ['ignore', 'ignore', 'pipe'] });
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
    run(
      'req',
      '-x509',
      ...ec,
      '-keyout',
      'ca.key',
      '-out',
      'ca.pem',
      '-days',
      '36500',
      '-subj',
      '/CN=wol-terminal test CA',
      '-addext',
      'basicConstraints=critical,CA:TRUE',
      '-addext',
      'keyUsage=critical,keyCertSign,cRLSign',
    );
    run('req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost');
    writeFileSync(
      join(work, 'server.ext'),
      'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n',
    );
    run(
      'x509',
      '-req',
      '-in',
      'server.csr',
      '-CA',
      'ca.pem',
      '-CAkey',
      'ca.key',
      '-CAcreateserial',
      '-out',
      'server.pem',
      '-days',
      '36500',
      '-extfile',
      'server.ext',
    );
    try {
      renameSync(work, dir);
    } catch (err) {
      if (!existsSync(files.key)) throw new Error(`cannot put the test certificates into ${dir}: ${err.message}`);
      // another simulator was first
    }
  } finally {
    // The working folder is gone once renamed; otherwise (another was first, or openssl failed)
    // it goes now.
    rmSync(work, { recursive: true, force: true });
  }
  return files;
}
