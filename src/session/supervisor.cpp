#include <asio/this_coro.hpp>

#include "session/backoff.hpp"
#include "session/client_config.hpp"
#include "session/session_loop.hpp"
#include "session/session_task.hpp"
#include "session/wake_signal.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace torvane::session {

namespace {

// While the task runs, a frame queued into the empty OutboundQueue, the last sender going and a
// shutdown request wake its loop. Taken back before the loop (and its executor) can go.
class WakeHooks {
 public:
  WakeHooks(DatagramRingReceiver& outbound, ChannelSender& inbound, ClientShared& shared,
            const WakeSignal& wake)
      : outbound_(outbound), inbound_(inbound), shared_(shared) {
    // The loop looks at the queue before every sleep: a frame needs to wake it only then.
    outbound_.set_notifier(wake.remote_when_sleeping());
    // A session that stopped taking in for a full InboundQueue sleeps until it has drained.
    inbound_.set_room_notifier(wake.remote());
    shared_.wake_task.set(wake.remote());
  }
  ~WakeHooks() {
    outbound_.set_notifier({});
    inbound_.set_room_notifier({});
    shared_.wake_task.set({});
  }
  WakeHooks(const WakeHooks&) = delete;
  WakeHooks& operator=(const WakeHooks&) = delete;

 private:
  DatagramRingReceiver& outbound_;
  ChannelSender& inbound_;
  ClientShared& shared_;
};

class SessionTask {
 public:
  explicit SessionTask(WorkerArgs args)
      : factory_(args.factory ? std::move(args.factory)
                              : transport::make_network_endpoint_factory()),
        args_(std::move(args)),
        backoff_(args_.timing.backoff_unit),
        shown_url_(mask_url_password(args_.url)) {}

  // Nobody is connected or registered once the task is over, however it ended.
  ~SessionTask() {
    args_.shared->connected = false;
    args_.shared->registered = false;
  }

  SessionTask(const SessionTask&) = delete;
  SessionTask& operator=(const SessionTask&) = delete;

  asio::awaitable<void> run() {
    const auto config = make_client_config(args_.cert_hash);
    if (!config) co_return;
    const auto executor = co_await asio::this_coro::executor;
    WakeSignal wake(executor);
    const WakeHooks hooks(args_.outbound, args_.inbound, shared(), wake);
    while (may_start_attempt()) {
      if (!co_await attempt(executor, *config, wake)) co_return;
    }
  }

 private:
  ClientShared& shared() { return *args_.shared; }

  // Every wait ends here before the next attempt, so a released client is noticed at the latest
  // when the wait it was released in is over.
  bool may_start_attempt() {
    if (shared().shutdown_requested) {
      log::info("[WebTransport] Shutdown requested, exiting");
      return false;
    }
    if (args_.outbound.senders_gone()) {
      log::warn("[WebTransport] TX channel disconnected");
      return false;
    }
    return true;
  }

  // One connection attempt and the session it may lead to; false when the task must end.
  asio::awaitable<bool> attempt(const asio::any_io_executor& executor,
                                const transport::ClientConfig& config, WakeSignal& wake) {
    const std::uint32_t number = shared().connection_attempts.fetch_add(1) + 1;
    if (number > 1) {
      log::info("[WebTransport] Reconnection attempt {} (delay was {}s)...", number,
                backoff_.delay_seconds());
    } else {
      log::info("[WebTransport] Starting connection to {}...", shown_url_);
    }
    shared().registered = false;
    shared().connected = false;

    auto endpoint = factory_->create_endpoint(executor, config);
    if (!endpoint) {
      log::error("[WebTransport] Failed to provision endpoint: {}", endpoint.error().text);
      co_await backoff_.wait();
      co_return true;
    }

    log::info("[WebTransport] Connecting to {}...", shown_url_);
    auto connection = co_await endpoint.value()->connect(args_.url);
    if (!connection) {
      log::error("[WebTransport] Connection failed: {}", connection.error().text);
      co_await backoff_.wait();
      co_return true;
    }

    backoff_.reset();
    shared().connected = true;
    // Declared after the endpoint, so the connection goes before the endpoint it came from.
    Session session(SessionEnv{args_.outbound, args_.inbound, shared(), args_.mac, args_.timing,
                               backoff_, wake, args_.outbound_headroom},
                    std::move(connection).value());
    const SessionOutcome outcome = co_await session.run();
    // Connected goes first: status() reads registered before connected, so clearing them the
    // other way round would show a moment of Connecting for a session that is already gone.
    if (outcome != SessionOutcome::Retry) shared().connected = false;
    shared().registered = false;

    switch (outcome) {
      case SessionOutcome::Retry:
        co_return true;
      case SessionOutcome::Lost:
        log::info("[WebTransport] Scheduling reconnection in {}s...", backoff_.delay_seconds());
        // The session and its connection are held through the wait and released after it.
        co_await backoff_.wait();
        co_return true;
      case SessionOutcome::Stop:
        co_return false;
    }
    co_return false;
  }

  // Declared first, so released last: whoever watches the factory knows the task let go of all.
  std::shared_ptr<transport::EndpointFactory> factory_;
  WorkerArgs args_;
  ReconnectBackoff backoff_;
  std::string shown_url_;  // the URL as logs may show it: without its password
};

}  // namespace

asio::awaitable<void> run_session_task(WorkerArgs args) {
  SessionTask task(std::move(args));
  co_await task.run();
}

}  // namespace torvane::session
