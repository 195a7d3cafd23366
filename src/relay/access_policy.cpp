/*
 * Judges a session request in a fixed order, origin, then token, then the session counts, and
 * stops at the first refusal. check() only reads the counts; they move when the owner calls
 * opened() and closed(), which must come in pairs with the same address and the same token index.
 * That index comes from the verdict and is a position in the rules' token list, which stays as
 * constructed, so it keeps naming the same token while sessions come and go.
 */
#include "relay/access_policy.hpp"

#include <algorithm>
#include <cctype>
#include <span>

#include "transport/tls/digest.hpp"

namespace torvane::relay {
namespace {

constexpr std::string_view kTokenParameter = "token";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Nullopt for a '%' without two hex digits after it. "%2C" gives 2 * 16 + 12 = 44, a comma. A '+'
// stays a '+'; it does not become a blank.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const auto high = hex_digit(text[i + 1]);
    const auto low = hex_digit(text[i + 2]);
    if (!high || !low) return std::nullopt;
    out.push_back(static_cast<char>(*high * 16 + *low));
    i += 2;
  }
  return out;
}

// The casts matter: std::tolower is undefined for a negative char, which a byte above 0x7F can be.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Applied to both sides of the comparison, so a list entry typed with a final '/' still matches
// the origin a browser sends without one.
std::string_view without_trailing_slash(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return origin;
}

// `count` is taken before the new session is added: with a bound of 2, counts 0 and 1 pass and 2
// is refused.
bool at_bound(std::size_t count, std::size_t bound) { return bound != 0 && count >= bound; }

template <typename Key>
std::size_t count_of(const std::map<Key, std::size_t>& counts, const Key& key) {
  const auto found = counts.find(key);
  return found == counts.end() ? 0 : found->second;
}

// Erases a count that reaches zero, so the map holds only keys with open sessions and does not
// grow with every address ever seen. An unknown key is ignored, which keeps the unsigned count
// from wrapping below zero.
template <typename Key>
void release(std::map<Key, std::size_t>& counts, const Key& key) {
  const auto found = counts.find(key);
  if (found != counts.end() && --found->second == 0) counts.erase(found);
}

}  // namespace

int http_status(AccessRefusal refusal) {
  switch (refusal) {
    case AccessRefusal::kNoToken:
      return 401;
    case AccessRefusal::kWrongToken:
    case AccessRefusal::kOriginNotAllowed:
      return 403;
    case AccessRefusal::kAddressFull:
    case AccessRefusal::kTokenFull:
      return 429;
  }
  // Reached only by a value outside the enumerators; it is refused like the rest.
  return 403;
}

AccessPolicy::AccessPolicy(AccessRules rules) : rules_(std::move(rules)) {}

AccessVerdict AccessPolicy::check(std::string_view path, std::optional<std::string_view> origin,
                                  const std::string& address) const {
  AccessVerdict verdict;
  // A request without an origin passes even when there is a list.
  if (origin && !rules_.allowed_origins.empty() &&
      !origin_allowed(*origin, rules_.allowed_origins)) {
    verdict.refusal = AccessRefusal::kOriginNotAllowed;
    return verdict;
  }
  if (asks_for_tokens()) {
    const auto presented = query_parameter(path, kTokenParameter);
    // A value with a broken escape ends here too, as query_parameter() gives nullopt for it: 401,
    // not 403. An empty `token=` is a value and goes on to the comparison.
    if (!presented) {
      verdict.refusal = AccessRefusal::kNoToken;
      return verdict;
    }
    verdict.token = matching_token(*presented);
    if (!verdict.token) {
      verdict.refusal = AccessRefusal::kWrongToken;
      return verdict;
    }
  }
  // A refusal from here on still carries the token index, so callers must look at `refusal`, not
  // at `token`, to know whether to admit.
  if (at_bound(count_of(sessions_per_address_, address), rules_.max_sessions_per_address)) {
    verdict.refusal = AccessRefusal::kAddressFull;
  } else if (verdict.token && at_bound(count_of(sessions_per_token_, *verdict.token),
                                       rules_.max_sessions_per_token)) {
    verdict.refusal = AccessRefusal::kTokenFull;
  }
  return verdict;
}

// Every token is compared, so the time taken does not tell which one matched either.
std::optional<std::size_t> AccessPolicy::matching_token(std::string_view presented) const {
  std::optional<std::size_t> match;
  for (std::size_t i = 0; i < rules_.tokens.size(); ++i) {
    // Comparing first and testing `match` second keeps the comparison running after a match. With
    // duplicate tokens the lowest index wins, so their sessions share one count.
    if (constant_time_equal(presented, rules_.tokens[i]) && !match) match = i;
  }
  return match;
}

void AccessPolicy::opened(const std::string& address, std::optional<std::size_t> token) {
  ++sessions_per_address_[address];
  if (token) ++sessions_per_token_[*token];
}

void AccessPolicy::closed(const std::string& address, std::optional<std::size_t> token) {
  release(sessions_per_address_, address);
  if (token) release(sessions_per_token_, *token);
}

std::optional<std::string> query_parameter(std::string_view path, std::string_view name) {
  // The fragment goes first, so a '?' or '&' behind the '#' is not taken for part of the query.
  path = path.substr(0, path.find('#'));
  const std::size_t question = path.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = path.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::size_t equals = pair.find('=');
    // Names are compared as sent, without decoding, and a pair without '=' is skipped.
    if (equals == std::string_view::npos || pair.substr(0, equals) != name) continue;
    // The first parameter of that name decides, even when it does not decode; later ones are not
    // tried. Only the first '=' splits the pair, so the value may contain more.
    return percent_decode(pair.substr(equals + 1));
  }
  return std::nullopt;
}

bool constant_time_equal(std::string_view presented, std::string_view secret) {
  const auto a = transport::tls::sha256(bytes_of(presented));
  const auto b = transport::tls::sha256(bytes_of(secret));
  std::uint8_t difference = 0;
  // Differences are gathered over the whole digest rather than returned at the first one, which
  // would make the time depend on where it lies.
  for (std::size_t i = 0; i < a.size(); ++i) difference |= a[i] ^ b[i];
  return difference == 0;
}

bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
    return equal_ignoring_case(without_trailing_slash(origin), without_trailing_slash(entry));
  });
}

Result<std::vector<std::string>> parse_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++line_number;
    // Blanks before the '#' are allowed. Further along a line '#' is an ordinary character: "ab
    // #cd" gives the tokens "ab" and "#cd".
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    std::string current;
    // Skips the empty pieces between neighbouring separators, as in "a, b". The clear() is needed
    // because a moved-from string has no specified content.
    const auto finish = [&] {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    };
    for (const char c : line) {
      // '\r' counts as a separator, so files with CRLF line ends do not fail the control character
      // test below.
      if (c == ',' || c == ' ' || c == '\t' || c == '\r') {
        finish();
      } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        // Never the token itself in the message: only where it is.
        return Error{"token on line " + std::to_string(line_number) + " has a control character"};
      } else {
        current.push_back(c);
      }
    }
    // The last token of a line has no separator behind it.
    finish();
  }
  if (tokens.empty()) return Error{"no token given"};
  return tokens;
}

}  // namespace torvane::relay
