#pragma once

// All unidirectional streams the peer opens on one connection: routes bytes to one
// UniStreamReader per stream, refuses a second control or QPACK stream, and keeps what the
// connection needs to know afterwards (the peer's SETTINGS, the lowest GOAWAY id).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "transport/h3/uni_stream.hpp"

namespace torvane::transport::h3 {

class PeerUniStreams {
 public:
  // Bytes of the peer's uni stream `stream_id`; `fin` marks its end. An H3Error among the
  // events is a connection error; UnknownStreamType asks for STOP_SENDING on that stream.
  std::vector<UniStreamEvent> on_stream_data(std::int64_t stream_id, ByteSpan bytes, bool fin);

  // The peer reset (RESET_STREAM) one of its uni streams: fatal for the critical ones.
  std::vector<UniStreamEvent> on_stream_reset(std::int64_t stream_id);

  // QUIC is done with the stream (both ends, whichever way it ended): nothing more arrives on it,
  // so nothing is kept for it. A stream we stopped may never bring its FIN or reset here.
  void on_stream_closed(std::int64_t stream_id);

  // Streams something is still kept for: open readers and refused critical streams.
  std::size_t tracked_streams() const { return readers_.size() + refused_.size(); }

  const std::optional<Settings>& settings() const { return settings_; }
  std::optional<std::uint64_t> goaway_id() const { return goaway_id_; }

 private:
  void remember(const std::vector<UniStreamEvent>& events);

  std::map<std::int64_t, UniStreamReader> readers_;
  std::optional<std::int64_t> control_id_, encoder_id_, decoder_id_;
  // Second critical streams already refused: whatever else arrives on them is not read.
  std::set<std::int64_t> refused_;
  std::optional<Settings> settings_;
  std::optional<std::uint64_t> goaway_id_;
};

}  // namespace torvane::transport::h3
