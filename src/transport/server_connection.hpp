#pragma once

// The relay's HTTP/3 side of one QUIC connection: our control stream, the client's uni streams,
// and every bidi stream the client opens, which is either a WebTransport CONNECT (accepted on
// the configured path, refused otherwise) or a WebTransport stream (refused: sessions here carry
// datagrams only). A few sessions may share one connection (max_sessions_per_connection at
// once); each has its own SessionId and its datagrams carry the quarter of its CONNECT stream id.
//
// Made by the QuicServer when a handshake completes, destroyed by it after on_closed(). Runs on
// the server's executor only.

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "transport/h3/peer_streams.hpp"
#include "transport/h3/server_connect_stream.hpp"
#include "transport/quic/connection.hpp"
#include "transport/webtransport_server.hpp"

namespace torvane::transport {

class ServerConnection;

// What all connections of one server share. Outlives every ServerConnection.
struct ServerContext {
  ServerContext(asio::any_io_executor executor, std::string path, ServerSessionHandler& handler)
      : executor(std::move(executor)), path(std::move(path)), handler(handler) {}

  asio::any_io_executor executor;
  std::string path;
  ServerSessionHandler& handler;
  // After we closed a session: how long the client may take to end its side before the
  // connection, left without sessions, is closed.
  std::chrono::milliseconds close_grace{2'000};
  std::size_t max_sessions_per_connection = 4;
  SessionId next_session_id = 1;
  std::map<SessionId, ServerConnection*> sessions;
  std::set<ServerConnection*> connections;
  bool going_away = false;
  std::uint64_t requests_refused = 0;
  // The datagram counts of connections that have closed, so that the server's totals never fall.
  quic::DatagramStats closed_datagram_stats;
};

// What a shared datagram may carry of its own in front of the shared bytes, beside the prefix.
inline constexpr std::size_t kMaxSharedDatagramHead = 16;

class ServerConnection final : public quic::ConnectionHandler {
 public:
  ServerConnection(ServerContext& context, quic::Connection& connection);
  ~ServerConnection() override;

  Result<void> send_datagram(SessionId id, std::span<const std::uint8_t> payload);
  Result<void> send_shared_datagram(SessionId id, std::span<const std::uint8_t> head,
                                    std::shared_ptr<const void> owner,
                                    std::span<const std::uint8_t> body);
  // Datagrams the session's connection queues now without dropping any (its sessions share
  // one queue).
  std::size_t datagram_room() const { return connection_.datagram_room(); }
  // Holds reading the connection's packets while any of its sessions is held.
  void hold_receiving(SessionId id, bool held);
  // Close capsule and FIN; on_session_closed is called before this returns.
  void close_session(SessionId id, std::uint32_t code, std::string_view reason);
  // GOAWAY on our control stream: requests on later streams are refused.
  void go_away();
  // Adds this connection's datagram counts to the totals, until on_closed() has moved them into
  // the context's.
  void add_datagram_stats(quic::DatagramStats& totals) const;

  // quic::ConnectionHandler
  void on_handshake_completed(quic::Connection& connection) override;
  void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                      bool fin) override;
  void on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) override;
  void on_stream_closed(std::int64_t stream_id,
                        std::optional<std::uint64_t> app_error_code) override;
  void on_datagram(std::span<const std::uint8_t> payload) override;
  void on_datagram_room() override;
  void on_closed(const Error& reason) override;

 private:
  // One bidi stream the client opened.
  struct RequestStream {
    explicit RequestStream(std::int64_t id) : id(id) {}
    std::int64_t id;
    h3::Bytes head;  // the first varint, until it is complete
    std::optional<h3::ServerConnectStream> connect;
    std::optional<h3::ConnectRequest> held;  // waiting for the client's SETTINGS
    std::optional<SessionId> session;
    bool finished = false;        // our side has its FIN (or reset)
    bool closed_locally = false;  // we ended the session; waiting for the client's side
    bool ignored = false;         // refused or broken: further bytes mean nothing
  };

  void open_local_streams();
  void on_uni_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin);
  void on_uni_events(std::int64_t stream_id, const std::vector<h3::UniStreamEvent>& events);
  void on_client_settings(const h3::Settings& settings);
  void on_bidi_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin);
  void feed_connect_stream(RequestStream& stream, std::span<const std::uint8_t> data, bool fin);
  void on_request(RequestStream& stream, h3::ConnectRequest request);
  void route(RequestStream& stream, const h3::ConnectRequest& request);
  void accept(RequestStream& stream, SessionId id);
  void refuse(RequestStream& stream, int status);
  void refuse_stream(RequestStream& stream, std::uint64_t code);
  void on_client_end(RequestStream& stream, std::string text);

  // Forgets the session and tells the handler, once.
  void end_session(RequestStream& stream, const Error& reason);
  void finish_stream(RequestStream& stream, std::span<const std::uint8_t> last_bytes = {});
  void close_when_idle();
  void arm_close_grace();
  void protocol_error(const h3::H3Error& error);
  RequestStream* find_session(SessionId id);
  // The session's stream when it is open and the path carries a payload of this size.
  Result<std::uint64_t> datagram_session_stream(SessionId id, std::size_t payload_size);

  ServerContext& context_;
  quic::Connection& connection_;
  h3::PeerUniStreams peer_streams_;
  std::optional<std::int64_t> control_stream_;
  // Set once the client's SETTINGS arrived: empty when they allow sessions, else why not.
  std::optional<std::string> settings_refusal_;
  bool settings_received_ = false;
  std::optional<std::int64_t> goaway_id_;
  std::int64_t next_request_id_ = 0;  // one past the highest client bidi stream seen
  std::map<std::int64_t, RequestStream> streams_;
  std::map<std::uint64_t, std::int64_t> quarter_streams_;  // quarter stream id -> stream id
  std::map<SessionId, std::int64_t> session_streams_;
  std::set<SessionId> held_sessions_;
  bool closed_ = false;                // closing or closed: nothing more is read or written
  bool stats_retired_ = false;         // on_closed() moved the datagram counts to the context
  std::optional<Error> close_reason_;  // our own reason, when we closed it
  asio::steady_timer close_grace_;
  // Expires with this object: the grace timer's completion checks it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace torvane::transport
