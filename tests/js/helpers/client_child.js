'use strict';
// A WebTransportClient in a process of its own, driven over IPC by client_process.js, so that a
// test can read the add-on's log (this process's stderr) and release the client for the garbage
// collector. argv: url, certificate hash ('' for none).

const { WebTransportClient } = require('../../../lib/index.js');

const [url, certHash] = process.argv.slice(2);
let client = new WebTransportClient(url, certHash === '' ? undefined : certHash);

process.on('message', ({ id, method, args }) => {
  try {
    let result;
    if (method === 'release') {
      client = null;
      result = true;
    } else if (method === 'gc') {
      global.gc();
      result = true;
    } else {
      result = client[method](...args);
    }
    process.send({ id, result });
  } catch (error) {
    process.send({ id, error: error.message });
  }
});
process.on('disconnect', () => process.exit(0));
process.send({ ready: true });
