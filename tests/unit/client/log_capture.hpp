#pragma once

// Records what the process-wide logger writes while in scope, at info level and above.

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include "util/log.hpp"

namespace torvane::testing_support {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    sink_->set_pattern("%l %v");
    auto& logger = log::get();
    previous_level_ = logger.level();
    logger.set_level(spdlog::level::info);
    logger.sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& logger = log::get();
    auto& sinks = logger.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger.set_level(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record as "<level> <message>\n".
  std::string text() const {
    sink_->flush();
    return stream_.str();
  }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum previous_level_ = spdlog::level::err;
};

}  // namespace torvane::testing_support
