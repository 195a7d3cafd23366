/*
 * Runs one WebTransport session as a client over a QUIC connection. The connection's callbacks
 * feed HTTP/3 parsers, whose events move phase_ forward: the handshake leads to waiting for
 * SETTINGS, acceptable SETTINGS send the CONNECT request, and its acceptance establishes the
 * session. An end before that point is kept in connect_error_ for wait_established(); a later one
 * goes through received_, behind the datagrams already queued. release() closes the connection,
 * wakes the waiters and drops the connection, after which the callbacks do nothing more with the
 * session.
 */
#include "transport/webtransport_client_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "transport/h3/capsules.hpp"
#include "transport/h3/datagram.hpp"
#include "transport/h3/request.hpp"
#include "transport/h3/settings.hpp"
#include "util/log.hpp"

namespace torvane::transport {

namespace {

// The low two bits of a QUIC stream id give its kind: bit 0 is set for server-opened streams, bit
// 1 for unidirectional ones. So 3 and 7 are server uni streams, 1 and 5 server bidi streams.
bool is_server_uni(std::int64_t stream_id) { return (stream_id & 0x3) == 0x3; }
bool is_server_bidi(std::int64_t stream_id) { return (stream_id & 0x3) == 0x1; }

// A bare close with code 0 gets the short text. Code 0 with the reason "bye" still shows both:
// "relay closed the session (code 0: bye)".
std::string session_closed_text(const h3::SessionClosed& closed) {
  if (closed.code == 0 && closed.reason.empty()) return "relay closed the session";
  if (closed.reason.empty()) return fmt::format("relay closed the session (code {})", closed.code);
  return fmt::format("relay closed the session (code {}: {})", closed.code, closed.reason);
}

}  // namespace

WebTransportClientSession::WebTransportClientSession(const asio::any_io_executor& executor,
                                                     std::string authority,
                                                     std::string path_and_query,
                                                     ReceiveBounds bounds)
    : authority_(std::move(authority)),
      path_and_query_(std::move(path_and_query)),
      received_(executor, bounds),
      phase_changed_(executor),
      room_changed_(executor, asio::steady_timer::time_point::max()) {
  // connection_ is null before the handshake and after release(), and the queue may ask for a hold
  // at either time. The callback captures this, so the session must stay at its address.
  received_.set_hold([this](bool held) {
    if (connection_ != nullptr) connection_->hold_receiving(held);
  });
}

WebTransportClientSession::~WebTransportClientSession() { release(); }

// owned_ only keeps the connection alive until release(); the other methods go through
// connection_, which on_handshake_completed() may have set already.
void WebTransportClientSession::adopt(std::unique_ptr<quic::Connection> connection) {
  owned_ = std::move(connection);
  connection_ = owned_.get();
}

asio::awaitable<Result<void>> WebTransportClientSession::wait_established(
    std::chrono::milliseconds limit) {
  // Set once, outside the loop, so that being woken early does not extend the limit.
  phase_changed_.expires_after(limit);
  while (connecting()) {
    std::error_code error;
    co_await phase_changed_.async_wait(asio::redirect_error(asio::use_awaitable, error));
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Error{"connect cancelled"};
    // Cancelled means woken by a change; anything else is the deadline.
    if (error != asio::error::operation_aborted && connecting()) {
      // fail() moves the phase to kFailed, which ends the loop and leaves this text in
      // connect_error_ for the return below.
      fail("relay did not answer the WebTransport request");
    }
  }
  if (phase_ == Phase::kEstablished) co_return Result<void>{};
  if (connect_error_) co_return Error{*connect_error_};
  // Established and already over before the caller looked: report how it ended.
  if (auto terminal = received_.terminal()) co_return *terminal;
  co_return Error{"connection closed"};
}

// ---- sending ----

Result<void> WebTransportClientSession::check_datagram(std::size_t size) const {
  // A session that is over reports why it ended rather than the vaguer "not established".
  if (received_.ended()) return *received_.terminal();
  if (phase_ != Phase::kEstablished || connection_ == nullptr) {
    return Error{"session is not established"};
  }
  // The limit covers prefix and payload together. With a limit of 1200 and a prefix of 1 byte,
  // 1199 bytes pass and 1200 are refused with "path allows 1199"; a limit below the prefix is
  // shown as 0 instead of wrapping around.
  const std::size_t prefix = h3::datagram_prefix_size(session_stream());
  const std::size_t limit = connection_->max_datagram_payload();
  if (size + prefix > limit) {
    return Error{fmt::format("datagram too large: {} bytes, path allows {}", size,
                             limit > prefix ? limit - prefix : 0)};
  }
  return {};
}

Result<void> WebTransportClientSession::send_datagram(std::span<const std::uint8_t> payload) {
  if (auto checked = check_datagram(payload.size()); !checked) return checked;
  return connection_->send_datagram(h3::encode_datagram(session_stream(), payload));
}

Result<void> WebTransportClientSession::send_datagram(Datagram buffer, std::size_t headroom) {
  // Clamped so that the subtraction below cannot wrap: a 5-byte buffer with a headroom of 8 counts
  // as an empty payload.
  headroom = std::min(headroom, buffer.size());
  if (auto checked = check_datagram(buffer.size() - headroom); !checked) return checked;
  const std::size_t prefix =
      h3::write_datagram_prefix(std::span(buffer).first(headroom), session_stream());
  // Nothing was written because the prefix does not fit into the headroom, so the payload is
  // copied behind a fresh prefix.
  if (prefix == 0) {
    return connection_->send_datagram(
        h3::encode_datagram(session_stream(), std::span(buffer).subspan(headroom)));
  }
  // The prefix sits directly before the payload: with a headroom of 8 and a prefix of 1 byte, the
  // datagram starts at offset 7.
  return connection_->send_datagram(std::move(buffer), headroom - prefix);
}

std::size_t WebTransportClientSession::datagram_room() const {
  if (phase_ != Phase::kEstablished || connection_ == nullptr || received_.ended()) return 0;
  return connection_->datagram_room();
}

void WebTransportClientSession::set_change_bell(std::function<void()> bell) {
  // Both sources ring the same bell, the queue for received items and this class for room. The
  // copy has to come before the move.
  received_.set_bell(bell);
  room_bell_ = std::move(bell);
}

asio::awaitable<void> WebTransportClientSession::wait_datagram_room() {
  // Also completes when the session is over, although the room is still 0: no more will come, and
  // the next send returns the error.
  while (datagram_room() == 0 && phase_ == Phase::kEstablished && !received_.ended()) {
    // Cancelled by more room or by the caller; only the latter leaves the cancellation state set.
    std::error_code ignored;
    co_await room_changed_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// ---- the handshake and our streams ----

void WebTransportClientSession::on_handshake_completed(quic::Connection& connection) {
  // Set here as well as in adopt(), so that opening the streams does not depend on ownership
  // having been handed over.
  connection_ = &connection;
  phase_ = Phase::kAwaitingSettings;
  open_local_streams();
}

void WebTransportClientSession::open_local_streams() {
  // The control stream first: the relay reads our SETTINGS from it. It stays open for the whole
  // connection; the QPACK streams carry nothing beyond their type with a dynamic table of 0.
  const h3::Bytes openings[] = {h3::client_control_stream_opening(),
                                h3::qpack_encoder_stream_opening(),
                                h3::qpack_decoder_stream_opening()};
  std::optional<std::int64_t> control_stream;
  for (const h3::Bytes& opening : openings) {
    auto stream = connection_->open_uni_stream();
    if (!stream) return fail("cannot open an HTTP/3 stream: " + stream.error().text);
    if (auto written = connection_->write_stream(*stream, opening); !written) {
      return fail("cannot write an HTTP/3 stream: " + written.error().text);
    }
    // Keeps the id of the first stream opened, the control stream, which the recovery probe below
    // needs.
    if (!control_stream) control_stream = *stream;
  }
  // The relay skips frames of reserved types on our control stream; they give QUIC's loss
  // recovery something to probe with while only datagrams flow.
  if (auto probe = connection_->set_recovery_probe(*control_stream, h3::encode_ignored_frame());
      !probe) {
    return fail("cannot set up the HTTP/3 control stream: " + probe.error().text);
  }
}

void WebTransportClientSession::send_connect_request() {
  auto stream = connection_->open_bidi_stream();
  if (!stream) return fail("cannot open the WebTransport request stream: " + stream.error().text);
  auto request = h3::build_connect_request(authority_, path_and_query_, *stream);
  if (!request) return fail("cannot build the WebTransport request: " + request.error().text);
  // No FIN: the stream lives as long as the session.
  if (auto written = connection_->write_stream(*stream, request.value()); !written) {
    return fail("cannot send the WebTransport request: " + written.error().text);
  }
  // Stored only once the request is written. From here on, incoming stream data, resets and
  // datagrams are matched against this id.
  connect_stream_.emplace(*stream);
  phase_ = Phase::kAwaitingResponse;
}

// ---- what the relay sends ----

void WebTransportClientSession::on_stream_data(std::int64_t stream_id,
                                               std::span<const std::uint8_t> data, bool fin) {
  // After release() the connection pointer is gone, so no data may reach the handlers below.
  if (released_) return;
  if (is_server_uni(stream_id)) return on_peer_uni_data(stream_id, data, fin);
  if (connect_stream_ && stream_id == connect_stream_->stream_id()) {
    return on_connect_stream_data(data, fin);
  }
  // Streams the relay opens towards us (WebTransport streams): a datagram-only session takes none.
  if (is_server_bidi(stream_id)) refuse_stream(stream_id);
}

void WebTransportClientSession::on_peer_uni_data(std::int64_t stream_id,
                                                 std::span<const std::uint8_t> data, bool fin) {
  on_uni_events(stream_id, peer_streams_.on_stream_data(stream_id, data, fin));
}

void WebTransportClientSession::on_uni_events(std::int64_t stream_id,
                                              const std::vector<h3::UniStreamEvent>& events) {
  for (const h3::UniStreamEvent& event : events) {
    // An earlier event of the same batch may have ended the attempt. If unsupported SETTINGS are
    // followed by a GOAWAY, the GOAWAY is skipped.
    if (released_ || phase_ == Phase::kFailed) return;
    if (const auto* settings = std::get_if<h3::SettingsReceived>(&event)) {
      on_server_settings(settings->settings);
    } else if (const auto* goaway = std::get_if<h3::GoawayReceived>(&event)) {
      on_going_away(goaway->id);
    } else if (std::holds_alternative<h3::UnknownStreamType>(event)) {
      (void)connection_->stop_sending(stream_id, h3::error_code::kStreamCreationError);
    } else {
      protocol_error(std::get<h3::H3Error>(event));
    }
  }
}

void WebTransportClientSession::on_server_settings(const h3::Settings& settings) {
  // Checked first so that the description is built only when it will be logged.
  if (log::get().should_log(spdlog::level::trace)) {
    log::trace("WebTransport: relay SETTINGS {}", h3::describe_settings(settings));
  }
  // Only this phase is waiting for SETTINGS; a session that has already failed must not send a
  // request.
  if (phase_ != Phase::kAwaitingSettings) return;
  if (auto supported = h3::check_server_settings(settings); !supported) {
    fail(supported.error().text);
    close_connection(h3::error_code::kNoError);
    return;
  }
  send_connect_request();
}

void WebTransportClientSession::on_connect_stream_data(std::span<const std::uint8_t> data,
                                                       bool fin) {
  for (h3::ClientConnectEvent& event : connect_stream_->feed(data, fin)) {
    if (released_) return;
    if (std::holds_alternative<h3::SessionEstablished>(event)) {
      on_established();
    } else if (auto* refused = std::get_if<h3::SessionRefused>(&event)) {
      // These datagrams were held for a session that the relay has now refused.
      early_datagrams_.clear();
      fail(refused->text);
      close_connection(h3::error_code::kNoError);
    } else if (auto* closed = std::get_if<h3::SessionClosed>(&event)) {
      // Tells release() to end our side of the stream without sending a close frame of its own.
      peer_closed_session_ = true;
      fail(session_closed_text(*closed));
    } else if (std::holds_alternative<h3::SessionDraining>(event)) {
      // Draining names no stream id, so a request still waiting for its answer is not given up.
      on_going_away(std::nullopt);
    } else {
      protocol_error(std::get<h3::H3Error>(event));
    }
  }
}

void WebTransportClientSession::on_established() {
  if (phase_ != Phase::kAwaitingResponse) return;
  // Early datagrams move into received_ before changed() wakes anyone, and later arrivals queue
  // behind them, so what was held back is handed out first.
  phase_ = Phase::kEstablished;
  while (!early_datagrams_.empty()) received_.push(early_datagrams_.pop());
  changed();
}

void WebTransportClientSession::on_going_away(std::optional<std::uint64_t> goaway_id) {
  // A GOAWAY id marks the first request the relay will not process. With our request on stream 0,
  // id 0 drops it, while id 4 leaves it waiting for its answer. Before SETTINGS no request has
  // been sent, so the attempt ends at once. An established session carries on.
  going_away_ = true;
  // A request the relay will not process can never be answered.
  const bool request_dropped =
      phase_ == Phase::kAwaitingSettings ||
      (phase_ == Phase::kAwaitingResponse && goaway_id &&
       *goaway_id <= static_cast<std::uint64_t>(connect_stream_->stream_id()));
  if (request_dropped) {
    fail("relay is going away");
    close_connection(h3::error_code::kNoError);
  }
}

void WebTransportClientSession::refuse_stream(std::int64_t stream_id) {
  // Data can arrive several times for one stream, but the refusal is sent once; on_stream_closed()
  // removes the id again.
  if (!refused_streams_.insert(stream_id).second) return;
  (void)connection_->stop_sending(stream_id, h3::error_code::kStreamCreationError);
  (void)connection_->reset_stream(stream_id, h3::error_code::kStreamCreationError);
}

void WebTransportClientSession::on_stream_reset(std::int64_t stream_id,
                                                std::uint64_t app_error_code) {
  if (released_) return;
  if (is_server_uni(stream_id)) {
    return on_uni_events(stream_id, peer_streams_.on_stream_reset(stream_id));
  }
  if (connect_stream_ && stream_id == connect_stream_->stream_id()) {
    // A reset ends the session in either phase. Before the answer the text carries the code in
    // hexadecimal, afterwards it reads like an ordinary close.
    peer_closed_session_ = true;
    fail(phase_ == Phase::kAwaitingResponse
             ? fmt::format("relay reset the WebTransport request (code {:#x})", app_error_code)
             : "relay closed the session");
  }
}

void WebTransportClientSession::on_stream_closed(std::int64_t stream_id,
                                                 std::optional<std::uint64_t> app_error_code) {
  // Done before the released_ check, so the set holds only refused streams that are still open,
  // even after release().
  refused_streams_.erase(stream_id);
  if (is_server_uni(stream_id)) return peer_streams_.on_stream_closed(stream_id);
  if (released_ || !connect_stream_ || stream_id != connect_stream_->stream_id()) return;
  // Both directions are done: the relay stopped reading our side (STOP_SENDING).
  if (app_error_code) {
    peer_closed_session_ = true;
    fail("relay closed the session");
  }
}

void WebTransportClientSession::on_datagram(std::span<const std::uint8_t> payload) {
  if (released_) return;
  auto datagram = h3::decode_datagram(payload);
  // A datagram that cannot be decoded is a connection error in HTTP/3, so it ends everything, not
  // just this one datagram.
  if (!datagram) {
    return protocol_error(h3::H3Error{h3::error_code::kDatagramError,
                                      "relay sent a malformed datagram: " + datagram.error().text});
  }
  // Only our own session's datagrams count; the relay may not name another.
  if (!connect_stream_ ||
      datagram->session_stream_id() != static_cast<std::uint64_t>(connect_stream_->stream_id())) {
    return;
  }
  if (phase_ == Phase::kEstablished) {
    received_.push(datagram->payload);
  } else if (phase_ == Phase::kAwaitingResponse) {
    // QUIC does not order datagrams against stream data, so the relay's first ones can overtake
    // its response. They wait here until on_established() passes them on; in other phases they are
    // dropped.
    early_datagrams_.push_copy(datagram->payload, QueueClock::time_point{});
  }
}

void WebTransportClientSession::on_closed(const Error& reason) {
  if (released_) return;
  // Has no effect on the recorded error if the session had already failed or ended.
  fail(reason.text);
}

// ---- ending ----

void WebTransportClientSession::fail(std::string text) {
  // The first cause wins: once the phase is kFailed or kEnded, later texts are discarded. Callers
  // therefore run fail() before close_connection(), so that a report caused by the closing cannot
  // replace the specific text.
  if (connecting()) {
    phase_ = Phase::kFailed;
    connect_error_ = std::move(text);
  } else if (phase_ == Phase::kEstablished) {
    phase_ = Phase::kEnded;
    received_.end(Error{std::move(text)});
  }
  // Runs even when the phase did not move, so woken waiters must check the state again.
  changed();
}

void WebTransportClientSession::protocol_error(const h3::H3Error& error) {
  log::trace("WebTransport: closing with {}: {}", h3::h3_error_name(error.code), error.text);
  fail(error.text);
  // The text goes to the relay too, as the reason of the close.
  close_connection(error.code, error.text);
}

void WebTransportClientSession::close_connection(std::uint64_t app_error_code,
                                                 std::string_view reason) {
  if (connection_ != nullptr) connection_->close(app_error_code, reason);
}

void WebTransportClientSession::release() {
  if (released_) return;
  // Set before anything is closed, so that callbacks arriving during the closing return early, and
  // a second call, such as the destructor's, does nothing.
  released_ = true;
  if (connection_ != nullptr && !connection_->is_closed()) {
    // Without a CONNECT stream there is no session to end on the wire, and closing the connection
    // is enough.
    if (connect_stream_) {
      // The relay ended the session already: only our side of the stream is left to end.
      const h3::Bytes close_frame =
          peer_closed_session_ ? h3::Bytes{} : h3::encode_close_session_frame(0);
      (void)connection_->write_stream(connect_stream_->stream_id(), close_frame, true);
    }
    connection_->close(h3::error_code::kNoError);
  }
  // Not left to fail() because the two cases need different texts. A phase that is already final
  // keeps its error.
  if (connecting()) {
    phase_ = Phase::kFailed;
    connect_error_ = "connection closed";
  } else if (phase_ == Phase::kEstablished) {
    phase_ = Phase::kEnded;
    received_.end(Error{"session closed"});
  }
  // Waiters are woken here, since nothing else will happen on this session to wake them.
  changed();
  // Cleared last because the steps above still use the connection, and before owned_ so that the
  // hold callback finds null rather than an object being destroyed.
  connection_ = nullptr;
  owned_.reset();
}

}  // namespace torvane::transport
