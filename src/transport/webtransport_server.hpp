#pragma once

// A WebTransport server over HTTP/3: accepts sessions on one path, refuses other requests and
// WebTransport streams, and carries per-session datagrams. Knows nothing of what the datagrams
// mean.
//
// Threading: everything runs on the executor's thread, handler calls included.

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "transport/quic/settings.hpp"
#include "transport/tls/certificate.hpp"
#include "util/result.hpp"

namespace torvane::transport {

using SessionId = std::uint64_t;

struct ServerConfig {
  asio::ip::udp::endpoint listen;  // port 0 takes a free one
  std::string path = "/";          // the request path (without query) sessions are accepted on
  tls::ServerCertificate certificate;
  quic::ConnectionSettings settings;
  // After close_session: how long the client may take to end its side of the session before
  // the connection, left without sessions, is closed anyway.
  std::chrono::milliseconds close_grace{2'000};
  // Sessions one connection may hold at once; a CONNECT beyond them is answered 429. Clients
  // open one; each session costs the server its state and its share of the address pool.
  std::size_t max_sessions_per_connection = 4;
};

// Why a CONNECT on the accepted path was not answered 200.
enum class SessionRefusal {
  TooManyOnConnection,  // the connection already holds max_sessions_per_connection
};

// What a server holds and has refused, for an operator's metrics. Counts only grow.
struct ServerStats {
  std::uint64_t connections = 0;  // alive, established or still in their handshake
  std::uint64_t handshakes = 0;   // of those, still in their handshake
  // New clients' first packets dropped unanswered because a bound on connections was full.
  std::uint64_t initials_dropped = 0;
  // Packets for connections this server does not know, answered with a stateless reset, and
  // those left unanswered over the rate limit.
  std::uint64_t stateless_resets_sent = 0;
  std::uint64_t stateless_resets_withheld = 0;
  std::uint64_t requests_refused = 0;  // requests answered with an error status instead of 200
  // Datagrams waiting for a congestion window now, over all connections.
  std::uint64_t datagrams_queued = 0;
  // Datagrams the send queues dropped (full) or let expire (waited too long), closed
  // connections' included.
  std::uint64_t datagrams_dropped = 0;
  std::uint64_t datagrams_expired = 0;
  // Clients' packets dropped while their reading was held, over the bound of what is kept.
  std::uint64_t held_packets_dropped = 0;
  // New clients asked to validate their address (Retry), Initials whose Retry token did not
  // verify (refused), and clients refused because their address held its bound of connections.
  std::uint64_t retries_sent = 0;
  std::uint64_t invalid_retry_tokens = 0;
  std::uint64_t refused_over_address_bound = 0;
};

// A CONNECT on the server's path, before it is answered. Views are valid only during the call.
struct SessionRequest {
  std::string_view path;  // with its query, as sent
  std::string_view authority;
  std::optional<std::string_view> origin;  // browsers send the page's origin
  asio::ip::udp::endpoint peer;
};

// Events of the server's sessions. Spans are valid only during the call.
class ServerSessionHandler {
 public:
  virtual ~ServerSessionHandler() = default;
  // Whether to open a session for this request: nullopt accepts it (on_session_open follows at
  // once, with this id), a status (400..599) refuses it with that HTTP response; then the id is
  // never used.
  virtual std::optional<int> admit_session(SessionId /*id*/, const SessionRequest& /*request*/) {
    return std::nullopt;
  }
  // A request the server refused by itself: not on the path, not a WebTransport CONNECT, or a
  // head above the bound it decodes (431). Not called for admit_session's refusals.
  virtual void on_request_refused(const asio::ip::udp::endpoint& /*peer*/, int /*status*/,
                                  std::string_view /*why*/) {}
  // A client's CONNECT was answered 200: datagrams can flow.
  virtual void on_session_open(SessionId id, const asio::ip::udp::endpoint& peer) = 0;
  virtual void on_session_datagram(SessionId id, std::span<const std::uint8_t> payload) = 0;
  // The session is over (closed by the peer, by us, connection lost); the id is not used again.
  virtual void on_session_closed(SessionId id, const Error& reason) = 0;
  // A session was refused; nothing was opened.
  virtual void on_session_refused(const asio::ip::udp::endpoint& /*peer*/,
                                  SessionRefusal /*cause*/) {}
  // The session's datagram queue, which had filled beyond its low mark, has drained to it:
  // a sender that held back because datagram_room() was small can go on.
  virtual void on_session_datagram_room(SessionId /*id*/) {}
};

class WebTransportServer {
 public:
  // The handler must outlive the server.
  static Result<std::unique_ptr<WebTransportServer>> start(asio::any_io_executor executor,
                                                           ServerConfig config,
                                                           ServerSessionHandler& handler);
  virtual ~WebTransportServer() = default;

  virtual asio::ip::udp::endpoint local_endpoint() const = 0;

  // Never waits; an error for an unknown session or a datagram the path cannot carry. A
  // datagram the congestion window cannot take now is queued or dropped inside the connection.
  virtual Result<void> send_datagram(SessionId id, std::span<const std::uint8_t> payload) = 0;

  // The payload `head` + `body`: a few bytes of the caller's own (at most 16) in front of bytes
  // that are not copied but shared, `owner` keeping them alive until the connection is done with
  // them. The same bytes sent to many sessions then take one buffer, not one each.
  virtual Result<void> send_shared_datagram(SessionId id, std::span<const std::uint8_t> head,
                                            std::shared_ptr<const void> owner,
                                            std::span<const std::uint8_t> body);

  // How many datagrams send_datagram() queues for the session now without dropping any; 0 for
  // an unknown session. The sessions of one connection share its queue.
  virtual std::size_t datagram_room(SessionId /*id*/) const { return 0; }

  // Holds reading the packets of the session's connection, or releases it: the client gets no
  // acknowledgements meanwhile, its congestion window fills and it stops sending, so nothing it
  // sent is lost while what it sends cannot be passed on. The connection is held while any of
  // its sessions is. Hold briefly: a connection held for its idle time-out is lost.
  virtual void hold_receiving(SessionId /*id*/, bool /*held*/) {}

  // Ends a session with the close capsule (code, reason) and FIN; on_session_closed is called
  // before this returns. The connection, once without sessions, is closed when the client has
  // ended its side of the stream too, or after close_grace at the latest.
  virtual void close_session(SessionId id, std::uint32_t code, std::string_view reason) = 0;

  // Tells every client the server is going away (GOAWAY); sessions go on until they end.
  virtual void go_away() = 0;

  virtual ServerStats stats() const = 0;
};

}  // namespace torvane::transport
