/*
 * Turns lists of MACs into announcement messages and back. The encoders trust their caller for
 * sizes, and long lists are split so that each message stays within the bound the decoder
 * enforces. The decoder checks every length before it reads past it and gives either a whole
 * announcement or nothing.
 */
#include "relay/cluster/announcement.hpp"

#include <algorithm>

#include "relay/cluster/cluster_names.hpp"
#include "relay/ethernet.hpp"

namespace torvane::relay::cluster {
namespace {

constexpr std::uint8_t kVersion = 1;

}  // namespace

std::vector<std::uint8_t> encode_announcement(const Announcement& announcement) {
  std::vector<std::uint8_t> out;
  out.reserve(5 + announcement.relay_id.size() + 6 * announcement.macs.size());
  out.push_back(kVersion);
  out.push_back(static_cast<std::uint8_t>(announcement.kind));
  // One byte carries the length, so the id must not exceed 255 bytes.
  out.push_back(static_cast<std::uint8_t>(announcement.relay_id.size()));
  out.insert(out.end(), announcement.relay_id.begin(), announcement.relay_id.end());
  // High byte first: 512 MACs are written as 2, 0.
  const auto count = static_cast<std::uint16_t>(announcement.macs.size());
  out.push_back(static_cast<std::uint8_t>(count >> 8));
  out.push_back(static_cast<std::uint8_t>(count & 0xff));
  for (const MacAddress& mac : announcement.macs) out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

std::vector<std::vector<std::uint8_t>> encode_announcements(AnnouncementKind kind,
                                                            const std::string& relay_id,
                                                            std::span<const MacAddress> macs) {
  std::vector<std::vector<std::uint8_t>> out;
  // A goodbye carries no MACs, so any that were passed are ignored.
  if (kind == AnnouncementKind::Bye) {
    out.push_back(encode_announcement({kind, relay_id, {}}));
    return out;
  }
  // 1200 MACs become messages of 512, 512 and 176; an empty list gives no message at all.
  for (std::size_t at = 0; at < macs.size(); at += kMaxAnnouncedMacs) {
    const auto part = macs.subspan(at, std::min(kMaxAnnouncedMacs, macs.size() - at));
    out.push_back(encode_announcement({kind, relay_id, {part.begin(), part.end()}}));
  }
  return out;
}

std::optional<Announcement> decode_announcement(std::span<const std::uint8_t> message) {
  if (message.size() < 3 || message[0] != kVersion) return std::nullopt;
  Announcement out;
  switch (message[1]) {
    case 1:
    case 2:
    case 3:
      out.kind = static_cast<AnnouncementKind>(message[1]);
      break;
    default:
      return std::nullopt;
  }
  const std::size_t id_length = message[2];
  // The 2 extra bytes are the MAC count, read below without a further check.
  if (message.size() < 3 + id_length + 2) return std::nullopt;
  out.relay_id.assign(message.begin() + 3, message.begin() + 3 + static_cast<long>(id_length));
  if (!is_relay_id(out.relay_id)) return std::nullopt;
  const std::size_t at = 3 + id_length;
  const std::size_t count = (std::size_t{message[at]} << 8) | message[at + 1];
  // The size must match exactly, so trailing bytes are refused as well: a 16-byte id puts the
  // count at 19, and two MACs need 19 + 2 + 12 = 33 bytes.
  if (count > kMaxAnnouncedMacs || message.size() != at + 2 + 6 * count) return std::nullopt;
  if (out.kind == AnnouncementKind::Bye && count != 0) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    MacAddress mac;
    std::copy_n(message.begin() + static_cast<long>(at + 2 + 6 * i), mac.size(), mac.begin());
    // One bad MAC rejects the whole message, so the caller cannot apply part of it.
    if (!is_station_address(mac)) return std::nullopt;
    out.macs.push_back(mac);
  }
  return out;
}

}  // namespace torvane::relay::cluster
