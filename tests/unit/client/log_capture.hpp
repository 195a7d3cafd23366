#pragma once

// Records what the process-wide logger writes while in scope, at info level and above unless
// told a lower one, as "<level> <message>\n" per record. One capture at a time.
//
// The recording sink is added to the logger once, before the first test runs: the logger's sink
// list is not safe to change while a session worker may be logging, and workers of earlier tests
// can still be finishing.

#include <spdlog/common.h>

#include <string>

namespace torvane::testing_support {

class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::info);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;

 private:
  spdlog::level::level_enum previous_level_;
};

}  // namespace torvane::testing_support
