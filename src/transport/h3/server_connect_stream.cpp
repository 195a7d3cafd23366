/*
 * Follows one client stream from its CONNECT request to the session's end. feed() hands bytes to
 * feed_, which calls back into this object as a friend, and the callbacks append events and move
 * state_. The first HEADERS frame is decoded and validated, ending in kRequestReceived, kRefused
 * or kFailed. From kRequestReceived the caller answers with accept() or refuse(), which return
 * bytes to send and do no sending themselves.
 */
#include "transport/h3/server_connect_stream.hpp"

#include <fmt/format.h>

#include "transport/h3/qpack.hpp"

namespace torvane::transport::h3 {

namespace {

constexpr ConnectStreamTexts kTexts{
    .malformed_frame = "client sent a malformed frame: ",
    .fin_inside_frame = "client ended the CONNECT stream inside a frame",
    .fin_before_message = "client ended the stream without a request",
    .broken_body = "client broke the session's stream: ",
};

}  // namespace

std::vector<ServerConnectEvent> ServerConnectStream::feed(ByteSpan bytes, bool fin) {
  std::vector<ServerConnectEvent> events;
  feed_.feed(*this, kTexts, bytes, fin, events);
  return events;
}

Result<Bytes> ServerConnectStream::accept() {
  // Allows one acceptance per request: a second call finds kAccepted, and a call after the client
  // has closed the session finds kClosed.
  if (state_ != State::kRequestReceived) return Error{"no request is waiting for an answer"};
  auto response = build_accept_response(stream_id_);
  // The state moves only once the frame exists, so after a failed build the request can still be
  // answered.
  if (response) state_ = State::kAccepted;
  return response;
}

// The state is not tested, because after a RequestRefusal event it is already kRefused when the
// caller asks for the frame.
Result<Bytes> ServerConnectStream::refuse(int status) {
  auto response = build_refusal_response(status, stream_id_);
  if (response) state_ = State::kRefused;
  return response;
}

void ServerConnectStream::on_first_frame(const FrameItem& item,
                                         std::vector<ServerConnectEvent>& events) {
  // Skipped frames leave the state at kAwaitingRequest, so a later HEADERS frame is still taken as
  // the request.
  if (item.kind == FrameItem::Kind::kSkipped) return;
  if (item.kind == FrameItem::Kind::kFrame && item.type == frame_type::kHeaders) {
    return on_request_headers(item.payload, events);
  }
  fail(error_code::kFrameUnexpected,
       fmt::format("client sent frame type {:#x} before its request", item.type), events);
}

void ServerConnectStream::on_request_headers(ByteSpan block,
                                             std::vector<ServerConnectEvent>& events) {
  auto decoder = QpackDecoder::create();
  if (!decoder) return fail(error_code::kInternalError, decoder.error().text, events);
  auto fields = decoder->decode(stream_id_, block);
  // Must precede the general failure test: both arrive as an error from decode(), but an oversized
  // list is answered 431 while an unreadable one becomes an H3Error.
  if (!fields && decoder->last_block_too_large()) return refuse_too_large(fields.error(), events);
  if (!fields) {
    return fail(error_code::kQpackDecompressionFailed,
                "client sent an unreadable request: " + fields.error().text, events);
  }
  auto checked = validate_connect_request(fields.value());
  if (auto* refusal = std::get_if<RequestRefusal>(&checked)) {
    // kRefused makes done() true, although the response itself is still to be built by refuse().
    state_ = State::kRefused;
    events.emplace_back(std::move(*refusal));
    return;
  }
  state_ = State::kRequestReceived;
  events.emplace_back(RequestReceived{std::get<ConnectRequest>(std::move(checked))});
}

void ServerConnectStream::refuse_too_large(const Error& error,
                                           std::vector<ServerConnectEvent>& events) {
  state_ = State::kRefused;
  events.emplace_back(RequestRefusal{431, "request headers too large: " + error.text});
}

void ServerConnectStream::fail(std::uint64_t code, std::string text,
                               std::vector<ServerConnectEvent>& events) {
  // A request head above our bound concerns this request alone: it is answered 431 and the
  // stream's remaining bytes are never read, so the connection and its other sessions go on.
  if (code == error_code::kExcessiveLoad && awaiting_first_message()) {
    return refuse_too_large(Error{std::move(text)}, events);
  }
  state_ = State::kFailed;
  events.emplace_back(H3Error{code, std::move(text)});
}

}  // namespace torvane::transport::h3
