#!/usr/bin/env node
'use strict';

// The `torvane-relay` command of the package: runs the relay executable built by CMake
// (build/torvane-relay under the package root, or under TORVANE_BUILD_DIR) with the same
// arguments and the same stdin, stdout and stderr, passes SIGINT and SIGTERM on, and ends with
// the relay's exit code.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const packageRoot = path.resolve(__dirname, '..');
const relayPath = path.resolve(packageRoot, process.env.TORVANE_BUILD_DIR || 'build', 'torvane-relay');

if (!fs.existsSync(relayPath)) {
  process.stderr.write(
    `torvane-relay: the relay has not been built (no file at ${relayPath}); ` +
      'run `npm run build` in the package root first\n',
  );
  process.exit(1);
}

const relay = spawn(relayPath, process.argv.slice(2), { stdio: 'inherit' });

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    if (relay.exitCode === null && relay.signalCode === null) relay.kill(signal);
  });
}

relay.on('error', (error) => {
  process.stderr.write(`torvane-relay: cannot start ${relayPath}: ${error.message}\n`);
  process.exit(1);
});

relay.on('exit', (code, signal) => {
  // Killed by a signal: the shell's convention, 128 + the signal's number.
  process.exit(code ?? 128 + (os.constants.signals[signal] || 0));
});
