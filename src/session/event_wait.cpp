#include "session/event_wait.hpp"

#include <asio/post.hpp>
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

asio::awaitable<std::optional<SessionEvent>> EventWait::next(SessionSources sources) {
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

  // One sleep on the wake signal: the connection's bell raises it too (a datagram, more room),
  // so whatever ends the sleep resumes this frame in one turn of the event loop.
  co_await sources.wake.wait_until(sources.timers_due);
  co_return look();
}

}  // namespace torvane::session
