// Type-checked against lib/index.d.ts by tests/js/package_types.test.js (tsc --noEmit).
import { ConnectionStatus, WebTransportClient } from 'torvane';

const client = new WebTransportClient('https://127.0.0.1:4433/', null);
const pinned = new WebTransportClient('https://127.0.0.1:4433/', 'ab:cd');

const queued: boolean = client.send(Buffer.alloc(60));
const one: Buffer | null = client.recv();
const all: Buffer[] = client.recvAll();
const status: ConnectionStatus = client.status();
const connected: boolean = client.isConnected() && client.isRegistered();
const ip: string | null = client.assignedIp();
const ipBytes: number[] | null = client.assignedIpBytes();
const mac: string = client.macAddress();
const macBytes: number[] = client.macBytes();
const attempts: number = client.connectionAttempts();
const nothing: void = pinned.shutdown();

client.onFrames(function (ended: boolean) {
  const waiting: Buffer[] = this.recvAll();
  console.log(waiting.length, ended);
});
client.onFrames(null);
async function receive(): Promise<number> {
  let count = 0;
  for await (const frames of client.frames()) {
    const first: Buffer = frames[0];
    count += frames.length + first.length;
  }
  // @ts-expect-error the iterator yields arrays of frames, not frames
  for await (const frame of client.frames()) count += frame.readUInt8(0);
  return count;
}
void receive();

if (status === ConnectionStatus.Connected) console.log(ip, ipBytes, mac, macBytes, attempts);
console.log(queued, one, all, connected, nothing, ConnectionStatus.Error);

// @ts-expect-error the URL is required
new WebTransportClient();
// @ts-expect-error frames are Buffers
client.send('not a frame');
// @ts-expect-error the callback is a function or null
client.onFrames(42);
