'use strict';
// The browser interop tests live beside their page in tests/interop/; the JavaScript test run
// picks them up through this file.
require('../interop/browser.test.js');
