/*
 * Turns the stream, datagram and close events of one QUIC connection into WebTransport sessions
 * and reports them to the server's handler. Bytes on a client bidi stream go through a CONNECT
 * parser; a complete request waits for the client's SETTINGS, is routed, and is then accepted or
 * refused. An accepted session is entered in this connection's maps and in the shared context, and
 * end_session takes it out of all of them again. Handler calls may come back into this object, so
 * closed_ is tested again after many of them and loops walk copies of ids. Once closed_ is set,
 * arriving data is ignored.
 */
#include "transport/server_connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "transport/h3/capsules.hpp"
#include "transport/h3/datagram.hpp"
#include "transport/h3/frames.hpp"
#include "transport/h3/request.hpp"
#include "transport/h3/settings.hpp"
#include "transport/h3/varint.hpp"
#include "util/log.hpp"

namespace torvane::transport {

namespace {

// The signal value that opens a WebTransport bidi stream instead of a request.
constexpr std::uint64_t kWebTransportBidiSignal = 0x41;

// The two low bits of a QUIC stream id give its kind: bit 0 is clear for streams the client
// opened, bit 1 is set for unidirectional ones. So 2, 6 and 10 are client uni streams, and 0, 4
// and 8 client bidi streams.
bool is_client_uni(std::int64_t stream_id) { return (stream_id & 0x3) == 0x2; }
bool is_client_bidi(std::int64_t stream_id) { return (stream_id & 0x3) == 0x0; }

std::string_view path_without_query(std::string_view path) {
  // Without a '?', find gives npos, and substr then returns the whole path.
  return path.substr(0, path.find('?'));
}

std::string client_closed_text(const h3::SessionClosed& closed) {
  if (closed.code == 0 && closed.reason.empty()) return "client closed the session";
  if (closed.reason.empty()) return fmt::format("client closed the session (code {})", closed.code);
  return fmt::format("client closed the session (code {}: {})", closed.code, closed.reason);
}

}  // namespace

ServerConnection::ServerConnection(ServerContext& context, quic::Connection& connection)
    : context_(context), connection_(connection), close_grace_(context.executor) {
  // The context holds a raw pointer to this object from here on; the destructor must take it out
  // again, along with the entries of sessions still open.
  context_.connections.insert(this);
}

ServerConnection::~ServerConnection() {
  // The server is going (or on_closed already ran): nothing is reported any more.
  for (const auto& [id, stream] : session_streams_) context_.sessions.erase(id);
  context_.connections.erase(this);
}

// ---- our streams ----

void ServerConnection::on_handshake_completed(quic::Connection& /*connection*/) {
  // The streams come first because go_away needs the control stream. On a server already going
  // away, a connection that has seen no request announces id 0, which turns every request down.
  open_local_streams();
  if (context_.going_away) go_away();
}

void ServerConnection::open_local_streams() {
  // Browsers send their CONNECT only once they have read these SETTINGS.
  const h3::Bytes openings[] = {h3::server_control_stream_opening(),
                                h3::qpack_encoder_stream_opening(),
                                h3::qpack_decoder_stream_opening()};
  for (const h3::Bytes& opening : openings) {
    auto stream = connection_.open_uni_stream();
    if (!stream || !connection_.write_stream(*stream, opening)) {
      log::get().debug("WebTransport server: cannot open the HTTP/3 streams");
      connection_.close(h3::error_code::kInternalError);
      return;
    }
    // The first stream opened is the control stream, so its opening must stay first in the array.
    if (!control_stream_) control_stream_ = *stream;
  }
  // Clients skip frames of reserved types on our control stream; they give QUIC's loss recovery
  // something to probe with while only datagrams flow.
  (void)connection_.set_recovery_probe(*control_stream_, h3::encode_ignored_frame());
}

void ServerConnection::go_away() {
  // Sent at most once. Before the control stream exists this does nothing; on_handshake_completed
  // calls again if the server is going away by then.
  if (!control_stream_ || goaway_id_ || closed_) return;
  // Requests already seen are served; anything from the next stream on is not.
  goaway_id_ = next_request_id_;
  h3::Bytes id;
  h3::append_varint(id, static_cast<std::uint64_t>(*goaway_id_));
  (void)connection_.write_stream(*control_stream_, h3::encode_frame(h3::frame_type::kGoaway, id));
}

// ---- what the client sends ----

void ServerConnection::on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                      bool fin) {
  if (closed_) return;
  if (is_client_uni(stream_id)) return on_uni_data(stream_id, data, fin);
  if (is_client_bidi(stream_id)) return on_bidi_data(stream_id, data, fin);
  // Our own uni streams carry nothing back.
}

