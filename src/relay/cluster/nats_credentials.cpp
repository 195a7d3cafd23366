/*
 * Turns the configured credential sources into one NatsCredentials value. The auth file wins over
 * the variable, and a file that fails to open or parse is an error, with no fallback to the
 * variable. The credentials file's path is passed on unopened.
 */
#include "relay/cluster/nats_credentials.hpp"

#include <fstream>
#include <sstream>

namespace torvane::relay::cluster {
namespace {

// Stripping '\r' lets a file with CRLF line ends give the same credentials.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

Result<NatsCredentials> parse_nats_auth(std::string_view text, std::string_view origin) {
  std::string_view line;
  while (!text.empty()) {
    const auto end = text.find('\n');
    line = trimmed(text.substr(0, end));
    if (!line.empty()) break;
    // Without a further newline the text becomes empty, which ends the loop with a blank line left
    // for the error below.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  if (line.empty()) return Error{std::string(origin) + " holds no NATS user:password or token"};
  NatsCredentials out;
  // The first colon splits, so "a:b:c" gives user "a" and password "b:c"; "a:" gives an empty
  // password, and a token cannot contain a colon.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    out.token = std::string(line);
    return out;
  }
  if (colon == 0) return Error{std::string(origin) + ": the NATS user before ':' is empty"};
  out.user = std::string(line.substr(0, colon));
  out.password = std::string(line.substr(colon + 1));
  return out;
}

Result<NatsCredentials> read_nats_credentials(const std::optional<std::string>& auth_file,
                                              const char* variable_value,
                                              const std::optional<std::string>& creds_file) {
  NatsCredentials out;
  if (auth_file) {
    std::ifstream in(*auth_file);
    if (!in) return Error{"cannot read the NATS auth file " + *auth_file};
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = parse_nats_auth(text.str(), "the NATS auth file " + *auth_file);
    if (!parsed) return parsed.error();
    out = parsed.value();
  } else if (variable_value) {
    auto parsed = parse_nats_auth(variable_value, kNatsAuthVariable);
    if (!parsed) return parsed.error();
    out = parsed.value();
  }
  // Set last, since assigning the parsed value above replaces the whole struct.
  out.creds_file = creds_file;
  return out;
}

}  // namespace torvane::relay::cluster
