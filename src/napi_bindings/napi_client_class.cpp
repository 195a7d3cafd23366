#include "napi_bindings/napi_client_class.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <memory>
#include <unordered_set>
#include <utility>

#include "client/client_handle.hpp"
#include "napi_bindings/napi_client_object.hpp"
#include "napi_bindings/napi_convert.hpp"
#include "napi_bindings/napi_errors.hpp"

namespace torvane::napi {

namespace {

using client::WebTransportClient;

constexpr const char* kClassName = "WebTransportClient";

// The objects this thread's constructor wrapped whose finalizer has not run yet. napi_unwrap
// hands back whatever any add-on wrapped in an object; only a pointer found here is ever followed,
// so a foreign `this` is refused without the cost of a second private lookup (a type tag) on every
// call. Each JavaScript environment has a thread of its own, and its objects are wrapped and
// finalized there.
thread_local std::unordered_set<const ClientObject*> live_objects;

// The object unwrapped last on this thread, held weakly. A program calls one client's methods
// in a loop far more often than it switches between clients, and comparing `this` with this one
// costs a fraction of an unwrap (a private property lookup) and the look into live_objects. The
// entry is dropped when its object is finalized and when the environment goes (which frees the
// reference itself), so it only ever names a live object.
struct LastUnwrapped {
  napi_env env = nullptr;
  napi_ref held = nullptr;
  ClientObject* object = nullptr;
};
thread_local LastUnwrapped last_unwrapped;

ClientObject* last_unwrapped_if(napi_env env, napi_value self) {
  const LastUnwrapped& last = last_unwrapped;
  if (last.object == nullptr || last.env != env) return nullptr;
  napi_value held = nullptr;
  bool same = false;
  if (napi_get_reference_value(env, last.held, &held) != napi_ok || held == nullptr ||
      napi_strict_equals(env, held, self, &same) != napi_ok || !same) {
    return nullptr;
  }
  return last.object;
}

void forget_last_unwrapped(napi_env env) {
  if (last_unwrapped.held != nullptr && env != nullptr) {
    napi_delete_reference(env, last_unwrapped.held);
  }
  last_unwrapped = {};
}

void remember_unwrapped(napi_env env, napi_value self, ClientObject* object) {
  if (last_unwrapped.env == env) forget_last_unwrapped(env);
  napi_ref held = nullptr;
  if (napi_create_reference(env, self, 0, &held) != napi_ok) return;
  last_unwrapped = {env, held, object};
}

// Runs before the environment frees its references: the entry is let go without deleting one.
void drop_last_unwrapped_of(void* env) {
  if (last_unwrapped.env == env) last_unwrapped = {};
}

// Exceptions never cross into the host: anything escaping a callback body becomes a JS error.
template <class Body>
napi_value guarded(napi_env env, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    throw_error(env, napi_generic_failure, e.what());
  } catch (...) {
    throw_error(env, napi_generic_failure, "Unknown native failure");
  }
  return nullptr;
}

void throw_unwrap_error(napi_env env, napi_status status) {
  throw_error(
      env, status,
      fmt::format("Failed to unwrap exclusive reference of `{}` type from napi value", kClassName));
}

// The handle behind `this`, or nullptr after throwing. Any object our constructor did not tag (a
// plain object, the prototype, a Buffer, an object inheriting from a client) fails with InvalidArg
// and is never unwrapped. V8 boxes primitive receivers and passes the global object for undefined,
// so those fail the same way; a primitive that did arrive unboxed would fail with ObjectExpected.
ClientObject* unwrap_object(napi_env env, napi_value self) {
  if (ClientObject* last = last_unwrapped_if(env, self)) return last;
  napi_valuetype type;
  if (napi_status status = napi_typeof(env, self, &type); status != napi_ok) {
    throw_unwrap_error(env, status);
    return nullptr;
  }
  if (type != napi_object && type != napi_function) {
    throw_unwrap_error(env, napi_object_expected);
    return nullptr;
  }
  void* native = nullptr;
  if (napi_status status = napi_unwrap(env, self, &native); status != napi_ok || !native) {
    throw_unwrap_error(env, status != napi_ok ? status : napi_invalid_arg);
    return nullptr;
  }
  const auto* object = static_cast<const ClientObject*>(native);
  if (!live_objects.contains(object)) {
    throw_unwrap_error(env, napi_invalid_arg);
    return nullptr;
  }
  remember_unwrapped(env, self, static_cast<ClientObject*>(native));
  return static_cast<ClientObject*>(native);
}

WebTransportClient* unwrap_client(napi_env env, napi_value self) {
  ClientObject* object = unwrap_object(env, self);
  return object ? object->client.get() : nullptr;
}

// Fetches `this` and exactly N arguments (missing ones arrive as undefined).
template <std::size_t N>
struct CallInfo {
  napi_value self = nullptr;
  std::array<napi_value, N> args{};
};

template <std::size_t N>
bool read_call_info(napi_env env, napi_callback_info info, CallInfo<N>& out) {
  std::size_t argc = N;
  napi_status status =
      napi_get_cb_info(env, info, &argc, N ? out.args.data() : nullptr, &out.self, nullptr);
  if (status != napi_ok) {
    throw_error(env, status, "Failed to initialize napi function call.");
    return false;
  }
  return true;
}

// The shared shape of the methods without arguments: fetch `this`, unwrap, run `body`.
template <class Body>
napi_value client_method(napi_env env, napi_callback_info info, Body&& body) {
  return guarded(env, [&]() -> napi_value {
    CallInfo<0> call;
    if (!read_call_info(env, info, call)) return nullptr;
    WebTransportClient* client = unwrap_client(env, call.self);
    if (!client) return nullptr;
    return body(*client);
  });
}

void finalize_client(napi_env env, void* data, void* /*hint*/) {
  std::unique_ptr<ClientObject> object(static_cast<ClientObject*>(data));
  live_objects.erase(object.get());
  if (last_unwrapped.object == object.get()) forget_last_unwrapped(env);
}

napi_value construct(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    CallInfo<2> call;
    if (!read_call_info(env, info, call)) return nullptr;

    // Called as a plain function, `this` would be whatever the caller had (the global object
    // even): refuse it rather than wrap a foreign object.
    napi_value new_target = nullptr;
    if (napi_status status = napi_get_new_target(env, info, &new_target);
        status != napi_ok || !new_target) {
      throw_error(env, status != napi_ok ? status : napi_invalid_arg,
                  fmt::format("Class constructor {} cannot be invoked without 'new'", kClassName));
      return nullptr;
    }

    std::optional<std::string> url = to_string(env, call.args[0], "url");
    if (!url) return nullptr;
    std::optional<std::optional<std::string>> cert_hash =
        to_optional_string(env, call.args[1], "certHash");
    if (!cert_hash) return nullptr;

    // Only a worker thread that cannot be started makes this fail: the handle is of no use
    // without it, so the constructor throws (GenericFailure) instead of returning a dead client.
    auto created = WebTransportClient::create(std::move(*url), std::move(*cert_hash),
                                              {.factory = nullptr, .timing = {}, .owner = env});
    if (!created) {
      throw_error(env, napi_generic_failure, created.error().text);
      return nullptr;
    }
    auto object = std::make_unique<ClientObject>(std::move(created).value());
    WebTransportClient* client = object->client.get();

    const std::string init_error = fmt::format("Failed to initialize class `{}`", "constructor");
    // Registered before the wrap: once wrapped, nothing may throw before the release below.
    live_objects.insert(object.get());
    if (napi_status status =
            napi_wrap(env, call.self, object.get(), finalize_client, nullptr, nullptr);
        status != napi_ok) {
      live_objects.erase(object.get());
      client->shutdown();  // nobody can reach this client: let its worker end
      throw_error(env, status, init_error);
      return nullptr;
    }
    object.release();  // owned by the JavaScript object now; its finalizer destroys it
    return call.self;
  });
}