void ServerConnection::on_uni_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                   bool fin) {
  on_uni_events(stream_id, peer_streams_.on_stream_data(stream_id, data, fin));
}

void ServerConnection::on_uni_events(std::int64_t stream_id,
                                     const std::vector<h3::UniStreamEvent>& events) {
  for (const h3::UniStreamEvent& event : events) {
    // An earlier event in the same batch may have closed the connection.
    if (closed_) return;
    if (const auto* settings = std::get_if<h3::SettingsReceived>(&event)) {
      on_client_settings(settings->settings);
    } else if (std::holds_alternative<h3::UnknownStreamType>(event)) {
      // WebTransport uni streams (0x54) included: sessions here carry datagrams only.
      (void)connection_.stop_sending(stream_id, h3::error_code::kStreamCreationError);
    } else if (const auto* error = std::get_if<h3::H3Error>(&event)) {
      protocol_error(*error);
    }
    // A client's GOAWAY names push ids; we never push.
  }
}

void ServerConnection::on_client_settings(const h3::Settings& settings) {
  settings_received_ = true;
  // An unusable set of SETTINGS does not close the connection; the stored text makes route answer
  // each request with 400.
  if (auto usable = h3::check_client_settings(settings); !usable) {
    settings_refusal_ = usable.error().text;
  }
  // Requests that came first were held for these SETTINGS.
  std::vector<std::int64_t> held;
  // Ids are collected first and looked up again one by one, because routing calls the handler,
  // which may change streams_ or close the connection.
  for (const auto& [id, stream] : streams_) {
    if (stream.held) held.push_back(id);
  }
  for (const std::int64_t id : held) {
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second.held) continue;
    // The request is moved out and the slot cleared before routing, so that it cannot be routed
    // twice.
    h3::ConnectRequest request = std::move(*it->second.held);
    it->second.held.reset();
    route(it->second, request);
    if (closed_) return;
  }
}

void ServerConnection::on_bidi_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                    bool fin) {
  auto [it, fresh] = streams_.try_emplace(stream_id, stream_id);
  RequestStream& stream = it->second;
  // Client bidi ids go up in steps of 4, so this is the next id the client can use. Streams may
  // arrive out of order, and max keeps a late lower id from pulling it back.
  if (fresh) next_request_id_ = std::max(next_request_id_, stream_id + 4);
  if (stream.ignored) return;
  if (stream.connect) return feed_connect_stream(stream, data, fin);

  // The first varint tells a request (a frame type) from a WebTransport stream (its signal).
  stream.head.insert(stream.head.end(), data.begin(), data.end());
  // The varint may arrive in pieces, so bytes gather in head until it is complete. The signal 0x41
  // is 65, above the 63 that fits in one byte, and so takes two: 0x40 0x41. After the first of
  // them nothing can be decided yet.
  const auto first = h3::read_varint(stream.head);
  if (!first) {
    if (fin) refuse_stream(stream, h3::error_code::kRequestIncomplete);
    return;
  }
  if (first->value == kWebTransportBidiSignal) {
    return refuse_stream(stream, h3::error_code::kStreamCreationError);
  }
  stream.connect.emplace(stream_id);
  // The parser gets everything gathered so far, first varint included, since that is the type of
  // the first frame. From now on data goes to it directly and head stays empty.
  const h3::Bytes head = std::move(stream.head);
  stream.head.clear();
  feed_connect_stream(stream, head, fin);
}

