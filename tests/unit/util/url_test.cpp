#include "util/url.hpp"

#include <gtest/gtest.h>

#include "../common/case_name.hpp"

namespace torvane {
namespace {

struct ValidUrl {
  const char* name;
  const char* url;
  const char* host;
  bool host_is_ip;
  std::uint16_t port;
  const char* authority;
  const char* path_and_query;
};

void PrintTo(const ValidUrl& c, std::ostream* out) { *out << c.name; }

class ParseValidUrl : public ::testing::TestWithParam<ValidUrl> {};

TEST_P(ParseValidUrl, YieldsItsParts) {
  const ValidUrl& c = GetParam();
  const auto parsed = parse_relay_url(c.url);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  EXPECT_EQ(parsed.value().host, c.host);
  EXPECT_EQ(parsed.value().host_is_ip, c.host_is_ip);
  EXPECT_EQ(parsed.value().port, c.port);
  EXPECT_EQ(parsed.value().authority, c.authority);
  EXPECT_EQ(parsed.value().path_and_query, c.path_and_query);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseValidUrl,
    ::testing::Values(
        ValidUrl{"SlashPath", "https://relay.example.com/", "relay.example.com", false, 443,
                 "relay.example.com", "/"},
        ValidUrl{"NoPath", "https://relay.example.com", "relay.example.com", false, 443,
                 "relay.example.com", "/"},
        ValidUrl{"PortPathAndQuery", "https://relay.example.com:4433/vm?id=7&x=y",
                 "relay.example.com", false, 4433, "relay.example.com:4433", "/vm?id=7&x=y"},
        ValidUrl{"QueryWithoutPath", "https://relay?id=7", "relay", false, 443, "relay", "/?id=7"},
        ValidUrl{"FragmentDropped", "https://relay/a/b#frag", "relay", false, 443, "relay", "/a/b"},
        ValidUrl{"QueryKeptFragmentDropped", "https://relay/a?q#frag", "relay", false, 443, "relay",
                 "/a?q"},
        ValidUrl{"UppercaseSchemeAndHost", "HTTPS://Relay.Example/", "Relay.Example", false, 443,
                 "Relay.Example", "/"},
        ValidUrl{"Ipv4WithPort", "https://127.0.0.1:4433/", "127.0.0.1", true, 4433,
                 "127.0.0.1:4433", "/"},
        ValidUrl{"Ipv6WithPort", "https://[::1]:4433/wt", "::1", true, 4433, "[::1]:4433", "/wt"},
        ValidUrl{"Ipv6DefaultPort", "https://[2001:db8::7]/", "2001:db8::7", true, 443,
                 "[2001:db8::7]", "/"},
        ValidUrl{"UserInfoDropped", "https://user:secret@relay:1/", "relay", false, 1, "relay:1",
                 "/"},
        ValidUrl{"HighestPort", "https://relay:65535/", "relay", false, 65535, "relay:65535", "/"},
        ValidUrl{"PortWithLeadingZero", "https://relay:0443/", "relay", false, 443, "relay:0443",
                 "/"},
        ValidUrl{"UnderscoreAndHyphenInHost", "https://my_relay-1.local/", "my_relay-1.local",
                 false, 443, "my_relay-1.local", "/"}),
    testing_support::CaseName{});

struct InvalidUrl {
  const char* name;
  const char* url;
  const char* error;
};

void PrintTo(const InvalidUrl& c, std::ostream* out) { *out << c.name; }

class ParseInvalidUrl : public ::testing::TestWithParam<InvalidUrl> {};

TEST_P(ParseInvalidUrl, NamesTheReason) {
  const auto parsed = parse_relay_url(GetParam().url);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseInvalidUrl,
    ::testing::Values(
        InvalidUrl{"Empty", "", "invalid URL : scheme must be https"},
        InvalidUrl{"PlainHttp", "http://relay/", "invalid URL http://relay/: scheme must be https"},
        InvalidUrl{"NoScheme", "relay:4433", "invalid URL relay:4433: scheme must be https"},
        InvalidUrl{"NoSlashesAfterScheme", "https:relay/",
                   "invalid URL https:relay/: missing host"},
        InvalidUrl{"EmptyHost", "https:///path", "invalid URL https:///path: missing host"},
        InvalidUrl{"PortZero", "https://relay:0/",
                   "invalid URL https://relay:0/: port out of range"},
        InvalidUrl{"PortAboveRange", "https://relay:65536/",
                   "invalid URL https://relay:65536/: port out of range"},
        InvalidUrl{"PortFarAboveRange", "https://relay:99999999999/",
                   "invalid URL https://relay:99999999999/: port out of range"},
        InvalidUrl{"EmptyPort", "https://relay:/",
                   "invalid URL https://relay:/: missing port number"},
        InvalidUrl{"SpaceInHost", "https://re lay/",
                   "invalid URL https://re lay/: syntax error at position 10"},
        InvalidUrl{"UnclosedIpv6Bracket", "https://[::1/",
                   "invalid URL https://[::1/: syntax error at position 12"},
        InvalidUrl{"PunctuationInHost", "https://a!b/",
                   "invalid URL https://a!b/: invalid host name"},
        InvalidUrl{"IpFutureHost", "https://[v1.x]/",
                   "invalid URL https://[v1.x]/: unsupported host"},
        InvalidUrl{"PasswordMaskedInError", "https://user:secret@relay:0/",
                   "invalid URL https://user:***@relay:0/: port out of range"}),
    testing_support::CaseName{});

struct MaskCase {
  const char* name;
  const char* url;
  const char* shown;
};

void PrintTo(const MaskCase& c, std::ostream* out) { *out << c.name; }

class MaskPassword : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskPassword, HidesOnlyThePasswordAndTheToken) {
  EXPECT_EQ(mask_url_password(GetParam().url), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MaskPassword,
    ::testing::Values(
        MaskCase{"Password", "https://user:secret@host/", "https://user:***@host/"},
        MaskCase{"PasswordWithPortPathAndQuery", "https://user:secret@host:4433/p?q=1",
                 "https://user:***@host:4433/p?q=1"},
        MaskCase{"PasswordWithColons", "https://user:s:e:c@host", "https://user:***@host"},
        MaskCase{"UserOnly", "https://user@host/", "https://user@host/"},
        MaskCase{"EmptyPassword", "https://user:@host/", "https://user:@host/"},
        MaskCase{"AtSignInPath", "https://host:4433/a:b@c", "https://host:4433/a:b@c"},
        MaskCase{"AtSignInQuery", "https://host/?u=a:b@c", "https://host/?u=a:b@c"},
        MaskCase{"Ipv6Host", "https://[::1]:4433/", "https://[::1]:4433/"},
        MaskCase{"Token", "https://host:4433/relay?token=s3cret",
                 "https://host:4433/relay?token=***"},
        MaskCase{"TokenAmongParameters", "https://host/?a=1&token=s3cret&b=2#token=x",
                 "https://host/?a=1&token=***&b=2#token=x"},
        MaskCase{"PasswordAndToken", "https://u:p@host/?token=t", "https://u:***@host/?token=***"},
        MaskCase{"OtherParameterEndingInToken", "https://host/?mytoken=visible",
                 "https://host/?mytoken=visible"},
        MaskCase{"NotAUrl", "not a url", "not a url"}, MaskCase{"Empty", "", ""}),
    testing_support::CaseName{});

}  // namespace
}  // namespace torvane
