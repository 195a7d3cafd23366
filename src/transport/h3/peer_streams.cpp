/*
 * Sorts the peer's unidirectional streams by the type their readers find, admitting one stream per
 * critical type. on_stream_data feeds the reader, checks a newly known critical type against the
 * id slots, then passes accepted events through remember, which keeps SETTINGS and the GOAWAY id.
 * Resets and closes drop per-stream state but leave the id slots filled.
 */
#include "transport/h3/peer_streams.hpp"

#include <fmt/format.h>

namespace torvane::transport::h3 {

std::vector<UniStreamEvent> PeerUniStreams::on_stream_data(std::int64_t stream_id, ByteSpan bytes,
                                                           bool fin) {
  if (refused_.contains(stream_id)) return {};
  UniStreamReader& reader = readers_[stream_id];
  // Taken before feed() so that the duplicate check runs in the call that reveals the type; a type
  // not yet complete leaves the reader at kPending for a later call.
  const UniStreamKind kind_before = reader.kind();
  std::vector<UniStreamEvent> events = reader.feed(bytes, fin);

  if (kind_before == UniStreamKind::kPending && is_critical(reader.kind())) {
    std::optional<std::int64_t>& slot = reader.kind() == UniStreamKind::kControl ? control_id_
                                        : reader.kind() == UniStreamKind::kQpackEncoder
                                            ? encoder_id_
                                            : decoder_id_;
    if (slot && *slot != stream_id) {
      // If stream 2 holds the slot and stream 6 proves to have the same type, this error goes
      // ahead of whatever stream 6 yielded. Returning before remember() keeps its SETTINGS out of
      // settings_.
      events.insert(events.begin(), H3Error{error_code::kStreamCreationError,
                                            fmt::format("peer opened a second stream of type {:#x}",
                                                        reader.stream_type().value_or(0))});
      // The message above still reads from reader, which dangles after this erase.
      readers_.erase(stream_id);
      refused_.insert(stream_id);
      return events;
    }
    slot = stream_id;
  }
  remember(events);
  // Only critical streams live as long as the connection; the others are finished here.
  if (fin && !is_critical(reader.kind())) readers_.erase(stream_id);
  return events;
}

std::vector<UniStreamEvent> PeerUniStreams::on_stream_reset(std::int64_t stream_id) {
  std::vector<UniStreamEvent> events;
  auto it = readers_.find(stream_id);
  if (it == readers_.end()) return events;
  if (is_critical(it->second.kind())) {
    events.push_back(H3Error{error_code::kClosedCriticalStream,
                             fmt::format("peer reset its critical stream {}", stream_id)});
  }
  readers_.erase(it);
  return events;
}

// The critical streams' ids stay: a later stream of the same type is still a second one.
void PeerUniStreams::on_stream_closed(std::int64_t stream_id) {
  readers_.erase(stream_id);
  refused_.erase(stream_id);
}

void PeerUniStreams::remember(const std::vector<UniStreamEvent>& events) {
  for (const UniStreamEvent& event : events) {
    if (auto* settings = std::get_if<SettingsReceived>(&event)) settings_ = settings->settings;
    if (auto* goaway = std::get_if<GoawayReceived>(&event)) goaway_id_ = goaway->id;
  }
}

}  // namespace torvane::transport::h3
