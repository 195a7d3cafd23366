/*
 * Turns lists of settings into the bytes that open a control stream, and turns a received SETTINGS
 * payload back into a Settings object that the two role checks query. Encoding goes from varint
 * pairs to a SETTINGS frame to the stream type placed in front of it. Parsing rejects bad payloads
 * as it reads, so the checks deal only with what a well-formed payload says about support.
 */
#include "transport/h3/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "transport/h3/frames.hpp"
#include "transport/h3/varint.hpp"

namespace torvane::transport::h3 {
namespace {

// 0x01 falls between the rejected values but stays legal, because HTTP/3 uses it for the QPACK
// table capacity.
bool is_reserved_http2_setting(std::uint64_t id) {
  return id == 0x00 || (id >= 0x02 && id <= 0x05);
}

// The type varint is written once per stream and has no frame header, so it has to come before the
// frame.
Bytes control_stream_opening(std::span<const Setting> entries) {
  Bytes out = encode_varint(stream_type::kControl);
  Bytes frame = encode_settings_frame(entries);
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

}  // namespace

// Returns the first match in a linear scan. An absent id gives nullopt, which is different from a
// setting sent with value 0: has_value(id, 0) is false when the id is missing.
std::optional<std::uint64_t> Settings::find(std::uint64_t id) const {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [id](const Setting& setting) { return setting.id == id; });
  if (it == entries_.end()) return std::nullopt;
  return it->value;
}

// Each setting is two varints back to back, with no count or separator. {0x33, 1} becomes 33 01,
// while id 0xffd277 needs four bytes and becomes 80 ff d2 77. An empty list gives a frame with an
// empty payload.
Bytes encode_settings_frame(std::span<const Setting> entries) {
  Bytes payload;
  for (const Setting& setting : entries) {
    append_varint(payload, setting.id);
    append_varint(payload, setting.value);
  }
  return encode_frame(frame_type::kSettings, payload);
}

Bytes client_control_stream_opening() {
  static constexpr Setting kEntries[] = {
      {setting_id::kQpackMaxTableCapacity, 0},
      {setting_id::kQpackBlockedStreams, 0},
      {setting_id::kH3Datagram, 1},
      {setting_id::kH3DatagramDraft04, 1},
      {setting_id::kEnableWebTransport, 1},
  };
  return control_stream_opening(kEntries);
}

Bytes server_control_stream_opening() {
  static constexpr Setting kEntries[] = {
      {setting_id::kQpackMaxTableCapacity, 0}, {setting_id::kQpackBlockedStreams, 0},
      {setting_id::kEnableConnectProtocol, 1}, {setting_id::kH3Datagram, 1},
      {setting_id::kEnableWebTransport, 1},
  };
  return control_stream_opening(kEntries);
}

Bytes qpack_encoder_stream_opening() { return encode_varint(stream_type::kQpackEncoder); }
Bytes qpack_decoder_stream_opening() { return encode_varint(stream_type::kQpackDecoder); }

// An empty payload is valid and gives empty Settings. Pairs are checked in wire order, so the
// first bad one decides the error text.
Result<Settings> parse_settings_payload(ByteSpan payload) {
  std::vector<Setting> entries;
  // A frame may carry thousands of settings: seen ids in a hash set keep the duplicate check
  // linear.
  std::unordered_set<std::uint64_t> seen;
  ByteCursor cursor(payload);
  while (!cursor.empty()) {
    auto id = cursor.read_varint();
    // A missing id also leaves value empty, so the single test below catches a cut in either half
    // of the pair.
    auto value = id ? cursor.read_varint() : std::nullopt;
    if (!value) return Error{"malformed SETTINGS frame: truncated setting"};
    if (is_reserved_http2_setting(*id)) {
      return Error{fmt::format("SETTINGS carries the reserved HTTP/2 setting {:#x}", *id)};
    }
    if (!seen.insert(*id).second) {
      return Error{fmt::format("SETTINGS carries setting {:#x} twice", *id)};
    }
    entries.push_back({*id, *value});
  }
  return Settings(std::move(entries));
}

// Flags must equal 1 exactly, while the two session limits count as support at any value above 0;
// a limit that is absent reads as 0.
Result<void> check_server_settings(const Settings& settings) {
  const bool datagrams = settings.has_value(setting_id::kH3Datagram, 1) ||
                         settings.has_value(setting_id::kH3DatagramDraft04, 1);
  const bool webtransport =
      settings.has_value(setting_id::kEnableWebTransport, 1) ||
      settings.find(setting_id::kWebTransportMaxSessionsDraft07).value_or(0) > 0 ||
      settings.find(setting_id::kWtMaxSessionsDraft13).value_or(0) > 0 ||
      settings.has_value(setting_id::kWtEnabled, 1);
  if (!datagrams || !webtransport) return Error{"server does not support WebTransport"};
  return {};
}

Result<void> check_client_settings(const Settings& settings) {
  const bool datagrams = settings.has_value(setting_id::kH3Datagram, 1) ||
                         settings.has_value(setting_id::kH3DatagramDraft04, 1);
  if (!datagrams) return Error{"client does not support HTTP datagrams"};
  return {};
}

std::string describe_settings(const Settings& settings) {
  std::string text;
  for (const Setting& setting : settings.entries()) {
    if (!text.empty()) text += ' ';
    text += fmt::format("{:#x}={}", setting.id, setting.value);
  }
  return text;
}

}  // namespace torvane::transport::h3