void ServerConnection::feed_connect_stream(RequestStream& stream,
                                           std::span<const std::uint8_t> data, bool fin) {
  for (h3::ServerConnectEvent& event : stream.connect->feed(data, fin)) {
    // One call can yield several events, and handling one may refuse the stream or close the
    // connection; the rest then no longer matter.
    if (closed_ || stream.ignored) return;
    if (auto* received = std::get_if<h3::RequestReceived>(&event)) {
      on_request(stream, std::move(received->request));
    } else if (auto* refusal = std::get_if<h3::RequestRefusal>(&event)) {
      log::get().debug("WebTransport server: refusing a request: {}", refusal->text);
      context_.handler.on_request_refused(connection_.remote_endpoint(), refusal->status,
                                          refusal->text);
      if (closed_) return;
      refuse(stream, refusal->status);
    } else if (auto* closed = std::get_if<h3::SessionClosed>(&event)) {
      on_client_end(stream, client_closed_text(*closed));
    } else if (auto* error = std::get_if<h3::H3Error>(&event)) {
      // This stream's session ends at once with the parser's text. The connection's other sessions
      // end in on_closed, which reports the same text from close_reason_.
      if (stream.session) end_session(stream, Error{error->text});
      protocol_error(*error);
    }
    // Draining only concerns a server; a client's drain capsule changes nothing here.
  }
}

void ServerConnection::on_request(RequestStream& stream, h3::ConnectRequest request) {
  // Checked before the request can be held for SETTINGS, so a stream past the GOAWAY is reset
  // immediately instead of waiting.
  if (goaway_id_ && stream.id >= *goaway_id_) {
    return refuse_stream(stream, h3::error_code::kRequestRejected);
  }
  if (!settings_received_) {
    stream.held = std::move(request);
    return;
  }
  route(stream, request);
}

// Checks run from the connection to the request: unusable SETTINGS give 400, a wrong path 404, too
// many open sessions 429, and last the handler may name its own status. The handler hears of a
// refusal before the client does, and as it may close the connection, closed_ is tested before
// answering.
void ServerConnection::route(RequestStream& stream, const h3::ConnectRequest& request) {
  if (settings_refusal_) {
    log::get().debug("WebTransport server: refusing a session: {}", *settings_refusal_);
    context_.handler.on_request_refused(connection_.remote_endpoint(), 400, *settings_refusal_);
    if (closed_) return;
    return refuse(stream, 400);
  }
  if (path_without_query(request.path) != context_.path) {
    context_.handler.on_request_refused(connection_.remote_endpoint(), 404, "not on the path");
    if (closed_) return;
    return refuse(stream, 404);
  }
  if (session_streams_.size() >= context_.max_sessions_per_connection) {
    context_.handler.on_session_refused(connection_.remote_endpoint(),
                                        SessionRefusal::TooManyOnConnection);
    if (closed_) return;
    return refuse(stream, 429);
  }
  // The id is used up even if the handler refuses, so a number it has seen is not given to a later
  // session.
  const SessionId id = context_.next_session_id++;
  const SessionRequest asked{.path = request.path,
                             .authority = request.authority,
                             .origin = request.origin,
                             .peer = connection_.remote_endpoint()};
  // A returned status is a refusal; an empty result admits the session.
  if (const auto status = context_.handler.admit_session(id, asked)) {
    if (closed_) return;
    return refuse(stream, *status);
  }
  accept(stream, id);
}

void ServerConnection::accept(RequestStream& stream, SessionId id) {
  auto response = stream.connect->accept();
  if (!response) return refuse(stream, 500);
  // No FIN: the stream lives as long as the session.
  if (!connection_.write_stream(stream.id, response.value())) {
    stream.ignored = true;
    return;
  }
  // Every map is filled before on_session_open, so the handler can already send on the session or
  // close it from inside that call.
  stream.session = id;
  // Client bidi ids are multiples of 4, so the division loses nothing: datagrams for the session
  // on stream 8 carry 2.
  quarter_streams_[static_cast<std::uint64_t>(stream.id) / 4] = stream.id;
  session_streams_[id] = stream.id;
  context_.sessions[id] = this;
  context_.handler.on_session_open(id, connection_.remote_endpoint());
}

