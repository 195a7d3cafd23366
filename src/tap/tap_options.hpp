#pragma once

// torvane-tap's command line: which relay to join, how to trust its certificate, which TAP
// interface to create and where, and whether to put the assigned address on it. Parsing is pure,
// so every flag and every refusal can be checked without creating an interface.

#include <spdlog/common.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace torvane::tap {

// The kernel numbers the interfaces it names from this template: tv0, tv1, ...
inline constexpr const char* kDefaultInterfaceName = "tv%d";
// The relay's default subnet is a /24.
inline constexpr unsigned kDefaultPrefixLength = 24;
inline constexpr int kUsageErrorExitCode = 2;

struct TapOptions {
  std::string url;
  std::optional<std::string> cert_hash;
  std::string interface_name = kDefaultInterfaceName;
  // The namespace file the interface is created in (/run/netns/<name> for a name alone); the
  // connection to the relay stays in the namespace torvane-tap was started in. Absent: the
  // interface is created there too.
  std::optional<std::string> netns_path;
  bool set_address = false;
  // Leave the interface its own MAC: it is a bridge port in front of a guest (a QEMU VM) that
  // uses the client's MAC, printed with the assignment.
  bool keep_mac = false;
  unsigned prefix_length = kDefaultPrefixLength;
  std::optional<std::uint32_t> mtu;
  bool json = false;
  spdlog::level::level_enum log_level = spdlog::level::warn;
};

// The process ends before attaching: help (code 0, text for stdout) or a usage error (code 2,
// text for stderr).
struct TapOptionsExit {
  int code;
  std::string text;
};

std::variant<TapOptions, TapOptionsExit> parse_tap_options(const std::vector<std::string>& args);

// A name as `ip netns add` makes it, or a path to a namespace file (anything with a '/').
Result<std::string> netns_path_for(std::string_view name_or_path);

}  // namespace torvane::tap
