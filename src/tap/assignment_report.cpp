/*
 * Turns one assignment into a line of text, as a sentence or as a JSON object. Both forms share
 * the MAC and address formatters, leave out the prefix length when it is not set, and end without
 * a newline.
 */
#include "tap/assignment_report.hpp"

#include <fmt/format.h>

namespace torvane::tap {
namespace {

std::string mac_text(const MacAddress& m) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4],
                     m[5]);
}

std::string address_text(const Ipv4Address& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

// An interface name may hold any byte but '/', ':' and white space, quotes and controls included.
std::string json_string(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // Where char is signed, a byte such as 0xc3 is negative and would pass for a control character
    // below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      quoted += fmt::format("\\u{:04x}", byte);
    } else {
      quoted += c;
    }
  }
  return quoted + '"';
}

}  // namespace

std::string describe_assignment(const Assignment& assignment) {
  std::string text = fmt::format("{} ({}) was assigned {}", assignment.interface_name,
                                 mac_text(assignment.mac), address_text(assignment.address));
  if (assignment.prefix_length_set) {
    text += fmt::format(", set as {}/{}", address_text(assignment.address),
                        *assignment.prefix_length_set);
  }
  return text;
}

std::string assignment_json(const Assignment& assignment) {
  // The object stays open until the return, so the prefix length can still be appended.
  // json_string() brings its own quotes.
  std::string json = fmt::format(R"({{"interface":{},"mac":"{}","address":"{}")",
                                 json_string(assignment.interface_name), mac_text(assignment.mac),
                                 address_text(assignment.address));
  if (assignment.prefix_length_set) {
    json += fmt::format(R"(,"prefixLength":{})", *assignment.prefix_length_set);
  }
  return json + "}";
}

}  // namespace torvane::tap
