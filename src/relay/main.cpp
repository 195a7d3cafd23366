// torvane-relay: serves torvane clients over WebTransport. Prints {"port":…,"certHash":"…"} (and
// "metricsPort" with --metrics) as its first and only stdout line once it listens; logs to
// stderr; SIGINT or SIGTERM end it.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string_view>
#include <variant>

#include "relay/access_tokens.hpp"
#include "relay/cluster/cluster_node.hpp"
#include "relay/dns_upstream.hpp"
#include "relay/lease_keeper.hpp"
#include "relay/metrics_endpoint.hpp"
#include "relay/metrics_snapshot.hpp"
#include "relay/options.hpp"
#include "relay/relay_server.hpp"
#include "relay/slirp_gateway.hpp"
#include "relay/state_certificate.hpp"
#include "relay/state_dir.hpp"
#include "transport/webtransport_server.hpp"
#include "util/busy_poll.hpp"
#include "util/log.hpp"

namespace {

using namespace torvane;
using namespace std::chrono_literals;

constexpr auto kTickPeriod = 1s;
// How long a shutdown waits for the sessions' closes to go out before leaving anyway.
constexpr auto kCloseGrace = 2s;
constexpr auto kClosePoll = 10ms;
constexpr int kFailureExitCode = 1;

constexpr const char* kLogTarget = "torvane::relay";

// One logger for the whole process, the transport's lines included, under the relay's target;
// its level is the flag's alone.
spdlog::logger& make_logger(spdlog::level::level_enum level) {
  log::install(kLogTarget);
  spdlog::logger& logger = log::get();
  logger.set_level(level);
  return logger;
}

// The label of the one secret the relay derives from its private key. The key stays the same
// across restarts exactly when the certificate does (--cert/--key, or a state folder), and so
// do the stateless reset tokens: a restarted relay's resets end its previous run's connections
// at once. An ephemeral certificate has a new random key at every start, so its secret is
// random too and the resets of a later run mean nothing to the clients of an earlier one; they
// could not accept its new certificate anyway.
constexpr std::string_view kStatelessResetPurpose = "relay QUIC stateless reset tokens, v1";

struct ChosenCertificate {
  transport::tls::ServerCertificate certificate;
  std::string origin;  // for the start-up log
};

Result<ChosenCertificate> certificate_for(const relay::RelayOptions& options,
                                          const relay::StateDir* state, spdlog::logger& logger) {
  if (options.certificate_files) {
    auto loaded = transport::tls::ServerCertificate::load_pem_files(
        options.certificate_files->certificate, options.certificate_files->private_key);
    if (!loaded) return loaded.error();
    return ChosenCertificate{std::move(loaded.value()), options.certificate_files->certificate};
  }
  if (state) {
    auto stored = relay::certificate_from_state(*state, logger, std::chrono::system_clock::now());
    if (!stored) return stored.error();
    return ChosenCertificate{std::move(stored->certificate), std::move(stored->origin)};
  }
  auto made = transport::tls::ServerCertificate::generate();
  if (!made) return made.error();
  return ChosenCertificate{std::move(made.value()), "ephemeral, valid 13 days"};
}

void tick_every_second(asio::steady_timer& timer, relay::RelayServer& glue) {
  timer.expires_after(kTickPeriod);
  timer.async_wait([&timer, &glue](const asio::error_code& ec) {
    if (ec) return;
    glue.tick();
    tick_every_second(timer, glue);
  });
}

void stop_when_closed(asio::steady_timer& timer, relay::RelayServer& glue,
                      asio::steady_timer::time_point deadline, asio::io_context& io) {
  if (glue.open_sessions() == 0 || asio::steady_timer::clock_type::now() >= deadline) {
    io.stop();
    return;
  }
  timer.expires_after(kClosePoll);
  timer.async_wait([&timer, &glue, deadline, &io](const asio::error_code& ec) {
    if (!ec) stop_when_closed(timer, glue, deadline, io);
  });
}

// Who may connect, from the flags, the token file and the environment; says in the log what is
// asked of clients, never which tokens.
std::optional<relay::AccessRules> access_rules_for(const relay::RelayOptions& options,
                                                   spdlog::logger& logger) {
  auto tokens = relay::read_access_tokens(options.token_file, std::getenv(relay::kTokensVariable));
  if (!tokens) {
    logger.error("no access tokens: {}", tokens.error().text);
    return std::nullopt;
  }
  relay::AccessRules rules;
  rules.tokens = std::move(tokens.value());
  rules.allowed_origins = options.allowed_origins;
  rules.max_sessions_per_address = options.max_sessions_per_address;
  rules.max_sessions_per_token = options.max_sessions_per_token;
  if (rules.tokens.empty() && rules.allowed_origins.empty()) {
    logger.info("access: open to any client (no --token-file, {}, or --allow-origin)",
                relay::kTokensVariable);
  } else {
    logger.info(
        "access: {}; {}",
        rules.tokens.empty()
            ? std::string("no token asked for")
            : fmt::format("a token asked for in the URL's query ({} known)", rules.tokens.size()),
        rules.allowed_origins.empty()
            ? std::string("any origin")
            : fmt::format("origins allowed: {}", fmt::join(rules.allowed_origins, ", ")));
  }
  return rules;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = relay::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (const auto* early = std::get_if<relay::OptionsExit>(&parsed)) {
    (early->code == 0 ? std::cout : std::cerr) << early->text << std::endl;
    return early->code;
  }
  const auto& options = std::get<relay::RelayOptions>(parsed);
  spdlog::logger& logger = make_logger(options.log_level);

  std::optional<relay::StateDir> state;
  if (options.state_dir) {
    auto opened = relay::StateDir::open(*options.state_dir);
    if (!opened) {
      logger.error("no state folder: {}", opened.error().text);
      return kFailureExitCode;
    }
    state.emplace(std::move(opened.value()));
  }

  auto chosen = certificate_for(options, state ? &*state : nullptr, logger);
  if (!chosen) {
    logger.error("no certificate: {}", chosen.error().text);
    return kFailureExitCode;
  }
  const std::string cert_hash = chosen->certificate.leaf_sha256_hex();
  auto reset_secret = chosen->certificate.secret_from_private_key(kStatelessResetPurpose);
  if (!reset_secret) {
    logger.error("no stateless reset secret: {}", reset_secret.error().text);
    return kFailureExitCode;
  }

  asio::io_context io;
  // The socket to the resolver named by --gateway-dns, opened once the relay it answers exists.
  std::unique_ptr<relay::DnsUpstream> dns_upstream;
  relay::RelayConfig relay_config;
  relay_config.subnet = options.subnet;
  relay_config.echo = options.echo;
  relay_config.takeover_after = options.takeover_after;
  relay_config.register_grace = options.register_grace;
  relay_config.max_learned_macs = options.max_learned_macs;
  relay_config.dhcp.enabled = options.dhcp;
  // A guest's lease lasts as long as the relay keeps an ended session's address for its MAC.
  relay_config.dhcp.lease_time = relay::LeasePolicy{}.after_session;
  relay_config.reassembly_budget = options.reassembly_budget_mib * 1024 * 1024;
  relay_config.flood_rate = options.flood_rate;
  if (options.gateway) {
    const auto addressing = relay::gateway_addressing(options.subnet);
    relay_config.gateway_macs = {relay::gateway_mac(addressing.host),
                                 relay::gateway_mac(addressing.nameserver)};
    relay_config.dhcp = relay::with_gateway(relay_config.dhcp, options.subnet);
    if (options.gateway_dns) {
      relay_config.dns_upstream = [&dns_upstream](std::span<const std::uint8_t> query) {
        return dns_upstream && dns_upstream->send(query);
      };
      relay_config.dns_id_seed = std::random_device{}();
    }
  }
  auto access = access_rules_for(options, logger);
  if (!access) return kFailureExitCode;
  relay::RelayServer glue(std::move(relay_config), logger, &relay::Clock::now,
                          options.sessions_per_connection);
  glue.set_access_rules(std::move(*access));

  std::unique_ptr<relay::cluster::ClusterNode> cluster;
  if (options.cluster) {
    const relay::ClusterOptions& chosen = *options.cluster;
    auto credentials = relay::cluster::read_nats_credentials(
        chosen.auth_file, std::getenv(relay::cluster::kNatsAuthVariable), chosen.creds_file);
    if (!credentials) {
      logger.error("no NATS credentials: {}", credentials.error().text);
      return kFailureExitCode;
    }
    relay::cluster::ClusterSettings settings{
        .nats = {.urls = chosen.urls,
                 .credentials = credentials.value(),
                 .ca_file = chosen.ca_file,
                 .name = {}},
        .lan = chosen.lan,
        .lease_replicas = chosen.lease_replicas,
        .subnet = options.subnet,
        .reserved = {},
        // A lease its relay has not renewed for 15 s (three renewals missed) counts as ended.
        .policy = {.stale_after = std::chrono::seconds(15),
                   .takeover_after = options.takeover_after},
        .after_session = relay::LeasePolicy{}.after_session,
    };
    if (options.gateway)
      settings.reserved.push_back(
          relay::from_octets(relay::gateway_addressing(options.subnet).nameserver));
    auto started_cluster =
        relay::cluster::ClusterNode::start(io.get_executor(), std::move(settings), glue, logger);
    if (!started_cluster) {
      logger.error("cluster: {}", started_cluster.error().text);
      return kFailureExitCode;
    }
    cluster = std::move(started_cluster).value();
    glue.attach_cluster(cluster.get());
  }

  std::optional<relay::LeaseKeeper> leases;
  if (state && cluster) {
    logger.info(
        "leases are the LAN's, in its NATS key-value bucket; the state folder keeps only "
        "the certificate");
  } else if (state) {
    leases.emplace(*state, logger);
    glue.restore_leases(leases->load(std::chrono::system_clock::now()));
    glue.keep_leases(&*leases);
  }
  transport::ServerConfig server_config{
      .listen = options.listen,
      .path = options.path,
      .certificate = std::move(chosen->certificate),
      .settings = {},
      .max_sessions_per_connection = options.sessions_per_connection};
  server_config.settings.stateless_reset_secret = reset_secret.value();
  server_config.settings.retry_threshold = options.retry_threshold;
  server_config.settings.handshake_timeout = options.handshake_timeout;
  server_config.settings.max_handshakes_per_source = options.max_handshakes_per_address;
  server_config.settings.max_connections_per_source = options.max_connections_per_address;
  auto started =
      transport::WebTransportServer::start(io.get_executor(), std::move(server_config), glue);
  if (!started) {
    logger.error("cannot listen: {}", started.error().text);
    return kFailureExitCode;
  }
  auto server = std::move(started).value();
  glue.attach(server.get());
  glue.serve_in_turns(io.get_executor());

  std::unique_ptr<relay::SlirpGateway> gateway;
  if (options.gateway) {
    auto started_gateway = relay::SlirpGateway::start(
        io.get_executor(),
        {.subnet = options.subnet,
         .host_loopback = options.gateway_host_loopback,
         .forwards = options.forwards},
        [&glue](std::span<const std::uint8_t> frame) { glue.on_gateway_frame(frame); },
        [&logger](std::string_view what) { logger.warn("gateway: a guest's error: {}", what); });
    if (!started_gateway) {
      logger.error("{}", started_gateway.error().text);
      return kFailureExitCode;
    }
    gateway = std::move(started_gateway).value();
    glue.attach_gateway(gateway.get());
    if (options.gateway_dns) {
      auto opened = relay::DnsUpstream::open(
          io.get_executor(), *options.gateway_dns,
          [&glue](std::span<const std::uint8_t> answer) { glue.on_dns_answer(answer); });
      if (!opened) {
        logger.error("{}", opened.error().text);
        return kFailureExitCode;
      }
      dns_upstream = std::move(opened).value();
    }
    logger.info("NAT gateway at {}, DNS at {} asking {}{}, {} port forward(s)",
                relay::format_ipv4(relay::to_octets(options.subnet.gateway())),
                relay::format_ipv4(relay::gateway_addressing(options.subnet).nameserver),
                options.gateway_dns ? options.gateway_dns->address().to_string() + ":" +
                                          std::to_string(options.gateway_dns->port())
                                    : std::string("this host's resolvers"),
                options.gateway_host_loopback ? ", host loopback reachable" : "",
                options.forwards.size());
  }

  std::unique_ptr<relay::MetricsEndpoint> metrics;
  if (options.metrics) {
    auto serving = relay::MetricsEndpoint::start(
        *options.metrics, io.get_executor(), [&glue, &cluster, served = server.get()] {
          relay::MetricsSnapshot snapshot = relay::take_snapshot(glue.relay(), served);
          snapshot.admission = glue.admission_counters();
          if (cluster) snapshot.cluster = cluster->counters();
          return snapshot;
        });
    if (!serving) {
      logger.error("{}", serving.error().text);
      return kFailureExitCode;
    }
    metrics = std::move(serving).value();
  }

  // Caught from before the JSON line: whoever reads it may signal at once, and a signal that
  // arrives before the handler below is set waits for it.
  asio::signal_set signals(io, SIGINT, SIGTERM);

  const auto local = server->local_endpoint();
  nlohmann::ordered_json first_line{{"port", local.port()}, {"certHash", cert_hash}};
  if (metrics) first_line["metricsPort"] = metrics->local_endpoint().port();
  std::cout << first_line.dump() << std::endl;
  logger.info("listening on {}:{} path {}, subnet {}{}{}; certificate sha-256 {} ({})",
              local.address().to_string(), local.port(), options.path, options.subnet.to_string(),
              options.echo ? ", echo mode" : "", options.dhcp ? ", DHCP on" : "", cert_hash,
              chosen->origin);
  if (metrics) {
    const auto where = metrics->local_endpoint();
    logger.info("metrics at http://{}:{}/metrics", where.address().to_string(), where.port());
    if (!where.address().is_loopback()) {
      logger.warn("metrics are served to other hosts, to anyone who can reach port {}",
                  where.port());
    }
  }

  asio::steady_timer ticks(io);
  tick_every_second(ticks, glue);

  asio::steady_timer closing(io);
  signals.async_wait([&](const asio::error_code& ec, int signal_number) {
    if (ec) return;
    logger.info("{}: shutting down, {} session(s) open",
                signal_number == SIGINT ? "SIGINT" : "SIGTERM", glue.open_sessions());
    ticks.cancel();
    if (cluster) cluster->say_goodbye();
    glue.shut_down();
    stop_when_closed(closing, glue, asio::steady_timer::clock_type::now() + kCloseGrace, io);
    // A second signal leaves at once.
    signals.async_wait([&](const asio::error_code& again, int) {
      if (!again) io.stop();
    });
  });

  run_busy_polling(io, options.busy_poll);
  glue.attach_gateway(nullptr);
  gateway.reset();
  dns_upstream.reset();
  // Scrapes from here on find no relay loop to answer them; end them before what they read goes.
  metrics.reset();
  glue.attach(nullptr);
  server.reset();
  // The sessions closed by the shutdown have released their leases to the LAN (written as the
  // cluster link stops).
  glue.attach_cluster(nullptr);
  if (cluster) {
    cluster.reset();
    nats_Close();
  }
  // The sessions closed by the shutdown are released now: their leases' hour starts here.
  if (leases) {
    glue.keep_leases(nullptr);
    leases->save(glue.relay().address_pool(), std::chrono::system_clock::now());
  }
  logger.info("stopped");
  return 0;
}
