#include "session/event_wait.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace torvane::session {

std::optional<SessionEvent> first_ready(std::size_t start,
                                        const std::array<bool, kSessionEventCount>& ready) {
  for (std::size_t step = 0; step < kSessionEventCount; ++step) {
    const std::size_t index = (start + step) % kSessionEventCount;
    if (ready[index]) return static_cast<SessionEvent>(index);
  }
  return std::nullopt;
}

bool outbound_ready(DatagramRingReceiver& outbound, const transport::Connection& connection) {
  const ChannelReceiver::Look look = outbound.look();
  if (look.items == 0) return look.senders_gone;
  return connection.datagram_room() > 0;
}

std::size_t EventWait::draw_start() { return start_(random_); }

namespace {

// The receive wait, or while the session takes nothing in one that only a winner's cancellation
// ends.
asio::awaitable<void> wait_received(const SessionSources& sources) {
  if (sources.receiving) co_return co_await sources.connection.wait_received();
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  std::error_code ignored;
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

asio::awaitable<std::optional<SessionEvent>> EventWait::next(SessionSources sources) {
  using namespace asio::experimental::awaitable_operators;

  const std::size_t start = draw_start();
  const auto look = [&] {
    const std::array<bool, kSessionEventCount> ready{
        outbound_ready(sources.outbound, sources.connection),
        std::chrono::steady_clock::now() >= sources.timers_due,
        sources.receiving && sources.connection.has_received()};
    return first_ready(start, ready);
  };
  if (const auto event = look()) co_return event;
  if (const auto told = sources.awaited_answer ? sources.awaited_answer->since() : std::nullopt) {
    // Each turn lets the event loop run what is ready (the socket, timers) before the next look.
    const auto executor = co_await asio::this_coro::executor;
    AnswerWindow window(*told);
    while (window.keep_looking(AnswerWindow::Clock::now(),
                               sources.awaited_answer->since().has_value())) {
      co_await asio::post(executor, asio::use_awaitable);
      if (const auto event = look()) co_return event;
    }
  }
  // From here the loop counts as sleeping, so a frame queued into the empty queue posts a wake;
  // the second look catches one queued before the mark was seen.
  const WakeSignal::SleepMark sleeping(sources.wake);
  if (const auto event = look()) co_return event;

  // Every wait that loses is abandoned, which each of them allows without loss: the receive
  // wait takes nothing, the room wait only looks, a raise that comes late stays pending.
  asio::steady_timer timer(co_await asio::this_coro::executor, sources.timers_due);
  std::error_code ignored;
  auto timer_due = timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (sources.outbound.size() > 0) {
    co_await (std::move(timer_due) || sources.wake.wait() || wait_received(sources) ||
              sources.connection.wait_datagram_room());
  } else {
    co_await (std::move(timer_due) || sources.wake.wait() || wait_received(sources));
  }
  co_return look();
}

}  // namespace torvane::session
