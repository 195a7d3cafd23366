#pragma once

// The client's view of its CONNECT stream: after sending build_connect_request(), feed the
// stream's bytes here; it reports the response and then the session's capsules.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "transport/h3/capsules.hpp"
#include "transport/h3/connect_stream_feed.hpp"
#include "transport/h3/error.hpp"
#include "transport/h3/frames.hpp"
#include "transport/h3/qpack.hpp"

namespace torvane::transport::h3 {

// A 2xx response: the session is up.
struct SessionEstablished {
  int status = 200;
  HeaderList fields;
};

// A final non-2xx response; `text` is "relay answered status <code>". Nothing follows.
struct SessionRefused {
  int status = 0;
  std::string text;
};

// H3Error: the stream broke the protocol, or ended before a response (the text says which); the
// session is over. SessionClosed: the peer closed an established session (close capsule, or FIN).
using ClientConnectEvent =
    std::variant<SessionEstablished, SessionRefused, SessionClosed, SessionDraining, H3Error>;

class ClientConnectStream {
 public:
  enum class State { kAwaitingResponse, kEstablished, kRefused, kClosed, kFailed };

  explicit ClientConnectStream(std::int64_t stream_id = 0) : stream_id_(stream_id) {}

  // Feeds the stream's next bytes; `fin` marks its end. After a refusal or an error nothing more
  // is reported; after a close, only an H3Error for capsule data that follows it.
  std::vector<ClientConnectEvent> feed(ByteSpan bytes, bool fin = false);

  State state() const { return state_; }
  std::int64_t stream_id() const { return stream_id_; }

 private:
  friend class ConnectStreamFeed;

  bool awaiting_first_message() const { return state_ == State::kAwaitingResponse; }
  void on_first_frame(const FrameItem& item, std::vector<ClientConnectEvent>& events);
  void on_response_headers(ByteSpan block, std::vector<ClientConnectEvent>& events);
  void on_session_closed() { state_ = State::kClosed; }
  void fail(std::uint64_t code, std::string text, std::vector<ClientConnectEvent>& events);
  // A closed session keeps reading: capsule data after the close is still a protocol error.
  bool done() const { return state_ == State::kRefused || state_ == State::kFailed; }

  std::int64_t stream_id_;
  State state_ = State::kAwaitingResponse;
  ConnectStreamFeed feed_;
};

}  // namespace torvane::transport::h3
