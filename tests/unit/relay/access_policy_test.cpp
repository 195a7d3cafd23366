// Who may open a session: tokens in the query, the origin list, and the bounds per address and
// per token.

#include "relay/access_policy.hpp"

#include <gtest/gtest.h>

namespace torvane::relay {
namespace {

// An address from a documentation range, for tests in which no session is ever opened and the
// bounds per address play no part.
constexpr const char* kAddress = "192.0.2.7";

// With no tokens configured, a token in the query is neither checked nor reported: the verdict
// names none, even for "/?token=anything". The same goes for origins when the list is empty.
TEST(AccessPolicy, WithoutRulesEveryRequestIsAdmitted) {
  const AccessPolicy open{AccessRules{}};
  for (const char* path : {"/", "/?token=anything", "/relay?x=1"}) {
    for (const auto origin : {std::optional<std::string_view>{},
                              std::optional<std::string_view>{"https://evil.example"}}) {
      const auto verdict = open.check(path, origin, kAddress);
      EXPECT_FALSE(verdict.refusal.has_value()) << path;
      EXPECT_FALSE(verdict.token.has_value());
    }
  }
}

TEST(AccessPolicy, TokensAndOriginsDecideEachRequest) {
  // The second token contains %, & and =, which mean something in a query, so it matches only if
  // the value is split off first and decoded afterwards. The first origin has a trailing slash
  // that the matching request lacks.
  const AccessPolicy policy{
      AccessRules{.tokens = {"alpha-token", "b%&=token"},
                  .allowed_origins = {"https://vm.example/", "http://127.0.0.1:8000"}}};
  struct Case {
    const char* what;
    const char* path;
    std::optional<std::string_view> origin;
    std::optional<AccessRefusal> refusal;
    // The index of the matched token in `tokens`, which is also what opened() and closed() take. A
    // refused request carries none, even if its token was right and only the origin failed.
    std::optional<std::size_t> token;
  };
  // A request without an origin passes although a list is set. An empty value counts as a wrong
  // token, whereas a missing parameter or a broken percent sequence counts as no token.
  // "alpha-tokem" has the right length and differs only in its last character, and "alpha" is a
  // mere prefix, so neither a length check nor a prefix match would do.
  const Case cases[] = {
      {"first token", "/?token=alpha-token", std::nullopt, std::nullopt, 0},
      {"second token, percent-encoded", "/?a=1&token=b%25%26%3Dtoken", std::nullopt, std::nullopt,
       1},
      {"token and an allowed origin, other case, no slash", "/?token=alpha-token",
       "HTTPS://VM.example", std::nullopt, 0},
      {"no query", "/", std::nullopt, AccessRefusal::kNoToken, std::nullopt},
      {"another parameter only", "/?tokens=alpha-token", std::nullopt, AccessRefusal::kNoToken,
       std::nullopt},
      {"wrong token", "/?token=alpha-tokem", std::nullopt, AccessRefusal::kWrongToken,
       std::nullopt},
      {"a token's prefix", "/?token=alpha", std::nullopt, AccessRefusal::kWrongToken, std::nullopt},
      {"empty token", "/?token=", std::nullopt, AccessRefusal::kWrongToken, std::nullopt},
      {"broken percent sequence", "/?token=alpha-token%2", std::nullopt, AccessRefusal::kNoToken,
       std::nullopt},
      {"origin not listed", "/?token=alpha-token", "https://vm.example.evil",
       AccessRefusal::kOriginNotAllowed, std::nullopt},
      {"listed origin on another port", "/?token=alpha-token", "http://127.0.0.1:8001",
       AccessRefusal::kOriginNotAllowed, std::nullopt},
      {"token in the fragment", "/#?token=alpha-token", std::nullopt, AccessRefusal::kNoToken,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto verdict = policy.check(c.path, c.origin, kAddress);
    EXPECT_EQ(verdict.refusal, c.refusal) << c.what;
    EXPECT_EQ(verdict.token, c.token) << c.what;
  }
}

// Only a missing token gives 401; a wrong one gives 403 like a refused origin. Both bounds share
// 429, since the same request may succeed once a session ends.
TEST(AccessPolicy, RefusalsMapToTheirHttpStatus) {
  EXPECT_EQ(http_status(AccessRefusal::kNoToken), 401);
  EXPECT_EQ(http_status(AccessRefusal::kWrongToken), 403);
  EXPECT_EQ(http_status(AccessRefusal::kOriginNotAllowed), 403);
  EXPECT_EQ(http_status(AccessRefusal::kAddressFull), 429);
  EXPECT_EQ(http_status(AccessRefusal::kTokenFull), 429);
}

TEST(AccessPolicy, AnAddressAndATokenHoldNoMoreSessionsThanTheirBounds) {
  AccessRules rules;
  rules.tokens = {"one", "two"};
  rules.max_sessions_per_address = 3;
  rules.max_sessions_per_token = 2;
  AccessPolicy policy{rules};
  const std::string home = "198.51.100.1", away = "198.51.100.2";
  // Token "one" fills its two places from two addresses.
  ASSERT_FALSE(policy.check("/?token=one", std::nullopt, home).refusal);
  // check() only judges; opened() takes the place, under the address and under the token's index,
  // here 0 for "one". Without this call the later checks would find every place free.
  policy.opened(home, 0);
  ASSERT_FALSE(policy.check("/?token=one", std::nullopt, away).refusal);
  policy.opened(away, 0);
  // `away` holds one of its three places, so only the token's bound, two of two, can refuse here.
  EXPECT_EQ(policy.check("/?token=one", std::nullopt, away).refusal, AccessRefusal::kTokenFull);
  // Another token from the same address still gets in, up to the address's bound.
  ASSERT_FALSE(policy.check("/?token=two", std::nullopt, home).refusal);
  policy.opened(home, 1);
  ASSERT_FALSE(policy.check("/?token=two", std::nullopt, home).refusal);
  policy.opened(home, 1);
  // Both bounds are reached now: `home` holds three of three and "two" holds two of two. The
  // address is the one reported, which fixes the order of the two checks.
  EXPECT_EQ(policy.check("/?token=two", std::nullopt, home).refusal, AccessRefusal::kAddressFull);
  // Places free as sessions end.
  policy.closed(home, 1);
  // One closed() frees a place under both bounds: `home` drops to two sessions and "two" to one.
  EXPECT_FALSE(policy.check("/?token=two", std::nullopt, home).refusal);
  policy.closed(away, 0);
  EXPECT_FALSE(policy.check("/?token=one", std::nullopt, away).refusal);
}

// Covers a difference in the last character, a longer string with an equal beginning, and empty
// strings on one or both sides. Only the results are compared, not the time taken.
TEST(AccessPolicy, ConstantTimeEqualityIsEquality) {
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secret "));
  EXPECT_FALSE(constant_time_equal("", "secret"));
}

TEST(AccessPolicy, TokensAreReadFromLinesCommasAndBlanks) {
  // A carriage return, a comma followed by a blank, and a tab all separate tokens without leaving
  // empty ones between them, and lines that start with # are skipped.
  const auto tokens = parse_tokens("# tokens for the lab\nalpha\r\n\n  beta, gamma\tdelta\n#x\n");
  ASSERT_TRUE(tokens) << tokens.error().text;
  EXPECT_EQ(tokens.value(), (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));
  const auto none = parse_tokens("# only a comment\n\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "no token given");
  // The hex escape ends at "r", which is not a hex digit. The message gives the line and leaves
  // out the token itself.
  const auto control = parse_tokens("fine\nsec\x01ret\n");
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().text, "token on line 2 has a control character");
}

}  // namespace
}  // namespace torvane::relay
