'use strict';

// Loads the native add-on built by CMake and re-exports its two exports, with frames() (the async
// iterator over the native onFrames notification, lib/frames.js) added to the class. The build directory is
// build/ under the package root, or TORVANE_BUILD_DIR (relative to the root, or absolute), the
// same setting the build and test scripts use.

const fs = require('node:fs');
const path = require('node:path');

const packageRoot = path.resolve(__dirname, '..');
const addonPath = path.resolve(packageRoot, process.env.TORVANE_BUILD_DIR || 'build', 'torvane.node');

function loadAddon() {
  if (!fs.existsSync(addonPath)) {
    // An installed package builds in its install script, which npm may have skipped: newer npm
    // releases run a dependency's install script only once the project approves it.
    const remedy = fs.existsSync(path.join(packageRoot, '.git'))
      ? 'run `npm run build` in the package root first'
      : 'its install script builds it; if npm skipped the script, approve it with ' +
        '`npm approve-scripts torvane` and run `npm rebuild torvane`';
    throw new Error(`torvane: the native add-on has not been built (no file at ${addonPath}); ${remedy}`);
  }
  try {
    return require(addonPath);
  } catch (cause) {
    throw new Error(`torvane: failed to load the native add-on at ${addonPath}: ${cause.message}`, {
      cause,
    });
  }
}

const addon = loadAddon();
addon.WebTransportClient.prototype.frames = require('./frames.js').frames;

module.exports = {
  ConnectionStatus: addon.ConnectionStatus,
  WebTransportClient: addon.WebTransportClient,
};
