#pragma once

// The reading loop both ends of a CONNECT stream share: frames go to the side's first-message
// handling (the response or the request) until it has moved on, then to the session body; the
// stream's end must fall on a frame boundary and after that first message. Each side keeps its own
// states, texts and first-frame handling, and grants this class access to them as a friend:
//   bool done() const;                  // refused or failed: report nothing more
//   bool awaiting_first_message() const;
//   void on_first_frame(const FrameItem&, std::vector<Event>&);
//   void on_session_closed();
//   void fail(std::uint64_t code, std::string text, std::vector<Event>&);

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "transport/h3/capsules.hpp"
#include "transport/h3/error.hpp"
#include "transport/h3/frames.hpp"
#include "transport/h3/qpack.hpp"
#include "transport/h3/session_body.hpp"

namespace torvane::transport::h3 {

// The error texts of one side, naming its peer.
struct ConnectStreamTexts {
  std::string_view malformed_frame;  // followed by the frame reader's error
  std::string_view fin_inside_frame;
  std::string_view fin_before_message;  // the stream ended before the response or request
  std::string_view broken_body;         // followed by the session body's error
};

class ConnectStreamFeed {
 public:
  template <typename Side, typename Event>
  void feed(Side& side, const ConnectStreamTexts& texts, ByteSpan bytes, bool fin,
            std::vector<Event>& events) {
    while (!side.done()) {
      auto item = frames_.next(bytes);
      if (!item) {
        // Too large is a matter of our bound, not of the peer's framing: the side may refuse
        // the one message instead of treating the stream as broken.
        side.fail(frames_.too_large() ? error_code::kExcessiveLoad : error_code::kFrameError,
                  std::string(texts.malformed_frame) + item.error().text, events);
        break;
      }
      if (!item.value()) break;
      if (side.awaiting_first_message()) {
        side.on_first_frame(*item.value(), events);
      } else {
        std::vector<SessionBodyEvent> body_events;
        body_.on_frame(*item.value(), body_events);
        forward(side, texts, body_events, events);
      }
    }
    if (fin && !side.done()) {
      if (!frames_.at_frame_boundary()) {
        side.fail(error_code::kFrameError, std::string(texts.fin_inside_frame), events);
      } else if (side.awaiting_first_message()) {
        side.fail(error_code::kRequestIncomplete, std::string(texts.fin_before_message), events);
      } else {
        std::vector<SessionBodyEvent> body_events;
        body_.on_fin(body_events);
        forward(side, texts, body_events, events);
      }
    }
  }

 private:
  template <typename Side, typename Event>
  static void forward(Side& side, const ConnectStreamTexts& texts,
                      std::vector<SessionBodyEvent>& body_events, std::vector<Event>& events) {
    for (SessionBodyEvent& event : body_events) {
      if (side.done()) return;
      if (auto* error = std::get_if<H3Error>(&event)) {
        side.fail(error->code, std::string(texts.broken_body) + error->text, events);
      } else if (auto* closed = std::get_if<SessionClosed>(&event)) {
        side.on_session_closed();
        events.emplace_back(std::move(*closed));
      } else {
        events.emplace_back(std::get<SessionDraining>(event));
      }
    }
  }

  // A HEADERS frame is buffered whole before it is decoded: beyond the largest header list we
  // would decode, it is refused on its announced length rather than parked, stream by stream.
  FrameReader frames_{kDefaultMaxHeaderListSize};
  SessionBody body_;
};

}  // namespace torvane::transport::h3
