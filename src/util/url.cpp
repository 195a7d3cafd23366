#include "util/url.hpp"

#include <fmt/format.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

namespace torvane {

namespace {

struct UriDeleter {
  void operator()(UriUriA* uri) const { uriFreeUriMembersA(uri); }
};

std::string_view text_of(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Letters, digits, '-', '.' and '_': what a resolver accepts as a name. The URL grammar allows
// more (sub-delimiters, percent escapes), none of which can name a relay.
bool is_dns_name(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

// Digits only (the grammar guarantees it); empty when out of 1..65535.
std::optional<std::uint16_t> port_number(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<RelayUrl> parse_relay_url(std::string_view url) {
  const auto fail = [url](std::string_view reason) {
    return Error{fmt::format("invalid URL {}: {}", mask_url_password(url), reason)};
  };

  // A copy, so that the parser always gets a valid pointer, even for the empty text.
  const std::string text(url);
  UriUriA uri{};
  const char* error_position = nullptr;
  if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &error_position) !=
      URI_SUCCESS) {
    const auto position = error_position ? error_position - text.data() : 0;
    return fail(fmt::format("syntax error at position {}", position));
  }
  const std::unique_ptr<UriUriA, UriDeleter> owned(&uri);

  if (!equals_ignoring_case(text_of(uri.scheme), "https")) return fail("scheme must be https");

  const std::string_view host = text_of(uri.hostText);
  if (uri.hostText.first == nullptr || host.empty()) return fail("missing host");
  if (uri.hostData.ipFuture.first != nullptr) return fail("unsupported host");

  RelayUrl result;
  result.host = std::string(host);
  result.host_is_ip = uri.hostData.ip4 != nullptr || uri.hostData.ip6 != nullptr;
  if (!result.host_is_ip && !is_dns_name(host)) return fail("invalid host name");

  // An IPv6 literal's text excludes its brackets; the authority keeps them.
  const bool bracketed = uri.hostData.ip6 != nullptr;
  const char* authority_begin = uri.hostText.first - (bracketed ? 1 : 0);
  const char* authority_end = uri.hostText.afterLast + (bracketed ? 1 : 0);

  if (uri.portText.first != nullptr) {
    if (text_of(uri.portText).empty()) return fail("missing port number");
    const auto port = port_number(text_of(uri.portText));
    if (!port) return fail("port out of range");
    result.port = *port;
    authority_end = uri.portText.afterLast;
  }
  result.authority.assign(authority_begin, authority_end);

  // Path and query as written; the fragment never leaves the client.
  const std::string_view rest(authority_end,
                              static_cast<std::size_t>(text.data() + text.size() - authority_end));
  const std::string_view before_fragment = rest.substr(0, rest.find('#'));
  const std::size_t query_start = before_fragment.find('?');
  const std::string_view path = before_fragment.substr(0, query_start);
  result.path_and_query = path.empty() ? "/" : std::string(path);
  if (query_start != std::string_view::npos) {
    result.path_and_query.append(before_fragment.substr(query_start));
  }
  return result;
}

namespace {

// Every `token=` value of the query (before any fragment) becomes "***".
std::string mask_query_tokens(std::string_view url) {
  const std::size_t fragment = std::min(url.find('#'), url.size());
  const std::size_t question = url.substr(0, fragment).find('?');
  if (question == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, question + 1));
  std::size_t at = question + 1;
  while (at <= fragment) {
    const std::size_t end = std::min(url.find('&', at), fragment);
    const std::string_view pair = url.substr(at, end - at);
    if (pair.starts_with("token=")) {
      masked.append("token=***");
    } else {
      masked.append(pair);
    }
    if (end == fragment) break;
    masked.push_back('&');
    at = end + 1;
  }
  masked.append(url.substr(fragment));
  return masked;
}

}  // namespace

std::string mask_url_password(std::string_view raw) {
  const std::string without_tokens = mask_query_tokens(raw);
  const std::string_view url = without_tokens;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return without_tokens;
  const std::size_t authority_begin = scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority_begin), url.size());
  const std::string_view authority = url.substr(authority_begin, authority_end - authority_begin);

  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return without_tokens;
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return without_tokens;

  std::string masked(url.substr(0, authority_begin + colon + 1));
  masked.append("***");
  masked.append(url.substr(authority_begin + at));
  return masked;
}

}  // namespace torvane
