#pragma once

// The relay's command line: what to listen on, which certificate to present, which subnet to
// hand addresses from, and how much to log. Parsing is pure, so every flag and every refusal can
// be checked without starting a server.

#include <spdlog/common.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "relay/dns_forwarder.hpp"
#include "relay/gateway_config.hpp"
#include "relay/subnet.hpp"

namespace torvane::relay {

// Loopback unless told otherwise: serving other hosts is a choice (--listen 0.0.0.0:4433).
inline constexpr const char* kDefaultListen = "127.0.0.1:4433";

struct CertificateFiles {
  std::string certificate;
  std::string private_key;
};

// Relays sharing one LAN through a NATS cluster.
struct ClusterOptions {
  std::vector<std::string> urls;  // nats://HOST:PORT or tls://HOST:PORT, without credentials
  std::string lan;
  std::optional<std::string> auth_file;   // "USER:PASSWORD" or a token
  std::optional<std::string> creds_file;  // a NATS credentials file
  std::optional<std::string> ca_file;     // trusted CAs for tls://
  int lease_replicas = 1;
};

inline constexpr int kMaxLeaseReplicas = 5;

struct RelayOptions {
  asio::ip::udp::endpoint listen;
  // Absent: an ephemeral certificate is generated in memory.
  std::optional<CertificateFiles> certificate_files;
  Subnet subnet;
  std::string path = "/";
  spdlog::level::level_enum log_level = spdlog::level::info;
  bool echo = false;
  // Where the relay keeps what should survive a restart: its leases and, without
  // certificate_files, its certificate. Absent: nothing is kept.
  std::optional<std::string> state_dir;
  // How long the session holding a MAC must have been silent before a Register for that MAC
  // from another session at the same address takes it over.
  std::chrono::seconds takeover_after{20};
  // How long a session may stay open without registering.
  std::chrono::seconds register_grace{10};
  // Source MACs a session may use besides the one it registered.
  std::size_t max_learned_macs = 0;
  // The partial frames of all sessions together, in MiB.
  std::size_t reassembly_budget_mib = 64;
  // Storm control: flooded frames a session may send per second; 0 turns it off.
  unsigned flood_rate = 1000;
  // How long the relay's loop may poll for packets before it sleeps (util/busy_poll.hpp).
  std::chrono::microseconds busy_poll{200};
  // WebTransport sessions one QUIC connection may hold at once. Clients open one.
  std::size_t sessions_per_connection = 4;

  // Handshakes under way from which on new clients must answer a Retry first (0: always).
  std::size_t retry_threshold = 64;
  // How long a handshake may take before the relay gives its place to others.
  std::chrono::seconds handshake_timeout{5};
  // Per client IP address; 0: no bound.
  std::size_t max_handshakes_per_address = 16;
  std::size_t max_connections_per_address = 32;
  std::size_t max_sessions_per_address = 32;
  std::size_t max_sessions_per_token = 32;
  // A file of access tokens, read at start (with those of kTokensVariable). Absent, and the
  // variable unset: no token is asked for.
  std::optional<std::string> token_file;
  // Origins browser pages may connect from; empty: any.
  std::vector<std::string> allowed_origins;
  // Whether the relay answers its guests' DHCP requests with their assigned addresses. On by
  // default: a guest that runs a DHCP client, as most do, then needs no configuration.
  bool dhcp = true;
  // A NAT gateway at the subnet's first address that carries guests' traffic out through the
  // relay host's sockets. Off by default: guests reach only one another.
  bool gateway = false;
  // Whether guests may reach the relay host's own loopback services through the gateway.
  bool gateway_host_loopback = false;
  // Host ports carried to guests' ports through the gateway.
  std::vector<PortForward> forwards;
  // The resolver the gateway's DNS address asks. Absent: the gateway asks this host's own
  // resolvers (/etc/resolv.conf).
  std::optional<asio::ip::udp::endpoint> gateway_dns;
  // Where the metrics are served over HTTP. Absent: nowhere.
  std::optional<asio::ip::tcp::endpoint> metrics;
  // Absent: the relay is a LAN of its own.
  std::optional<ClusterOptions> cluster;
};

inline constexpr std::size_t kMaxReassemblyBudgetMib = 64 * 1024;
inline constexpr unsigned kMaxFloodRate = 1'000'000;
inline constexpr unsigned kMaxBusyPollMicroseconds = 1'000'000;
inline constexpr std::size_t kMaxSessionsPerConnection = 16;
// Access tokens may also come from the environment, which other users cannot read the way they
// can read a command line.
inline constexpr const char* kTokensVariable = "TORVANE_RELAY_TOKENS";

// The address --metrics serves on when given a port alone: an operator exposes the metrics to
// other hosts by naming an address.
inline constexpr const char* kDefaultMetricsHost = "127.0.0.1";

inline constexpr std::size_t kMaxLearnedMacsLimit = 256;

// The process ends before serving: help (code 0, text for stdout) or a usage error (code 2,
// text for stderr).
struct OptionsExit {
  int code = 0;
  std::string text;
};

inline constexpr int kUsageErrorExitCode = 2;

// The arguments after the program name.
std::variant<RelayOptions, OptionsExit> parse_options(const std::vector<std::string>& args);

// "ADDRESS:PORT" with a numeric IPv4 address, or "[IPv6]:PORT"; port 0 lets the system choose.
Result<asio::ip::udp::endpoint> parse_listen_address(std::string_view text,
                                                     std::string_view what = "listen address");

// --gateway-dns: "ADDRESS:PORT" as for --listen, or an address alone on port 53; a loopback
// resolver is the operator's to choose.
Result<asio::ip::udp::endpoint> parse_resolver_address(std::string_view text);
// --cluster: comma-separated nats://HOST:PORT or tls://HOST:PORT, never with credentials in them.
Result<std::vector<std::string>> parse_cluster_urls(std::string_view text);

// --metrics: "IPv4-ADDRESS:PORT", or a port alone on kDefaultMetricsHost.
Result<asio::ip::tcp::endpoint> parse_metrics_address(std::string_view text);

}  // namespace torvane::relay
