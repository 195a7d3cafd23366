/*
 * Turns the command line into a RelayOptions, or into an exit code with the text to print. CLI11
 * first fills local variables and checks what concerns one option alone, such as ranges and files
 * that must exist; parse_options then checks how options depend on each other, parses the
 * structured texts and copies the results over. The first problem found ends the work with a usage
 * error, so a caller never gets half-checked options. The address parsers build on each other:
 * those for metrics and resolver add the part left out, then hand the text to
 * parse_listen_address.
 */
#include "relay/options.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <charconv>
#include <utility>

#include "relay/cluster/cluster_names.hpp"
#include "relay/cluster/nats_credentials.hpp"
#include "util/log.hpp"

namespace torvane::relay {
namespace {

// Takes decimal digits only, with the whole text used up: "80a", "+80" and "" give nothing. Five
// characters at most keep the number within unsigned, so "99999" is read and then refused by the
// range check. Port 0 passes, as listeners use it to ask for a free port; a caller that cannot use
// it must refuse it itself.
std::optional<unsigned short> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops without an error at the first character that is not a digit, so the end has
  // to be compared as well.
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// Far beyond any real need, and below what wraps around when a negative number is given.
constexpr std::size_t kMaxPerClientBound = 1'000'000;

// Pairs the usage exit code with a message in the program's name. The parsers' error texts go
// through here too, so they should not carry the program's name themselves.
OptionsExit usage_error(std::string text) {
  return {kUsageErrorExitCode,
          "torvane-relay: " + std::move(text) + "\nRun with --help for usage."};
}

}  // namespace

// Splits the text into host and port, then checks each. The argument what only names the input in
// the messages, so that the same parser can serve several options. The result is a UDP endpoint;
// parse_metrics_address converts it.
Result<asio::ip::udp::endpoint> parse_listen_address(std::string_view text, std::string_view what) {
  const std::string shown = std::string(what) + " \"" + std::string(text) + "\"";
  const auto malformed = [&] {
    return Error{shown + " is not ADDRESS:PORT (IPv6 in brackets, as in [::1]:4433)"};
  };
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // For "[::1]:4433" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    const std::size_t close = text.find(']');
    // The bounds test comes before text[close + 1] is read, which "[::1]" without a port would put
    // past the end. It also keeps close + 2 within what substr accepts; "[::1]:" gives an empty
    // port, which parse_port refuses.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return malformed();
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon is taken so that an IPv6 address without brackets is recognised: "::1:4433"
    // splits into "::1" and "4433", and the colon left in the host leads to the message that shows
    // the bracketed form.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return malformed();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Error{shown + ": write an IPv6 address in brackets, as in [" + std::string(host) +
                   "]:" + std::string(port)};
    }
  }
  const auto port_number = parse_port(port);
  if (!port_number) {
    return Error{shown + " has no port from 0 to 65535"};
  }
  asio::error_code ec;
  // Numeric addresses only: a name such as localhost is not looked up but refused, and so is the
  // empty host of ":4433". The error_code form is used so that bad input becomes an Error and not
  // an exception.
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) {
    return Error{shown + ": \"" + std::string(host) + "\" is not a numeric IP address"};
  }
  if (text.starts_with('[') != address.is_v6()) return malformed();
  return asio::ip::udp::endpoint(address, *port_number);
}

// Accepts a port alone or a full address: "9100" gets the default host put in front, anything else
// is parsed as it stands. Errors from the shared parser show the completed text, so the user sees
// the host that was assumed.
Result<asio::ip::tcp::endpoint> parse_metrics_address(std::string_view text) {
  // An empty text also has no character outside the digits, so it is excluded by name; it then
  // fails as malformed without a host being added to it.
  const bool port_alone = !text.empty() && text.find_first_not_of("0123456789") == text.npos;
  const std::string with_host =
      port_alone ? std::string(kDefaultMetricsHost) + ":" + std::string(text) : std::string(text);
  auto parsed = parse_listen_address(with_host, "metrics address");
  if (!parsed) return parsed.error();
  // Debian's build of the HTTP server under the metrics endpoint has no IPv6.
  if (parsed->address().is_v6()) {
    return Error{"metrics address \"" + std::string(text) + "\": metrics are served on IPv4 only"};
  }
  return asio::ip::tcp::endpoint(parsed->address(), parsed->port());
}