void ServerConnection::refuse(RequestStream& stream, int status) {
  // Set first, so that whatever the client still sends on this stream is skipped. If the parser
  // cannot produce a response, the stream is reset instead of answered.
  stream.ignored = true;
  ++context_.requests_refused;
  auto response = stream.connect->refuse(status);
  if (!response) return refuse_stream(stream, h3::error_code::kRequestRejected);
  finish_stream(stream, response.value());
  // The client's side of the stream means nothing now.
  (void)connection_.stop_sending(stream.id, h3::error_code::kNoError);
}

void ServerConnection::refuse_stream(RequestStream& stream, std::uint64_t code) {
  stream.ignored = true;
  // The reset ends our side, so finish_stream must not write to it afterwards.
  stream.finished = true;
  (void)connection_.stop_sending(stream.id, code);
  (void)connection_.reset_stream(stream.id, code);
}

// The client's end means one of three things. With a session open, it ends the session and we
// answer with our FIN. After our own close, it is the reply we waited for, and the connection may
// now be idle. Otherwise the request was abandoned before an answer, and both directions are
// aborted.
void ServerConnection::on_client_end(RequestStream& stream, std::string text) {
  if (stream.session) {
    end_session(stream, Error{std::move(text)});
    finish_stream(stream);  // answer with our FIN
  } else if (stream.closed_locally) {
    stream.closed_locally = false;
    close_when_idle();
  } else {
    // Ended before we answered: there is no session to refuse.
    stream.held.reset();
    refuse_stream(stream, h3::error_code::kRequestCancelled);
  }
}

void ServerConnection::on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) {
  if (closed_) return;
  if (is_client_uni(stream_id)) {
    return on_uni_events(stream_id, peer_streams_.on_stream_reset(stream_id));
  }
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  RequestStream& stream = it->second;
  if (stream.session) {
    end_session(stream, Error{fmt::format("client reset the session's stream (code {:#x})",
                                          app_error_code)});
    // The client's reset ends just its own sending direction, so ours is aborted too unless it
    // already had its FIN or reset.
    if (!stream.finished) refuse_stream(stream, h3::error_code::kWebTransportSessionGone);
  } else if (stream.closed_locally) {
    // A reset counts as the client's end of a session we closed, just like a FIN.
    stream.closed_locally = false;
    close_when_idle();
  }
  stream.ignored = true;
  stream.held.reset();
}

void ServerConnection::on_stream_closed(std::int64_t stream_id,
                                        std::optional<std::uint64_t> app_error_code) {
  if (is_client_uni(stream_id)) return peer_streams_.on_stream_closed(stream_id);
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  if (!closed_) {
    RequestStream& stream = it->second;
    // The client stopped reading our side (STOP_SENDING), which ends the session too.
    if (stream.session) {
      end_session(stream, Error{fmt::format("client closed the session's stream (code {:#x})",
                                            app_error_code.value_or(0))});
    }
    if (stream.closed_locally) {
      stream.closed_locally = false;
      // The entry goes before the idle check, and stream is a reference into it, so it must not be
      // used past this point.
      streams_.erase(it);
      return close_when_idle();
    }
  }
  streams_.erase(it);
}

void ServerConnection::on_datagram(std::span<const std::uint8_t> payload) {
  if (closed_) return;
  auto datagram = h3::decode_datagram(payload);
  if (!datagram) {
    return protocol_error(
        h3::H3Error{h3::error_code::kDatagramError,
                    "client sent a malformed datagram: " + datagram.error().text});
  }
  // Only sessions that were answered 200 take datagrams; others are dropped, as UDP would.
  const auto stream = quarter_streams_.find(datagram->quarter_stream_id);
  // Datagrams are not ordered against streams: one can arrive before its CONNECT was accepted or
  // after its session ended, and that is no protocol error.
  if (stream == quarter_streams_.end()) return;
  const auto it = streams_.find(stream->second);
  if (it == streams_.end() || !it->second.session) return;
  context_.handler.on_session_datagram(*it->second.session, datagram->payload);
}

