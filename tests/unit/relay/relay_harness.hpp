#pragma once

// A relay with fake sessions: each session's sink records the datagrams the relay sends it, and
// decodes the data datagrams back into frames the way a client would.

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "protocol/chunking.hpp"
#include "protocol/envelope.hpp"
#include "protocol/reassembly.hpp"
#include "relay/relay.hpp"

namespace torvane::relay::testing {

using protocol::Bytes;
using namespace std::chrono_literals;

// An Ethernet frame of the given total size (at least 14): the two MACs, EtherType 0x0800, then
// a payload pattern that makes misplaced bytes visible.
inline Bytes ethernet_frame(const MacAddress& destination, const MacAddress& source,
                            std::size_t size) {
  Bytes frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  if (size >= 14) {
    std::copy(destination.begin(), destination.end(), frame.begin());
    std::copy(source.begin(), source.end(), frame.begin() + 6);
    frame[12] = 0x08;
    frame[13] = 0x00;
  }
  return frame;
}

inline Bytes control_datagram(const std::string& text) {
  Bytes datagram(1 + text.size(), 0x00);  // the Control type byte, then the text
  std::copy(text.begin(), text.end(), datagram.begin() + 1);
  return datagram;
}

inline Bytes register_datagram(const MacAddress& mac) {
  std::string text = R"({"type":"Register","mac":[)";
  for (std::size_t i = 0; i < mac.size(); ++i) {
    text += (i ? "," : "") + std::to_string(mac[i]);
  }
  return control_datagram(text + "]}");
}

inline std::string text_of(const Bytes& datagram) {
  return std::string(datagram.begin() + (datagram.empty() ? 0 : 1), datagram.end());
}

// The sessions a batch of closes names, in order.
inline std::vector<SessionId> ids_of(const std::vector<SessionClose>& closes) {
  std::vector<SessionId> ids;
  for (const SessionClose& close : closes) ids.push_back(close.session);
  return ids;
}

class RelayHarness {
 public:
  const Clock::time_point t0 = Clock::time_point{} + 1000h;

  explicit RelayHarness(RelayConfig config = {}) : relay(std::move(config)) {}

  // Every session comes from one address unless told otherwise, as clients on one host do.
  static constexpr const char* kSource = "192.0.2.1";

  void open(SessionId id, Clock::time_point at, std::string source = kSource) {
    peers[id] = {};
    relay.on_session_open(
        id,
        [this, id](std::span<const std::uint8_t> d) {
          peers[id].received.emplace_back(d.begin(), d.end());
        },
        at, std::move(source));
  }
  void open(SessionId id) { open(id, now); }

  void deliver(SessionId id, const Bytes& datagram) { relay.on_datagram(id, datagram, now); }
  void deliver_all(SessionId id, const std::vector<Bytes>& datagrams) {
    for (const Bytes& d : datagrams) deliver(id, d);
  }

  // Sends the frame the way a client does: one Frame datagram or Chunk datagrams.
  void send_frame(SessionId id, const Bytes& frame, std::uint16_t frame_id = 0) {
    if (protocol::needs_chunks(frame.size())) {
      deliver_all(id, protocol::make_chunk_datagrams(frame, frame_id));
    } else {
      deliver(id, protocol::make_frame_datagram(frame));
    }
  }

  // Opens the session, registers the MAC and forgets the Assigned answer.
  void join(SessionId id, const MacAddress& mac) {
    open(id);
    deliver(id, register_datagram(mac));
    received(id).clear();
  }

  std::vector<Bytes>& received(SessionId id) { return peers.at(id).received; }

  // The frames in everything the session has received, decoded as a client would.
  std::vector<Bytes> frames(SessionId id) {
    std::vector<Bytes> out;
    protocol::ReassemblyTable table;
    for (const Bytes& d : received(id)) {
      if (d.empty()) continue;
      if (d[0] == 1) out.emplace_back(d.begin() + 1, d.end());
      if (d[0] == 2) {
        if (auto chunk = protocol::parse_chunk(d)) {
          if (auto done = table.add(*chunk, now)) out.push_back(std::move(done->frame));
        }
      }
    }
    return out;
  }

  struct Peer {
    std::vector<Bytes> received;
  };

  Clock::time_point now = t0;
  std::map<SessionId, Peer> peers;
  Relay relay;
};

}  // namespace torvane::relay::testing
