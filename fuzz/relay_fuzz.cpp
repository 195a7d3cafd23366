// The relay core driven by a script of session events, datagrams and clock steps, all chosen by
// the fuzzer: several sessions open, register, switch frames (whole and chunked), fall silent
// and close, while every sink checks what the relay sends.
//
// Checked for every datagram the relay sends: the type byte is Control, Frame or Chunk; a Control
// text is valid JSON and exactly the Assigned message, for the session that just registered; a
// frame never goes back to its sender and is the very frame that sender sent (chunked frames are
// put back together by a mirror of the relay's own reassembly table); Frame datagrams carry at
// most 950 bytes of frame, Chunk datagrams at most 905 bytes with consistent index, count and
// frame id; a switched frame's source is never a MAC another session registered. Also checked:
// tick() closes exactly the silent sessions and those not registered in time, a takeover closes
// only the session that held the MAC, the counters add up, the relay's tables stay within
// their per-session bounds, and all partial frames together within the relay-wide budget.
//
// Built and run by scripts/fuzz (fuzz/README.md).
//
// Input layout: byte 0 sets the relay up (bit 0: echo mode; bits 1-2: the subnet, so that the
// address pool can run dry). Then records, each starting with an op byte whose bits 3-5 name one
// of eight sessions and whose low 3 bits say what happens:
//   0 open            1 close           2 clock step [n]: n × 250 ms, then tick()
//   3 datagram [len][bytes]             4 datagram [len hi][len lo][bytes]
//   5 Register [m]: MAC 52:54:00:00:00:m, the way clients write it
//   6 Frame [d][s][len]: an Ethernet frame from MAC index s to d (index 0xff: broadcast)
//   7 chunked frame [d][s][size hi][size lo][id hi][id lo][skip]: 951 + 2 × (size mod 16384)
//     bytes (229,500 from size 0xff00 up), sent as Chunk datagrams with chunk `skip` left out
// Bit 6 of the op byte sends a record's datagrams with the clock unchanged; otherwise each moves
// the clock by 10 ms.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/chunking.hpp"
#include "protocol/control.hpp"
#include "protocol/envelope.hpp"
#include "protocol/reassembly.hpp"
#include "relay/relay.hpp"

