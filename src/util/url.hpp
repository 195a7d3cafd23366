#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace torvane {

// A relay URL of the form https://host[:port]/path?query.
struct RelayUrl {
  std::string host;         // without brackets for IPv6 literals
  bool host_is_ip = false;  // IPv4 or IPv6 literal (no SNI is sent for those)
  std::uint16_t port = 443;
  std::string authority;       // host[:port] as written in the URL (brackets kept)
  std::string path_and_query;  // "/" when the URL has no path
};

// Errors read "invalid URL <url>: <reason>".
Result<RelayUrl> parse_relay_url(std::string_view url);

// The URL with any password, and the value of any `token` parameter of its query (what a relay
// that asks for access tokens reads), replaced by "***", for logs; the URL itself is used
// unchanged.
std::string mask_url_password(std::string_view url);

}  // namespace torvane
