// The order in which a client goes round the addresses of its relay's name: repeats, IPv4 and
// IPv6 together, answers that change their order or their members between lookups.

#include "transport/address_rotation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/case_name.hpp"

namespace torvane::transport {
namespace {

std::vector<asio::ip::address> addresses(const std::vector<std::string>& texts) {
  std::vector<asio::ip::address> out;
  for (const std::string& text : texts) out.push_back(asio::ip::make_address(text));
  return out;
}

std::vector<std::string> texts(const std::vector<asio::ip::address>& list) {
  std::vector<std::string> out;
  for (const asio::ip::address& address : list) out.push_back(address.to_string());
  return out;
}

struct DistinctCase {
  const char* name;
  std::vector<std::string> answer;
  std::vector<std::string> distinct;
};

class DistinctAddresses : public ::testing::TestWithParam<DistinctCase> {};

TEST_P(DistinctAddresses, KeepTheFirstOfEachInTheAnswersOrder) {
  EXPECT_EQ(texts(distinct_addresses(addresses(GetParam().answer))), GetParam().distinct);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DistinctAddresses,
    ::testing::Values(
        DistinctCase{"Empty", {}, {}},
        DistinctCase{
            "Repeats", {"10.0.0.2", "10.0.0.1", "10.0.0.2", "10.0.0.1"}, {"10.0.0.2", "10.0.0.1"}},
        DistinctCase{"FamiliesKeptApart", {"::1", "127.0.0.1", "::1"}, {"::1", "127.0.0.1"}},
        DistinctCase{"MappedIsItsIpv4",
                     {"::ffff:192.0.2.7", "192.0.2.7", "2001:db8::7"},
                     {"192.0.2.7", "2001:db8::7"}},
        DistinctCase{
            "SpellingsOfOneIpv6", {"2001:db8::1", "2001:0db8:0:0:0:0:0:1"}, {"2001:db8::1"}}),
    testing_support::CaseName{});

// One attempt after another: the answer of that attempt's lookup and the address it must go to.
struct Step {
  std::vector<std::string> answer;
  std::string tried;  // "" for no address at all
};

struct RotationCase {
  const char* name;
  std::vector<Step> steps;
};

class Rotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(Rotation, GoesRoundTheAddressesOfTheLatestAnswer) {
  AddressRotation rotation;
  int attempt = 0;
  for (const Step& step : GetParam().steps) {
    ++attempt;
    const auto answer = addresses(step.answer);
    const auto tried = rotation.next(answer);
    EXPECT_EQ(tried ? tried->to_string() : "", step.tried) << "attempt " << attempt;
  }
}

const std::vector<std::string> kThree = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};

INSTANTIATE_TEST_SUITE_P(
    Table, Rotation,
    ::testing::Values(
        RotationCase{
            "OneAddressEveryTime",
            {{{"10.0.0.1"}, "10.0.0.1"}, {{"10.0.0.1"}, "10.0.0.1"}, {{"10.0.0.1"}, "10.0.0.1"}}},
        RotationCase{"RoundsInTheAnswersOrder",
                     {{kThree, "10.0.0.1"},
                      {kThree, "10.0.0.2"},
                      {kThree, "10.0.0.3"},
                      {kThree, "10.0.0.1"},
                      {kThree, "10.0.0.2"}}},
        // A name server that hands the records out in turn must not send every attempt to the
        // same address, nor skip one.
        RotationCase{"AnswersInTurnStillVisitEach",
                     {{{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "10.0.0.1"},
                      {{"10.0.0.2", "10.0.0.3", "10.0.0.1"}, "10.0.0.2"},
                      {{"10.0.0.3", "10.0.0.1", "10.0.0.2"}, "10.0.0.3"},
                      {{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "10.0.0.1"}}},
        // The attempt after a lost session goes to another relay, though the answer names the
        // lost one first.
        RotationCase{"TheLostRelayIsNotTriedFirst",
                     {{{"10.0.0.1", "10.0.0.2"}, "10.0.0.1"},
                      {{"10.0.0.1", "10.0.0.2"}, "10.0.0.2"},
                      {{"10.0.0.1", "10.0.0.2"}, "10.0.0.1"}}},

        // When all have had a turn, the one tried longest ago comes next, whatever the order.
        RotationCase{"NoAddressTwiceInARow",
                     {{{"10.0.0.1", "10.0.0.2"}, "10.0.0.1"},
                      {{"10.0.0.2", "10.0.0.1"}, "10.0.0.2"},
                      {{"10.0.0.2", "10.0.0.1"}, "10.0.0.1"}}},
        RotationCase{"RepeatsGetNoExtraTurn",
                     {{{"10.0.0.1", "10.0.0.1", "10.0.0.2"}, "10.0.0.1"},
                      {{"10.0.0.1", "10.0.0.1", "10.0.0.2"}, "10.0.0.2"},
                      {{"10.0.0.1", "10.0.0.1", "10.0.0.2"}, "10.0.0.1"}}},
        // IPv6 and IPv4 of one name, in the order the system prefers them.
        RotationCase{"Ipv6AndIpv4TakeTurns",
                     {{{"::1", "127.0.0.1"}, "::1"},
                      {{"::1", "127.0.0.1"}, "127.0.0.1"},
                      {{"::1", "127.0.0.1"}, "::1"},
                      {{"::1", "127.0.0.1"}, "127.0.0.1"}}},
        RotationCase{"MappedCountsAsTried",
                     {{{"::ffff:10.0.0.1", "10.0.0.2"}, "10.0.0.1"},
                      {{"10.0.0.1", "10.0.0.2"}, "10.0.0.2"}}},
        // A relay that joins the name gets its turn before any address comes back; one that
        // leaves it is never tried again.
        RotationCase{"AnswerGainsAnAddress",
                     {{{"10.0.0.1", "10.0.0.2"}, "10.0.0.1"},
                      {{"10.0.0.1", "10.0.0.2"}, "10.0.0.2"},
                      {kThree, "10.0.0.3"},
                      {kThree, "10.0.0.1"}}},
        RotationCase{"AnswerLosesAnAddress",
                     {{kThree, "10.0.0.1"},
                      {{"10.0.0.1", "10.0.0.3"}, "10.0.0.3"},
                      {{"10.0.0.1", "10.0.0.3"}, "10.0.0.1"},
                      {{"10.0.0.1", "10.0.0.3"}, "10.0.0.3"}}},
        RotationCase{"WholeNewAnswer",
                     {{{"10.0.0.1", "10.0.0.2"}, "10.0.0.1"},
                      {{"10.0.9.1", "10.0.9.2"}, "10.0.9.1"},
                      {{"10.0.9.1", "10.0.9.2"}, "10.0.9.2"}}},
        // An empty answer is a failed attempt and leaves the round as it was.
        RotationCase{"EmptyAnswerChangesNothing",
                     {{kThree, "10.0.0.1"}, {{}, ""}, {kThree, "10.0.0.2"}}}),
    testing_support::CaseName{});

}  // namespace
}  // namespace torvane::transport
