#!/usr/bin/env node
'use strict';

// The `torvane-relay` command of the package: runs the relay executable built by CMake (see
// built_command.js).

require('./built_command.js').runBuilt('torvane-relay');
