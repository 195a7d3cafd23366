/*
 * Runs a libslirp engine inside an Asio loop by turning its poll-style interface into asynchronous
 * waits. A ready socket, an elapsed wait, an engine timer or a delivered frame leads to
 * poll_once(), which hands the socket states to libslirp and opens the next round. Frames enter
 * through deliver() and leave through send_packet(), which libslirp calls from inside its own
 * functions. Filling a round and polling it share one table, because libslirp names a socket by
 * its index there. Handlers hold a copy of the alive flag and test it before they touch the
 * Engine.
 */
#include "relay/slirp_gateway.hpp"

#include <arpa/inet.h>
#include <libslirp.h>
#include <poll.h>

#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <vector>

namespace torvane::relay {
namespace {

in_addr to_in_addr(const Ipv4Address& address) {
  in_addr out{};
  out.s_addr = htonl(from_octets(address));
  return out;
}

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Errors and hang-ups are not asked for here: poll() reports them unasked, and to_slirp_events
// passes them on.
short to_poll_events(int slirp_events) {
  short events = 0;
  if (slirp_events & SLIRP_POLL_IN) events |= POLLIN;
  if (slirp_events & SLIRP_POLL_OUT) events |= POLLOUT;
  if (slirp_events & SLIRP_POLL_PRI) events |= POLLPRI;
  return events;
}

int to_slirp_events(short revents) {
  int events = 0;
  if (revents & POLLIN) events |= SLIRP_POLL_IN;
  if (revents & POLLOUT) events |= SLIRP_POLL_OUT;
  if (revents & POLLPRI) events |= SLIRP_POLL_PRI;
  if (revents & POLLERR) events |= SLIRP_POLL_ERR;
  if (revents & POLLHUP) events |= SLIRP_POLL_HUP;
  return events;
}

}  // namespace

// Its address is the opaque pointer libslirp gives back to the callbacks, so an Engine must stay
// where it was built.
struct SlirpGateway::Engine {
  // A timer the engine asked for (it does so only with IPv6, which is off, but the callbacks
  // must exist).
  struct Timer {
    Timer(asio::any_io_executor executor, SlirpTimerCb callback, void* opaque)
        : timer(executor), callback(callback), opaque(opaque) {}
    asio::steady_timer timer;
    SlirpTimerCb callback;
    void* opaque;
  };

  Engine(asio::any_io_executor executor, Emit emit, Report report)
      : executor(executor), emit(std::move(emit)), report(std::move(report)), wake(executor) {}

  ~Engine() {
    // Cleanup comes last, while the members still exist, as libslirp may call back during it.
    // slirp is null here when slirp_new failed.
    stop_waiting();
    wake.cancel();
    *alive = false;
    if (slirp) slirp_cleanup(slirp);
  }

  // One round: ask which sockets to watch and for how long, and wait for the first of them.
  void start_round() {
    stop_waiting();
    const std::uint64_t round = ++rounds;
    fds.clear();
    std::uint32_t timeout_ms = UINT32_MAX;
    slirp_pollfds_fill(slirp, &timeout_ms, &Engine::add_poll, this);
    // Two sockets may become ready together: the first handler of round 7 polls and opens round 8,
    // and the second, still carrying 7, returns. The alive flag is tested first because reading
    // rounds needs a living Engine.
    auto finish = [this, round, alive = alive](const asio::error_code& ec) {
      if (!*alive || round != rounds || ec == asio::error::operation_aborted) return;
      poll_once();
    };
    for (const pollfd& fd : fds) {
      auto& descriptor = descriptors.emplace_back(executor, fd.fd);
      if (fd.events & (POLLIN | POLLPRI))
        descriptor.async_wait(asio::posix::descriptor_base::wait_read, finish);
      if (fd.events & POLLOUT)
        descriptor.async_wait(asio::posix::descriptor_base::wait_write, finish);
    }
    // At least once a second even with no socket open: frames the engine holds back (waiting
    // for a guest's ARP answer) are sent from a round.
    wake.expires_after(std::chrono::milliseconds(std::min<std::uint32_t>(timeout_ms, 1000)));
    wake.async_wait(finish);
  }

