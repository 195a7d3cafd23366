#include "transport/h3/server_connect_stream.hpp"

#include <fmt/format.h>

#include "transport/h3/qpack.hpp"

namespace torvane::transport::h3 {

std::vector<ServerConnectEvent> ServerConnectStream::feed(ByteSpan bytes, bool fin) {
  std::vector<ServerConnectEvent> events;
  while (!done()) {
    auto item = frames_.next(bytes);
    if (!item) {
      fail(error_code::kFrameError, "client sent a malformed frame: " + item.error().text, events);
      break;
    }
    if (!item.value()) break;
    if (state_ == State::kAwaitingRequest) {
      on_request_frame(*item.value(), events);
    } else {
      std::vector<SessionBodyEvent> body_events;
      body_.on_frame(*item.value(), body_events);
      on_body(body_events, events);
    }
  }
  if (fin && !done()) {
    if (!frames_.at_frame_boundary()) {
      fail(error_code::kFrameError, "client ended the CONNECT stream inside a frame", events);
    } else if (state_ == State::kAwaitingRequest) {
      fail(error_code::kRequestIncomplete, "client ended the stream without a request", events);
    } else {
      std::vector<SessionBodyEvent> body_events;
      body_.on_fin(body_events);
      on_body(body_events, events);
    }
  }
  return events;
}

Result<Bytes> ServerConnectStream::accept() {
  if (state_ != State::kRequestReceived) return Error{"no request is waiting for an answer"};
  auto response = build_accept_response(stream_id_);
  if (response) state_ = State::kAccepted;
  return response;
}

Result<Bytes> ServerConnectStream::refuse(int status) {
  auto response = build_refusal_response(status, stream_id_);
  if (response) state_ = State::kRefused;
  return response;
}

void ServerConnectStream::on_request_frame(const FrameItem& item,
                                           std::vector<ServerConnectEvent>& events) {
  if (item.kind == FrameItem::Kind::kSkipped) return;
  if (item.kind == FrameItem::Kind::kFrame && item.type == frame_type::kHeaders) {
    return on_request_headers(item.payload, events);
  }
  fail(error_code::kFrameUnexpected,
       fmt::format("client sent frame type {:#x} before its request", item.type), events);
}

void ServerConnectStream::on_request_headers(ByteSpan block,
                                             std::vector<ServerConnectEvent>& events) {
  auto fields = decode_header_block(block, stream_id_);
  if (!fields) {
    return fail(error_code::kQpackDecompressionFailed,
                "client sent an unreadable request: " + fields.error().text, events);
  }
  auto checked = validate_connect_request(fields.value());
  if (auto* refusal = std::get_if<RequestRefusal>(&checked)) {
    state_ = State::kRefused;
    events.emplace_back(std::move(*refusal));
    return;
  }
  state_ = State::kRequestReceived;
  events.emplace_back(RequestReceived{std::get<ConnectRequest>(std::move(checked))});
}

void ServerConnectStream::on_body(std::vector<SessionBodyEvent>& body_events,
                                  std::vector<ServerConnectEvent>& events) {
  for (SessionBodyEvent& event : body_events) {
    if (done()) return;
    if (auto* error = std::get_if<H3Error>(&event)) {
      fail(error->code, "client broke the session's stream: " + error->text, events);
    } else if (auto* closed = std::get_if<SessionClosed>(&event)) {
      state_ = State::kClosed;
      events.emplace_back(std::move(*closed));
    } else {
      events.emplace_back(std::get<SessionDraining>(event));
    }
  }
}

void ServerConnectStream::fail(std::uint64_t code, std::string text,
                               std::vector<ServerConnectEvent>& events) {
  state_ = State::kFailed;
  events.emplace_back(H3Error{code, std::move(text)});
}

}  // namespace torvane::transport::h3
