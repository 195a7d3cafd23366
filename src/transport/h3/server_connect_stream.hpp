#pragma once

// The server's view of a client's bidi stream that should carry a WebTransport CONNECT: feed its
// bytes here; it reports the request (the caller routes it and calls accept() or refuse()), and
// then the session's capsules. Capsules may already follow the request before the answer is sent.

#include <cstdint>
#include <variant>
#include <vector>

#include "transport/h3/capsules.hpp"
#include "transport/h3/connect_stream_feed.hpp"
#include "transport/h3/error.hpp"
#include "transport/h3/frames.hpp"
#include "transport/h3/request.hpp"
#include "util/result.hpp"

namespace torvane::transport::h3 {

// A well-formed WebTransport CONNECT arrived: answer with accept() or refuse().
struct RequestReceived {
  ConnectRequest request;
};

// Events:
// - RequestReceived: route on request.path, then accept() or refuse().
// - RequestRefusal: the request is malformed or not WebTransport (status 4xx), or its head is
//   above the bound we decode (431); send refuse(refusal.status) with FIN. Nothing follows.
// - SessionClosed / SessionDraining: from the client's capsules (or its FIN).
// - H3Error: the stream broke the protocol; reset it (or close the connection) with the code.
using ServerConnectEvent =
    std::variant<RequestReceived, RequestRefusal, SessionClosed, SessionDraining, H3Error>;

class ServerConnectStream {
 public:
  enum class State { kAwaitingRequest, kRequestReceived, kAccepted, kRefused, kClosed, kFailed };

  explicit ServerConnectStream(std::int64_t stream_id) : stream_id_(stream_id) {}

  // Feeds the stream's next bytes; `fin` marks its end. After a refusal or an error nothing more
  // is reported; after a close, only an H3Error for capsule data that follows it.
  std::vector<ServerConnectEvent> feed(ByteSpan bytes, bool fin = false);

  // The 200 response HEADERS frame, to send without FIN. Only after RequestReceived.
  Result<Bytes> accept();
  // A refusal HEADERS frame (status 300..599), to send followed by FIN.
  Result<Bytes> refuse(int status);

  State state() const { return state_; }
  std::int64_t stream_id() const { return stream_id_; }

 private:
  friend class ConnectStreamFeed;

  bool awaiting_first_message() const { return state_ == State::kAwaitingRequest; }
  void on_first_frame(const FrameItem& item, std::vector<ServerConnectEvent>& events);
  void on_request_headers(ByteSpan block, std::vector<ServerConnectEvent>& events);
  void on_session_closed() { state_ = State::kClosed; }
  void fail(std::uint64_t code, std::string text, std::vector<ServerConnectEvent>& events);
  void refuse_too_large(const Error& error, std::vector<ServerConnectEvent>& events);
  // A closed session keeps reading: capsule data after the close is still a protocol error.
  bool done() const { return state_ == State::kRefused || state_ == State::kFailed; }

  std::int64_t stream_id_;
  State state_ = State::kAwaitingRequest;
  ConnectStreamFeed feed_;
};

}  // namespace torvane::transport::h3
