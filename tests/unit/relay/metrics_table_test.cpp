/*
 * Checks the tables of rows that turn a MetricsSnapshot into Prometheus metrics. Each row ties a
 * name to a struct field, and the tests write a different number into every field through the
 * rows, serialize the result, and parse the page back to compare it. Size checks catch a field
 * that has no row. The last test fills a snapshot from a relay in a harness, to see that the
 * numbers come from the relay's own state.
 */
#include "relay/metrics_table.hpp"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "relay_harness.hpp"

namespace torvane::relay {
namespace {

// The samples of a page in the text format: "name{labels}" -> value, and the TYPE of each
// family.
struct Page {
  std::map<std::string, std::string> samples;
  std::map<std::string, std::string> types;
  std::map<std::string, int> help_lines;
};

// Reads the page independently of the tables. A line that fits none of the three patterns fails
// the test, so malformed output cannot slip by as a missing sample.
Page parse_page(const std::string& text) {
  Page page;
  std::istringstream lines(text);
  std::string line;
  const std::regex type_line(R"(# TYPE (\S+) (\S+))");
  const std::regex help_line(R"(# HELP (\S+) .+)");
  const std::regex sample_line(R"(([a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})?) (\S+))");
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, type_line)) {
      page.types[match[1]] = match[2];
    } else if (std::regex_match(line, match, help_line)) {
      // Counted rather than stored, so that a family described twice can be noticed.
      ++page.help_lines[match[1]];
    } else if (std::regex_match(line, match, sample_line)) {
      page.samples[match[1]] = match[3];
    } else if (!line.empty()) {
      ADD_FAILURE() << "not a line of the text format: " << line;
    }
  }
  return page;
}

// Builds the key under which a row's sample should appear: the prefix and name, "_total" for
// counters, then the cause label if there is one. Rows that share a name are told apart only by
// that label.
template <typename Source>
std::string sample_key(const MetricRow<Source>& row) {
  std::string key = std::string(kMetricPrefix) + std::string(row.name);
  if (row.type == prometheus::MetricType::Counter) key += "_total";
  if (!row.cause.empty()) key += "{cause=\"" + std::string(row.cause) + "\"}";
  return key;
}

// Gives every field a value of its own, through the rows, so that a row reading the wrong field
// shows up as a wrong value.
struct Expected {
  MetricsSnapshot snapshot;
  std::map<std::string, std::string> samples;
  std::uint64_t next = 1000;

  template <typename Source>
  void fill(Source& source, std::span<const MetricRow<Source>> rows) {
    for (const MetricRow<Source>& row : rows) {
      // Writes through the row's member pointer, the values running 1000, 1007, 1014 and so on
      // across all the tables. If two rows pointed at the same field, the later value would
      // overwrite the earlier one and the page would not match.
      source.*row.field = next;
      // emplace refuses a key that is already there, so two rows with the same name and cause are
      // reported here.
      EXPECT_TRUE(samples.emplace(sample_key(row), std::to_string(next)).second)
          << sample_key(row) << " twice";
      next += 7;
    }
  }
};

Expected every_field_distinct() {
  Expected expected;
  expected.fill(expected.snapshot.counters, relay_counter_rows());
  expected.fill(expected.snapshot.counters.drops, drop_counter_rows());
  expected.fill(expected.snapshot.gauges, relay_gauge_rows());
  expected.fill(expected.snapshot.server, server_rows());
  expected.fill(expected.snapshot.admission, admission_rows());
  // The cluster counters are optional in the snapshot and must be created before the rows can
  // write to them.
  expected.fill(expected.snapshot.cluster.emplace(), cluster_rows());
  return expected;
}

