/*
 * Builds and checks the header lists that open a WebTransport session, without keeping state
 * between calls. On the client side, build_connect_request checks its arguments and makes the
 * request frame, and response_status reads the answer. On the server side,
 * validate_connect_request yields either a ConnectRequest or a refusal with its status, and the
 * caller then builds the matching response. The frame builders meet in build_headers_frame, which
 * runs QPACK and wraps the block in a HEADERS frame.
 */
#include "transport/h3/request.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "transport/h3/frames.hpp"

namespace torvane::transport::h3 {
namespace {

// Looks for NUL, CR and LF, the characters that could end or split a field; others, such as tab,
// pass.
bool has_control_characters(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return c == '\0' || c == '\r' || c == '\n'; });
}

bool has_uppercase(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool is_pseudo(std::string_view name) { return !name.empty() && name.front() == ':'; }

RequestRefusal bad_request(std::string text) { return RequestRefusal{400, std::move(text)}; }

}  // namespace

// ---- Client side

HeaderList connect_request_fields(std::string_view authority, std::string_view path_and_query) {
  // Pseudo-header fields must come before regular ones; validate_connect_request refuses a list in
  // another order.
  return {
      {":method", "CONNECT"},
      {":scheme", "https"},
      {":authority", std::string(authority)},
      {":path", std::string(path_and_query)},
      {":protocol", "webtransport"},
      {"sec-webtransport-http3-draft02", "1"},
  };
}

Result<Bytes> build_connect_request(std::string_view authority, std::string_view path_and_query,
                                    std::int64_t stream_id) {
  if (authority.empty()) return Error{"CONNECT request needs an authority"};
  if (path_and_query.empty() || path_and_query.front() != '/') {
    return Error{"CONNECT request path must start with '/'"};
  }
  // Checked here because the QPACK step takes the strings as they are, and the receiving side
  // refuses such values with 400.
  if (has_control_characters(authority) || has_control_characters(path_and_query)) {
    return Error{"CONNECT request authority or path holds control characters"};
  }
  const HeaderList fields = connect_request_fields(authority, path_and_query);
  return build_headers_frame(fields, stream_id);
}

Result<int> response_status(const HeaderList& fields) {
  std::optional<int> status;
  // Set by the first regular field; a pseudo-header field found after that makes the response
  // malformed.
  bool regular_seen = false;
  for (const HeaderField& field : fields) {
    if (!is_pseudo(field.name)) {
      regular_seen = true;
      continue;
    }
    if (regular_seen) return Error{"response has a pseudo-header field after regular fields"};
    if (field.name != ":status") {
      return Error{fmt::format("response has the unknown pseudo-header field {}", field.name)};
    }
    if (status) return Error{"response has more than one :status"};
    const std::string& text = field.value;
    // Requiring exactly three digits means std::stoi below can neither throw nor overflow: "404"
    // gives 404, while "20", "+20" and "2000" are refused.
    if (text.size() != 3 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Error{fmt::format("response has the malformed :status \"{}\"", text)};
    }
    status = std::stoi(text);
  }
  if (!status) return Error{"response has no :status"};
  return *status;
}

std::string refused_status_text(int status) {
  return fmt::format("relay answered status {}", status);
}

// ---- Server side

std::variant<ConnectRequest, RequestRefusal> validate_connect_request(const HeaderList& fields) {
  // The optionals tell an absent field from an empty one, which both the duplicate check and the
  // later presence checks need.
  std::optional<std::string> method, scheme, authority, path, protocol, origin;
  bool regular_seen = false;
  for (const HeaderField& field : fields) {
    if (field.name.empty()) return bad_request("request has a field with an empty name");
    // Runs before the names are compared, so ":Path" is refused for its case and not as an unknown
    // pseudo-header field.
    if (has_uppercase(field.name)) {
      return bad_request(fmt::format("request field name {} is not lowercase", field.name));
    }
    if (has_control_characters(field.value)) {
      return bad_request(fmt::format("request field {} holds control characters", field.name));
    }
    if (!is_pseudo(field.name)) {
      regular_seen = true;
      // If origin is repeated, the last value is kept; the full list still holds the others.
      if (field.name == "origin") origin = field.value;
      continue;
    }
    if (regular_seen) {
      return bad_request(fmt::format("pseudo-header field {} after regular fields", field.name));
    }
    // Points at the local that this name fills, or is null for a pseudo-header field that has no
    // place in a request.
    std::optional<std::string>* slot = field.name == ":method"      ? &method
                                       : field.name == ":scheme"    ? &scheme
                                       : field.name == ":authority" ? &authority
                                       : field.name == ":path"      ? &path
                                       : field.name == ":protocol"  ? &protocol
                                                                    : nullptr;
    if (slot == nullptr) {
      return bad_request(fmt::format("request has the unknown pseudo-header field {}", field.name));
    }
    // A second :path is refused even if the first was empty, since the test is for presence and
    // not for content.
    if (slot->has_value()) {
      return bad_request(fmt::format("request has more than one {}", field.name));
    }
    *slot = field.value;
  }

  if (!method) return bad_request("request has no :method");
  // Tested before :protocol, so a plain GET, which has none, is answered 405 and not 400.
  if (*method != "CONNECT") {
    return RequestRefusal{405, fmt::format("request method {} is not CONNECT", *method)};
  }
  if (!protocol) return bad_request("CONNECT request has no :protocol");
  if (*protocol != "webtransport" && *protocol != "webtransport-h3") {
    return bad_request(fmt::format("CONNECT request protocol {} is not WebTransport", *protocol));
  }
  // An empty optional compares unequal to the literal, so a missing :scheme is refused here too.
  if (scheme != "https") return bad_request("CONNECT request scheme is not https");
  if (!authority || authority->empty()) return bad_request("CONNECT request has no :authority");
  if (!path || path->empty()) return bad_request("CONNECT request has no :path");
  // Both optionals were found non-empty above, and method and protocol were checked before them,
  // so the dereferences are valid. The origin may still be absent.
  return ConnectRequest{*protocol, *authority, *path, origin, fields};
}

HeaderList accept_response_fields() {
  return {{":status", "200"}, {"sec-webtransport-http3-draft", "draft02"}};
}

Result<Bytes> build_accept_response(std::int64_t stream_id) {
  const HeaderList fields = accept_response_fields();
  return build_headers_frame(fields, stream_id);
}

Result<Bytes> build_refusal_response(int status, std::int64_t stream_id) {
  // Keeps a success or interim status out of a refusal: 200 and 299 give an error, 300 and 599 are
  // accepted.
  if (status < 300 || status > 599) {
    return Error{fmt::format("status {} cannot refuse a session", status)};
  }
  const HeaderField field{":status", std::to_string(status)};
  // The span covers the one local field, which is valid because the frame is encoded into its own
  // bytes before this function returns.
  return build_headers_frame(std::span(&field, 1), stream_id);
}

// An encoding failure is passed on unchanged, so no frame is built around a partial block.
Result<Bytes> build_headers_frame(std::span<const HeaderField> fields, std::int64_t stream_id) {
  auto block = encode_header_block(fields, stream_id);
  if (!block) return block.error();
  return encode_frame(frame_type::kHeaders, block.value());
}

}  // namespace torvane::transport::h3