napi_value send(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    CallInfo<1> call;
    if (!read_call_info(env, info, call)) return nullptr;
    WebTransportClient* client = unwrap_client(env, call.self);
    if (!client) return nullptr;
    const std::optional<std::span<const std::uint8_t>> frame = buffer_bytes(env, call.args[0]);
    if (!frame) return nullptr;
    // The frame's bytes are copied into the queue before send returns.
    const bool accepted = client->send(*frame);
    return make_boolean(env, accepted);
  });
}

napi_value recv(napi_env env, napi_callback_info info) {
  return client_method(env, info, [env](WebTransportClient& client) {
    std::optional<Bytes> frame = client.recv();
    return frame ? make_frame_buffer(env, *frame) : make_null(env);
  });
}

napi_value recv_all(napi_env env, napi_callback_info info) {
  return client_method(env, info, [env](WebTransportClient& client) {
    return make_frame_array(env, client.recv_all());
  });
}

napi_value status(napi_env env, napi_callback_info info) {
  return client_method(env, info, [env](WebTransportClient& client) {
    return make_int32(env, static_cast<std::int32_t>(client.status()));
  });
}

napi_value is_connected(napi_env env, napi_callback_info info) {
  return client_method(env, info, [env](WebTransportClient& client) {
    return make_boolean(env, client.is_connected());
  });
}

