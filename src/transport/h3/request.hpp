#pragma once

// The extended CONNECT that opens a WebTransport session, and its response, for both roles.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "transport/h3/error.hpp"
#include "transport/h3/qpack.hpp"
#include "util/result.hpp"

namespace torvane::transport::h3 {

// ---- Client side

// :method CONNECT, :scheme https, :authority, :path, :protocol webtransport,
// sec-webtransport-http3-draft02: 1 (older servers refuse a request without it). No origin: it is
// optional outside browsers, and a wrong one makes some servers refuse.
HeaderList connect_request_fields(std::string_view authority, std::string_view path_and_query);

// The HEADERS frame of that request, for the client's bidi stream `stream_id`. Errors: empty
// authority, a path not starting with '/', control characters.
Result<Bytes> build_connect_request(std::string_view authority, std::string_view path_and_query,
                                    std::int64_t stream_id = 0);

// The :status of a response (three digits, before any regular field).
Result<int> response_status(const HeaderList& fields);

// "relay answered status <code>": the connect error for a final non-2xx response.
std::string refused_status_text(int status);

// ---- Server side

// A well-formed WebTransport CONNECT; the caller routes on `path`.
struct ConnectRequest {
  std::string protocol;               // "webtransport" (draft-02 peers) or "webtransport-h3"
  std::string authority;              // host[:port]
  std::string path;                   // path and query
  std::optional<std::string> origin;  // the page's origin for browsers; informational only
  HeaderList fields;                  // everything as received
};

// A request to refuse, with the status to answer and why.
struct RequestRefusal {
  int status = 400;
  std::string text;
};

// Checks a request header list: pseudo-header fields first, lowercase names, :method CONNECT
// (else 405), :protocol webtransport or webtransport-h3, :scheme https, non-empty :authority and
// :path (else 400). The origin is not enforced.
std::variant<ConnectRequest, RequestRefusal> validate_connect_request(const HeaderList& fields);

// :status 200 and sec-webtransport-http3-draft: draft02. Sent without FIN.
HeaderList accept_response_fields();
Result<Bytes> build_accept_response(std::int64_t stream_id = 0);

// A HEADERS frame with just :status (300..599), followed by FIN by the caller.
Result<Bytes> build_refusal_response(int status, std::int64_t stream_id = 0);

// A HEADERS frame holding `fields` encoded by QPACK.
Result<Bytes> build_headers_frame(std::span<const HeaderField> fields, std::int64_t stream_id);

}  // namespace torvane::transport::h3
