#pragma once

// The line torvane-tap prints on stdout each time the relay assigns the interface an address:
// for a person, or as one JSON object for a script.

#include <optional>
#include <string>

#include "tap/interface_request.hpp"

namespace torvane::tap {

struct Assignment {
  std::string interface_name;
  MacAddress mac;
  Ipv4Address address;
  std::optional<unsigned> prefix_length_set;  // given when the address was put on the interface
};

// "tv0 (52:54:…) was assigned 10.0.0.2[, set as 10.0.0.2/24]"
std::string describe_assignment(const Assignment& assignment);

// {"interface":"tv0","mac":"52:54:…","address":"10.0.0.2"[,"prefixLength":24]}
std::string assignment_json(const Assignment& assignment);

}  // namespace torvane::tap