void ServerConnection::on_closed(const Error& closed) {
  // Set before the sessions end, so that end_session leaves the connection's receive hold alone
  // and finish_stream writes nothing.
  closed_ = true;
  // The counts must be added before stats_retired_ is set, because add_datagram_stats does nothing
  // afterwards.
  add_datagram_stats(context_.closed_datagram_stats);
  stats_retired_ = true;
  close_grace_.cancel();
  // When we closed because of a protocol error, that text says more than what the connection
  // reports.
  const Error reason = close_reason_.value_or(closed);
  std::vector<std::int64_t> open;
  // end_session erases from session_streams_, so the stream ids are copied out before the loop
  // that calls it.
  for (const auto& [id, stream] : session_streams_) open.push_back(stream);
  for (const std::int64_t id : open) {
    if (auto it = streams_.find(id); it != streams_.end() && it->second.session) {
      end_session(it->second, reason);
    }
  }
}

// ---- the server's operations ----

void ServerConnection::add_datagram_stats(quic::DatagramStats& totals) const {
  // Once retired, the counts are part of the context's totals, and adding them here would count
  // them twice.
  if (stats_retired_) return;
  const quic::DatagramStats own = connection_.datagram_stats();
  totals.sent += own.sent;
  totals.dropped += own.dropped;
  totals.expired += own.expired;
  totals.probes += own.probes;
  totals.queued += own.queued;
  totals.held_packets_dropped += own.held_packets_dropped;
}

ServerConnection::RequestStream* ServerConnection::find_session(SessionId id) {
  const auto session = session_streams_.find(id);
  if (session == session_streams_.end()) return nullptr;
  const auto it = streams_.find(session->second);
  return it == streams_.end() ? nullptr : &it->second;
}

Result<std::uint64_t> ServerConnection::datagram_session_stream(SessionId id,
                                                                std::size_t payload_size) {
  RequestStream* stream = find_session(id);
  if (stream == nullptr || closed_) return Error{"session is closed"};
  const auto session_stream = static_cast<std::uint64_t>(stream->id);
  const std::size_t prefix = h3::datagram_prefix_size(session_stream);
  const std::size_t limit = connection_.max_datagram_payload();
  // The path limit covers prefix and payload together. With a limit of 1200 and a prefix of 1, a
  // payload of 1200 is refused and the error names 1199. The guard below keeps the subtraction
  // from wrapping when the prefix alone exceeds the limit.
  if (payload_size + prefix > limit) {
    return Error{fmt::format("datagram too large: {} bytes, path allows {}", payload_size,
                             limit > prefix ? limit - prefix : 0)};
  }
  return session_stream;
}

Result<void> ServerConnection::send_datagram(SessionId id, std::span<const std::uint8_t> payload) {
  const auto session_stream = datagram_session_stream(id, payload.size());
  if (!session_stream) return session_stream.error();
  return connection_.send_datagram(h3::encode_datagram(session_stream.value(), payload));
}

Result<void> ServerConnection::send_shared_datagram(SessionId id,
                                                    std::span<const std::uint8_t> head,
                                                    std::shared_ptr<const void> owner,
                                                    std::span<const std::uint8_t> body) {
  if (head.size() > kMaxSharedDatagramHead) return Error{"datagram head too long"};
  const auto session_stream = datagram_session_stream(id, head.size() + body.size());
  if (!session_stream) return session_stream.error();
  // The quarter stream id and the caller's head, as the connection's own bytes of the datagram.
  std::array<std::uint8_t, 8 + kMaxSharedDatagramHead> own{};
  const std::size_t prefix =
      h3::write_datagram_prefix(std::span(own).first(8), session_stream.value());
  std::copy(head.begin(), head.end(), own.begin() + 8);
  // With a prefix of 1 and a head of 5, bytes 7 to 12 of own are sent, followed by the body. The
  // body is passed with its owner rather than copied into own.
  return connection_.send_datagram(std::span(own).subspan(8 - prefix, prefix + head.size()),
                                   std::move(owner), body);
}

void ServerConnection::hold_receiving(SessionId id, bool held) {
  // A hold for a session that is not open here falls to the erase branch; otherwise its id would
  // stay in the set and keep the whole connection held.
  if (held && session_streams_.contains(id)) {
    held_sessions_.insert(id);
  } else {
    held_sessions_.erase(id);
  }
  // Reading stops for the connection as a whole: if sessions 1 and 2 are both held, releasing 1
  // changes nothing until 2 is released or ends.
  connection_.hold_receiving(!held_sessions_.empty());
}

