'use strict';
// The HTTP server the browser page comes from. It serves the page, hands the page the frames it
// must send or expect (GET /frame?name=…), and collects the steps the page reports
// (GET /report?step=…&ok=0|1&detail=…). Loopback only, on a free port.

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { EventEmitter } = require('node:events');

const pageDir = path.resolve(__dirname, '..', 'page');
const pageFiles = {
  '/': { file: 'index.html', type: 'text/html; charset=utf-8' },
  '/page.js': { file: 'page.js', type: 'text/javascript; charset=utf-8' },
};

// frames: name -> Buffer.
async function startPageServer(frames) {
  const reports = [];
  const events = new EventEmitter();
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const page = pageFiles[url.pathname];
    if (page) {
      response.writeHead(200, { 'content-type': page.type, 'cache-control': 'no-store' });
      response.end(fs.readFileSync(path.join(pageDir, page.file)));
    } else if (url.pathname === '/frame' && Object.hasOwn(frames, url.searchParams.get('name'))) {
      response.writeHead(200, { 'content-type': 'application/octet-stream', 'cache-control': 'no-store' });
      response.end(frames[url.searchParams.get('name')]);
    } else if (url.pathname === '/report') {
      const report = {
        step: url.searchParams.get('step'),
        ok: url.searchParams.get('ok') === '1',
        detail: url.searchParams.get('detail') ?? '',
      };
      reports.push(report);
      events.emit('report', report);
      response.writeHead(204);
      response.end();
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();

  // Resolves with the first report of the step, whether it came already or comes later.
  function waitForStep(step, timeoutMs) {
    const earlier = reports.find((r) => r.step === step);
    if (earlier) return Promise.resolve(earlier);
    return new Promise((resolve, reject) => {
      const onReport = (report) => {
        if (report.step !== step) return;
        clearTimeout(timer);
        events.off('report', onReport);
        resolve(report);
      };
      const timer = setTimeout(() => {
        events.off('report', onReport);
        reject(new Error(`the page did not report "${step}" within ${timeoutMs} ms`));
      }, timeoutMs);
      events.on('report', onReport);
    });
  }

  return {
    port,
    url: (query = {}) => `http://127.0.0.1:${port}/?${new URLSearchParams(query)}`,
    waitForStep,
    reports: () => [...reports],
    failures: () => reports.filter((r) => !r.ok).map((r) => `${r.step}: ${r.detail}`),
    describe: () => JSON.stringify(reports),
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}

module.exports = { startPageServer };
