'use strict';
// The add-on exports exactly one dynamic symbol, the module entry.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { addonPath } = require('./api_support.js');

test('napi_register_module_v1 is the only defined dynamic symbol', () => {
  const out = execFileSync('nm', ['-D', '--defined-only', addonPath], { encoding: 'utf8' });
  // "<address> <type> <name>" lines only; nm may print other lines (file names, notes).
  const symbols = out
    .split('\n')
    .map((line) => /^[0-9a-fA-F]+\s+[A-Za-z]\s+(\S+)$/.exec(line.trim()))
    .filter(Boolean)
    .map((m) => m[1]);
  assert.deepEqual(symbols, ['napi_register_module_v1']);
});
