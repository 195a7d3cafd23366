/*
 * Runs an event loop that polls for a while after work before it blocks, with helpers that decide
 * whether and how long to poll.
 */
#include "util/busy_poll.hpp"

#include <sched.h>

#include <asio/io_context.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace torvane {

bool may_use_several_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed query counts as one processor, which makes run_busy_polling() fall back to plain
  // run().
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  return CPU_COUNT(&set) > 1;
}

void run_busy_polling(asio::io_context& io, std::chrono::microseconds longest) {
  if (longest <= std::chrono::microseconds::zero() || !may_use_several_processors()) {
    io.run();
    return;
  }
  using Clock = std::chrono::steady_clock;
  PollWindow window(longest);
  Clock::time_point last_work = Clock::now();
  for (;;) {
    if (io.poll() > 0) {
      last_work = Clock::now();
      continue;
    }
    // poll() marks the loop stopped when it has run out of work, as run() would return then.
    if (io.stopped()) return;
    // The window starts at zero, so the first idle moment goes straight to sleep.
    if (Clock::now() - last_work < window.current()) continue;
    if (io.run_one() == 0) return;
    const Clock::time_point woke = Clock::now();
    // With `longest` 200, a gap of 60 gives a window of 120, 150 gives 200, and 250 gives 0.
    window.slept(woke - last_work);
    last_work = woke;
  }
}

std::chrono::microseconds busy_poll_from_environment(const char* name,
                                                     std::chrono::microseconds fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  const char* end = text + std::strlen(text);
  unsigned value = 0;
  const auto [stop, error] = std::from_chars(text, end, value);
  // Requiring stop == end rejects trailing text such as "50us".
  if (error != std::errc{} || stop != end || value > 1'000'000) return fallback;
  return std::chrono::microseconds(value);
}

}  // namespace torvane
