'use strict';
// The package's `torvane-tap` command: it runs the built executable with its arguments and exit
// code, and says so when nothing is built. Needs no root: usage and its errors come first.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, buildDir } = require('./helpers/relay.js');

const launcherPath = path.join(root, 'scripts', 'torvane-tap.js');
const notBuilt = fs.existsSync(path.join(buildDir, 'torvane-tap')) ? false : 'torvane-tap is not built (npm run build)';

test('the torvane-tap command passes its arguments and exit code on', { skip: notBuilt }, () => {
  const help = spawnSync(process.execPath, [launcherPath, '--help'], { encoding: 'utf8', timeout: 5000 });
  assert.equal(help.status, 0, help.stderr);
  assert.match(help.stdout, /--cert-hash/);
  const usage = spawnSync(process.execPath, [launcherPath, 'https://127.0.0.1:1/', '--mtu', '10'], { encoding: 'utf8', timeout: 5000 });
  assert.equal(usage.status, 2);
  assert.match(usage.stderr, /--mtu/);
});

test('the torvane-tap command says when it has not been built', () => {
  const missing = spawnSync(process.execPath, [launcherPath], {
    encoding: 'utf8', timeout: 5000, env: { ...process.env, TORVANE_BUILD_DIR: path.join(root, 'no-such-build') },
  });
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /^torvane-tap: torvane-tap has not been built .*npm run build/);
});
