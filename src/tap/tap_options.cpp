/*
 * Turns the command line into a TapOptions, or into a text and exit code for a process that should
 * end at once. CLI11 handles syntax, numeric ranges and help; the checks after the parse cover the
 * URL, the certificate hash, the names and the pair of flags that exclude each other. The first
 * problem found is the one reported. Nothing here touches the network or an interface, so a
 * refusal leaves nothing to undo.
 */
#include "tap/tap_options.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <utility>

#include "session/client_config.hpp"
#include "tap/interface_request.hpp"
#include "util/log.hpp"

namespace torvane::tap {
namespace {

TapOptionsExit usage_error(std::string text) {
  return {kUsageErrorExitCode, "torvane-tap: " + std::move(text) + "\nRun with --help for usage."};
}

// The largest frame payload a TAP interface can be given: the kernel's limit for a tun device.
constexpr std::uint32_t kMaxMtu = 65535;
// IPv4 needs 68 bytes; the kernel refuses less on an interface with an address.
constexpr std::uint32_t kMinMtu = 68;

}  // namespace

// A slash decides: "blue" becomes "/run/netns/blue", while "./blue" is kept as it stands. Whether
// the file exists is not checked here; that shows when the namespace is entered.
Result<std::string> netns_path_for(std::string_view name_or_path) {
  if (name_or_path.empty()) return Error{"--netns needs a namespace name or file"};
  if (name_or_path.find('/') != std::string_view::npos) return std::string(name_or_path);
  // Appended to /run/netns/, these would name a directory instead of a namespace file.
  if (name_or_path == "." || name_or_path == "..") {
    return Error{"--netns \"" + std::string(name_or_path) + "\" is not a namespace name"};
  }
  return "/run/netns/" + std::string(name_or_path);
}

std::variant<TapOptions, TapOptionsExit> parse_tap_options(const std::vector<std::string>& args) {
  CLI::App app{
      "Attaches a Linux TAP interface to a torvane relay: frames the interface sends go to the "
      "relay, frames from the relay come out of the interface. The interface gets the client's "
      "MAC address and is brought up; the address the relay assigns is printed on stdout (and put "
      "on the interface with --set-address). SIGINT or SIGTERM detach and remove the interface.",
      "torvane-tap"};
  // CLI11 holds references to these locals and fills them during the parse. A value set here
  // survives when its option is not given, and capture_default_str() copies it into the help text,
  // so defaults must be in place before the options are added.
  std::string url;
  std::string cert_hash;
  std::string interface_name = kDefaultInterfaceName;
  std::string netns;
  bool set_address = false;
  bool keep_mac = false;
  unsigned prefix_length = kDefaultPrefixLength;
  // Not a default MTU: the 0 is never passed on, because options.mtu is set only when --mtu was
  // given.
  std::uint32_t mtu = 0;
  bool json = false;
  std::string log_level = "warn";

  app.add_option("url", url, "the relay's WebTransport URL, https://HOST:PORT/PATH")->required();
  // The option is kept so that count() can later tell an absent --cert-hash from one given with an
  // empty value.
  auto* hash_option = app.add_option(
      "--cert-hash", cert_hash,
      "SHA-256 of the relay's certificate (64 hex digits, ':' allowed), as the relay prints it; "
      "without it the certificate must be trusted by the system");
  app.add_option("--name", interface_name,
                 "interface name; a %d in it is replaced by the kernel with the first free number")
      ->capture_default_str();
  auto* netns_option =
      app.add_option("--netns", netns,
                     "create the interface in this network namespace (a name from `ip netns add`, "
                     "or a namespace file); the relay is still reached from the current one");
  app.add_flag("--set-address", set_address,
               "put the assigned address on the interface (replacing it when it changes)");
  app.add_flag("--keep-mac", keep_mac,
               "leave the interface its own MAC: for a bridge port in front of a guest that uses "
               "the client's MAC, which the assignment line gives");
  // A value outside 1 to 32, such as 33, makes the parse throw and ends as a usage error.
  app.add_option("--prefix-length", prefix_length,
                 "prefix length of the address --set-address puts on the interface")
      ->check(CLI::Range(1u, 32u))
      ->capture_default_str();
  auto* mtu_option =
      app.add_option("--mtu", mtu, "interface MTU (the kernel's default of 1500 otherwise)")
          ->check(CLI::Range(kMinMtu, kMaxMtu));
  app.add_flag("--json", json,
               "print the assignment as one JSON line "
               "{\"interface\":…,\"mac\":…,\"address\":…,\"prefixLength\":…}");
  app.add_option("--log-level", log_level, "trace, debug, info, warn, error or off")
      ->capture_default_str();

  try {
    // This overload of parse() takes its arguments from the back of the vector, so they go in
    // reversed: {"--name", "tap0", URL} is passed as {URL, "tap0", "--name"}.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError, so its handler has to come first; otherwise --help would
    // end as a usage error with code 2.
    return TapOptionsExit{0, app.help()};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }

  TapOptions options;
  // The comparison is case-sensitive and covers only the scheme; host, port and path are not
  // examined here.
  if (!url.starts_with("https://")) {
    return usage_error("\"" + url + "\" is not a relay URL (https://HOST:PORT/PATH)");
  }
  options.url = url;
  if (hash_option->count()) {
    // Checked here rather than at the first connection, where a typing error would only be a
    // log line of a client that never connects.
    if (!session::decode_certificate_hash(cert_hash)) {
      return usage_error("--cert-hash \"" + cert_hash +
                         "\" is not a SHA-256 hash (64 hex digits, ':' allowed)");
    }
    options.cert_hash = cert_hash;
  }
  if (Result<void> valid = check_interface_name(interface_name); !valid) {
    return usage_error(valid.error().text);
  }
  options.interface_name = interface_name;
  // Without --netns the path stays empty and no namespace is entered. Given but empty, the option
  // reaches netns_path_for() and is refused.
  if (netns_option->count()) {
    auto path = netns_path_for(netns);
    if (!path) return usage_error(path.error().text);
    options.netns_path = path.value();
  }
  if (set_address && keep_mac) {
    // The address belongs to the frames' source, the client's MAC: the guest behind the bridge.
    return usage_error(
        "--set-address and --keep-mac: with --keep-mac the guest behind the "
        "interface uses the address, not the interface");
  }
  options.set_address = set_address;
  options.keep_mac = keep_mac;
  options.prefix_length = prefix_length;
  if (mtu_option->count()) options.mtu = mtu;
  options.json = json;
  // An unknown name gives no level and is refused, rather than falling back to the default.
  const auto level = log::level_named(log_level);
  if (!level) {
    return usage_error("--log-level \"" + log_level +
                       "\" is not one of trace, debug, info, warn, error, off");
  }
  options.log_level = *level;
  return options;
}

}  // namespace torvane::tap
