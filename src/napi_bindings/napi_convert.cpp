#include "napi_bindings/napi_convert.hpp"

#include <fmt/format.h>

#include <memory>

#include "napi_bindings/napi_errors.hpp"

namespace torvane::napi {

namespace {

// The text of a primitive through the host's own conversion, which runs no JavaScript code for
// primitives (unlike objects, whose toString could be anything).
std::string primitive_text(napi_env env, napi_value value) {
  napi_value text;
  std::size_t length = 0;
  if (napi_coerce_to_string(env, value, &text) != napi_ok ||
      napi_get_value_string_utf8(env, text, nullptr, 0, &length) != napi_ok) {
    return "?";
  }
  std::string out(length + 1, '\0');
  napi_get_value_string_utf8(env, text, out.data(), out.size(), &length);
  out.resize(length);
  return out;
}

// Shows the offending value without calling into it: primitives by their text, everything else
// by its kind.
std::string describe_value(napi_env env, napi_value value, napi_valuetype type) {
  switch (type) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_boolean:
      return primitive_text(env, value) + " (boolean)";
    case napi_number:
      return primitive_text(env, value) + " (number)";
    case napi_bigint:
      return primitive_text(env, value) + "n (bigint)";
    case napi_symbol:
      return "a symbol";
    case napi_function:
      return "a function";
    case napi_external:
      return "an external value";
    case napi_object: {
      bool is_array = false;
      napi_is_array(env, value, &is_array);
      return is_array ? "an array" : "an object";
    }
    case napi_string:
      break;
  }
  return "a value";
}

}  // namespace

std::optional<std::string> to_string(napi_env env, napi_value value, const char* name) {
  napi_valuetype type;
  if (napi_status status = napi_typeof(env, value, &type); status != napi_ok) {
    throw_error(env, status, fmt::format("Failed to read the type of `{}`", name));
    return std::nullopt;
  }
  if (type != napi_string) {
    throw_error(env, napi_string_expected,
                fmt::format("{} given for `{}` cannot be converted to a string",
                            describe_value(env, value, type), name));
    return std::nullopt;
  }
  std::size_t length = 0;
  if (napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
      status != napi_ok) {
    throw_error(env, status, fmt::format("Failed to read `{}` as a UTF-8 string", name));
    return std::nullopt;
  }
  std::string text(length + 1, '\0');
  if (napi_status status =
          napi_get_value_string_utf8(env, value, text.data(), text.size(), &length);
      status != napi_ok) {
    throw_error(env, status, fmt::format("Failed to read `{}` as a UTF-8 string", name));
    return std::nullopt;
  }
  text.resize(length);
  return text;
}

std::optional<std::optional<std::string>> to_optional_string(napi_env env, napi_value value,
                                                             const char* name) {
  napi_valuetype type;
  if (napi_status status = napi_typeof(env, value, &type); status != napi_ok) {
    throw_error(env, status, fmt::format("Failed to convert optional argument `{}`", name));
    return std::nullopt;
  }
  if (type == napi_undefined || type == napi_null) return std::optional<std::string>{};
  std::optional<std::string> text = to_string(env, value, name);
  if (!text) return std::nullopt;
  return text;
}

std::optional<std::span<const std::uint8_t>> buffer_bytes(napi_env env, napi_value value) {
  static constexpr const char* kNotABuffer = "Failed to get Buffer pointer and length";
  // Node's napi_get_buffer_info accepts any typed array or DataView; bytes are only unambiguous
  // for Uint8Array, of which Buffer is a subclass. The typed array's own info gives its type,
  // its length and its first byte in one call, and refuses (InvalidArg) what is not one.
  napi_typedarray_type array_type = napi_int8_array;
  std::size_t length = 0;
  void* data = nullptr;
  if (napi_status status =
          napi_get_typedarray_info(env, value, &array_type, &length, &data, nullptr, nullptr);
      status != napi_ok) {
    throw_error(env, status, kNotABuffer);
    return std::nullopt;
  }
  if (array_type != napi_uint8_array) {
    throw_error(env, napi_invalid_arg, kNotABuffer);
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), length);
}

napi_value make_boolean(napi_env env, bool value) {
  napi_value result;
  if (napi_status status = napi_get_boolean(env, value, &result); status != napi_ok) {
    throw_error(env, status, "Failed to create a boolean value");
    return nullptr;
  }
  return result;
}

napi_value make_int32(napi_env env, std::int32_t value) {
  napi_value result;
  if (napi_status status = napi_create_int32(env, value, &result); status != napi_ok) {
    throw_error(env, status, "Failed to create an int32 value");
    return nullptr;
  }
  return result;
}

napi_value make_uint32(napi_env env, std::uint32_t value) {
  napi_value result;
  if (napi_status status = napi_create_uint32(env, value, &result); status != napi_ok) {
    throw_error(env, status, "Failed to create a uint32 value");
    return nullptr;
  }
  return result;
}

napi_value make_string(napi_env env, const std::string& value) {
  napi_value result;
  if (napi_status status = napi_create_string_utf8(env, value.data(), value.size(), &result);
      status != napi_ok) {
    throw_error(env, status, "Failed to create a string value");
    return nullptr;
  }
  return result;
}

napi_value make_null(napi_env env) {
  napi_value result;
  if (napi_status status = napi_get_null(env, &result); status != napi_ok) {
    throw_error(env, status, "Failed to get the null value");
    return nullptr;
  }
  return result;
}

napi_value make_undefined(napi_env env) {
  napi_value result;
  if (napi_status status = napi_get_undefined(env, &result); status != napi_ok) {
    throw_error(env, status, "Failed to get the undefined value");
    return nullptr;
  }
  return result;
}

napi_value make_byte_array(napi_env env, std::span<const std::uint8_t> bytes) {
  napi_value array;
  if (napi_status status = napi_create_array_with_length(env, bytes.size(), &array);
      status != napi_ok) {
    throw_error(env, status, "Failed to create an array");
    return nullptr;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    napi_value element = make_uint32(env, bytes[i]);
    if (!element) return nullptr;
    if (napi_status status = napi_set_element(env, array, static_cast<std::uint32_t>(i), element);
        status != napi_ok) {
      throw_error(env, status, fmt::format("Failed to set element with index `{}`", i));
      return nullptr;
    }
  }
  return array;
}

napi_value make_frame_buffer(napi_env env, std::span<const std::uint8_t> frame) {
  napi_value result;
  if (napi_status status =
          napi_create_buffer_copy(env, frame.size(), frame.data(), nullptr, &result);
      status != napi_ok) {
    throw_error(env, status, "Failed to copy a frame into a Buffer");
    return nullptr;
  }
  return result;
}

napi_value make_frame_array(napi_env env, std::vector<Bytes> frames) {
  napi_value array;
  if (napi_status status = napi_create_array_with_length(env, frames.size(), &array);
      status != napi_ok) {
    throw_error(env, status, "Failed to create an array");
    return nullptr;
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    napi_value buffer = make_frame_buffer(env, frames[i]);
    if (!buffer) return nullptr;
    if (napi_status status = napi_set_element(env, array, static_cast<std::uint32_t>(i), buffer);
        status != napi_ok) {
      throw_error(env, status, fmt::format("Failed to set element with index `{}`", i));
      return nullptr;
    }
  }
  return array;
}

}  // namespace torvane::napi
