'use strict';
// Certificates made to measure by the test tool torvane-test-cert, each in a temporary directory
// that the caller removes.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { certToolPath } = require('./relay.js');

// options: { days, seconds, key: 'ecdsa-p256' | 'ecdsa-p384' | 'rsa-2048', expired, notYetValid }
function makeCertificate({ days, seconds, key, expired, notYetValid } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-cert-'));
  const args = ['--out-dir', dir];
  if (days !== undefined) args.push('--days', String(days));
  if (seconds !== undefined) args.push('--seconds', String(seconds));
  if (key) args.push('--key', key);
  if (expired) args.push('--expired');
  if (notYetValid) args.push('--not-yet-valid');
  const hash = execFileSync(certToolPath, args, { encoding: 'utf8' }).trim();
  return {
    hash,
    certPath: path.join(dir, 'cert.pem'),
    keyPath: path.join(dir, 'key.pem'),
    relayArgs: ['--cert', path.join(dir, 'cert.pem'), '--key', path.join(dir, 'key.pem')],
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

module.exports = { makeCertificate, certToolPath };
