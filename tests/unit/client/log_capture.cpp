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
    if (message.level < spdlog::level::info) return;
    std::lock_guard lock(mutex_);
    if (!recording_) return;
    const auto level = spdlog::level::to_string_view(message.level);
    text_.append(level.data(), level.size()).append(" ");
    text_.append(message.payload.data(), message.payload.size()).append("\n");
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void start() {
    std::lock_guard lock(mutex_);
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
  std::string text_;
};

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

LogCapture::LogCapture() : previous_level_(log::get().level()) {
  log::get().set_level(spdlog::level::info);
  recording_sink()->start();
}

LogCapture::~LogCapture() {
  recording_sink()->stop();
  log::get().set_level(previous_level_);
}

std::string LogCapture::text() const { return recording_sink()->text(); }

}  // namespace torvane::testing_support