// Each table covers its struct: a counter added without its line fails here.
TEST(MetricsTable, HasARowForEveryField) {
  // Compares sizes because C++ cannot count a struct's fields here. It relies on each field being
  // 64 bits wide: one more field adds 8 bytes, and the sizes differ until a row is added.
  constexpr std::size_t kField = sizeof(std::uint64_t);
  EXPECT_EQ(drop_counter_rows().size() * kField, sizeof(DropCounters))
      << "a DropCounters field has no row";
  // RelayCounters contains the DropCounters, so the rows of both tables together make up its size.
  EXPECT_EQ((relay_counter_rows().size() + drop_counter_rows().size()) * kField,
            sizeof(RelayCounters))
      << "a RelayCounters field has no row";
  EXPECT_EQ(relay_gauge_rows().size() * kField, sizeof(RelayGauges))
      << "a RelayGauges field has no row";
  EXPECT_EQ(server_rows().size() * kField, sizeof(transport::ServerStats))
      << "a ServerStats field has no row";
  EXPECT_EQ(admission_rows().size() * kField, sizeof(AdmissionCounters))
      << "an AdmissionCounters field has no row";
  EXPECT_EQ(cluster_rows().size() * kField, sizeof(ClusterCounters))
      << "a ClusterCounters field has no row";
}

TEST(MetricsTable, EveryFieldIsOneSampleOfItsOwnWithItsValue) {
  const Expected expected = every_field_distinct();
  const Page page =
      parse_page(prometheus::TextSerializer{}.Serialize(metric_families(expected.snapshot)));
  // Comparing the whole maps also catches samples that no row accounts for, besides missing and
  // wrong ones.
  EXPECT_EQ(page.samples, expected.samples);
}

TEST(MetricsTable, FamiliesAreTypedOnceAndCountersEndInTotal) {
  const Page page = parse_page(
      prometheus::TextSerializer{}.Serialize(metric_families(every_field_distinct().snapshot)));
  ASSERT_FALSE(page.types.empty());
  for (const auto& [name, type] : page.types) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(name.starts_with(kMetricPrefix));
    EXPECT_EQ(page.help_lines.at(name), 1);
    // Holds in both directions: a counter must end in "_total", and a gauge must not.
    EXPECT_EQ(type == "counter", name.ends_with("_total")) << type;
    EXPECT_TRUE(type == "counter" || type == "gauge") << type;
  }
  // The drops are one family, told apart by cause.
  EXPECT_EQ(page.types.at("torvane_relay_drops_total"), "counter");
  std::set<std::string> causes;
  for (const auto& [key, value] : page.samples) {
    if (key.starts_with("torvane_relay_drops_total{cause=\"")) causes.insert(key);
  }
  // Each drop row must have a cause of its own; two with the same one would fall together in the
  // set.
  EXPECT_EQ(causes.size(), drop_counter_rows().size());
}

TEST(MetricsSnapshot, CopiesTheRelaysCountersAndWhatItHolds) {
  testing::RelayHarness h;
  const MacAddress a = {0x52, 0x54, 0, 0, 0, 0xa};
  const MacAddress b = {0x52, 0x54, 0, 0, 0, 0xb};
  h.join(1, a);
  h.join(2, b);
  h.open(3);  // not registered
  // A broadcast address cannot be registered, so this adds one drop and no registration. Session 3
  // stays open, which is why there are three sessions but only two addresses in use.
  h.deliver(3, testing::register_datagram(kBroadcastMac));
  // The rest of this frame never arrives, so the relay keeps the bytes for reassembly and the
  // gauge below is above zero.
  h.deliver(1, testing::Bytes{0x02, 0x00, 0x07, 0x00, 0x03});  // a partial frame

  const MetricsSnapshot snapshot = take_snapshot(h.relay, nullptr);
  EXPECT_EQ(snapshot.gauges.sessions, 3u);
  EXPECT_EQ(snapshot.gauges.addresses_in_use, 2u);
  EXPECT_EQ(snapshot.gauges.addresses, 253u) << "10.0.0.2 to 10.0.0.254";
  EXPECT_EQ(snapshot.gauges.macs_known, 2u);
  EXPECT_EQ(snapshot.gauges.reassembly_bytes, h.relay.reassembly_bytes());
  EXPECT_GT(snapshot.gauges.reassembly_bytes, 0u);
  EXPECT_EQ(snapshot.gauges.reassembly_budget_bytes, 64u * 1024 * 1024);
  EXPECT_EQ(snapshot.counters.registrations, 2u);
  EXPECT_EQ(snapshot.counters.drops.register_not_unicast, 1u);
  EXPECT_EQ(snapshot.counters.datagrams_in, h.relay.counters().datagrams_in);
  EXPECT_EQ(snapshot.server.connections, 0u) << "no server: its numbers are zero";
}

}  // namespace
}  // namespace torvane::relay
