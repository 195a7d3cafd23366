/*
 * Turns the frames of a CONNECT stream into session events. DATA payloads run through capsules_,
 * which carries a partly received capsule from one frame to the next, and on_fin asks it how the
 * stream ended.
 */
#include "transport/h3/session_body.hpp"

#include <fmt/format.h>

namespace torvane::transport::h3 {

void SessionBody::on_frame(const FrameItem& item, std::vector<SessionBodyEvent>& events) {
  switch (item.kind) {
    case FrameItem::Kind::kSkipped:
      return;
    case FrameItem::Kind::kData: {
      std::vector<CapsuleEvent> capsule_events;
      auto fed = capsules_.feed(item.payload, capsule_events);
      // Capsules completed before a parse failure are passed on first, so the error comes after
      // them. The visit unpacks each event into the wider variant.
      for (CapsuleEvent& event : capsule_events) {
        std::visit([&](auto& value) { events.emplace_back(std::move(value)); }, event);
      }
      if (!fed) events.emplace_back(H3Error{error_code::kMessageError, fed.error().text});
      return;
    }
    case FrameItem::Kind::kFrame:
      // Trailers carry nothing a session needs.
      if (item.type == frame_type::kHeaders) return;
      events.emplace_back(
          H3Error{error_code::kFrameUnexpected,
                  fmt::format("frame type {:#x} is not allowed on a CONNECT stream", item.type)});
      return;
  }
}

void SessionBody::on_fin(std::vector<SessionBodyEvent>& events) {
  // A repeated FIN must not report a second close or error.
  if (fin_seen_) return;
  fin_seen_ = true;
  // Tested first, so a capsule cut short is an error and not taken for an orderly close. If a
  // close capsule was already read, the FIN adds nothing.
  if (!capsules_.at_capsule_boundary()) {
    events.emplace_back(
        H3Error{error_code::kMessageError, "CONNECT stream ended inside a capsule"});
  } else if (!capsules_.closed()) {
    // Ending the stream without a close capsule means close with code 0 and no message.
    events.emplace_back(SessionClosed{0, {}});
  }
}

}  // namespace torvane::transport::h3
