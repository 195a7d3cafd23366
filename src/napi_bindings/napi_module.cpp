// The add-on's entry point and only exported symbol. Defined by hand rather than through
// NAPI_MODULE, which would export a second symbol.

#include <node_api.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "client/connection_status.hpp"
#include "napi_bindings/napi_client_class.hpp"
#include "napi_bindings/napi_errors.hpp"
#include "session/worker.hpp"

namespace {

using torvane::client::ConnectionStatus;

napi_status build_connection_status(napi_env env, napi_value* result) {
  static constexpr std::array<std::pair<const char*, ConnectionStatus>, 4> kMembers{{
      {"Disconnected", ConnectionStatus::Disconnected},
      {"Connecting", ConnectionStatus::Connecting},
      {"Connected", ConnectionStatus::Connected},
      {"Error", ConnectionStatus::Error},
  }};
  napi_value object;
  if (napi_status status = napi_create_object(env, &object); status != napi_ok) return status;
  for (const auto& [name, value] : kMembers) {
    napi_value number;
    if (napi_status status = napi_create_int32(env, static_cast<std::int32_t>(value), &number);
        status != napi_ok) {
      return status;
    }
    if (napi_status status = napi_set_named_property(env, object, name, number);
        status != napi_ok) {
      return status;
    }
  }
  *result = object;
  return napi_ok;
}

// A failing export is reported to the loader and the next one is still defined.
void register_connection_status(napi_env env, napi_value exports) {
  napi_value object;
  napi_status status = build_connection_status(env, &object);
  if (status == napi_ok) status = napi_set_named_property(env, exports, "ConnectionStatus", object);
  if (status != napi_ok) {
    torvane::napi::throw_error(env, status, "Failed to register export `ConnectionStatus`");
  }
}

void register_client_class(napi_env env, napi_value exports) {
  napi_value constructor;
  napi_status status = torvane::napi::define_client_class(env, &constructor);
  if (status == napi_ok) {
    status = napi_set_named_property(env, exports, "WebTransportClient", constructor);
  }
  if (status != napi_ok) {
    torvane::napi::throw_error(
        env, status,
        "Failed to register class `WebTransportClient` generate by struct `WebTransportClient`");
  }
}

// Workers are detached; one still running while the environment or the process is torn down
// would use libraries whose globals are being destroyed. Stop them first, waiting a little.
constexpr std::chrono::milliseconds kWorkerStopTimeout{2000};

void stop_workers_of_environment(void* env) {
  torvane::session::stop_session_workers(env, kWorkerStopTimeout);
}

void stop_workers_at_exit() { torvane::session::stop_session_workers(nullptr, kWorkerStopTimeout); }

void stop_workers_when_going_away(napi_env env) {
  napi_add_env_cleanup_hook(env, stop_workers_of_environment, env);
  // process.exit() skips the environment's clean-up; exit handlers still run, before the
  // libraries' own destructors.
  static const bool registered = std::atexit(stop_workers_at_exit) == 0;
  (void)registered;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env, napi_value exports) {
  register_connection_status(env, exports);
  register_client_class(env, exports);
  stop_workers_when_going_away(env);
  return exports;
}
