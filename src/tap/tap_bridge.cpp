/*
 * Shuttles frames between the device and the client port in a single thread. Each turn of the loop
 * writes out received frames if there was news, offers a held frame again, reads a batch from the
 * device, runs the tick if it is due and then polls. The port's notifier reaches the loop only
 * through an eventfd, so the counters and the held frame are touched by the loop's thread alone.
 */
#include "tap/tap_bridge.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "tap/file_descriptor.hpp"

namespace torvane::tap {
namespace {

using Clock = std::chrono::steady_clock;

// The largest frame an interface hands over: a 65535-byte MTU, the Ethernet header and a VLAN tag.
constexpr std::size_t kReadBuffer = 65535 + 18;
// Frames moved from the device per turn before the received side and the stop get a look.
constexpr int kDeviceBatch = 64;

// Rounds up: with 0.4 ms left, truncation would give 0 and poll() would spin until the deadline.
// The cap of 60000 only makes the loop wake early and work out the rest again.
int milliseconds_until(Clock::time_point deadline, Clock::time_point now) {
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
}

// Removes the notifier however the loop ends: the eventfd it writes closes with the loop.
class NotifierHook {
 public:
  NotifierHook(FramePort& port, int wake_fd) : port_(port) {
    port_.set_received_notifier([wake_fd] {
      const std::uint64_t one = 1;
      // A full counter means the loop has news waiting already.
      (void)!::write(wake_fd, &one, sizeof one);
    });
  }
  ~NotifierHook() { port_.set_received_notifier({}); }
  // A copy's destructor would remove the notifier while the loop still needs it.
  NotifierHook(const NotifierHook&) = delete;
  NotifierHook& operator=(const NotifierHook&) = delete;

 private:
  FramePort& port_;
};

}  // namespace

BridgeOutcome run_bridge(int device_fd, int stop_fd, FramePort& port, const BridgeTiming& timing,
                         BridgeCounters& counters, const TickWork& on_tick) {
  const FileDescriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) {
    return {BridgeEnd::DeviceFailed, std::string("no eventfd: ") + std::strerror(errno)};
  }
  // Declared after `wake`, so it is destroyed first: the notifier is gone before its descriptor
  // closes.
  const NotifierHook hook(port, wake.get());

  std::vector<std::uint8_t> buffer(kReadBuffer);
  std::optional<Bytes> held;
  Clock::time_point held_since{};
  Clock::time_point next_tick = Clock::now() + timing.tick;
  // Frames may have arrived before the notifier was in place: it reports edges only.
  bool look_at_received = true;

  for (;;) {
    if (look_at_received) {
      look_at_received = false;
      for (const Bytes& frame : port.take_received()) {
        if (::write(device_fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) {
          ++counters.frames_from_relay;
        } else {
          ++counters.dropped_device_full;
        }
      }
      // Asked after the writes, so the frames just taken still reach the device when the client
      // has ended.
      if (port.ended()) return {BridgeEnd::ClientEnded, {}};
    }

    Clock::time_point now = Clock::now();
    // A held frame goes before any new read, which keeps the frames in order. With the default
    // timing it is offered about every millisecond and dropped at the first refusal 100 ms or more
    // after it was held; the device is then read in this same turn.
    if (held) {
      if (port.send(*held)) {
        ++counters.frames_to_relay;
        held.reset();
      } else if (now - held_since >= timing.give_up) {
        ++counters.dropped_stale;
        held.reset();
      } else {
        ++counters.send_retries;
      }
    }

    bool device_has_more = false;
    if (!held) {
      bool drained = false;
      for (int turn = 0; turn < kDeviceBatch; ++turn) {
        const ssize_t got = ::read(device_fd, buffer.data(), buffer.size());
        if (got < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) {
            drained = true;
            break;
          }
          return {BridgeEnd::DeviceFailed,
                  std::string("reading the interface failed: ") + std::strerror(errno)};
        }
        if (got == 0) return {BridgeEnd::DeviceFailed, "the interface was closed"};
        const std::span frame(buffer.data(), static_cast<std::size_t>(got));
        if (port.send(frame)) {
          ++counters.frames_to_relay;
          continue;
        }
        // Copied, because the next read reuses `buffer`. This first refusal is not counted in
        // send_retries.
        held.emplace(frame.begin(), frame.end());
        held_since = Clock::now();
        break;
      }
      device_has_more = !held && !drained;  // a full batch: go round again without waiting
    }

    now = Clock::now();
    if (now >= next_tick) {
      if (Result<void> done = on_tick(); !done) return {BridgeEnd::TickFailed, done.error().text};
      // Counted from now rather than from the missed deadline, so a late tick is not followed by a
      // burst: due at 250 ms but run at 300, the next is due at 550.
      next_tick = now + timing.tick;
    }

    // While a frame is held the device is not polled for input, or its waiting frames would end
    // each poll() at once. Errors and hang-ups are reported even with no events requested.
    std::array<pollfd, 3> fds{{
        {.fd = device_fd, .events = static_cast<short>(held ? 0 : POLLIN), .revents = 0},
        {.fd = wake.get(), .events = POLLIN, .revents = 0},
        {.fd = stop_fd, .events = POLLIN, .revents = 0},
    }};
    const int timeout =
        held ? static_cast<int>(timing.retry.count()) : milliseconds_until(next_tick, Clock::now());
    const int polled = ::poll(fds.data(), fds.size(), device_has_more ? 0 : timeout);
    if (polled < 0 && errno != EINTR) {
      return {BridgeEnd::DeviceFailed, std::string("poll failed: ") + std::strerror(errno)};
    }
    // Tested first, so a stop wins over a device error seen in the same poll. The descriptor is
    // left unread, and the caller can still read which signal arrived.
    if (fds[2].revents != 0) return {BridgeEnd::Stopped, {}};
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      return {BridgeEnd::DeviceFailed, "the interface reported an error or went away"};
    }
    if (fds[1].revents & POLLIN) {
      // One read resets the count, so several notifications cost one look. It comes before the
      // queue is taken, so a notification in between makes the eventfd readable again.
      std::uint64_t news = 0;
      (void)!::read(wake.get(), &news, sizeof news);
      look_at_received = true;
    }
  }
}

}  // namespace torvane::tap
