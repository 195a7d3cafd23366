#pragma once

// The SETTINGS each side sends on its control stream, the parser for the peer's, and the checks
// that the peer can carry a WebTransport session with datagrams.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/h3/error.hpp"
#include "util/result.hpp"

namespace torvane::transport::h3 {

namespace setting_id {
inline constexpr std::uint64_t kQpackMaxTableCapacity = 0x01;
inline constexpr std::uint64_t kMaxFieldSectionSize = 0x06;
inline constexpr std::uint64_t kQpackBlockedStreams = 0x07;
inline constexpr std::uint64_t kEnableConnectProtocol = 0x08;
inline constexpr std::uint64_t kH3Datagram = 0x33;
inline constexpr std::uint64_t kH3DatagramDraft04 = 0xffd277;
inline constexpr std::uint64_t kEnableWebTransport = 0x2b603742;  // WebTransport draft-02
inline constexpr std::uint64_t kWebTransportMaxSessionsDraft07 = 0xc671706a;
inline constexpr std::uint64_t kWtMaxSessionsDraft13 = 0x14e9cd29;
inline constexpr std::uint64_t kWtEnabled = 0x2c7cf000;
}  // namespace setting_id

// Unidirectional stream types.
namespace stream_type {
inline constexpr std::uint64_t kControl = 0x00;
inline constexpr std::uint64_t kPush = 0x01;
inline constexpr std::uint64_t kQpackEncoder = 0x02;
inline constexpr std::uint64_t kQpackDecoder = 0x03;
}  // namespace stream_type

struct Setting {
  std::uint64_t id = 0;
  std::uint64_t value = 0;
  bool operator==(const Setting&) const = default;
};

// A peer's SETTINGS in wire order; ids are unique.
class Settings {
 public:
  Settings() = default;
  explicit Settings(std::vector<Setting> entries) : entries_(std::move(entries)) {}

  std::optional<std::uint64_t> find(std::uint64_t id) const;
  bool has_value(std::uint64_t id, std::uint64_t value) const { return find(id) == value; }
  const std::vector<Setting>& entries() const { return entries_; }

 private:
  std::vector<Setting> entries_;
};

// A SETTINGS frame (header included) carrying `entries` in the given order.
Bytes encode_settings_frame(std::span<const Setting> entries);

// The whole opening of our control stream: stream type 0x00, then our SETTINGS.
// Client: QPACK capacity 0, blocked streams 0, H3_DATAGRAM (RFC and draft-04), ENABLE_WEBTRANSPORT.
Bytes client_control_stream_opening();
// Server: QPACK capacity 0, blocked streams 0, ENABLE_CONNECT_PROTOCOL, H3_DATAGRAM,
// ENABLE_WEBTRANSPORT.
Bytes server_control_stream_opening();
// The QPACK encoder and decoder stream openings: just their stream type byte. With a dynamic
// table of capacity 0 nothing ever follows.
Bytes qpack_encoder_stream_opening();
Bytes qpack_decoder_stream_opening();

// Parses a SETTINGS payload. Errors (to be closed with H3_SETTINGS_ERROR): truncated pairs,
// duplicate ids, the ids reserved from HTTP/2 (0x00, 0x02..0x05). Unknown and GREASE ids are kept
// but mean nothing.
Result<Settings> parse_settings_payload(ByteSpan payload);

// Client side: the server can carry HTTP datagrams and WebTransport (any draft signal).
// Error text: "server does not support WebTransport".
Result<void> check_server_settings(const Settings& settings);

// Server side: the client can carry HTTP datagrams. Its WebTransport setting is not required.
Result<void> check_client_settings(const Settings& settings);

// "0x1=0 0x33=1 …", for logs.
std::string describe_settings(const Settings& settings);

}  // namespace torvane::transport::h3
