#!/usr/bin/env node
'use strict';

// The `torvane-tap` command of the package: runs the torvane-tap executable built by CMake (see
// built_command.js), which needs root or CAP_NET_ADMIN like the executable itself.

require('./built_command.js').runBuilt('torvane-tap');
