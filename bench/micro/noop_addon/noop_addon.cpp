// Two Node-API methods that do (next to) nothing, built only for the call micro-benchmark: the
// floor that the add-on's send() and status() are weighed against. `nothing()` returns undefined
// without looking at its arguments; `bufferLength(buffer)` takes the one argument send() takes,
// reads its bytes' address and length as send() must, and returns true, as send() does.

#include <node_api.h>

#include <cstddef>

namespace {

napi_value nothing(napi_env env, napi_callback_info /*info*/) {
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  return undefined;
}

napi_value buffer_length(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argument = nullptr;
  napi_get_cb_info(env, info, &argc, &argument, nullptr, nullptr);
  void* data = nullptr;
  std::size_t length = 0;
  bool accepted = argc == 1 && napi_get_buffer_info(env, argument, &data, &length) == napi_ok;
  napi_value result = nullptr;
  napi_get_boolean(env, accepted && data != nullptr && length > 0, &result);
  return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env, napi_value exports) {
  const napi_property_descriptor methods[] = {
      {"nothing", nullptr, nothing, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"bufferLength", nullptr, buffer_length, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, sizeof(methods) / sizeof(methods[0]), methods);
  return exports;
}
