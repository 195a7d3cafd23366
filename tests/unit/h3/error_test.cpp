/*
 * Pins h3_error_name: codes known to HTTP/3, QPACK and WebTransport come back as their names,
 * another value as "H3 error 0x" plus lowercase hex.
 */
#include "transport/h3/error.hpp"

#include <gtest/gtest.h>

namespace torvane::transport::h3 {
namespace {

TEST(H3ErrorName, NamesKnownCodesAndShowsOthersInHex) {
  EXPECT_EQ(h3_error_name(0x100), "H3_NO_ERROR");
  EXPECT_EQ(h3_error_name(0x10a), "H3_MISSING_SETTINGS");
  EXPECT_EQ(h3_error_name(0x200), "QPACK_DECOMPRESSION_FAILED");
  EXPECT_EQ(h3_error_name(0x170d7b68), "WT_SESSION_GONE");
  EXPECT_EQ(h3_error_name(0x52e4a40fa8db), "H3 error 0x52e4a40fa8db");
}

}  // namespace
}  // namespace torvane::transport::h3
