#pragma once

// The client's HTTP/3 side of one QUIC connection carrying one WebTransport session: our control
// and QPACK streams, the relay's uni streams, the CONNECT on the first bidi stream, the session's
// datagrams, and the text of however the session ends.
//
// Runs on the connection's executor only. Held by shared_ptr: the Connection handed to the
// session layer and the endpoint both refer to it, and a pending receive wait keeps it alive.
// It owns the QUIC connection and is its handler, so it outlives every call back.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "transport/h3/client_connect_stream.hpp"
#include "transport/h3/peer_streams.hpp"
#include "transport/quic/connection.hpp"
#include "transport/receive_queue.hpp"
#include "util/byte_queue.hpp"
#include "util/result.hpp"

namespace torvane::transport {

// Datagrams of our session that arrive before its 2xx, held until the answer.
inline constexpr std::size_t kMaxEarlyDatagrams = 32;

class WebTransportClientSession final : public quic::ConnectionHandler {
 public:
  enum class Phase {
    kHandshaking,
    kAwaitingSettings,
    kAwaitingResponse,
    kEstablished,
    kFailed,
    kEnded
  };

  WebTransportClientSession(const asio::any_io_executor& executor, std::string authority,
                            std::string path_and_query, ReceiveBounds bounds = {});
  ~WebTransportClientSession() override;

  // Takes over the connection this session handled during quic::connect().
  void adopt(std::unique_ptr<quic::Connection> connection);

  // Completes once the relay answered 2xx, or with the reason it did not: refusal, protocol
  // error, connection lost, `limit` passed ("relay did not answer the WebTransport request"),
  // or the caller cancelled.
  asio::awaitable<Result<void>> wait_established(std::chrono::milliseconds limit);

  Result<void> send_datagram(std::span<const std::uint8_t> payload);
  // The payload buffer[headroom..], its HTTP datagram prefix written into the headroom when it
  // fits (kDatagramHeadroom always does), so the payload is not copied on its way to QUIC.
  Result<void> send_datagram(Datagram buffer, std::size_t headroom);
  // What the QUIC connection takes now without dropping; 0 unless established.
  std::size_t datagram_room() const;
  // Completes once datagram_room() is above 0 or the session is over, or when the caller's wait
  // is cancelled.
  asio::awaitable<void> wait_datagram_room();
  ReceiveQueue& received() { return received_; }
  // Rung when a datagram arrives, at the end, and when datagram_room() may have grown.
  void set_change_bell(std::function<void()> bell);

  // The relay announced it is going away (GOAWAY or the drain capsule); the session goes on.
  bool going_away() const { return going_away_; }
  Phase phase() const { return phase_; }

  // Ends the session from our side without waiting: the close capsule (code 0) with FIN on the
  // CONNECT stream, then CONNECTION_CLOSE with H3_NO_ERROR. Nothing is reported afterwards.
  void release();

  // quic::ConnectionHandler
  void on_handshake_completed(quic::Connection& connection) override;
  void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                      bool fin) override;
  void on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) override;
  void on_stream_closed(std::int64_t stream_id,
                        std::optional<std::uint64_t> app_error_code) override;
  void on_datagram(std::span<const std::uint8_t> payload) override;
  void on_datagram_room() override { room_grew(); }
  void on_closed(const Error& reason) override;

 private:
  bool connecting() const {
    return phase_ == Phase::kHandshaking || phase_ == Phase::kAwaitingSettings ||
           phase_ == Phase::kAwaitingResponse;
  }
  Result<void> check_datagram(std::size_t payload_size) const;
  std::uint64_t session_stream() const {
    return static_cast<std::uint64_t>(connect_stream_->stream_id());
  }
  void open_local_streams();
  void on_peer_uni_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin);
  void on_uni_events(std::int64_t stream_id, const std::vector<h3::UniStreamEvent>& events);
  void on_server_settings(const h3::Settings& settings);
  void send_connect_request();
  void on_connect_stream_data(std::span<const std::uint8_t> data, bool fin);
  void on_established();
  void refuse_stream(std::int64_t stream_id);
  void on_going_away(std::optional<std::uint64_t> goaway_id);

  // Connect phase: the attempt failed. Established: the session is over.
  void fail(std::string text);
  // A protocol violation: close the connection with its HTTP/3 code.
  void protocol_error(const h3::H3Error& error);
  void close_connection(std::uint64_t app_error_code, std::string_view reason = {});
  void room_grew() {
    room_changed_.cancel();
    if (room_bell_) room_bell_();
  }
  void changed() {
    phase_changed_.cancel();
    room_grew();
  }

  std::string authority_;
  std::string path_and_query_;
  Phase phase_ = Phase::kHandshaking;
  std::optional<std::string> connect_error_;
  bool going_away_ = false;
  bool peer_closed_session_ = false;
  bool released_ = false;

  h3::PeerUniStreams peer_streams_;
  std::optional<h3::ClientConnectStream> connect_stream_;
  std::set<std::int64_t> refused_streams_;
  ByteQueue early_datagrams_{ByteQueueLimits{.max_items = kMaxEarlyDatagrams}};
  ReceiveQueue received_;
  asio::steady_timer phase_changed_;
  asio::steady_timer room_changed_;  // never expires by itself; more room cancels the wait
  std::function<void()> room_bell_;

  // The connection calls back into this object, so it goes first; `connection_` is valid from
  // the handshake on, `owned_` once connect() handed it over.
  quic::Connection* connection_ = nullptr;
  std::unique_ptr<quic::Connection> owned_;
};

}  // namespace torvane::transport
