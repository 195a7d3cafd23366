#pragma once

// Where the relay's access tokens come from: a file, and an environment variable, never the
// command line (which other users of the host can read). Both may be given; their tokens add up.

#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace torvane::relay {

// Empty when neither is given. `variable_value` is the variable's value, or null when unset.
// Errors name the file or the variable and what is wrong, never a token.
Result<std::vector<std::string>> read_access_tokens(const std::optional<std::string>& file,
                                                    const char* variable_value);

}  // namespace torvane::relay
