#include "util/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace torvane::log {

namespace {
// Never destroyed: detached session workers may still log while static objects are torn down
// at process exit.
std::shared_ptr<spdlog::logger>& g_logger =
    *std::make_unique<std::shared_ptr<spdlog::logger>>().release();
std::once_flag g_once;

void create(const char* target) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  g_logger = std::make_shared<spdlog::logger>(target, std::move(sink));
  g_logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%fZ %l %n] %v", spdlog::pattern_time_type::utc);
  g_logger->set_level(spdlog::level::err);
  g_logger->flush_on(spdlog::level::trace);
  // A logger of this name may already be registered by the host process: keep that one.
  if (auto existing = spdlog::get(target)) {
    g_logger = existing;
    return;
  }
  spdlog::register_logger(g_logger);
  spdlog::cfg::load_env_levels();
}
}  // namespace

void install(const char* target) { std::call_once(g_once, create, target); }

spdlog::logger& get() {
  install();
  return *g_logger;
}

std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
  struct LevelName {
    const char* name;
    spdlog::level::level_enum level;
  };
  static constexpr LevelName kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (const auto& entry : kLevels) {
    if (name == entry.name) return entry.level;
  }
  return std::nullopt;
}

}  // namespace torvane::log
