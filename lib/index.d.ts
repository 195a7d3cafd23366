/**
 * Links a virtual machine's network interface to a relay server over WebTransport.
 *
 * Every method returns at once and never waits for the network: a background worker per client
 * connects, registers, moves frames and reconnects by itself. Network failures are never thrown;
 * they show only in the status queries, the result of `send` and the log (stderr, level set by
 * `SPDLOG_LEVEL`).
 */

/**
 * Connection state as reported by {@link WebTransportClient.status}. A plain, mutable object of
 * four numbers (no reverse mapping from number to name).
 */
export declare const ConnectionStatus: {
  /** No connection to the relay. */
  Disconnected: 0;
  /** Connected to the relay, which has not yet assigned an address. */
  Connecting: 1;
  /** The relay has assigned an address during the current connection attempt. */
  Connected: 2;
  /** Part of the enumeration; never returned by `status()`. */
  Error: 3;
};

/** One of the values of {@link ConnectionStatus}. */
export type ConnectionStatus = (typeof ConnectionStatus)[keyof typeof ConnectionStatus];

/**
 * A client for one relay. Errors thrown by its methods come only from argument and result
 * conversion: an `Error` whose `code` names the failing Node-API status (for example
 * `"StringExpected"`, `"InvalidArg"`).
 */
export declare class WebTransportClient {
  /**
   * Creates the client and starts its worker, which begins connecting at once. The URL and the
   * certificate hash are not checked here: a malformed one is reported in the log, and the client
   * then stays `Disconnected`.
   *
   * @param url The relay's WebTransport URL, for example `"https://relay.example:4433/relay"`.
   * @param certHash SHA-256 of the relay's certificate in hexadecimal (`":"` separators allowed);
   *   `undefined` or `null` mean standard certificate validation.
   * @throws Error with code `"StringExpected"` when `url`, or a `certHash` other than
   *   `undefined`/`null`, is not a string; an Error when called without `new`; code
   *   `"GenericFailure"` when the worker thread cannot be started.
   */
  constructor(url: string, certHash?: string | null);

  /**
   * Queues one outgoing frame (copied before returning). Frames of up to 950 bytes travel as one
   * datagram, longer ones as chunks of 900 bytes; frames longer than 229,500 bytes are refused.
   *
   * @param frame The frame's bytes: a Buffer (any Uint8Array is accepted; other typed arrays and
   *   DataView are not).
   * @returns `true` when every datagram of the frame was queued; `false` when the frame is too
   *   long, the outbound queue is full (1,024 datagrams or 1.5 MiB: a moment's worth of what the
   *   link drains, so try again shortly; while no session is up it only fills), or the worker
   *   has ended.
   * @throws Error "Failed to get Buffer pointer and length" when `frame` is not a Buffer.
   */
  send(frame: Buffer | Uint8Array): boolean;

  /** The oldest received frame, or `null` when none is waiting. An empty frame is an empty Buffer. */
  recv(): Buffer | null;

  /**
   * Every frame waiting, oldest first; an empty array when none is. Frames of one call may share
   * one ArrayBuffer, as Node's pooled Buffers share a pool: a frame's `buffer` can be larger than
   * the frame, so read it through the Buffer itself (or its `byteOffset` and `length`).
   */
  recvAll(): Buffer[];

  /** {@link ConnectionStatus.Connected} when registered, else `Connecting` when connected, else `Disconnected`. */
  status(): ConnectionStatus;

  /** Whether a connection to the relay is established. */
  isConnected(): boolean;

  /** Whether the relay has assigned an address during the current connection attempt. */
  isRegistered(): boolean;

  /** The last IPv4 address assigned by the relay in dotted form, or `null` before the first one. */
  assignedIp(): string | null;

  /** The last assigned IPv4 address as four numbers, first octet first, or `null`. */
  assignedIpBytes(): [number, number, number, number] | null;

  /** The client's virtual MAC address, for example `"52:54:04:d2:01:62"`; fixed for its life. */
  macAddress(): string;

  /** The six bytes of the MAC address as numbers; always `82, 84` first. */
  macBytes(): [number, number, number, number, number, number];

  /** Connection attempts started so far (unsigned 32-bit, wraps to 0). */
  connectionAttempts(): number;

  /**
   * Asks the worker to stop at its next check and returns at once. The client stays usable for
   * `recv`; `send` returns `false` once the worker has ended. A stopped client never reconnects.
   */
  shutdown(): void;

  /**
   * Sets the function to call when frames are waiting, or removes it (`null`). The worker calls it
   * on the JavaScript thread when a frame arrives while none was waiting: once per such moment, not
   * once per frame, with at most one call outstanding however many frames arrive. It gets no
   * frames itself; it takes them with {@link recvAll} (or {@link recv}). Frames it leaves behind
   * stay queued and bring no further call until the queue has been emptied. Setting a callback
   * while frames wait calls it soon; there is one callback per client, a new one replaces the old.
   *
   * Once the worker has ended (after {@link shutdown}), the callback is called one last time with
   * `ended` set to `true`; frames still waiting can be taken then, and no more will come.
   *
   * After a call that brought a single frame, while such calls have lately come within 200 µs
   * of each other, the event loop keeps turning without waiting for up to that long before it
   * sleeps, so that the next frame is handed over without a thread wake; `TORVANE_BUSY_POLL_US`
   * (microseconds, read when the client is created; `0` turns it off) sets the bound.
   *
   * While a callback is set and that last call has not been made, the process stays alive, as it
   * does for a listening socket. Removing the callback, the worker ending, or the client being
   * garbage-collected lets it exit; the callback alone does not keep the client from being
   * collected. A callback that throws is reported as an uncaught exception (the process's
   * `'uncaughtException'` event, or the process ends with the error); the client and its
   * notifications go on.
   *
   * @throws Error with code `"FunctionExpected"` when `callback` is neither a function nor
   *   `null`/`undefined`.
   */
  onFrames(callback: ((this: WebTransportClient, ended: boolean) => void) | null): void;

  /**
   * The frames notification as an async iterator: `for await (const frames of client.frames())`
   * gives every frame waiting at each step (a non-empty array, oldest first). It ends once the
   * worker has ended (after {@link shutdown}) and the last frames have been given. It uses the
   * client's {@link onFrames} callback while it runs, replacing one set before, and removes it
   * when it ends or the loop is left.
   */
  frames(): AsyncGenerator<Buffer[], void, undefined>;
}
