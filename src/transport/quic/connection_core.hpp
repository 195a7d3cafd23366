#pragma once

// The engine behind a Connection: one ngtcp2_conn with its TLS session, fed with received UDP
// payloads, writing packets into its UDP socket, woken by one timer at ngtcp2's expiry.
//
// Kept in a shared_ptr: the read loop, the timer and posted flushes hold it (weakly, or for the
// length of one call), so the owner can drop the Connection at any moment. After the owner is
// gone (detach) or the connection has ended (finish), nothing is reported upward.
//
// Re-entrancy: handler calls happen inside ngtcp2_conn_read_pkt. Whatever they ask for that
// needs a packet written (stream data, datagrams, close) waits until the read batch ends
// (packets_done) or a posted flush, since ngtcp2 forbids writing from inside its callbacks.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/quic/connection.hpp"
#include "transport/quic/ngtcp2_handles.hpp"
#include "transport/quic/recovery_probe.hpp"
#include "transport/quic/settings.hpp"
#include "transport/quic/socket_errors.hpp"
#include "transport/quic/stream_send_buffer.hpp"
#include "transport/quic/udp_socket.hpp"
#include "transport/tls/client_tls_session.hpp"
#include "transport/tls/server_session.hpp"
#include "util/byte_queue.hpp"
#include "util/result.hpp"

namespace torvane::transport::quic::detail {

// Every connection ID we issue has this length; the server routes short-header packets by it.
inline constexpr std::size_t kConnectionIdLength = 16;

// A fresh random ID of that length.
ngtcp2_cid random_connection_id();

// What the owner (connect() or the server) wants to hear; the application hears the handler.
struct CoreHooks {
  std::function<void()> handshake_completed;
  // The connection is over, for whatever reason; after the handler's on_closed().
  std::function<void(const Error&)> finished;
  // Connection IDs issued to and retired by the peer (the server routes by them).
  std::function<void(std::span<const std::uint8_t>)> connection_id_issued;
  std::function<void(std::span<const std::uint8_t>)> connection_id_retired;
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  static Result<std::shared_ptr<ConnectionCore>> create_client(
      asio::any_io_executor executor, std::shared_ptr<UdpSocket> socket,
      const asio::ip::udp::endpoint& remote, const tls::ClientTlsConfig& tls,
      const ConnectionSettings& settings);
  // `initial` is the client's first Initial as ngtcp2_accept decoded it, or the one that came
  // back with our Retry token; then `original_dcid` is the ID the client chose before the Retry.
  static Result<std::shared_ptr<ConnectionCore>> create_server(
      asio::any_io_executor executor, std::shared_ptr<UdpSocket> socket,
      const asio::ip::udp::endpoint& remote, const ngtcp2_pkt_hd& initial,
      std::optional<ngtcp2_cid> original_dcid,
      std::shared_ptr<const tls::ServerCredentials> credentials,
      const ConnectionSettings& settings);

  ConnectionCore(Key, asio::any_io_executor executor, std::shared_ptr<UdpSocket> socket,
                 const asio::ip::udp::endpoint& remote, const ConnectionSettings& settings,
                 bool owns_socket);
  ~ConnectionCore();

  void set_hooks(CoreHooks hooks) { hooks_ = std::move(hooks); }
  void set_handler(ConnectionHandler* handler, Connection* facade) {
    handler_ = handler;
    facade_ = facade;
  }
  // The Connection is gone: close if still open, never call back again.
  void detach();

  // Client: writes the first Initial (before anything waits) and arms the timer.
  void start() { flush(); }

  // One received UDP payload; call packets_done() after a batch. What the batch calls for (ACKs
  // above all) is written in a turn of its own, after the work the batch handed on (a datagram
  // passed to a waiting loop, forwarded to another connection): a send costs a system call that
  // wakes the peer, and the datagram need not wait for it.
  void receive_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet);
  void packets_done() { schedule_flush(); }
  // While held, packets from the peer are kept unread, in order, and read once released. The
  // peer hears no acknowledgement meanwhile, so its window fills and it stops sending: the
  // back-pressure of a layer above that cannot pass the peer's datagrams on yet. What is kept
  // is bounded; beyond the bound packets are dropped, as a full socket buffer drops them.
  void hold_receiving(bool held);
  // An error from the client socket (ICMP unreachable, ...).
  void socket_error(const std::error_code& error);

  bool finished() const { return finished_; }
  bool handshake_completed() const { return handshake_completed_; }
  const std::vector<std::uint8_t>& initial_connection_id() const { return initial_scid_; }

  // The Connection's operations.
  Result<std::int64_t> open_stream(bool bidirectional);
  Result<void> write_stream(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin);
  std::uint64_t stream_buffered_bytes(std::int64_t stream_id) const;
  Result<void> reset_stream(std::int64_t stream_id, std::uint64_t app_error_code);
  Result<void> stop_sending(std::int64_t stream_id, std::uint64_t app_error_code);
  Result<void> send_datagram(std::span<const std::uint8_t> payload);
  Result<void> send_datagram(std::vector<std::uint8_t> buffer, std::size_t offset);
  Result<void> send_datagram(std::span<const std::uint8_t> head, std::shared_ptr<const void> owner,
                             std::span<const std::uint8_t> body);
  Result<void> set_recovery_probe(std::int64_t stream_id, std::span<const std::uint8_t> bytes);
  std::size_t datagram_room() const;
  std::size_t max_datagram_payload() const;
  DatagramStats datagram_stats() const;
  void close(std::uint64_t app_error_code, std::string_view reason);
  asio::ip::udp::endpoint local_endpoint() const { return local_; }
  asio::ip::udp::endpoint remote_endpoint() const;

