#include "transport/h3/client_connect_stream.hpp"

#include <fmt/format.h>

#include "transport/h3/request.hpp"

namespace torvane::transport::h3 {

std::vector<ClientConnectEvent> ClientConnectStream::feed(ByteSpan bytes, bool fin) {
  std::vector<ClientConnectEvent> events;
  while (!done()) {
    auto item = frames_.next(bytes);
    if (!item) {
      fail(error_code::kFrameError, "relay sent a malformed frame: " + item.error().text, events);
      break;
    }
    if (!item.value()) break;
    if (state_ == State::kAwaitingResponse) {
      on_response_frame(*item.value(), events);
    } else {
      std::vector<SessionBodyEvent> body_events;
      body_.on_frame(*item.value(), body_events);
      on_body(body_events, events);
    }
  }
  if (fin && !done()) {
    if (!frames_.at_frame_boundary()) {
      fail(error_code::kFrameError, "relay ended the CONNECT stream inside a frame", events);
    } else if (state_ == State::kAwaitingResponse) {
      fail(error_code::kRequestIncomplete, "relay ended the CONNECT stream without a response",
           events);
    } else {
      std::vector<SessionBodyEvent> body_events;
      body_.on_fin(body_events);
      on_body(body_events, events);
    }
  }
  return events;
}

void ClientConnectStream::on_response_frame(const FrameItem& item,
                                            std::vector<ClientConnectEvent>& events) {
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
  if (status.value() < 200) return;  // informational; the final response follows
  if (status.value() < 300) {
    state_ = State::kEstablished;
    events.emplace_back(SessionEstablished{status.value(), std::move(fields.value())});
    return;
  }
  state_ = State::kRefused;
  events.emplace_back(SessionRefused{status.value(), refused_status_text(status.value())});
}

void ClientConnectStream::on_body(std::vector<SessionBodyEvent>& body_events,
                                  std::vector<ClientConnectEvent>& events) {
  for (SessionBodyEvent& event : body_events) {
    if (done()) return;
    if (auto* error = std::get_if<H3Error>(&event)) {
      fail(error->code, "relay broke the session's stream: " + error->text, events);
    } else if (auto* closed = std::get_if<SessionClosed>(&event)) {
      state_ = State::kClosed;
      events.emplace_back(std::move(*closed));
    } else {
      events.emplace_back(std::get<SessionDraining>(event));
    }
  }
}

void ClientConnectStream::fail(std::uint64_t code, std::string text,
                               std::vector<ClientConnectEvent>& events) {
  state_ = State::kFailed;
  events.emplace_back(H3Error{code, std::move(text)});
}

}  // namespace torvane::transport::h3
