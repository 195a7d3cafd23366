/*
 * Turns a MetricsSnapshot into Prometheus metric families by walking constant tables, one for each
 * struct that holds numbers. A row ties a name, an optional cause, a type and a help text to a
 * pointer to the member with the value, so a single template, add_rows, can read structs that have
 * no common base. metric_families runs it over the tables in a fixed order on one growing vector,
 * and rows that come to the same full name land in the same family. The tables are compile-time
 * constants and the snapshot is only read, so calls share no state that changes.
 */
#include "relay/metrics_table.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace torvane::relay {
namespace {

using prometheus::MetricType;
// A row's type decides two things in add_rows: whether the name gets the _total suffix, and which
// value slot of the sample is filled.
constexpr MetricType kCounter = MetricType::Counter;
constexpr MetricType kGauge = MetricType::Gauge;

using C = RelayCounters;
// No row here has a cause, so each makes a family of its own with one unlabelled sample: frames_in
// becomes torvane_relay_frames_in_total. The cluster_ rows at the end are fields of RelayCounters,
// not of ClusterCounters, so they are exported with or without a cluster link, unlike the rows of
// kCluster. A name must not be used twice in this table, since without a cause the two samples
// could not be told apart.
constexpr auto kRelayCounters = std::to_array<MetricRow<C>>({
    {"sessions_opened", {}, kCounter, "WebTransport sessions opened", &C::sessions_opened},
    {"sessions_closed",
     {},
     kCounter,
     "Sessions ended by the client, the relay or the connection",
     &C::sessions_closed},
    {"sessions_timed_out",
     {},
     kCounter,
     "Sessions closed for sending nothing for too long",
     &C::sessions_timed_out},
    {"sessions_unregistered",
     {},
     kCounter,
     "Sessions closed for not registering in time",
     &C::sessions_unregistered},
    {"sessions_refused_per_connection",
     {},
     kCounter,
     "Sessions refused (429): their connection held as many as it may",
     &C::sessions_refused_per_connection},
    {"datagrams_in", {}, kCounter, "Datagrams received from open sessions", &C::datagrams_in},
    {"datagrams_out", {}, kCounter, "Datagrams handed to sessions' connections", &C::datagrams_out},
    {"bytes_in", {}, kCounter, "Payload bytes of the datagrams received", &C::bytes_in},
    {"bytes_out", {}, kCounter, "Payload bytes of the datagrams handed on", &C::bytes_out},
    {"registrations", {}, kCounter, "Assigned messages sent", &C::registrations},
    {"takeovers",
     {},
     kCounter,
     "MACs handed to a newer session after their holder fell silent",
     &C::takeovers},
    {"heartbeats", {}, kCounter, "Heartbeats received", &C::heartbeats},
    {"frames_in", {}, kCounter, "Whole Ethernet frames received", &C::frames_in},
    {"frames_out",
     {},
     kCounter,
     "Ethernet frames sent, one per destination session",
     &C::frames_out},
    {"frames_flooded",
     {},
     kCounter,
     "Frames sent to every other registered session",
     &C::frames_flooded},
    {"macs_learned",
     {},
     kCounter,
     "Source MACs a session was allowed beyond its registered one",
     &C::macs_learned},
    {"echoed", {}, kCounter, "Data datagrams sent back in echo mode", &C::echoed},
    {"dhcp_offers", {}, kCounter, "DHCPOFFERs sent", &C::dhcp_offers},
    {"arp_replies", {}, kCounter, "ARP replies for the relay port's address", &C::arp_replies},
    {"dhcp_acks", {}, kCounter, "DHCPACKs sent, to REQUESTs and INFORMs", &C::dhcp_acks},
    {"dhcp_naks", {}, kCounter, "DHCPNAKs sent", &C::dhcp_naks},
    {"dhcp_other_server",
     {},
     kCounter,
     "DHCPREQUESTs left unanswered: they chose another server",
     &C::dhcp_other_server},
    {"dhcp_releases", {}, kCounter, "DHCPRELEASEs received", &C::dhcp_releases},
    {"dhcp_declines", {}, kCounter, "DHCPDECLINEs received", &C::dhcp_declines},
    {"gateway_frames_in",
     {},
     kCounter,
     "Frames handed to the NAT gateway: its own and broadcasts",
     &C::gateway_frames_in},
    {"gateway_frames_out", {}, kCounter, "Frames the NAT gateway sent", &C::gateway_frames_out},
    {"gateway_dns_queries",
     {},
     kCounter,
     "Guests' DNS queries sent to the upstream resolver",
     &C::gateway_dns_queries},
    {"gateway_dns_answers",
     {},
     kCounter,
     "Upstream resolver's answers given to the guests that asked",
     &C::gateway_dns_answers},
    {"gateway_dns_timeouts",
     {},
     kCounter,
     "DNS queries the upstream resolver did not answer in time",
     &C::gateway_dns_timeouts},
    {"cluster_unicasts_out",
     {},
     kCounter,
     "Frames sent to the relay of the LAN that holds their destination",
     &C::cluster_unicasts_out},
    {"cluster_floods_out",
     {},
     kCounter,
     "Broadcast, multicast and unknown-unicast frames sent to every relay of the LAN",
     &C::cluster_floods_out},
    {"cluster_frames_in",
     {},
     kCounter,
     "Frames from other relays of the LAN switched here",
     &C::cluster_frames_in},
});

using D = DropCounters;
// One constant for the whole table, because add_rows groups by exact name: a row with a misspelt
// name would start a second family instead of joining this one.
constexpr std::string_view kDrops = "drops";
// Repeated in every row of the table, so that rows can be moved or a new one put first without the
// family losing its help text.
constexpr std::string_view kDropsHelp = "Inputs the relay threw away, by cause";
// All rows come out as one family, torvane_relay_drops_total, with a sample for each cause, such
// as cause="runt_frame". Summing over the label gives the total of drops. Causes must differ from
// each other: add_rows does not merge samples, so a repeated cause would give two samples of the
// same series. A new field of DropCounters is not exported until it has a row here, and the
// compiler does not point out that it is missing.
constexpr auto kDropCounters = std::to_array<MetricRow<D>>({
    {kDrops, "unknown_session", kCounter, kDropsHelp, &D::unknown_session},
    {kDrops, "empty_datagram", kCounter, kDropsHelp, &D::empty_datagram},
    {kDrops, "unknown_type", kCounter, kDropsHelp, &D::unknown_type},
    {kDrops, "truncated_chunk", kCounter, kDropsHelp, &D::truncated_chunk},
    {kDrops, "bad_control", kCounter, kDropsHelp, &D::bad_control},
    {kDrops, "pool_exhausted", kCounter, kDropsHelp, &D::pool_exhausted},
    {kDrops, "register_not_unicast", kCounter, kDropsHelp, &D::register_not_unicast},
    {kDrops, "relay_mac", kCounter, kDropsHelp, &D::relay_mac},
    {kDrops, "register_mac_held", kCounter, kDropsHelp, &D::register_mac_held},
    {kDrops, "frame_unregistered", kCounter, kDropsHelp, &D::frame_unregistered},
    {kDrops, "source_not_unicast", kCounter, kDropsHelp, &D::source_not_unicast},
    {kDrops, "source_held_elsewhere", kCounter, kDropsHelp, &D::source_held_elsewhere},
    {kDrops, "source_over_limit", kCounter, kDropsHelp, &D::source_over_limit},
    {kDrops, "runt_frame", kCounter, kDropsHelp, &D::runt_frame},
    {kDrops, "oversize_frame", kCounter, kDropsHelp, &D::oversize_frame},
    {kDrops, "no_destination", kCounter, kDropsHelp, &D::no_destination},
    {kDrops, "inbox_full", kCounter, kDropsHelp, &D::inbox_full},
    {kDrops, "flood_over_rate", kCounter, kDropsHelp, &D::flood_over_rate},
    {kDrops, "reassembly_expired", kCounter, kDropsHelp, &D::reassembly_expired},
    {kDrops, "reassembly_session_bound", kCounter, kDropsHelp, &D::reassembly_session_bound},
    {kDrops, "reassembly_over_budget", kCounter, kDropsHelp, &D::reassembly_over_budget},
    {kDrops, "dhcp_foreign_client", kCounter, kDropsHelp, &D::dhcp_foreign_client},
    {kDrops, "dhcp_malformed", kCounter, kDropsHelp, &D::dhcp_malformed},
    {kDrops, "dhcp_oversize", kCounter, kDropsHelp, &D::dhcp_oversize},
    {kDrops, "dhcp_unsupported", kCounter, kDropsHelp, &D::dhcp_unsupported},
    {kDrops, "arp_malformed", kCounter, kDropsHelp, &D::arp_malformed},
    {kDrops, "gateway_oversize", kCounter, kDropsHelp, &D::gateway_oversize},
    {kDrops, "gateway_host_only", kCounter, kDropsHelp, &D::gateway_host_only},
    {kDrops, "gateway_dns_malformed", kCounter, kDropsHelp, &D::gateway_dns_malformed},
    {kDrops, "gateway_dns_oversize", kCounter, kDropsHelp, &D::gateway_dns_oversize},
    {kDrops, "gateway_dns_pending_full", kCounter, kDropsHelp, &D::gateway_dns_pending_full},
    {kDrops, "gateway_dns_unmatched", kCounter, kDropsHelp, &D::gateway_dns_unmatched},
    {kDrops, "gateway_dns_unsent", kCounter, kDropsHelp, &D::gateway_dns_unsent},
    {kDrops, "gateway_dns_not_a_query", kCounter, kDropsHelp, &D::gateway_dns_not_a_query},
    {kDrops, "register_mac_held_remote", kCounter, kDropsHelp, &D::register_mac_held_remote},
    {kDrops, "register_cluster_unavailable", kCounter, kDropsHelp,
     &D::register_cluster_unavailable},
    {kDrops, "cluster_bad_frame", kCounter, kDropsHelp, &D::cluster_bad_frame},
    {kDrops, "cluster_bad_source", kCounter, kDropsHelp, &D::cluster_bad_source},
    {kDrops, "cluster_no_destination", kCounter, kDropsHelp, &D::cluster_no_destination},
});

using G = RelayGauges;
// These are levels that can fall as well as rise, so they are gauges and keep their names without
// _total: sessions becomes torvane_relay_sessions. The two reassembly rows are both in bytes, so
// that one divided by the other gives the share of the budget in use.
constexpr auto kRelayGauges = std::to_array<MetricRow<G>>({
    {"sessions", {}, kGauge, "Sessions open now, registered or not", &G::sessions},
    {"addresses_in_use", {}, kGauge, "Addresses held by registered sessions", &G::addresses_in_use},
    {"addresses", {}, kGauge, "Client addresses of the subnet", &G::addresses},
    {"macs_known",
     {},
     kGauge,
     "MACs in the switch's table, registered and learned",
     &G::macs_known},
    {"reassembly_bytes",
     {},
     kGauge,
     "Memory the partial frames of all sessions hold, as charged against the budget",
     &G::reassembly_bytes},
    {"reassembly_budget_bytes",
     {},
     kGauge,
     "The budget for the partial frames of all sessions together",
     &G::reassembly_budget_bytes},
});

using S = transport::ServerStats;
// Levels and running counts are mixed here, so the type has to be chosen row by row: connections
// is what is open now, initials_dropped only adds up. The rows are emitted without a server too,
// as zeros, so the series do not disappear from a scrape. The last row's name differs from its
// field, refused_over_address_bound; the exported name is the one in the row, and renaming the
// field does not change it.
constexpr auto kServer = std::to_array<MetricRow<S>>({
    {"connections",
     {},
     kGauge,
     "QUIC connections open, established or in their handshake",
     &S::connections},
    {"handshakes", {}, kGauge, "QUIC connections still in their handshake", &S::handshakes},
    {"initials_dropped",
     {},
     kCounter,
     "New clients' first packets dropped unanswered: the bound on connections or handshakes was "
     "full",
     &S::initials_dropped},
    {"stateless_resets_sent",
     {},
     kCounter,
     "Stateless resets sent for unknown connections",
     &S::stateless_resets_sent},
    {"stateless_resets_withheld",
     {},
     kCounter,
     "Stateless resets not sent: over the rate limit",
     &S::stateless_resets_withheld},
    {"requests_refused",
     {},
     kCounter,
     "HTTP/3 requests answered with an error status",
     &S::requests_refused},
    {"datagrams_queued",
     {},
     kGauge,
     "Datagrams waiting for a congestion window",
     &S::datagrams_queued},
    {"datagrams_dropped",
     {},
     kCounter,
     "Datagrams dropped by a full send queue",
     &S::datagrams_dropped},
    {"datagrams_expired",
     {},
     kCounter,
     "Datagrams dropped after waiting too long to be sent",
     &S::datagrams_expired},
    {"held_packets_dropped",
     {},
     kCounter,
     "Clients' packets dropped while the relay held their reading (back-pressure), over the "
     "bound kept",
     &S::held_packets_dropped},
    {"retries_sent",
     {},
     kCounter,
     "New clients asked to validate their address with a QUIC Retry (handshake pressure)",
     &S::retries_sent},
    {"invalid_retry_tokens",
     {},
     kCounter,
     "Initials whose Retry token did not verify, refused",
     &S::invalid_retry_tokens},
    {"connections_refused_per_address",
     {},
     kCounter,
     "New connections refused: their address held its bound of connections",
     &S::refused_over_address_bound},
});

using A = AdmissionCounters;
// Becomes torvane_relay_sessions_refused_total. The relay's own sessions_refused_per_connection
// starts with the same words but stays a family of its own, since names are compared whole, and
// its count is not part of this family's sum.
constexpr std::string_view kRefused = "sessions_refused";
// Given in each row for the same reason as kDropsHelp: whichever row comes first supplies the
// family's text.
constexpr std::string_view kRefusedHelp =
    "Session requests refused before a session opened, by cause";
// Like the drops, one family with a sample for each cause. The cause is the label's text and need
// not match the field: "other" reads other_refusals.
constexpr auto kAdmission = std::to_array<MetricRow<A>>({
    {kRefused, "no_token", kCounter, kRefusedHelp, &A::no_token},
    {kRefused, "wrong_token", kCounter, kRefusedHelp, &A::wrong_token},
    {kRefused, "origin_not_allowed", kCounter, kRefusedHelp, &A::origin_not_allowed},
    {kRefused, "address_full", kCounter, kRefusedHelp, &A::address_full},
    {kRefused, "token_full", kCounter, kRefusedHelp, &A::token_full},
    {kRefused, "headers_too_large", kCounter, kRefusedHelp, &A::headers_too_large},
    {kRefused, "other", kCounter, kRefusedHelp, &A::other_refusals},
});

using L = ClusterCounters;
// The names carry a cluster_ prefix that the fields lack, which sets them apart from the other
// tables' names in the shared vector. In the cluster_dropped group only the queue_full row has a
// help text, because add_rows takes it from the row that creates the family and ignores the later
// ones. That row must therefore stay first in its group, or the text must move with the first
// place; otherwise the family is exported with an empty help.
constexpr auto kCluster = std::to_array<MetricRow<L>>({
    {"cluster_messages_published",
     {},
     kCounter,
     "Frames and announcements handed to NATS",
     &L::messages_published},
    {"cluster_bytes_published", {}, kCounter, "Bytes handed to NATS", &L::bytes_published},
    {"cluster_frames_received",
     {},
     kCounter,
     "Frame messages from other relays, before any check",
     &L::frames_received},
    {"cluster_announcements_received",
     {},
     kCounter,
     "MAC announcements from other relays",
     &L::announcements_received},
    {"cluster_dropped", "queue_full", kCounter, "Cluster messages dropped, by cause",
     &L::dropped_queue_full},
    {"cluster_dropped", "disconnected", kCounter, {}, &L::dropped_disconnected},
    {"cluster_dropped", "publish_failed", kCounter, {}, &L::dropped_publish_failed},
    {"cluster_dropped", "slow_consumer", kCounter, {}, &L::dropped_slow_consumer},
    {"cluster_dropped", "bad_announcement", kCounter, {}, &L::bad_announcements},
    {"cluster_dropped", "remote_macs_over_bound", kCounter, {}, &L::remote_macs_over_bound},
    {"cluster_disconnects", {}, kCounter, "NATS connection losses", &L::disconnects},
    {"cluster_reconnects", {}, kCounter, "NATS reconnections", &L::reconnects},
    {"cluster_claims", {}, kCounter, "Registrations answered by the LAN's lease table", &L::claims},
    {"cluster_lease_write_retries",
     {},
     kCounter,
     "Lease table operations tried again: no leader, time-out or no connection",
     &L::lease_write_retries},
    {"cluster_lease_conflicts",
     {},
     kCounter,
     "Lease writes that lost a race to another relay's",
     &L::lease_conflicts},
    {"cluster_lease_renewals", {}, kCounter, "Live leases written again", &L::lease_renewals},
    {"cluster_remote_macs",
     {},
     kGauge,
     "MACs registered on other relays of the LAN, as their announcements say",
     &L::remote_macs},
});

// Appends a sample for each row to families, creating a family where the name is new. Source is
// deduced from both the span and the struct, so a table cannot be paired with the wrong part of
// the snapshot: that fails to compile. The vector may already hold families from earlier calls,
// and the search covers those too, so a name used in two tables would be merged under the first
// one's type and help.
template <typename Source>
void add_rows(std::vector<prometheus::MetricFamily>& families,
              std::span<const MetricRow<Source>> rows, const Source& source) {
  for (const MetricRow<Source>& row : rows) {
    // The full name is built before the search because families store it in that form; comparing
    // the bare row name would find nothing and split every group.
    std::string name = std::string(kMetricPrefix) + std::string(row.name);
    // The suffix follows Prometheus naming for counters. It is added here and not in the tables,
    // so a row with _total in its name would end up with it twice.
    if (row.type == kCounter) name += "_total";
    // A linear search is enough for tables this short, and it keeps the families in the order they
    // were first met, which a map sorted by name would not.
    auto family = std::find_if(families.begin(), families.end(),
                               [&](const prometheus::MetricFamily& f) { return f.name == name; });
    if (family == families.end()) {
      // Type and help are fixed here by the first row of the name. The sample list starts empty
      // and is filled below, for a new family and a found one alike.
      families.push_back({name, std::string(row.help), row.type, {}});
      // push_back may move the vector's elements and leaves the old end iterator invalid, so the
      // iterator is taken afresh from the vector.
      family = families.end() - 1;
    }
    prometheus::ClientMetric metric;
    // Without a cause the sample gets no label at all, rather than a cause label with an empty
    // value.
    if (!row.cause.empty()) metric.label.push_back({"cause", std::string(row.cause)});
    // Prometheus values are doubles, so a count is exact up to 2^53, about 9 * 10^15, and rounded
    // beyond that. The member pointer is applied to the struct passed in, which is why one loop
    // serves all the tables.
    const auto value = static_cast<double>(source.*row.field);
    // A ClientMetric has a slot for each metric type, and the family's type says which one is
    // read; a value put in the other slot would be exported as 0.
    if (row.type == kCounter) {
      metric.counter.value = value;
    } else {
      metric.gauge.value = value;
    }
    family->metric.push_back(std::move(metric));
  }
}

}  // namespace