namespace {

using torvane::protocol::Bytes;
using torvane::protocol::MessageType;
using torvane::protocol::ReassemblyLimits;
using torvane::protocol::ReassemblyTable;
using namespace torvane::relay;
using namespace std::chrono_literals;

[[noreturn]] void check_failed(const char* condition, int line) {
  std::fprintf(stderr, "relay_fuzz.cpp:%d: check failed: %s\n", line, condition);
  std::abort();
}
#define CHECK(condition) ((condition) ? void() : check_failed(#condition, __LINE__))

constexpr std::size_t kMaxMacsPerSession = 4;
constexpr Clock::duration kSessionTimeout = 45s;
constexpr Clock::duration kRegisterGrace = 10s;
// Small, so that eviction and the idle time-out happen within one input.
const ReassemblyLimits kReassembly{
    .max_bytes = 48 * 1024, .max_entries = 4, .max_idle = std::chrono::seconds(5)};

SessionId session_id(std::size_t index) { return 1000 + 17 * index; }

MacAddress mac_of_index(std::uint8_t index) {
  if (index == 0xff) return {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  return {0x52, 0x54, 0x00, 0x00, 0x00, index};
}

// A fixed byte pattern, made once: filling a large frame byte by byte would cost the fuzzer more
// than the relay's work on it.
const Bytes& frame_pattern() {
  static const Bytes pattern = [] {
    Bytes bytes(torvane::protocol::kMaxFrame);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
  }();
  return pattern;
}

Bytes ethernet_frame(std::uint8_t destination, std::uint8_t source, std::size_t size) {
  Bytes frame(frame_pattern().begin(), frame_pattern().begin() + size);
  if (size >= 12) {
    const MacAddress to = mac_of_index(destination), from = mac_of_index(source);
    std::copy(to.begin(), to.end(), frame.begin());
    std::copy(from.begin(), from.end(), frame.begin() + 6);
  }
  return frame;
}

Bytes register_datagram(const MacAddress& mac) {
  std::string text = R"({"type":"Register","mac":[)";
  for (std::size_t i = 0; i < mac.size(); ++i) text += (i ? "," : "") + std::to_string(mac[i]);
  text += "]}";
  Bytes datagram{static_cast<std::uint8_t>(MessageType::Control)};
  datagram.insert(datagram.end(), text.begin(), text.end());
  return datagram;
}

// What the fuzzer expects of one session, kept beside the relay.
struct SessionModel {
  Clock::time_point opened;
  Clock::time_point last_heard;
  // The frame id the relay's next chunked frame to this session carries, once one was seen.
  std::optional<std::uint16_t> next_frame_id;
  // A chunked frame arriving: its id, count and the bytes so far.
  std::optional<std::uint16_t> chunk_frame_id;
  std::uint8_t chunk_count = 0;
  std::uint8_t chunks_seen = 0;
  Bytes chunk_bytes;
  ReassemblyTable mirror{kReassembly};  // what the relay's table for this session holds
};

class Script {
 public:
  explicit Script(std::uint8_t setup) : echo_(setup & 0x01), relay_(config(setup)) {}

  void run(std::span<const std::uint8_t> records) {
    records_ = records;
    while (!records_.empty()) {
      const std::uint8_t op = take();
      const std::size_t index = (op >> 3) & 0x07;
      still_ = (op & 0x40) != 0;
      switch (op & 0x07) {
        case 0:
          open(index);
          break;
        case 1:
          close(index);
          break;
        case 2:
          now_ += take() * 250ms;
          tick();
          break;
        case 3:
          deliver(index, take_bytes(take()));
          break;
        case 4: {
          const std::size_t high = take();
          deliver(index, take_bytes(high << 8 | take()));
          break;
        }
        case 5:
          deliver(index, register_datagram(mac_of_index(take())));
          break;
        case 6: {
          const std::uint8_t destination = take(), source = take();
          Bytes datagram = ethernet_frame(destination, source, take());
          datagram.insert(datagram.begin(), static_cast<std::uint8_t>(MessageType::Frame));
          deliver(index, datagram);
          break;
        }
        case 7:
          send_chunked(index);
          break;
      }
    }
    check_counters();
  }

 private:
  static RelayConfig config(std::uint8_t setup) {
    static const char* const kSubnets[] = {"10.0.0.0/24", "10.9.0.0/30", "10.9.0.0/29",
                                           "192.168.7.0/28"};
    RelayConfig config;
    config.subnet = Subnet::parse(kSubnets[(setup >> 1) & 0x03]).value();
    config.echo = (setup & 0x01) != 0;
    config.session_timeout = kSessionTimeout;
    config.register_grace = kRegisterGrace;
    config.reassembly = kReassembly;
    config.max_learned_macs = kMaxMacsPerSession;
    // Low, so that storm control drops floods within one input: a dropped flood is simply not
    // sent, which every check above allows.
    config.flood_rate = 50;
    return config;
  }

  std::uint8_t take() {
    if (records_.empty()) return 0;
    const std::uint8_t byte = records_[0];
    records_ = records_.subspan(1);
    return byte;
  }

  Bytes take_bytes(std::size_t count) {
    count = std::min(count, records_.size());
    Bytes bytes(records_.begin(), records_.begin() + count);
    records_ = records_.subspan(count);
    return bytes;
  }

  void open(std::size_t index) {
    const SessionId id = session_id(index);
    models_.erase(id);
    models_.emplace(id, SessionModel{.opened = now_, .last_heard = now_});
    // Two source addresses, so that both takeovers and refusals for another address happen.
    relay_.on_session_open(
        id, [this, id](std::span<const std::uint8_t> datagram) { on_sent(id, datagram); }, now_,
        index % 2 ? "192.0.2.1" : "192.0.2.2");
    ++opened_;
    CHECK(relay_.session_count() == models_.size());
    CHECK(!relay_.mac_of(id) && !relay_.address_of(id));
  }

  void close(std::size_t index) {
    const SessionId id = session_id(index);
    relay_.on_session_closed(id);
    models_.erase(id);
    CHECK(relay_.session_count() == models_.size());
    CHECK(!relay_.mac_of(id));
  }

  void tick() {
    std::vector<SessionClose> expected;
    for (const auto& [id, model] : models_) {
      if (now_ - model.last_heard >= kSessionTimeout) {
        expected.push_back({.session = id, .cause = CloseCause::Silent});
      } else if (!relay_.mac_of(id) && now_ - model.opened >= kRegisterGrace) {
        expected.push_back({.session = id, .cause = CloseCause::NotRegistered});
      }
    }
    const std::vector<SessionClose> closes = relay_.tick(now_);
    CHECK(closes == expected);
    for (const SessionClose& close : closes) models_.erase(close.session);
    CHECK(relay_.session_count() == models_.size());
  }

  void send_chunked(std::size_t index) {
    const std::uint8_t destination = take(), source = take();
    const std::size_t high = take();
    // 951 bytes and up: always more than one chunk. Most sizes fit the reassembly bound; the
    // highest values ask for the largest frame 255 chunks can carry.
    const std::size_t value = high << 8 | take();
    const std::size_t size = value >= 0xff00
                                 ? torvane::protocol::kMaxFrame
                                 : torvane::protocol::kMaxWholeFrame + 1 + value % 0x4000 * 2;
    const std::size_t id_high = take();
    const auto frame_id = static_cast<std::uint16_t>(id_high << 8 | take());
    const std::uint8_t skip = take();
    const auto datagrams = torvane::protocol::make_chunk_datagrams(
        ethernet_frame(destination, source, size), frame_id);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      if (i != skip) deliver(index, datagrams[i]);
    }
  }

  void deliver(std::size_t index, const Bytes& datagram) {
    if (!still_) now_ += 10ms;
    const SessionId id = session_id(index);
    const auto model = models_.find(id);
    // What the relay could do with it, worked out before it does: port security may still drop
    // the frame. Only registered sessions' chunks are reassembled.
    expected_frame_.reset();
    if (model != models_.end()) {
      model->second.last_heard = now_;
      const bool registered = relay_.mac_of(id).has_value();
      if (!echo_ && registered && !datagram.empty() && datagram[0] == 1) {
        expected_frame_ = Bytes(datagram.begin() + 1, datagram.end());
      } else if (!echo_ && registered && !datagram.empty() && datagram[0] == 2) {
        if (const auto chunk = torvane::protocol::parse_chunk(datagram)) {
          if (auto frame = model->second.mirror.add(*chunk, now_)) expected_frame_ = frame->frame;
        }
      }
    }
    const std::optional<MacAddress> mac_before = relay_.mac_of(id);
    sender_ = id;
    incoming_ = &datagram;
    assigned_.reset();
    relay_.on_datagram(id, datagram, now_);
    incoming_ = nullptr;
    // A takeover closes the session that held the MAC the sender just registered, from the same
    // address.
    for (const SessionClose& close : relay_.take_closes()) {
      CHECK(close.cause == CloseCause::TakenOver);
      CHECK(close.successor == id && close.session != id);
      CHECK(relay_.mac_of(id) == close.mac);
      CHECK(close.silent_for >= RelayConfig{}.takeover_after);
      CHECK((close.session - session_id(0)) / 17 % 2 == index % 2);
      CHECK(models_.erase(close.session) == 1);
    }

    if (model == models_.end()) return;
    if (assigned_) {
      // The address the session was told is the one the relay holds for it.
      CHECK(relay_.address_of(id) == assigned_);
      CHECK(relay_.mac_of(id).has_value());
    } else if (!datagram.empty() && datagram[0] == 0) {
      // Without an answer nothing changed for the session.
      CHECK(relay_.mac_of(id) == mac_before);
    }
    CHECK(relay_.learned_mac_count() <= models_.size() * (kMaxMacsPerSession + 1));
    check_registrations();
  }

  // A MAC and an address belong to one open session at a time.
  void check_registrations() {
    std::vector<MacAddress> macs;
    std::vector<Ipv4Address> addresses;
    for (const auto& [id, model] : models_) {
      const auto mac = relay_.mac_of(id);
      const auto address = relay_.address_of(id);
      CHECK(mac.has_value() == address.has_value());
      if (!mac) continue;
      CHECK(std::find(macs.begin(), macs.end(), *mac) == macs.end());
      CHECK(std::find(addresses.begin(), addresses.end(), *address) == addresses.end());
      macs.push_back(*mac);
      addresses.push_back(*address);
    }
  }

  // Every datagram the relay sends comes through here.
  void on_sent(SessionId to, std::span<const std::uint8_t> datagram) {
    ++sent_;
    CHECK(incoming_ != nullptr);  // the relay only ever answers a datagram
    CHECK(models_.count(to) == 1);
    CHECK(!datagram.empty());
    SessionModel& model = models_.at(to);
    const std::uint8_t type = datagram[0];
    CHECK(type <= 2);

    if (type == 0) return on_control(to, datagram.subspan(1));
    if (echo_) {
      CHECK(to == sender_);
      CHECK(std::equal(datagram.begin(), datagram.end(), incoming_->begin(), incoming_->end()));
      return;
    }
    CHECK(to != sender_);
    CHECK(expected_frame_.has_value());
    // Port security: the sender may use the source; no other session registered it.
    CHECK(relay_.mac_of(sender_).has_value());
    const MacAddress source = {(*expected_frame_)[6],  (*expected_frame_)[7],
                               (*expected_frame_)[8],  (*expected_frame_)[9],
                               (*expected_frame_)[10], (*expected_frame_)[11]};
    for (const auto& [other, other_model] : models_) {
      if (other != sender_) CHECK(relay_.mac_of(other) != source);
    }
    if (type == 1) {
      CHECK(!model.chunk_frame_id);
      CHECK(datagram.size() <= 1 + torvane::protocol::kMaxWholeFrame);
      CHECK(std::equal(datagram.begin() + 1, datagram.end(), expected_frame_->begin(),
                       expected_frame_->end()));
      return;
    }
    on_chunk(model, datagram);
  }

  void on_control(SessionId to, std::span<const std::uint8_t> text) {
    CHECK(to == sender_);
    CHECK(!assigned_);
    CHECK(nlohmann::json::accept(text.begin(), text.end()));
    // The client reads it with byte patterns, not JSON: it must find the address there.
    const auto assigned = torvane::protocol::parse_assigned(text);
    CHECK(assigned && assigned->address);
    const Ipv4Address address = *assigned->address;
    const std::uint32_t value = from_octets(address);
    CHECK(value >= relay_.subnet().first_client() && value <= relay_.subnet().last_client());
    assigned_ = address;
  }

  void on_chunk(SessionModel& model, std::span<const std::uint8_t> datagram) {
    CHECK(datagram.size() <= torvane::protocol::kChunkHeader + torvane::protocol::kChunkPayload);
    const auto chunk = torvane::protocol::parse_chunk(datagram);
    CHECK(chunk.has_value() && !chunk->payload.empty());
    CHECK(chunk->index < chunk->count);
    CHECK(chunk->count == torvane::protocol::chunk_count(expected_frame_->size()));
    if (chunk->index == 0) {
      CHECK(!model.chunk_frame_id);
      // Each destination numbers the chunked frames it gets one after another.
      if (model.next_frame_id) CHECK(chunk->frame_id == *model.next_frame_id);
      model.chunk_frame_id = chunk->frame_id;
      model.chunk_count = chunk->count;
      model.chunks_seen = 0;
      model.chunk_bytes.clear();
    }
    CHECK(model.chunk_frame_id == chunk->frame_id);
    CHECK(chunk->index == model.chunks_seen && chunk->count == model.chunk_count);
    // Every chunk but the last is full.
    if (chunk->index + 1 < chunk->count) {
      CHECK(chunk->payload.size() == torvane::protocol::kChunkPayload);
    }
    model.chunk_bytes.insert(model.chunk_bytes.end(), chunk->payload.begin(), chunk->payload.end());
    ++model.chunks_seen;
    if (model.chunks_seen == model.chunk_count) {
      CHECK(model.chunk_bytes == *expected_frame_);
      model.chunk_frame_id.reset();
      model.next_frame_id = static_cast<std::uint16_t>(chunk->frame_id + 1);
    }
  }

  void check_counters() {
    const RelayCounters& counters = relay_.counters();
    CHECK(counters.datagrams_out == sent_);
    CHECK(counters.sessions_opened == opened_);
    CHECK(counters.frames_out <= counters.datagrams_out);
    CHECK(relay_.session_count() == models_.size());
    // Whatever the sessions sent, their partial frames together stay within the budget.
    CHECK(relay_.reassembly_bytes() <= relay_.reassembly_budget());
    // No chunked frame is left half sent.
    for (const auto& [id, model] : models_) CHECK(!model.chunk_frame_id);
  }

  const bool echo_;
  Relay relay_;
  std::map<SessionId, SessionModel> models_;
  Clock::time_point now_ = Clock::time_point{} + 1000h;
  std::span<const std::uint8_t> records_;
  bool still_ = false;

  // The datagram being handled, and what it should lead to.
  SessionId sender_ = 0;
  const Bytes* incoming_ = nullptr;
  std::optional<Bytes> expected_frame_;
  std::optional<Ipv4Address> assigned_;

  std::uint64_t sent_ = 0;
  std::uint64_t opened_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Script script(data[0]);
  script.run(std::span(data + 1, size - 1));
  return 0;
}
