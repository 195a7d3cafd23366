// An impaired link between two network namespaces, for benchmarks on a kernel without netem:
// one TUN device in each namespace, and every IP packet read from one is written to the other
// after a fixed delay, unless it is dropped at random. TCP and UDP are treated alike, packet by
// packet, each way on its own.
//
//   torvane-bench-tun-forwarder NETNS_A NETNS_B DEVICE DELAY_MS LOSS_PERCENT
//
// NETNS_A and NETNS_B are namespace files (/run/netns/<name>). The devices exist while this
// runs; it prints "ready" once both do, and then takes lines on stdin: "loss <percent>" changes
// the loss of both directions. End of stdin ends it. On exit it prints what it carried, as JSON,
// on stderr.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A file descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

void fail(const std::string& what) {
  std::fprintf(stderr, "tun forwarder: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Creates the TUN device inside the namespace at `netns_path`: a device belongs to the namespace
// of the thread that creates it, and its descriptor works from anywhere afterwards.
Descriptor open_tun_in(const std::string& netns_path, const std::string& device) {
  Descriptor home(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  Descriptor target(::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!home.valid() || !target.valid()) fail("open " + netns_path);
  if (::setns(target.get(), CLONE_NEWNET) != 0) fail("enter " + netns_path);
  Descriptor tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!tun.valid()) fail("open /dev/net/tun");
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
  if (::ioctl(tun.get(), TUNSETIFF, &request) != 0) fail("create " + device + " in " + netns_path);
  if (::setns(home.get(), CLONE_NEWNET) != 0) fail("return to the first namespace");
  return tun;
}

struct DelayedPacket {
  Clock::time_point due;
  std::vector<std::uint8_t> bytes;
};

// One direction: packets read from `from`, held for the delay, written to `to`.
struct Direction {
  int from;
  int to;
  std::deque<DelayedPacket> held;  // in arrival order, which is also due order
  std::uint64_t read = 0;
  std::uint64_t dropped = 0;
  std::uint64_t written = 0;
};

class Forwarder {
 public:
  Forwarder(int a, int b, std::chrono::microseconds delay, double loss)
      : directions_{Direction{a, b, {}}, Direction{b, a, {}}}, delay_(delay), loss_(loss) {}

  void set_loss(double loss) { loss_ = loss; }

  // Reads every packet waiting on the direction's source, keeping those that survive the dice.
  void take(Direction& direction) {
    std::array<std::uint8_t, 65536> buffer{};
    for (;;) {
      ssize_t n = ::read(direction.from, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        fail("read from a TUN device");
      }
      ++direction.read;
      if (coin_(random_) < loss_) {
        ++direction.dropped;
        continue;
      }
      direction.held.push_back({Clock::now() + delay_, {buffer.begin(), buffer.begin() + n}});
    }
  }

  // Writes what is due; a device that cannot take a packet now loses it, as a full link would.
  void deliver(Direction& direction, Clock::time_point now) {
    while (!direction.held.empty() && direction.held.front().due <= now) {
      const auto& bytes = direction.held.front().bytes;
      if (::write(direction.to, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
        ++direction.written;
      }
      direction.held.pop_front();
    }
  }

  // How long until the next packet is due, as ppoll wants it; nullopt when none is held.
  std::optional<timespec> wait(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    for (const auto& direction : directions_) {
      if (!direction.held.empty() && (!next || direction.held.front().due < *next)) {
        next = direction.held.front().due;
      }
    }
    if (!next) return std::nullopt;
    const auto ns = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(*next - now).count());
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  }

  std::array<Direction, 2>& directions() { return directions_; }

 private:
  std::array<Direction, 2> directions_;
  std::chrono::microseconds delay_;
  double loss_;
  std::mt19937_64 random_{std::random_device{}()};
  std::uniform_real_distribution<double> coin_{0.0, 1.0};
};

// Handles the stdin lines; returns false at end of input.
bool read_commands(Forwarder& forwarder, std::string& pending) {
  std::array<char, 512> buffer{};
  ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
  if (n == 0) return false;
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  pending.append(buffer.data(), static_cast<std::size_t>(n));
  for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    std::string_view line(pending.data(), end);
    if (line.starts_with("loss ")) {
      forwarder.set_loss(std::strtod(std::string(line.substr(5)).c_str(), nullptr) / 100.0);
      std::printf("ok\n");
      std::fflush(stdout);
    }
    pending.erase(0, end + 1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s NETNS_A NETNS_B DEVICE DELAY_MS LOSS_PERCENT\n", argv[0]);
    return 2;
  }
  const std::string device = argv[3];
  Descriptor a = open_tun_in(argv[1], device);
  Descriptor b = open_tun_in(argv[2], device);
  const auto delay =
      std::chrono::microseconds(static_cast<std::int64_t>(std::strtod(argv[4], nullptr) * 1000.0));
  Forwarder forwarder(a.get(), b.get(), delay, std::strtod(argv[5], nullptr) / 100.0);
  std::printf("ready\n");
  std::fflush(stdout);

  std::string pending;
  for (bool running = true; running;) {
    std::array<pollfd, 3> fds{
        {{a.get(), POLLIN, 0}, {b.get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}}};
    const auto timeout = forwarder.wait(Clock::now());
    if (::ppoll(fds.data(), fds.size(), timeout ? &*timeout : nullptr, nullptr) < 0 &&
        errno != EINTR) {
      fail("ppoll");
    }
    if (fds[0].revents & POLLIN) forwarder.take(forwarder.directions()[0]);
    if (fds[1].revents & POLLIN) forwarder.take(forwarder.directions()[1]);
    if (fds[2].revents & (POLLIN | POLLHUP)) running = read_commands(forwarder, pending);
    const auto now = Clock::now();
    for (auto& direction : forwarder.directions()) forwarder.deliver(direction, now);
  }
  const auto& [ab, ba] = forwarder.directions();
  std::fprintf(
      stderr,
      "{\"aToB\":{\"read\":%llu,\"dropped\":%llu,\"written\":%llu},"
      "\"bToA\":{\"read\":%llu,\"dropped\":%llu,\"written\":%llu}}\n",
      static_cast<unsigned long long>(ab.read), static_cast<unsigned long long>(ab.dropped),
      static_cast<unsigned long long>(ab.written), static_cast<unsigned long long>(ba.read),
      static_cast<unsigned long long>(ba.dropped), static_cast<unsigned long long>(ba.written));
  return 0;
}
