'use strict';
// The benchmarks still run and report what the README says they report: a short, slow run of
// each, its JSON read back. No figure is judged here; speed is for `npm run bench` to show.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { notBuilt, root } = require('./helpers/relay.js');

function runBenchmark(file) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [path.join(root, 'bench', file), '--size', '1514', '--seconds', '0.5', '--rate', '1000'],
      { cwd: root, timeout: 25000 }, (error, stdout, stderr) => {
        if (error) reject(new Error(`${file} failed: ${error.message}\n${stderr}`));
        else resolve(JSON.parse(stdout));
      });
  });
}

const cases = [
  { file: 'run.js', cpuFields: ['nodeCpuMicrosPerDatagram', 'clientWorkerCpuMicrosPerDatagram', 'relayCpuMicrosPerDatagram'] },
  { file: 'websocket.js', cpuFields: ['nodeCpuMicrosPerMessage', 'serverCpuMicrosPerMessage'] },
];

for (const { file, cpuFields } of cases) {
  test(`bench/${file} sends the offered frames, gets echoes back and reports its figures`, { skip: notBuilt, timeout: 30000 }, async () => {
    const result = await runBenchmark(file);
    assert.equal(result.frameBytes, 1514);
    // 1,000 frames/s for half a second; the last turn of the send loop may end just short.
    assert.ok(result.framesSent > 450 && result.framesSent <= 500, `sent ${result.framesSent}`);
    assert.ok(result.framesEchoed > 0 && result.framesEchoed <= result.framesSent, `echoed ${result.framesEchoed}`);
    assert.ok(result.lossPercent >= 0 && result.lossPercent < 100);
    assert.ok(result.framesPerSecond > 0);
    for (const field of cpuFields) assert.ok(Number.isFinite(result[field]) && result[field] >= 0, `${field}: ${result[field]}`);
  });
}

test('bench/faults.js runs the rows asked for and reports each run', { skip: notBuilt, timeout: 60000 }, async () => {
  const rows = ['loss10', 'rebind', 'rtt1-200'];
  const stdout = await new Promise((resolve, reject) => {
    execFile(process.execPath, [path.join(root, 'bench', 'faults.js'), '--rows', rows.join(','), '--seconds', '1', '--parallel', '3', '--json'],
      { cwd: root, timeout: 55000 }, (error, out, stderr) => {
        if (error) reject(new Error(`faults.js failed: ${error.message}\n${stderr}`));
        else resolve(out);
      });
  });
  const results = JSON.parse(stdout);
  assert.deepEqual(results.map((r) => r.row), rows);
  for (const { row, runs } of results) {
    assert.equal(runs.length, 1, row);
    const [run] = runs;
    assert.equal(typeof run.kept, 'boolean', row);
    assert.ok(run.attempts >= 1, `${row}: ${run.attempts} attempts`);
    assert.ok(run.delivered >= 0 && run.delivered <= 1, `${row}: delivered ${run.delivered}`);
  }
  assert.ok('recoveryMs' in results[0].runs[0] && 'deliveredLastSecond' in results[2].runs[0]);
});
