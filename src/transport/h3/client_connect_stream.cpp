/*
 * Drives the client's side of a CONNECT stream from waiting for a response to an established,
 * refused or failed session. The shared feed loop cuts the bytes into frames and calls back into
 * on_first_frame until a final response changes state_; later frames go to the session body.
 * Because the loop checks the state before each frame, one call can report both the response and
 * the capsules behind it.
 */
#include "transport/h3/client_connect_stream.hpp"

#include <fmt/format.h>

#include "transport/h3/request.hpp"

namespace torvane::transport::h3 {

namespace {

constexpr ConnectStreamTexts kTexts{
    .malformed_frame = "relay sent a malformed frame: ",
    .fin_inside_frame = "relay ended the CONNECT stream inside a frame",
    .fin_before_message = "relay ended the CONNECT stream without a response",
    .broken_body = "relay broke the session's stream: ",
};

}  // namespace

std::vector<ClientConnectEvent> ClientConnectStream::feed(ByteSpan bytes, bool fin) {
  std::vector<ClientConnectEvent> events;
  feed_.feed(*this, kTexts, bytes, fin, events);
  return events;
}

void ClientConnectStream::on_first_frame(const FrameItem& item,
                                         std::vector<ClientConnectEvent>& events) {
  // Must come first: a skipped frame has an unknown type and would otherwise be reported as
  // unexpected below.
  if (item.kind == FrameItem::Kind::kSkipped) return;
  if (item.kind == FrameItem::Kind::kFrame && item.type == frame_type::kHeaders) {
    return on_response_headers(item.payload, events);
  }
  if (item.type == frame_type::kPushPromise) {
    return fail(error_code::kIdError, "relay sent PUSH_PROMISE, but push is not enabled", events);
  }
  fail(error_code::kFrameUnexpected,
       fmt::format("relay sent frame type {:#x} before its response", item.type), events);
}

void ClientConnectStream::on_response_headers(ByteSpan block,
                                              std::vector<ClientConnectEvent>& events) {
  auto fields = decode_header_block(block, stream_id_);
  if (!fields) {
    return fail(error_code::kQpackDecompressionFailed,
                "relay sent an unreadable response: " + fields.error().text, events);
  }
  auto status = response_status(fields.value());
  if (!status) {
    return fail(error_code::kMessageError,
                "relay sent a malformed response: " + status.error().text, events);
  }
  // state_ stays kAwaitingResponse, so the next HEADERS frame is again read as a response. A 103
  // followed by a 200 yields one SessionEstablished.
  if (status.value() < 200) return;  // informational; the final response follows
  if (status.value() < 300) {
    state_ = State::kEstablished;
    events.emplace_back(SessionEstablished{status.value(), std::move(fields.value())});
    return;
  }
  state_ = State::kRefused;
  events.emplace_back(SessionRefused{status.value(), refused_status_text(status.value())});
}

void ClientConnectStream::fail(std::uint64_t code, std::string text,
                               std::vector<ClientConnectEvent>& events) {
  // Makes done() true, which stops the feed loop, so this error is the last event.
  state_ = State::kFailed;
  events.emplace_back(H3Error{code, std::move(text)});
}

}  // namespace torvane::transport::h3