void ServerConnection::on_datagram_room() {
  // The handler may close sessions meanwhile: walk a copy.
  std::vector<SessionId> sessions;
  for (const auto& [id, stream] : session_streams_) sessions.push_back(id);
  for (const SessionId id : sessions) {
    // A session closed by an earlier call in this loop is skipped.
    if (session_streams_.contains(id)) context_.handler.on_session_datagram_room(id);
  }
}

void ServerConnection::close_session(SessionId id, std::uint32_t code, std::string_view reason) {
  RequestStream* stream = find_session(id);
  if (stream == nullptr) return;
  // Marks the stream as waiting for the client's end; on_client_end, on_stream_reset or
  // on_stream_closed clears it. It is set before end_session calls the handler, so an idle check
  // made meanwhile still sees the wait.
  stream->closed_locally = true;
  finish_stream(*stream, h3::encode_close_session_frame(code, reason));
  end_session(*stream,
              Error{reason.empty()
                        ? fmt::format("session closed by the relay (code {})", code)
                        : fmt::format("session closed by the relay (code {}: {})", code, reason)});
  // The grace period starts with the last session; while another is open, the connection has to
  // stay.
  if (session_streams_.empty()) arm_close_grace();
}

// ---- ending ----

void ServerConnection::end_session(RequestStream& stream, const Error& reason) {
  // Clearing session first makes a second call do nothing, which is how the handler is told just
  // once. It is called last, when the maps no longer know the id, so a close_session from inside
  // it finds nothing.
  if (!stream.session) return;
  const SessionId id = *stream.session;
  stream.session.reset();
  quarter_streams_.erase(static_cast<std::uint64_t>(stream.id) / 4);
  session_streams_.erase(id);
  // A held session that ends must give up its hold, or the connection's remaining sessions would
  // stop receiving.
  if (held_sessions_.erase(id) > 0 && !closed_) {
    connection_.hold_receiving(!held_sessions_.empty());
  }
  context_.sessions.erase(id);
  context_.handler.on_session_closed(id, reason);
}

void ServerConnection::finish_stream(RequestStream& stream, std::span<const std::uint8_t> bytes) {
  // At most one FIN goes out per stream. With no bytes given, the write carries the FIN alone.
  if (stream.finished || closed_) return;
  stream.finished = true;
  (void)connection_.write_stream(stream.id, bytes, true);
}

// The client has ended its side of every session we closed: nothing is left to wait for.
void ServerConnection::close_when_idle() {
  if (closed_ || !session_streams_.empty()) return;
  // If we closed the sessions on streams 0 and 4, the client's FIN on 0 clears that flag but 4
  // still blocks the close; the FIN on 4 lets it through.
  for (const auto& [id, stream] : streams_) {
    if (stream.closed_locally) return;
  }
  close_grace_.cancel();
  connection_.close(h3::error_code::kNoError);
}

void ServerConnection::arm_close_grace() {
  // Setting a new expiry cancels a wait still pending, whose completion then returns on its error.
  // A later close therefore starts the full grace period again.
  close_grace_.expires_after(context_.close_grace);
  close_grace_.async_wait(
      [this, alive = std::weak_ptr<bool>(alive_)](const std::error_code& error) {
        // A completion already queued cannot be cancelled and may run without an error after this
        // object is gone. The weak pointer is therefore checked before any member is touched.
        if (error || alive.expired()) return;
        // A session opened during the grace period keeps the connection.
        if (!closed_ && session_streams_.empty()) connection_.close(h3::error_code::kNoError);
      });
}

void ServerConnection::protocol_error(const h3::H3Error& error) {
  if (closed_) return;
  log::get().debug("WebTransport server: closing a connection with {}: {}",
                   h3::h3_error_name(error.code), error.text);
  // Both fields are set before close, so events that follow are ignored and on_closed finds our
  // reason. The first protocol error is the one kept.
  closed_ = true;
  close_reason_ = Error{error.text};
  connection_.close(error.code, error.text);
}

}  // namespace torvane::transport
