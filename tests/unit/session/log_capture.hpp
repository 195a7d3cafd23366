#pragma once

// Collects what the process-wide logger writes, at every level, so tests can assert the lines,
// their levels and their order. Installing it replaces the logger's sinks: test output stays
// quiet unless a test fails and prints the lines.

#include <spdlog/common.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::session::fake {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
  std::chrono::steady_clock::time_point at;
};

class LogCapture {
 public:
  // Installs the capture on first use; call before any worker runs.
  static LogCapture& instance();

  void clear();
  std::vector<LogLine> lines() const;
  std::vector<std::string> texts() const;
  std::size_t count(std::string_view text) const;  // lines equal to the text
  std::size_t count_prefix(std::string_view prefix) const;
  // Index of the first line equal to the text, or npos.
  std::size_t find(std::string_view text) const;
  std::string dump() const;
};

}  // namespace torvane::session::fake
