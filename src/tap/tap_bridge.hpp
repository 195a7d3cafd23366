#pragma once

// The loop that joins an interface to a relay client: every frame read from the device goes to
// the client, every frame the client received is written to the device. It sleeps in poll()
// until the device has a frame, the client has one (its inbound notifier writes an eventfd), the
// stop descriptor turns readable or the tick is due; an idle bridge uses no CPU.
//
// When the client's outbound queue is full, the frame read last is held and offered again every
// `retry` while the device is not read, so the kernel's own transmit queue takes the back-pressure
// (and its drops, which the guest's TCP reacts to) instead of our process. A frame still refused
// after `give_up` has gone stale and is dropped, counted: the link is down or far too slow.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "util/channel.hpp"
#include "util/result.hpp"

namespace torvane::tap {

// What the bridge needs of a relay client; WebTransportClient is one.
class FramePort {
 public:
  virtual ~FramePort() = default;
  // False when the outbound queue has no room for the frame now.
  virtual bool send(std::span<const std::uint8_t> frame) = 0;
  virtual std::vector<Bytes> take_received() = 0;
  // Called from another thread when a frame lands in the empty inbound queue and once when the
  // client's worker lets go of it. An empty function removes it; no call is under way afterwards.
  virtual void set_received_notifier(std::function<void()> notify) = 0;
  // The worker has let go of the inbound queue: nothing more will be received.
  virtual bool ended() const = 0;
};

struct BridgeTiming {
  std::chrono::milliseconds retry{1};
  std::chrono::milliseconds give_up{100};
  std::chrono::milliseconds tick{250};
};

struct BridgeCounters {
  std::uint64_t frames_to_relay = 0;
  std::uint64_t frames_from_relay = 0;
  std::uint64_t send_retries = 0;         // offers of a held frame that the queue refused again
  std::uint64_t dropped_stale = 0;        // held frames given up after BridgeTiming::give_up
  std::uint64_t dropped_device_full = 0;  // received frames the device would not take
};

enum class BridgeEnd { Stopped, ClientEnded, DeviceFailed, TickFailed };

struct BridgeOutcome {
  BridgeEnd end;
  std::string detail;  // what failed, for DeviceFailed and TickFailed
};

// Work done every tick; an error ends the bridge.
using TickWork = std::function<Result<void>()>;

// Runs until `stop_fd` turns readable, the client ends, the device fails or the tick's work
// does. `device_fd` is non-blocking and gives one frame per read.
BridgeOutcome run_bridge(int device_fd, int stop_fd, FramePort& port, const BridgeTiming& timing,
                         BridgeCounters& counters, const TickWork& on_tick);

}  // namespace torvane::tap
