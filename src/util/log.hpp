#pragma once

// The process-wide logger: one target, chosen by the executable that installs it first (the
// add-on's "torvane::napi_bindings" unless told otherwise), written to stderr as one line per
// record, "[<UTC time> <level> <target>] <message>". Without SPDLOG_LEVEL only errors are
// written.

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string_view>

namespace torvane::log {

inline constexpr const char* kTarget = "torvane::napi_bindings";

// Installs the logger under the target on first call; later calls do nothing, whatever target
// they name.
void install(const char* target = kTarget);

// The logger; installs it when nobody has yet.
spdlog::logger& get();

// The level a command line names: trace, debug, info, warn, error or off.
std::optional<spdlog::level::level_enum> level_named(std::string_view name);

template <class... Args>
void trace(fmt::format_string<Args...> f, Args&&... args) {
  get().trace(f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
  get().debug(f, std::forward<Args>(args)...);
}
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  get().info(f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
  get().warn(f, std::forward<Args>(args)...);
}
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  get().error(f, std::forward<Args>(args)...);
}

}  // namespace torvane::log