napi_value is_registered(napi_env env, napi_callback_info info) {
  return client_method(env, info, [env](WebTransportClient& client) {
    return make_boolean(env, client.is_registered());
  });
}

napi_value assigned_ip(napi_env env, napi_callback_info info) {
  return client_method(env, info, [env](WebTransportClient& client) {
    std::optional<std::string> address = client.assigned_ip();
    return address ? make_string(env, *address) : make_null(env);
  });
}

napi_value assigned_ip_bytes(napi_env env, napi_callback_info info) {
  return client_method(env, info, [env](WebTransportClient& client) {
    std::optional<session::Ipv4Address> address = client.assigned_ip_bytes();
    return address ? make_byte_array(env, *address) : make_null(env);
  });
}

napi_value mac_address(napi_env env, napi_callback_info info) {
  return client_method(env, info, [env](WebTransportClient& client) {
    return make_string(env, client.mac_address());
  });
}

napi_value mac_bytes(napi_env env, napi_callback_info info) {
  return client_method(env, info, [env](WebTransportClient& client) {
    return make_byte_array(env, client.mac_bytes());
  });
}

napi_value connection_attempts(napi_env env, napi_callback_info info) {
  return client_method(env, info, [env](WebTransportClient& client) {
    return make_uint32(env, client.connection_attempts());
  });
}

napi_value shutdown(napi_env env, napi_callback_info info) {
  return client_method(env, info, [env](WebTransportClient& client) {
    client.shutdown();
    return make_undefined(env);
  });
}

// Beside the twelve: onFrames(callback | null), see napi_frame_notification.hpp.
napi_value on_frames(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    CallInfo<1> call;
    if (!read_call_info(env, info, call)) return nullptr;
    ClientObject* object = unwrap_object(env, call.self);
    if (!object) return nullptr;
    if (!object->frames.set(env, call.self, call.args[0])) return nullptr;
    return make_undefined(env);
  });
}

constexpr napi_property_attributes kMethodAttributes =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

struct Method {
  const char* name;
  napi_callback callback;
};

}  // namespace

napi_status define_client_class(napi_env env, napi_value* result) {
  if (napi_status status = napi_add_env_cleanup_hook(env, drop_last_unwrapped_of, env);
      status != napi_ok) {
    return status;
  }
  static constexpr std::array<Method, 13> kMethods{{
      {"assignedIp", assigned_ip},
      {"assignedIpBytes", assigned_ip_bytes},
      {"connectionAttempts", connection_attempts},
      {"isConnected", is_connected},
      {"isRegistered", is_registered},
      {"macAddress", mac_address},
      {"macBytes", mac_bytes},
      {"recv", recv},
      {"recvAll", recv_all},
      {"send", send},
      {"shutdown", shutdown},
      {"status", status},
      {"onFrames", on_frames},
  }};
  // Methods given to napi_define_class carry a V8 receiver signature: V8 would reject a foreign
  // `this` with its own "Illegal invocation" before our callback could refuse it with the unwrap
  // error. Named functions defined on the prototype afterwards reach unwrap_client for every
  // receiver.
  napi_value constructor;
  if (napi_status status = napi_define_class(env, kClassName, NAPI_AUTO_LENGTH, construct, nullptr,
                                             0, nullptr, &constructor);
      status != napi_ok) {
    return status;
  }
  napi_value prototype;
  if (napi_status status = napi_get_named_property(env, constructor, "prototype", &prototype);
      status != napi_ok) {
    return status;
  }
  std::array<napi_property_descriptor, kMethods.size()> descriptors{};
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    napi_value function;
    if (napi_status status = napi_create_function(env, kMethods[i].name, NAPI_AUTO_LENGTH,
                                                  kMethods[i].callback, nullptr, &function);
        status != napi_ok) {
      return status;
    }
    descriptors[i] = {kMethods[i].name, nullptr,  nullptr,           nullptr,
                      nullptr,          function, kMethodAttributes, nullptr};
  }
  if (napi_status status =
          napi_define_properties(env, prototype, descriptors.size(), descriptors.data());
      status != napi_ok) {
    return status;
  }
  *result = constructor;
  return napi_ok;
}

}  // namespace torvane::napi
