'use strict';
// Numbers the way the demo prints them.

const grouped = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

function integer(value) {
  return grouped.format(Math.round(value));
}

// Milliseconds with a precision that suits their size: 0.08 ms, 0.9 ms, 12 ms.
function ms(value, digits) {
  if (value === null || value === undefined) return '-';
  const fixed = digits ?? (value < 0.1 ? 2 : value < 10 ? 1 : 0);
  return `${value.toFixed(fixed)} ms`;
}

function percent(value) {
  return `${value.toFixed(2)} %`;
}

module.exports = { integer, ms, percent };
