/*
 * Collects the process-wide logger's output in one shared in-memory sink, which a global
 * GoogleTest environment attaches during set-up. A capture sets the logger's level and starts the
 * sink; its destructor stops the sink and puts the old level back. The text lives in the sink, so
 * starting a new capture clears what an earlier one recorded.
 */
#include "log_capture.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <mutex>

#include "util/log.hpp"

namespace torvane::testing_support {

namespace {

class RecordingSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& message) override {
    std::lock_guard lock(mutex_);
    if (!recording_ || message.level < level_) return;
    const auto level = spdlog::level::to_string_view(message.level);
    text_.append(level.data(), level.size()).append(" ");
    text_.append(message.payload.data(), message.payload.size()).append("\n");
  }
  void flush() override {}
  // Pattern and formatter are ignored, so a change of the logger's format cannot alter the text
  // that tests compare.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void start(spdlog::level::level_enum level) {
    std::lock_guard lock(mutex_);
    level_ = level;
    text_.clear();
    recording_ = true;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    recording_ = false;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  bool recording_ = false;
  // Hides the spdlog base class's own level_; start sets this one, and log filters by it.
  spdlog::level::level_enum level_ = spdlog::level::info;
  std::string text_;
};

// Built on first use, so static initialisation order does not matter.
const std::shared_ptr<RecordingSink>& recording_sink() {
  static const auto sink = std::make_shared<RecordingSink>();
  return sink;
}

class InstallRecordingSink final : public testing::Environment {
 public:
  void SetUp() override { log::get().sinks().push_back(recording_sink()); }
};

// Runs before the first test, with no worker started yet. GoogleTest owns the environment.
[[maybe_unused]] testing::Environment* const kInstalled =
    testing::AddGlobalTestEnvironment(std::make_unique<InstallRecordingSink>().release());

}  // namespace

LogCapture::LogCapture(spdlog::level::level_enum level) : previous_level_(log::get().level()) {
  log::get().set_level(level);
  recording_sink()->start(level);
}

LogCapture::~LogCapture() {
  recording_sink()->stop();
  log::get().set_level(previous_level_);
}

std::string LogCapture::text() const { return recording_sink()->text(); }

}  // namespace torvane::testing_support
