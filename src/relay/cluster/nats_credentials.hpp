#pragma once

// Who the relay is to NATS, read from a file or the environment and never from the command
// line, where any user of the host can read it: a user and password, a token, or a NATS
// credentials file (JWT and seed, which libnats reads itself).

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace torvane::relay::cluster {

inline constexpr const char* kNatsAuthVariable = "TORVANE_RELAY_NATS_AUTH";

struct NatsCredentials {
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> token;
  std::optional<std::string> creds_file;

  bool operator==(const NatsCredentials&) const = default;
};

// The first non-blank line of an auth file or the variable: "USER:PASSWORD", or a token (no
// colon). Blank text is an error: a file or variable given empty is a mistake. `origin` names
// where the text came from, for the error; the text itself is never shown.
Result<NatsCredentials> parse_nats_auth(std::string_view text, std::string_view origin);

// From --cluster-auth-file, else the variable's value (null when unset), plus --cluster-creds.
// Nothing given: no credentials, for a NATS that asks for none.
Result<NatsCredentials> read_nats_credentials(const std::optional<std::string>& auth_file,
                                              const char* variable_value,
                                              const std::optional<std::string>& creds_file);

}  // namespace torvane::relay::cluster
