/*
 * Swaps the sinks of the process-wide logger for one that keeps each message in memory, and
 * answers queries about what was kept. A message goes from the logger into the sink's list under
 * the sink's mutex, then waiting tests are notified so they can check their condition again.
 * LogCapture holds no data itself: its methods all reach the same sink, which is installed the
 * first time it is asked for.
 */
#include "log_capture.hpp"

#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "fake_transport.hpp"
#include "util/log.hpp"

namespace torvane::session::fake {

namespace {

class CaptureSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& message) override {
    {
      std::lock_guard lock(mutex);
      // The payload only views the logger's buffer, which is valid during this call, so the text
      // is copied.
      lines.push_back(LogLine{message.level,
                              std::string(message.payload.begin(), message.payload.end()),
                              std::chrono::steady_clock::now()});
    }
    // Notified after the lock is gone, because a waiter's condition may call count() or find(),
    // which take the same mutex.
    changes().notify();
  }
  void flush() override {}
  // Patterns and formatters are ignored: the stored text is the bare message, so tests can compare
  // it exactly.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  std::mutex mutex;
  std::vector<LogLine> lines;
};

CaptureSink& sink() {
  static const std::shared_ptr<CaptureSink> instance = [] {
    auto capture = std::make_shared<CaptureSink>();
    auto& logger = log::get();
    logger.sinks().clear();
    logger.sinks().push_back(capture);
    // Without this the logger would drop messages below its own level before they reach the sink.
    logger.set_level(spdlog::level::trace);
    return capture;
  }();
  return *instance;
}

}  // namespace

LogCapture& LogCapture::instance() {
  static LogCapture capture;
  sink();
  return capture;
}

void LogCapture::clear() {
  std::lock_guard lock(sink().mutex);
  sink().lines.clear();
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(sink().mutex);
  return sink().lines;
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> texts;
  // lines() returns a copy and has unlocked by now; calling it with the mutex held would deadlock.
  for (const auto& line : lines()) texts.push_back(line.text);
  return texts;
}

std::size_t LogCapture::count(std::string_view text) const {
  std::lock_guard lock(sink().mutex);
  return static_cast<std::size_t>(std::count_if(sink().lines.begin(), sink().lines.end(),
                                                [&](const LogLine& l) { return l.text == text; }));
}

std::size_t LogCapture::count_prefix(std::string_view prefix) const {
  std::lock_guard lock(sink().mutex);
  return static_cast<std::size_t>(
      std::count_if(sink().lines.begin(), sink().lines.end(),
                    [&](const LogLine& l) { return l.text.starts_with(prefix); }));
}

std::size_t LogCapture::find(std::string_view text) const {
  std::lock_guard lock(sink().mutex);
  const auto& lines = sink().lines;
  const auto it =
      std::find_if(lines.begin(), lines.end(), [&](const LogLine& l) { return l.text == text; });
  // Lines are only appended, so the index stays right for a later lines() until clear() is called:
  // a match on the second line gives 1.
  return it == lines.end() ? std::string::npos : static_cast<std::size_t>(it - lines.begin());
}

std::string LogCapture::dump() const {
  std::string out;
  for (const auto& line : lines()) {
    out += "  [" + std::string(spdlog::level::to_string_view(line.level).data()) + "] " +
           line.text + "\n";
  }
  return out;
}

}  // namespace torvane::session::fake
