#pragma once

// Who may open a session, decided on the CONNECT request before it is answered: a token in the
// URL's query (`?token=…`) when the operator gave tokens, an `origin` on the operator's list
// when there is one (browsers send the page's origin; other clients send none), and bounds on
// the sessions one address and one token may hold. Each session registers at most one MAC and
// so takes at most one address of the pool: bounding sessions bounds addresses.
//
// Pure: the relay's server keeps one per process and tells it which sessions open and close.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace torvane::relay {

struct AccessRules {
  // Empty: no token is asked for.
  std::vector<std::string> tokens;
  // Empty: any origin, or none. Otherwise a request with an origin must name one of these
  // (compared without regard to case); a request without one is not from a browser page.
  std::vector<std::string> allowed_origins;
  // 0: no bound.
  std::size_t max_sessions_per_address = 0;
  std::size_t max_sessions_per_token = 0;
};

enum class AccessRefusal {
  kNoToken,           // 401
  kWrongToken,        // 403
  kOriginNotAllowed,  // 403
  kAddressFull,       // 429: the address holds its bound of sessions
  kTokenFull,         // 429: the token does
};

int http_status(AccessRefusal refusal);

struct AccessVerdict {
  std::optional<AccessRefusal> refusal;
  // The index of the token presented, when tokens are asked for and it matched.
  std::optional<std::size_t> token;
};

class AccessPolicy {
 public:
  explicit AccessPolicy(AccessRules rules);

  // `path` is the request's path with its query; `address` the peer's IP address.
  AccessVerdict check(std::string_view path, std::optional<std::string_view> origin,
                      const std::string& address) const;
  // A session admitted by check() opened, or one that opened has ended.
  void opened(const std::string& address, std::optional<std::size_t> token);
  void closed(const std::string& address, std::optional<std::size_t> token);

  bool asks_for_tokens() const { return !rules_.tokens.empty(); }
  const AccessRules& rules() const { return rules_; }

 private:
  std::optional<std::size_t> matching_token(std::string_view presented) const;

  AccessRules rules_;
  std::map<std::string, std::size_t> sessions_per_address_;
  std::map<std::size_t, std::size_t> sessions_per_token_;
};

// The value of the first `name=` parameter of the path's query, %XX sequences decoded; nullopt
// when there is none or it does not decode.
std::optional<std::string> query_parameter(std::string_view path, std::string_view name);

// Equal, in a time that depends on neither where the two differ nor the secret's length (both
// are compared through their SHA-256).
bool constant_time_equal(std::string_view presented, std::string_view secret);

bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed);

// Tokens from a file's text or an environment variable: separated by line breaks, commas or
// blanks; lines starting with '#' are comments. Errors: no token at all, or a control character
// in one.
Result<std::vector<std::string>> parse_tokens(std::string_view text);

}  // namespace torvane::relay
