/*
 * Gathers the file's tokens first and the variable's second into one list, both through
 * parse_tokens(). A source that is given but unusable fails the whole call, even when the other
 * one is good.
 */
#include "relay/access_tokens.hpp"

#include <fstream>
#include <sstream>

#include "relay/access_policy.hpp"
#include "relay/options.hpp"

namespace torvane::relay {

Result<std::vector<std::string>> read_access_tokens(const std::optional<std::string>& file,
                                                    const char* variable_value) {
  std::vector<std::string> tokens;
  if (file) {
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file sets the failure on `text`, not on `in`, so it passes here and parse_tokens()
    // reports it.
    if (!in) return Error{"cannot read the token file " + *file};
    auto parsed = parse_tokens(text.str());
    if (!parsed) return Error{"token file " + *file + ": " + parsed.error().text};
    tokens = std::move(parsed.value());
  }
  if (variable_value != nullptr) {
    // A variable set to nothing is an error, unlike an unset one.
    auto parsed = parse_tokens(variable_value);
    if (!parsed) return Error{std::string(kTokensVariable) + ": " + parsed.error().text};
    tokens.insert(tokens.end(), parsed.value().begin(), parsed.value().end());
  }
  return tokens;
}

}  // namespace torvane::relay
