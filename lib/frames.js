'use strict';

// client.frames(): the frames notification as an async iterator. Each step yields every frame
// waiting (an array, oldest first, never empty); the iteration ends once the client's worker has
// ended (after shutdown()) and the last frames have been yielded. It takes over the client's
// onFrames callback while it runs and removes it when it ends, by itself or by `break`.

function frames() {
  const client = this;
  let wake = null;
  let notified = false;
  let ended = false;
  const notify = (end) => {
    if (end) ended = true;
    notified = true;
    if (wake) {
      const resolve = wake;
      wake = null;
      resolve();
    }
  };
  async function* iterate() {
    client.onFrames(notify);
    try {
      for (;;) {
        notified = false;
        const batch = client.recvAll();
        if (batch.length > 0) {
          yield batch;
          continue;
        }
        if (ended) return;
        // A notification that came while the batch was being handled means another look.
        if (!notified) await new Promise((resolve) => { wake = resolve; });
      }
    } finally {
      wake = null;
      client.onFrames(null);
    }
  }
  return iterate();
}

module.exports = { frames };
