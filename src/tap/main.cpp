// torvane-tap: attaches a Linux TAP interface to a torvane relay. Prints a line on stdout each
// time the relay assigns an address (one JSON object with --json); logs to stderr; SIGINT or
// SIGTERM detach, and the interface goes away with the process.

#include <signal.h>
#include <sys/signalfd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>
#include <variant>

#include "client/client_handle.hpp"
#include "tap/assignment_report.hpp"
#include "tap/client_frame_port.hpp"
#include "tap/interface_control.hpp"
#include "tap/netns_scope.hpp"
#include "tap/tap_bridge.hpp"
#include "tap/tap_device.hpp"
#include "tap/tap_options.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace {

using namespace torvane;
using namespace std::chrono_literals;

constexpr const char* kLogTarget = "torvane::tap";
constexpr int kFailureExitCode = 1;
// How long a stop waits for the session to close before leaving anyway.
constexpr auto kCloseGrace = 2s;
constexpr auto kClosePoll = 10ms;

struct Attached {
  tap::TapDevice device;
  tap::InterfaceControl control;
};

// The interface and its netlink socket are made in the target namespace; the thread goes home
// before anything else, so the relay's connection is opened where torvane-tap was started.
Result<Attached> create_interface(const tap::TapOptions& options) {
  std::optional<tap::NetnsScope> inside;
  if (options.netns_path) {
    auto entered = tap::NetnsScope::enter(*options.netns_path);
    if (!entered) return entered.error();
    inside.emplace(std::move(entered.value()));
  }
  auto device = tap::TapDevice::create(options.interface_name);
  if (!device) return device.error();
  auto control = tap::InterfaceControl::open(device->index());
  if (!control) return control.error();
  if (inside) {
    if (Result<void> left = inside->leave(); !left) return left.error();
  }
  return Attached{std::move(device.value()), std::move(control.value())};
}

// SIGINT and SIGTERM become readable on a descriptor the bridge waits on. Blocked before any
// thread starts, so that every thread inherits the mask and none is interrupted by them.
Result<tap::FileDescriptor> stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return Error{"cannot block signals"};
  tap::FileDescriptor fd(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd.valid()) return Error{std::string("no signalfd: ") + std::strerror(errno)};
  return fd;
}

const char* signal_name(int fd) {
  signalfd_siginfo info{};
  if (::read(fd, &info, sizeof info) != sizeof info) return "a signal";
  return info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
}

// Prints each new assignment, after putting the address on the interface when asked to.
class AssignmentWatch {
 public:
  AssignmentWatch(const tap::TapOptions& options, client::WebTransportClient& client,
                  Attached& attached)
      : options_(options), client_(client), attached_(attached) {}

  Result<void> check() {
    const auto address = client_.assigned_ip_bytes();
    if (!address || address == reported_) return {};
    std::optional<unsigned> prefix_length_set;
    if (options_.set_address) {
      if (Result<void> set = attached_.control.set_address(*address, options_.prefix_length);
          !set) {
        return set;
      }
      prefix_length_set = options_.prefix_length;
    }
    const tap::Assignment assignment{attached_.device.name(), client_.mac_bytes(), *address,
                                     prefix_length_set};
    std::cout << (options_.json ? tap::assignment_json(assignment)
                                : tap::describe_assignment(assignment))
              << std::endl;
    reported_ = address;
    return {};
  }

 private:
  const tap::TapOptions& options_;
  client::WebTransportClient& client_;
  Attached& attached_;
  std::optional<session::Ipv4Address> reported_;
};

void close_session(client::WebTransportClient& client) {
  client.shutdown();
  const auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
  while (!client.inbound_state().ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kClosePoll);
  }
}

int fail(const std::string& text) {
  std::cerr << "torvane-tap: " << text << std::endl;
  return kFailureExitCode;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = tap::parse_tap_options(std::vector<std::string>(argv + 1, argv + argc));
  if (const auto* early = std::get_if<tap::TapOptionsExit>(&parsed)) {
    (early->code == 0 ? std::cout : std::cerr) << early->text << std::endl;
    return early->code;
  }
  const auto& options = std::get<tap::TapOptions>(parsed);
  log::install(kLogTarget);
  log::get().set_level(options.log_level);

  auto stop = stop_signals();
  if (!stop) return fail(stop.error().text);
  auto attached = create_interface(options);
  if (!attached) return fail(attached.error().text);

  auto created = client::WebTransportClient::create(options.url, options.cert_hash);
  if (!created) return fail(created.error().text);
  client::WebTransportClient& client = *created.value();
  const auto interface_mac =
      options.keep_mac ? std::nullopt : std::optional<tap::MacAddress>(client.mac_bytes());
  if (Result<void> up = attached->control.bring_up(interface_mac, options.mtu); !up) {
    close_session(client);
    return fail(up.error().text);
  }
  log::info("{} attached to {} as {}", attached->device.name(), mask_url_password(options.url),
            client.mac_address());

  tap::ClientFramePort port(client);
  AssignmentWatch watch(options, client, attached.value());
  tap::BridgeCounters counters;
  const tap::BridgeOutcome outcome =
      tap::run_bridge(attached->device.fd(), stop->get(), port, tap::BridgeTiming{}, counters,
                      [&watch] { return watch.check(); });

  int code = 0;
  switch (outcome.end) {
    case tap::BridgeEnd::Stopped:
      log::info("{}: detaching {}", signal_name(stop->get()), attached->device.name());
      break;
    case tap::BridgeEnd::ClientEnded:
      code = fail("the relay client ended");
      break;
    case tap::BridgeEnd::DeviceFailed:
    case tap::BridgeEnd::TickFailed:
      code = fail(outcome.detail);
      break;
  }
  log::info(
      "{}: {} frames to the relay, {} from it; {} offers refused by the full queue, {} held "
      "frames dropped as stale, {} frames the interface refused",
      attached->device.name(), counters.frames_to_relay, counters.frames_from_relay,
      counters.send_retries, counters.dropped_stale, counters.dropped_device_full);
  close_session(client);
  return code;
}
