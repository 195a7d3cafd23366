#pragma once

// The CONNECT request fields Chromium sends for a WebTransport session from a page on
// 127.0.0.1:18080, shared by the HTTP/3 tests that read or answer it.

#include "transport/h3/qpack.hpp"

namespace torvane::transport::h3::test {

inline const HeaderList kChromiumRequest = {
    {":scheme", "https"},
    {":method", "CONNECT"},
    {":authority", "127.0.0.1:14433"},
    {":path", "/wt?x=1"},
    {":protocol", "webtransport"},
    {"sec-webtransport-http3-draft02", "1"},
    {"origin", "http://127.0.0.1:18080"},
};

}  // namespace torvane::transport::h3::test
