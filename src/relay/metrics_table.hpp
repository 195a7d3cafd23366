#pragma once

// The relay's metrics in the Prometheus data model. Every number of a snapshot has one row in a
// table below, so a new counter or gauge is exported by adding its line there. Rows that share
// a name form one metric family, told apart by their cause label ("drops" by reason of drop).
// Names are the field's, under the prefix torvane_relay_, with _total for counters.

#include <prometheus/metric_family.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "relay/metrics_snapshot.hpp"

namespace torvane::relay {

inline constexpr std::string_view kMetricPrefix = "torvane_relay_";

template <typename Source>
struct MetricRow {
  std::string_view name;   // without the prefix or the _total of a counter
  std::string_view cause;  // the value of the label "cause"; empty for none
  prometheus::MetricType type;
  std::string_view help;  // of the family: the first row of a name gives it
  std::uint64_t Source::*field;
};

// The rows for each part of a snapshot. RelayCounters' own rows leave out its drops, which
// have rows of their own.
std::span<const MetricRow<RelayCounters>> relay_counter_rows();
std::span<const MetricRow<DropCounters>> drop_counter_rows();
std::span<const MetricRow<RelayGauges>> relay_gauge_rows();
std::span<const MetricRow<transport::ServerStats>> server_rows();
std::span<const MetricRow<AdmissionCounters>> admission_rows();
std::span<const MetricRow<ClusterCounters>> cluster_rows();

// Every row, filled from the snapshot; families in the tables' order.
std::vector<prometheus::MetricFamily> metric_families(const MetricsSnapshot& snapshot);

}  // namespace torvane::relay