  // The sockets' state now, handed to the engine, then the next round.
  void poll_once() {
    stop_waiting();
    // An Asio wait tells of one socket only, so a poll with zero timeout reads the state of them
    // all. With no sockets the engine is still called, for its timers.
    const int ready = fds.empty() ? 0 : ::poll(fds.data(), fds.size(), 0);
    slirp_pollfds_poll(slirp, ready < 0 ? 1 : 0, &Engine::get_revents, this);
    start_round();
  }

  // The engine opens and closes these sockets itself: Asio only watches them.
  void stop_waiting() {
    wake.cancel();
    for (auto& descriptor : descriptors) {
      descriptor.cancel();
      // Without release() the descriptor's destructor would close a socket that the engine still
      // owns.
      descriptor.release();
    }
    descriptors.clear();
  }

  // After a guest's frame: the engine may have opened a socket, so the round starts again,
  // once for a burst of frames.
  void kick() {
    if (kick_posted) return;
    kick_posted = true;
    // Posted, so the poll runs after the current engine call has returned. Ten frames delivered
    // before the loop gets here cost one poll; the flag is cleared first so that a kick made
    // during the poll posts another.
    asio::post(executor, [this, alive = alive] {
      if (!*alive) return;
      kick_posted = false;
      poll_once();
    });
  }

  static int add_poll(int fd, int events, void* opaque) {
    auto& self = *static_cast<Engine*>(opaque);
    self.fds.push_back({.fd = fd, .events = to_poll_events(events), .revents = 0});
    // The index returned here is what the engine later passes to get_revents, so the table must
    // keep its order until the poll.
    return static_cast<int>(self.fds.size() - 1);
  }

  static int get_revents(int index, void* opaque) {
    auto& self = *static_cast<Engine*>(opaque);
    // An index outside the table, negative ones included, reads as no events.
    if (index < 0 || static_cast<std::size_t>(index) >= self.fds.size()) return 0;
    return to_slirp_events(self.fds[static_cast<std::size_t>(index)].revents);
  }

  static ssize_t send_packet(const void* buffer, size_t length, void* opaque) {
    auto& self = *static_cast<Engine*>(opaque);
    // Runs in the middle of a libslirp call. Unlike report, emit is called without a check, so it
    // must not be empty.
    self.emit({static_cast<const std::uint8_t*>(buffer), length});
    return static_cast<ssize_t>(length);
  }

  static void guest_error(const char* message, void* opaque) {
    auto& self = *static_cast<Engine*>(opaque);
    if (self.report) self.report(message);
  }

  static std::int64_t clock_get_ns(void*) { return monotonic_ns(); }

  static void* timer_new(SlirpTimerCb callback, void* callback_opaque, void* opaque) {
    auto& self = *static_cast<Engine*>(opaque);
    // The handle given to the engine is the element's address, which a list keeps stable as other
    // timers come and go.
    return &self.timers.emplace_back(self.executor, callback, callback_opaque);
  }

  static void timer_free(void* timer, void* opaque) {
    auto& self = *static_cast<Engine*>(opaque);
    self.timers.remove_if([timer](const Timer& held) { return &held == timer; });
  }

  // The expiry is absolute, in milliseconds on clock_get_ns's time base.
  static void timer_mod(void* timer, std::int64_t expire_ms, void* opaque) {
    auto& self = *static_cast<Engine*>(opaque);
    auto& held = *static_cast<Timer*>(timer);
    const auto delay = std::chrono::milliseconds(expire_ms) -
                       std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::nanoseconds(monotonic_ns()));
    // An expiry already past is raised to zero: 5000 asked for at 5200 gives -200, so it fires on
    // the next turn of the loop. Setting it also cancels an earlier wait, whose handler sees the
    // error and returns.
    held.timer.expires_after(std::max<std::chrono::milliseconds>(delay, {}));
    held.timer.async_wait([&held, &self, alive = self.alive](const asio::error_code& ec) {
      if (ec || !*alive) return;
      held.callback(held.opaque);
      self.kick();
    });
  }

