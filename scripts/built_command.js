'use strict';

// What the package's commands (`torvane-relay`, `torvane-tap`) share: each runs an executable
// built by CMake (build/<name> under the package root, or under TORVANE_BUILD_DIR) with the same
// arguments and the same stdin, stdout and stderr, passes SIGINT and SIGTERM on, and ends with
// the executable's exit code.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const packageRoot = path.resolve(__dirname, '..');

function runBuilt(name) {
  const executable = path.resolve(packageRoot, process.env.TORVANE_BUILD_DIR || 'build', name);
  if (!fs.existsSync(executable)) {
    process.stderr.write(
      `${name}: ${name === 'torvane-relay' ? 'the relay' : name} has not been built (no file at ${executable}); ` +
        'run `npm run build` in the package root first\n',
    );
    process.exit(1);
  }

  const child = spawn(executable, process.argv.slice(2), { stdio: 'inherit' });

  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
    });
  }

  child.on('error', (error) => {
    process.stderr.write(`${name}: cannot start ${executable}: ${error.message}\n`);
    process.exit(1);
  });

  child.on('exit', (code, signal) => {
    // Killed by a signal: the shell's convention, 128 + the signal's number.
    process.exit(code ?? 128 + (os.constants.signals[signal] || 0));
  });
}

module.exports = { runBuilt };