  // Called by the ngtcp2 callbacks (core_callbacks.cpp).
  struct Callbacks;
  friend struct Callbacks;

 private:
  struct StreamState {
    StreamSendBuffer send;
    bool write_closed = false;
    bool blocked = false;  // flow control said no during this flush
  };
  struct PendingClose {
    std::uint64_t app_error_code;
    std::string reason;
  };
  struct RecoveryProbe {
    std::int64_t stream_id;
    std::vector<std::uint8_t> bytes;
  };
  struct BlockedPacket {
    asio::ip::udp::endpoint to;
    std::vector<std::uint8_t> bytes;
  };
  struct HeldPacket {
    asio::ip::udp::endpoint from;
    std::vector<std::uint8_t> bytes;
  };

  static const ngtcp2_callbacks& client_callbacks();
  static const ngtcp2_callbacks& server_callbacks();
  static ngtcp2_conn* conn_from_ref(ngtcp2_crypto_conn_ref* ref);

  void on_handshake_completed();
  void deliver_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin);
  void on_stream_closed(std::int64_t stream_id, std::optional<std::uint64_t> app_error_code);

  void flush();
  void schedule_flush();
  // Writes packets until ngtcp2 has nothing more or the window, pacing or socket stops it.
  void write_packets();
  StreamState* next_stream_to_write(std::int64_t& stream_id);
  RecoveryProbePolicy::Path path_now(ngtcp2_tstamp now) const;
  bool recovery_probe_due(const RecoveryProbePolicy::Path& path, bool sending_datagram) const;
  void queue_recovery_probe(const RecoveryProbePolicy::Path& path);
  void probe_stream_acknowledged(const StreamState& stream);
  void resend_outage_packet(ngtcp2_tstamp now);
  bool has_rtt_sample() const;
  Result<void> check_datagram(std::size_t size) const;
  // After a write: tells the handler once the datagram queue has drained to its low mark.
  void report_datagram_room();
  // Hands the packets written in this flush to the socket. False when the socket would block
  // (what it did not take is kept, in order) or refused them.
  bool send_written_packets();
  bool resend_blocked_packets();
  void wait_writable();
  void arm_timer();
  ngtcp2_tstamp timer_expiry();
  void wait_until(ngtcp2_tstamp expiry);
  void on_timer();

  void read_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet);
  void keep_held(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet);
  void schedule_held_read();
  void read_held_packets();
  void handle_read_error(int error);
  void fail_with_library_error(int error);
  void send_connection_close(const ngtcp2_connection_close_error& error);
  void finish(Error reason);

  asio::any_io_executor executor_;
  std::shared_ptr<UdpSocket> socket_;
  bool owns_socket_;
  asio::ip::udp::endpoint local_;
  asio::ip::udp::endpoint remote_;
  ConnectionSettings settings_;
  std::vector<std::uint8_t> initial_scid_;

  // The TLS session must outlive the ngtcp2_conn that points at it: declared first.
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::unique_ptr<tls::ClientTlsSession> client_tls_;
  std::unique_ptr<tls::ServerSession> server_tls_;
  Ngtcp2ConnHandle conn_;

  asio::steady_timer timer_;
  ngtcp2_tstamp armed_expiry_ = UINT64_MAX;  // what the wait is armed for; UINT64_MAX: none
  // max_datagram_payload() for the budgets it was last worked out from: it is asked several
  // times per datagram, and the budgets change only with the path or the peer's ID.
  mutable std::size_t payload_frame_budget_ = 0;
  mutable std::size_t payload_packet_budget_ = 0;
  mutable std::size_t payload_limit_ = 0;
  // After the last flush: the pacing time its packets set, when that alone brought ngtcp2's
  // expiry forward, and the expiry without it (see core_timer.cpp).
  ngtcp2_tstamp pacing_expiry_ = UINT64_MAX;
  ngtcp2_tstamp unpaced_expiry_ = UINT64_MAX;
  std::vector<std::uint8_t> tx_buffer_;
  // A flush writes its packets side by side here and sends them together.
  std::unique_ptr<std::uint8_t[]> tx_batch_;
  std::vector<OutgoingPacket> tx_packets_;
  std::vector<BlockedPacket> blocked_packets_;
  bool waiting_writable_ = false;

  std::map<std::int64_t, StreamState> streams_;
  // Datagrams waiting for the congestion window, bounded by the settings' count, bytes, age and
  // low mark.
  ByteQueue datagrams_;
  DatagramStats datagram_stats_;
  std::optional<RecoveryProbe> probe_;
  RecoveryProbePolicy probe_policy_;
  std::vector<std::uint8_t> outage_packet_;
  std::vector<std::uint8_t> fallback_outage_packet_;
  ngtcp2_tstamp last_outage_resend_ = 0;
  bool received_since_write_ = false;
  std::deque<HeldPacket> held_packets_;
  std::size_t held_bytes_ = 0;
  std::uint64_t held_dropped_ = 0;
  bool receiving_held_ = false;
  bool held_read_posted_ = false;
  SendFailureLog send_failures_;

  ConnectionHandler* handler_ = nullptr;
  Connection* facade_ = nullptr;
  CoreHooks hooks_;

  std::optional<PendingClose> pending_close_;
  bool handshake_completed_ = false;
  bool finished_ = false;
  bool in_read_ = false;
  bool flush_posted_ = false;
  bool stateless_reset_ = false;
};

}  // namespace torvane::transport::quic::detail