  // Registration can be ignored because each round asks the engine for its sockets afresh.
  static void ignore_fd(int, void*) {}
  static void ignore(void*) {}

  asio::any_io_executor executor;
  Emit emit;
  Report report;
  Slirp* slirp = nullptr;
  std::vector<pollfd> fds;
  std::list<asio::posix::stream_descriptor> descriptors;
  asio::steady_timer wake;
  std::list<Timer> timers;
  std::uint64_t rounds = 0;
  bool kick_posted = false;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // libslirp keeps a pointer to this table, so it must live as long as the engine.
  SlirpCb callbacks{};
};

SlirpGateway::SlirpGateway(asio::any_io_executor executor, Subnet subnet, Emit emit, Report report)
    : engine_(std::make_unique<Engine>(executor, std::move(emit), std::move(report))),
      subnet_(subnet) {}

SlirpGateway::~SlirpGateway() = default;

Result<std::unique_ptr<SlirpGateway>> SlirpGateway::start(asio::any_io_executor executor,
                                                          const GatewaySettings& settings,
                                                          Emit emit, Report report) {
  // The constructor is private, out of reach of make_unique. From here on, an early return
  // destroys the gateway and with it the engine and the forwards added so far.
  std::unique_ptr<SlirpGateway> gateway(
      new SlirpGateway(executor, settings.subnet, std::move(emit), std::move(report)));
  Engine& engine = *gateway->engine_;
  const GatewayAddressing addressing = gateway_addressing(settings.subnet);

  SlirpConfig config{};
  // The engine reads disable_dhcp only from a config of version 4 or later; a lower number would
  // leave its DHCP server on.
  config.version = 4;
  config.in_enabled = true;
  config.vnetwork = to_in_addr(addressing.network);
  config.vnetmask = to_in_addr(addressing.netmask);
  config.vhost = to_in_addr(addressing.host);
  config.vnameserver = to_in_addr(addressing.nameserver);
  // Unused while its DHCP server is off, but the engine wants a client address here.
  config.vdhcp_start = to_in_addr(to_octets(settings.subnet.first_client()));
  config.if_mtu = 1500;
  config.if_mru = 1500;
  config.disable_host_loopback = !settings.host_loopback;
  config.disable_dhcp = true;

  engine.callbacks.send_packet = &Engine::send_packet;
  engine.callbacks.guest_error = &Engine::guest_error;
  engine.callbacks.clock_get_ns = &Engine::clock_get_ns;
  engine.callbacks.timer_new = &Engine::timer_new;
  engine.callbacks.timer_free = &Engine::timer_free;
  engine.callbacks.timer_mod = &Engine::timer_mod;
  engine.callbacks.register_poll_fd = &Engine::ignore_fd;
  engine.callbacks.unregister_poll_fd = &Engine::ignore_fd;
  engine.callbacks.notify = &Engine::ignore;
  engine.slirp = slirp_new(&config, &engine.callbacks, &engine);
  if (!engine.slirp) return Error{"the NAT gateway did not start"};

  for (const PortForward& forward : settings.forwards) {
    if (slirp_add_hostfwd(engine.slirp, forward.udp ? 1 : 0, to_in_addr(forward.host_address),
                          forward.host_port, to_in_addr(forward.guest_address),
                          forward.guest_port) != 0) {
      return Error{"cannot forward " + std::string(forward.udp ? "udp" : "tcp") + " " +
                   format_ipv4(forward.host_address) + ":" + std::to_string(forward.host_port) +
                   ": the host port cannot be bound"};
    }
  }
  // The forwards' listening sockets are watched from the first round on.
  engine.start_round();
  return gateway;
}

void SlirpGateway::deliver(std::span<const std::uint8_t> frame) {
  // Replies the engine has at once are emitted before this returns.
  slirp_input(engine_->slirp, frame.data(), static_cast<int>(frame.size()));
  engine_->kick();
}

}  // namespace torvane::relay
