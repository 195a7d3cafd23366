#pragma once

// One QUIC connection, client or server side, driven on an asio io_context: streams, DATAGRAM
// frames, close. It knows nothing of HTTP/3; the layer above reacts to its events through a
// ConnectionHandler.
//
// Threading: every call, and every handler call, happens on the io_context's thread.
//
// Lifetime:
// - Whoever holds the Connection owns the connection (the caller of connect() on the client, the
//   QuicServer on the server). Destroying it sends CONNECTION_CLOSE (application code 0) if the
//   connection is still open, and from then on nothing calls back: pending timers, reads and
//   writes are abandoned safely.
// - The handler is not owned by the Connection. It must outlive the Connection or until
//   on_closed() has returned, whichever is first.
// - The Connection may be destroyed from inside any handler call.
// - Destroy it (and a QuicServer) before the io_context it runs on.

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace torvane::transport::quic {

namespace detail {
class ConnectionCore;
}

class Connection;

// Events of one connection. Every method has an empty default. Data spans are valid only during
// the call. Calls from inside handlers (write_stream, close, ...) are fine; packets they cause
// go out once the current packet has been processed.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;

  // The handshake is done (ALPN h3 agreed, certificate accepted). Streams and datagrams can be
  // used from here on. Nothing else is reported before this, and on_closed() only after it.
  virtual void on_handshake_completed(Connection& /*connection*/) {}

  // The next bytes of a stream, in order; `fin` marks its end (possibly with no bytes). The
  // receive window grows back by what was delivered once this returns.
  virtual void on_stream_data(std::int64_t /*stream_id*/, std::span<const std::uint8_t> /*data*/,
                              bool /*fin*/) {}

  // The peer reset its sending side of a stream (RESET_STREAM).
  virtual void on_stream_reset(std::int64_t /*stream_id*/, std::uint64_t /*app_error_code*/) {}

  // Both directions of a stream are done. The code is absent when it ended cleanly; otherwise it
  // is the first error code either side sent (a reset, or a STOP_SENDING from the peer, which
  // ngtcp2 answers with a reset of our side).
  virtual void on_stream_closed(std::int64_t /*stream_id*/,
                                std::optional<std::uint64_t> /*app_error_code*/) {}

  virtual void on_datagram(std::span<const std::uint8_t> /*payload*/) {}

  // The datagram send queue, which had filled beyond its low mark, has drained to it: a sender
  // that held back because datagram_room() was small can go on.
  virtual void on_datagram_room() {}

  // The connection is over; the text says why ("idle timeout", "connection closed by peer (code
  // 0x100)", "connection closed locally (code 0x0)", ...). Called once, never after the owner
  // destroyed the Connection.
  virtual void on_closed(const Error& /*reason*/) {}
};

struct DatagramStats {
  std::uint64_t sent = 0;     // handed to QUIC packets
  std::uint64_t dropped = 0;  // refused because the send queue was full, as UDP would drop them
  std::uint64_t expired = 0;  // waited in the send queue longer than the settings allow
  std::uint64_t probes = 0;   // recovery probes written beside datagrams
  std::size_t queued = 0;     // waiting for the congestion window right now
  // The peer's packets dropped while reading was held, over the bound of what is kept.
  std::uint64_t held_packets_dropped = 0;
};

class Connection {
 public:
  // Made by connect() and QuicServer only.
  explicit Connection(std::shared_ptr<detail::ConnectionCore> core);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Stream IDs follow QUIC: bit 0 says who opened it, bit 1 whether it is unidirectional.
  // Error "stream limit reached" while the peer allows no more.
  Result<std::int64_t> open_bidi_stream();
  Result<std::int64_t> open_uni_stream();

  // Queues bytes (and the end of the stream, with `fin`). Never waits: the bytes are copied and
  // sent as flow control and the congestion window allow; they are kept until acknowledged.
  Result<void> write_stream(std::int64_t stream_id, std::span<const std::uint8_t> data,
                            bool fin = false);
  // Bytes written to the stream and not yet acknowledged by the peer.
  std::uint64_t stream_buffered_bytes(std::int64_t stream_id) const;
  // RESET_STREAM on our sending side; unsent bytes are dropped.
  Result<void> reset_stream(std::int64_t stream_id, std::uint64_t app_error_code);
  // STOP_SENDING: we will not read the peer's side of the stream any more.
  Result<void> stop_sending(std::int64_t stream_id, std::uint64_t app_error_code);

  // Never waits. Errors: a datagram larger than max_datagram_payload() ("datagram too large: N
  // bytes, path allows M"), before the handshake or after the close, or a peer that takes no
  // datagrams. A datagram the congestion window cannot take now waits in a bounded queue; when
  // that is full it is dropped and counted, and the call still succeeds (unreliable delivery).
  Result<void> send_datagram(std::span<const std::uint8_t> payload);
  // The same for the datagram buffer[offset..], kept without a copy: the bytes before `offset`
  // are room the layer above had left for its own prefix.
  Result<void> send_datagram(std::vector<std::uint8_t> buffer, std::size_t offset);
  // The same for the datagram `head` + `body`: a few bytes of its own (at most 24, copied) in
  // front of bytes that are not copied, kept alive by `owner` until sent or dropped. For the same
  // bytes sent on many connections.
  Result<void> send_datagram(std::span<const std::uint8_t> head, std::shared_ptr<const void> owner,
                             std::span<const std::uint8_t> body);
  // How many datagrams send_datagram() queues now without dropping any; 0 before the handshake
  // and after the close. on_datagram_room() tells when it has grown again after the queue filled.
  std::size_t datagram_room() const;
  // Holds reading the peer's packets, or releases it: see ConnectionCore::hold_receiving. For a
  // receiver that cannot take the peer's datagrams now; held for long, the connection idles out.
  void hold_receiving(bool held);
  // The largest datagram payload the current path and the peer's limit allow; 0 before the
  // handshake completes or when the peer takes no datagrams. May grow when path MTU discovery
  // finds a larger path.
  std::size_t max_datagram_payload() const;
  DatagramStats datagram_stats() const;

  // Names bytes on one of our open streams that the peer reads and ignores (for HTTP/3, a
  // reserved frame type on the control stream). While datagrams flow they are written beside
  // them from time to time, so that loss recovery always has a retransmittable frame in flight
  // to probe with: without one, a full window whose last ACKs were lost would never reopen.
  Result<void> set_recovery_probe(std::int64_t stream_id, std::span<const std::uint8_t> bytes);

  // Sends CONNECTION_CLOSE with an application error code; on_closed() follows with
  // "connection closed locally (code 0x…)". Does nothing once closed.
  void close(std::uint64_t app_error_code, std::string_view reason = {});
  bool is_closed() const;

  asio::ip::udp::endpoint local_endpoint() const;
  asio::ip::udp::endpoint remote_endpoint() const;

 private:
  std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace torvane::transport::quic