// The spans point into arrays with static storage, so they stay valid for the whole run and may be
// kept. Their declared types also let add_rows deduce Source, which it could not do from the
// std::array itself.
std::span<const MetricRow<RelayCounters>> relay_counter_rows() { return kRelayCounters; }
std::span<const MetricRow<DropCounters>> drop_counter_rows() { return kDropCounters; }
std::span<const MetricRow<RelayGauges>> relay_gauge_rows() { return kRelayGauges; }
std::span<const MetricRow<transport::ServerStats>> server_rows() { return kServer; }
std::span<const MetricRow<AdmissionCounters>> admission_rows() { return kAdmission; }
// Returns the rows whether or not the relay has a cluster link; metric_families decides if they
// are used.
std::span<const MetricRow<ClusterCounters>> cluster_rows() { return kCluster; }

// Works on the snapshot alone and touches no relay state, so it can run on a different thread from
// the one that took the snapshot. The vector is built anew for each call.
std::vector<prometheus::MetricFamily> metric_families(const MetricsSnapshot& snapshot) {
  std::vector<prometheus::MetricFamily> families;
  add_rows(families, relay_counter_rows(), snapshot.counters);
  // The drop counts are a struct inside the counters, and a row's member pointer reaches one level
  // only, so they need a table and a call of their own.
  add_rows(families, drop_counter_rows(), snapshot.counters.drops);
  add_rows(families, relay_gauge_rows(), snapshot.gauges);
  add_rows(families, server_rows(), snapshot.server);
  add_rows(families, admission_rows(), snapshot.admission);
  // Without a cluster link the families are absent rather than zero, so a relay that stands alone
  // does not look like one whose link is idle.
  if (snapshot.cluster) add_rows(families, cluster_rows(), *snapshot.cluster);
  return families;
}

}  // namespace torvane::relay