Result<asio::ip::udp::endpoint> parse_resolver_address(std::string_view text) {
  const bool address_alone =
      !text.empty() && !text.starts_with('[') && text.find(':') == std::string_view::npos;
  const std::string with_port =
      address_alone ? std::string(text) + ":" + std::to_string(kDnsPort) : std::string(text);
  auto parsed = parse_listen_address(with_port, "--gateway-dns");
  if (!parsed) return parsed.error();
  // All of these are valid to the shared parser, because one can listen on port 0 or on 0.0.0.0. A
  // resolver is an address to send queries to, so here they are refused.
  if (parsed->port() == 0 || parsed->address().is_unspecified() ||
      parsed->address().is_multicast()) {
    return Error{"--gateway-dns \"" + std::string(text) +
                 "\": give the resolver's address and port, as in 192.0.2.53 or 127.0.0.1:5353"};
  }
  return parsed.value();
}

// Splits at commas and checks each URL, keeping the text as it was typed. An empty text or a stray
// comma yields an empty URL, which fails the scheme test, so a successful result holds at least
// one URL. Hosts are not looked up here.
Result<std::vector<std::string>> parse_cluster_urls(std::string_view text) {
  std::vector<std::string> urls;
  while (true) {
    const auto comma = text.find(',');
    // Without a comma left, substr with npos takes the whole remainder, so the last URL needs no
    // case of its own.
    const std::string url(text.substr(0, comma));
    const std::string shown = "--cluster URL \"" + url + "\"";
    const bool plain = url.starts_with("nats://");
    if (!plain && !url.starts_with("tls://"))
      return Error{shown + " must begin with nats:// or tls://"};
    const std::string_view rest = std::string_view(url).substr(plain ? 7 : 6);
    // This has to come before the shape check: "user:pw@host:4222" ends in a colon and a valid
    // port and would otherwise pass as a host.
    if (rest.find('@') != std::string_view::npos) {
      return Error{shown +
                   ": credentials do not go on the command line; use --cluster-auth-file, " +
                   cluster::kNatsAuthVariable + " or --cluster-creds"};
    }
    const auto colon = rest.rfind(':');
    if (rest.empty() || colon == std::string_view::npos || colon == 0 ||
        !parse_port(rest.substr(colon + 1)) || rest.find('/') != std::string_view::npos)
      return Error{shown + " is not SCHEME://HOST:PORT"};
    urls.push_back(url);
    // Must leave the loop before remove_prefix: npos + 1 wraps around to 0, nothing would be
    // removed and the same URL would be read for ever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return urls;
}

// The arguments must come without the program's name, which CLI11 would otherwise take for a stray
// argument. The result is either complete options or an OptionsExit, whose code is 0 when help was
// asked for.
std::variant<RelayOptions, OptionsExit> parse_options(const std::vector<std::string>& args) {
  CLI::App app{
      "A WebTransport relay for torvane clients: assigns each client an IPv4 address and switches "
      "Ethernet frames between them.\nPrints one JSON line on stdout once listening: "
      "{\"port\":<n>,\"certHash\":\"<sha-256 hex>\"}.",
      "torvane-relay"};
  // CLI11 keeps references to these variables and writes to them in app.parse, so they have to
  // live until then. Their initial values are the defaults, and capture_default_str copies them
  // into the help text when it is called, so a default set later would not be shown.
  std::string listen = kDefaultListen;
  std::string certificate;
  std::string private_key;
  std::string subnet = "10.0.0.0/24";
  std::string path = "/";
  std::string log_level = "info";
  bool echo = false;
  std::string state_dir;
  unsigned takeover_after = 20;
  unsigned register_grace = 10;
  std::size_t max_learned_macs = 0;
  std::size_t reassembly_budget_mib = 64;
  unsigned flood_rate = 1000;
  unsigned busy_poll_us = 200;
  std::size_t sessions_per_connection = 4;
  std::size_t retry_threshold = 64;
  unsigned handshake_timeout = 5;
  std::size_t max_handshakes_per_address = 16;
  std::size_t max_connections_per_address = 32;
  std::size_t max_sessions_per_address = 32;
  std::size_t max_sessions_per_token = 32;
  std::string token_file;
  std::vector<std::string> allowed_origins;
  std::string metrics;
  std::string dhcp = "on";
  bool gateway = false;
  bool gateway_host_loopback = false;
  std::vector<std::string> forwards;
  std::string gateway_dns;
  std::string cluster;
  std::string lan;
  std::string cluster_auth_file;
  std::string cluster_creds;
  std::string cluster_ca;
  int lease_replicas = 1;

  app.add_option(
         "--listen", listen,
         "UDP address and port; port 0 picks a free one, 0.0.0.0 or [::] serves other hosts")
      ->capture_default_str();
  // The option pointers are kept because count() tells later whether the user gave the option,
  // which the variable's value alone does not: an empty string could be either. CLI11 owns the
  // objects.
  auto* cert_option =
      app.add_option("--cert", certificate, "certificate chain (PEM), leaf first; needs --key")
          ->check(CLI::ExistingFile);
  auto* key_option = app.add_option("--key", private_key, "private key (PEM); needs --cert")
                         ->check(CLI::ExistingFile);
  app.add_option("--subnet", subnet, "IPv4 subnet clients get addresses from")
      ->capture_default_str();
  app.add_option("--path", path, "request path WebTransport sessions are accepted on")
      ->capture_default_str();
  app.add_option("--log-level", log_level, "trace, debug, info, warn, error or off")
      ->capture_default_str();
  app.add_flag("--echo", echo, "send every frame back to its sender instead of switching it");
  // Not checked for existence, unlike the file options, because the folder may still have to be
  // made.
  auto* state_option = app.add_option(
      "--state-dir", state_dir,
      "folder (created if missing) that keeps the leases, and the certificate unless --cert is "
      "given, across restarts");
  app.add_option("--takeover-after", takeover_after,
                 "seconds the session holding a MAC must have been silent before a Register for "
                 "that MAC from another session at the same address takes it over")
      ->check(CLI::Range(1u, 3600u))
      ->capture_default_str();
  app.add_option("--register-grace", register_grace,
                 "seconds a session may stay open without registering")
      ->check(CLI::Range(1u, 3600u))
      ->capture_default_str();
  // Both bounds of CLI::Range must have the same type, hence the std::size_t{0}; a plain 0 beside
  // a size_t limit would not compile.
  app.add_option("--max-learned-macs", max_learned_macs,
                 "source MACs a session may use besides the one it registered (bridged guests)")
      ->check(CLI::Range(std::size_t{0}, kMaxLearnedMacsLimit))
      ->capture_default_str();
  app.add_option("--reassembly-budget", reassembly_budget_mib,
                 "MiB the partial frames of all sessions together may hold; when full, the "
                 "session holding most loses its oldest")
      ->check(CLI::Range(std::size_t{1}, kMaxReassemblyBudgetMib))
      ->capture_default_str();
  app.add_option("--flood-rate", flood_rate,
                 "broadcast, multicast and unknown-unicast frames a session may send per second "
                 "(storm control); 0 turns it off")
      ->check(CLI::Range(0u, kMaxFloodRate))
      ->capture_default_str();
  app.add_option("--busy-poll-us", busy_poll_us,
                 "microseconds the relay may poll for packets before it sleeps, while they come "
                 "back that soon; 0 turns it off")
      ->check(CLI::Range(0u, kMaxBusyPollMicroseconds))
      ->capture_default_str();
  app.add_option("--sessions-per-connection", sessions_per_connection,
                 "WebTransport sessions one connection may hold at once; more are refused (429)")
      ->check(CLI::Range(std::size_t{1}, kMaxSessionsPerConnection))
      ->capture_default_str();
  app.add_option("--retry-threshold", retry_threshold,
                 "handshakes under way from which on a new client must first answer a QUIC Retry "
                 "(proving its address); 0: every client")
      ->check(CLI::Range(std::size_t{0}, std::size_t{4096}))
      ->capture_default_str();
  app.add_option("--handshake-timeout", handshake_timeout,
                 "seconds a QUIC handshake may take before its place goes to others")
      ->check(CLI::Range(1u, 60u))
      ->capture_default_str();
  app.add_option("--max-handshakes-per-address", max_handshakes_per_address,
                 "QUIC handshakes one IP address may have under way; 0: no bound")
      ->check(CLI::Range(std::size_t{0}, kMaxPerClientBound))
      ->capture_default_str();
  app.add_option("--max-connections-per-address", max_connections_per_address,
                 "QUIC connections one IP address may hold; 0: no bound")
      ->check(CLI::Range(std::size_t{0}, kMaxPerClientBound))
      ->capture_default_str();
  app.add_option("--max-sessions-per-address", max_sessions_per_address,
                 "sessions (and so subnet addresses) one IP address may hold; 0: no bound")
      ->check(CLI::Range(std::size_t{0}, kMaxPerClientBound))
      ->capture_default_str();
  app.add_option("--max-sessions-per-token", max_sessions_per_token,
                 "sessions (and so subnet addresses) one access token may hold; 0: no bound")
      ->check(CLI::Range(std::size_t{0}, kMaxPerClientBound))
      ->capture_default_str();
  auto* token_option =
      app.add_option("--token-file", token_file,
                     std::string("file of access tokens (one a line) that clients must give as "
                                 "?token=... in the URL; also read from the variable ") +
                         kTokensVariable)
          ->check(CLI::ExistingFile);
  app.add_option("--allow-origin", allowed_origins,
                 "origin a browser page may connect from, as in https://vm.example (repeat for "
                 "more); without it, any");
  // IsMember lets only the two words through, so the comparison with "on" below needs no third
  // case.
  app.add_option("--dhcp", dhcp,
                 "on: answer guests' DHCP requests with the address their session was assigned, "
                 "from 10.0.0.1 (the subnet's first address); off: switch them like any frame")
      ->check(CLI::IsMember({"on", "off"}))
      ->capture_default_str();
  app.add_flag("--gateway", gateway,
               "NAT gateway at the subnet's first address: guests reach the outside through this "
               "host's sockets, and DHCP offers it as router and DNS server");
  app.add_flag("--gateway-host-loopback", gateway_host_loopback,
               "let guests reach this host's 127.0.0.1 services at the gateway's address; needs "
               "--gateway");
  // Only collected here. The texts are parsed after the subnet is known, because
  // parse_port_forward needs it.
  app.add_option("--forward", forwards,
                 "tcp:HOSTPORT:GUESTIP:PORT or udp:...: carry connections to 127.0.0.1:HOSTPORT "
                 "(or tcp:HOSTIP:HOSTPORT:...) to a guest's port (repeat for more); needs "
                 "--gateway");
  auto* gateway_dns_option = app.add_option(
      "--gateway-dns", gateway_dns,
      "HOST[:PORT] (port 53 unless given): answer guests' UDP DNS at the gateway's DNS address "
      "by asking this resolver, instead of this host's own; needs --gateway");
  auto* metrics_option = app.add_option(
      "--metrics", metrics,
      "serve metrics in the Prometheus text format at http://ADDRESS:PORT/metrics; a port alone "
      "serves on 127.0.0.1, port 0 picks a free one");
  auto* cluster_option = app.add_option(
      "--cluster", cluster,
      "NATS servers, as nats://HOST:PORT[,...] (tls:// for TLS): relays on the same NATS "
      "cluster with the same --lan share one LAN; needs --lan");
  auto* lan_option =
      app.add_option("--lan", lan, "the LAN's name (letters, digits, - and _); needs --cluster");
  auto* auth_option =
      app.add_option("--cluster-auth-file", cluster_auth_file,
                     std::string("file whose first line is the NATS USER:PASSWORD or a token; "
                                 "also read from the variable ") +
                         cluster::kNatsAuthVariable)
          ->check(CLI::ExistingFile);
  auto* creds_option =
      app.add_option("--cluster-creds", cluster_creds, "NATS credentials file (JWT and seed)")
          ->check(CLI::ExistingFile);
  auto* ca_option = app.add_option("--cluster-ca", cluster_ca,
                                   "CA certificates (PEM) trusted for tls:// NATS servers; "
                                   "without it, the system's")
                        ->check(CLI::ExistingFile);
  app.add_option("--lease-replicas", lease_replicas,
                 "copies the NATS cluster keeps of the LAN's lease table (3 survives a server "
                 "lost); set when the first relay creates it")
      ->check(CLI::Range(1, kMaxLeaseReplicas))
      ->capture_default_str();
  app.footer(
      "Without --cert and --key an ephemeral ECDSA P-256 certificate valid for 13 days is "
      "generated; clients pin it by the printed certHash. With --state-dir it is made once, kept "
      "in the folder and renewed after 10 days.");

  try {
    // This overload of parse takes its arguments from the back of the vector, so they are handed
    // over in reverse; in the given order, values would be matched to the wrong options.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return OptionsExit{0, app.help()};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }

  // CLI11 refuses a single-value option that is given twice, so each count is 0 or 1, and a
  // difference means that exactly one of the pair is there.
  if (cert_option->count() != key_option->count()) {
    return usage_error(cert_option->count() ? "--cert needs --key" : "--key needs --cert");
  }

  RelayOptions options;
  // The default address passes through the same parser as one the user gave.
  auto endpoint = parse_listen_address(listen);
  if (!endpoint) return usage_error(endpoint.error().text);
  options.listen = endpoint.value();
  if (cert_option->count()) options.certificate_files = CertificateFiles{certificate, private_key};
  auto parsed_subnet = Subnet::parse(subnet);
  if (!parsed_subnet) return usage_error(parsed_subnet.error().text);
  // Stored before the gateway checks, which read the prefix length and the subnet from options.
  options.subnet = parsed_subnet.value();
  if (!path.starts_with('/')) return usage_error("--path \"" + path + "\" must begin with /");
  options.path = path;
  const auto level = log::level_named(log_level);
  if (!level) {
    return usage_error("--log-level \"" + log_level +
                       "\" is not one of trace, debug, info, warn, error, off");
  }
  options.log_level = *level;
  options.echo = echo;
  options.takeover_after = std::chrono::seconds(takeover_after);
  options.register_grace = std::chrono::seconds(register_grace);
  options.max_learned_macs = max_learned_macs;
  options.reassembly_budget_mib = reassembly_budget_mib;
  options.flood_rate = flood_rate;
  options.busy_poll = std::chrono::microseconds(busy_poll_us);
  options.sessions_per_connection = sessions_per_connection;
  options.retry_threshold = retry_threshold;
  options.handshake_timeout = std::chrono::seconds(handshake_timeout);
  options.max_handshakes_per_address = max_handshakes_per_address;
  options.max_connections_per_address = max_connections_per_address;
  options.max_sessions_per_address = max_sessions_per_address;
  options.max_sessions_per_token = max_sessions_per_token;
  // Set only when the option was given, so that an absent file is not confused with an empty path.
  if (token_option->count()) options.token_file = token_file;
  // Looks for "://" to catch a bare host name such as vm.example. The rest of each origin is
  // passed on as typed.
  for (const std::string& origin : allowed_origins) {
    if (origin.find("://") == std::string::npos) {
      return usage_error("--allow-origin \"" + origin +
                         "\" is not an origin such as https://vm.example");
    }
  }
  options.allowed_origins = allowed_origins;
  options.dhcp = dhcp == "on";
  // With both options given but no gateway, the message names --gateway-host-loopback; the user
  // meets the other dependency, if it still applies, on the next run.
  if (!gateway && (gateway_host_loopback || !forwards.empty()))
    return usage_error(gateway_host_loopback ? "--gateway-host-loopback needs --gateway"
                                             : "--forward needs --gateway");
  if (!gateway && gateway_dns_option->count()) return usage_error("--gateway-dns needs --gateway");
  if (gateway_dns_option->count()) {
    auto resolver = parse_resolver_address(gateway_dns);
    if (!resolver) return usage_error(resolver.error().text);
    options.gateway_dns = resolver.value();
  }
  // With echo on, frames go back to their sender and are not switched, so none would reach the
  // gateway.
  if (gateway && echo)
    return usage_error("--gateway switches frames: it cannot be used with --echo");
  // A longer prefix means a smaller subnet, hence the >: /28 passes, /30 is refused.
  if (gateway && options.subnet.prefix_length() > kMaxGatewayPrefix)
    return usage_error(
        "--gateway needs a subnet of /29 or larger (its DNS forwarder takes an "
        "address)");
  options.gateway = gateway;
  options.gateway_host_loopback = gateway_host_loopback;
  // Runs after gateway_host_loopback has been settled, since that decides whether a UDP forward is
  // possible. One bad forward refuses the whole command line.
  for (const std::string& text : forwards) {
    auto forward = parse_port_forward(text, options.subnet);
    if (!forward) return usage_error(forward.error().text);
    // The guest answers a forwarded datagram at the gateway's address, which the NAT engine
    // takes for this host's loopback: with loopback closed it refuses every answer, and the
    // forward would carry datagrams one way only.
    if (forward->udp && !gateway_host_loopback) {
      return usage_error("--forward " + text +
                         ": a UDP forward needs --gateway-host-loopback (the guest's answers go "
                         "to the gateway's address, which is this host's loopback to the NAT "
                         "engine)");
    }
    options.forwards.push_back(forward.value());
  }
  if (metrics_option->count()) {
    auto metrics_address = parse_metrics_address(metrics);
    if (!metrics_address) return usage_error(metrics_address.error().text);
    options.metrics = metrics_address.value();
  }
  // The same one-of-a-pair test as for --cert and --key: a LAN name means nothing without servers,
  // and servers alone do not say which LAN to join.
  if (cluster_option->count() != lan_option->count())
    return usage_error(cluster_option->count() ? "--cluster needs --lan" : "--lan needs --cluster");
  // These options would have no effect without a cluster, so they are refused rather than ignored.
  if (!cluster_option->count() &&
      (auth_option->count() || creds_option->count() || ca_option->count()))
    return usage_error("--cluster-auth-file, --cluster-creds and --cluster-ca need --cluster");
  if (cluster_option->count()) {
    if (echo) return usage_error("--echo switches nothing: it cannot be used with --cluster");
    auto urls = parse_cluster_urls(cluster);
    if (!urls) return usage_error(urls.error().text);
    auto checked_lan = cluster::check_lan_name(lan);
    if (!checked_lan) return usage_error("--lan: " + checked_lan.error().text);
    // Built aside and moved into options at the end, so options.cluster is set only once the URLs
    // and the LAN name have passed their checks.
    ClusterOptions chosen;
    chosen.urls = std::move(urls.value());
    chosen.lan = checked_lan.value();
    chosen.lease_replicas = lease_replicas;
    // Only the paths are stored here, and each only if its option was given.
    if (auth_option->count()) chosen.auth_file = cluster_auth_file;
    if (creds_option->count()) chosen.creds_file = cluster_creds;
    if (ca_option->count()) chosen.ca_file = cluster_ca;
    options.cluster = std::move(chosen);
  }
  if (state_option->count()) {
    // Catches an empty argument, such as a quoted shell variable that is not set. Ignoring it
    // would drop the persistence the user asked for without a word.
    if (state_dir.empty()) return usage_error("--state-dir needs a folder");
    options.state_dir = state_dir;
  }
  return options;
}

}  // namespace torvane::relay
