/*
 * Translates between JavaScript values and native ones for the client's callbacks. Arguments are
 * checked by type first and read second, so a wrong type ends in an error naming the argument or
 * the expected Buffer. Results go through small makers whose nullptr means an error has already
 * been thrown, and the array builders pass that nullptr on through set_element. Batches of
 * received frames take the longest path: make_frame_array splits them into runs, and
 * set_shared_frames copies each run into one slab and hands out views of it.
 */
#include "napi_bindings/napi_convert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "napi_bindings/napi_errors.hpp"

namespace torvane::napi {

namespace {

// Sets array[index]; false, with the error thrown, when `value` is null (its making failed) or
// the setting fails.
bool set_element(napi_env env, napi_value array, std::size_t index, napi_value value) {
  // Lets callers nest a maker call directly as the argument: a failed maker has thrown its own
  // error, so nothing is thrown over it here.
  if (!value) return false;
  if (napi_status status = napi_set_element(env, array, static_cast<std::uint32_t>(index), value);
      status != napi_ok) {
    throw_error(env, status, fmt::format("Failed to set element with index `{}`", index));
    return false;
  }
  return true;
}

// The text of a primitive through the host's own conversion, which runs no JavaScript code for
// primitives (unlike objects, whose toString could be anything).
std::string primitive_text(napi_env env, napi_value value) {
  napi_value text;
  std::size_t length = 0;
  // The first read passes no buffer and only asks for the length in bytes, without the terminator.
  if (napi_coerce_to_string(env, value, &text) != napi_ok ||
      napi_get_value_string_utf8(env, text, nullptr, 0, &length) != napi_ok) {
    return "?";
  }
  // Node-API writes a terminating NUL and counts it in the buffer size, so the text "42" needs 3
  // bytes; the resize below cuts it back to 2.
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
      // The conversion to text drops the literal's suffix, so 5n arrives as "5" and is shown as
      // "5n (bigint)".
      return primitive_text(env, value) + "n (bigint)";
    case napi_symbol:
      return "a symbol";
    case napi_function:
      return "a function";
    case napi_external:
      return "an external value";
    case napi_object: {
      // Starts as false because the status of the check is ignored: should it fail, the value is
      // described as an object.
      bool is_array = false;
      napi_is_array(env, value, &is_array);
      return is_array ? "an array" : "an object";
    }
    // to_string describes only values that are not strings, so this case just completes the
    // switch.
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
  // An argument left out arrives as undefined and is refused here, with "undefined given for `url`
  // cannot be converted to a string".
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
  // Drops the terminator's byte. The length comes from the read and not from a search for NUL, so
  // a NUL inside the text is kept.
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
  // The explicit inner type matters: it gives a filled outer optional holding an absent string,
  // while std::nullopt would make the outer one empty and signal an error.
  if (type == napi_undefined || type == napi_null) return std::optional<std::string>{};
  std::optional<std::string> text = to_string(env, value, name);
  // Without this check a failed conversion would be wrapped by the return below into a filled
  // outer optional, and the caller would take it for an argument left out.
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
  // The length counts elements, which equals bytes only for one-byte types: a Uint16Array of 4
  // elements holds 8 bytes. The type is therefore settled before the span is built.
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
  // The size is passed explicitly, so the text needs no terminator and may contain NULs.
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
    // A failure part way abandons the half-filled array, and the caller sees only nullptr.
    if (!set_element(env, array, i, make_uint32(env, bytes[i]))) return nullptr;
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

namespace {

// Frames up to this size share slabs of kSlabBytes; larger ones get a Buffer each.
constexpr std::size_t kSlabBytes = 64 * 1024;
// Being below kSlabBytes, this guarantees that a shared frame always fits an empty slab. A view
// keeps its whole slab alive, so holding on to one small frame can retain up to 64 KiB.
constexpr std::size_t kLargestShared = 16 * 1024;

// The frames [first, last) copied into one new Buffer and set into `array` as views of it, made
// by the slab's own subarray(), so each is a Buffer like any other.
bool set_shared_frames(napi_env env, napi_value array, const std::vector<Bytes>& frames,
                       std::size_t first, std::size_t last, std::size_t bytes) {
  void* memory = nullptr;
  napi_value slab;
  napi_value subarray;
  // `bytes` must be the exact sum of the sizes in [first, last): the copies below check no bounds,
  // and they fill the slab completely.
  if (napi_status status = napi_create_buffer(env, bytes, &memory, &slab); status != napi_ok) {
    throw_error(env, status, "Failed to create a Buffer for the frames");
    return false;
  }
  if (napi_status status = napi_get_named_property(env, slab, "subarray", &subarray);
      status != napi_ok) {
    throw_error(env, status, "Failed to find Buffer.prototype.subarray");
    return false;
  }
  auto* const data = static_cast<std::uint8_t*>(memory);
  std::size_t offset = 0;
  for (std::size_t i = first; i < last; ++i) {
    std::copy(frames[i].begin(), frames[i].end(), data + offset);
    // subarray takes a start and an exclusive end. Frames of 100 and 50 bytes get (0, 100) and
    // (100, 150).
    std::array<napi_value, 2> bounds{
        make_uint32(env, static_cast<std::uint32_t>(offset)),
        make_uint32(env, static_cast<std::uint32_t>(offset + frames[i].size()))};
    offset += frames[i].size();
    napi_value view;
    if (napi_status status =
            napi_call_function(env, slab, subarray, bounds.size(), bounds.data(), &view);
        status != napi_ok) {
      throw_error(env, status, "Failed to make a Buffer of a frame");
      return false;
    }
    // `i` counts over the whole batch, not within the run, so frames keep their order across
    // slabs.
    if (!set_element(env, array, i, view)) return false;
  }
  return true;
}

}  // namespace

napi_value make_frame_array(napi_env env, std::vector<Bytes> frames) {
  napi_value array;
  if (napi_status status = napi_create_array_with_length(env, frames.size(), &array);
      status != napi_ok) {
    throw_error(env, status, "Failed to create an array");
    return nullptr;
  }
  // Runs of frames that fit a slab together; a large frame ends a run and stands alone.
  std::size_t run_start = 0;
  std::size_t run_bytes = 0;
  // Closes the run [run_start, end) and starts an empty one at `end`. An empty run succeeds
  // without creating a Buffer.
  const auto end_run = [&](std::size_t end) {
    const bool done =
        run_start == end || set_shared_frames(env, array, frames, run_start, end, run_bytes);
    run_start = end;
    run_bytes = 0;
    return done;
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t size = frames[i].size();
    if (size > kLargestShared) {
      // The pending run is closed first, while it still ends just before this frame.
      if (!end_run(i) || !set_element(env, array, i, make_frame_buffer(env, frames[i]))) {
        return nullptr;
      }
      // Steps past the large frame, which end_run left as the start of the next run. Sizes of 10,
      // 20 and 5 KiB give a slab for frame 0, a Buffer for frame 1 and a slab for frame 2.
      run_start = i + 1;
      continue;
    }
    // A run may fill the slab exactly: four frames of 16 KiB share one, and a fifth closes that
    // run and opens the next. The size is added only afterwards, since end_run resets the sum.
    if (run_bytes + size > kSlabBytes && !end_run(i)) return nullptr;
    run_bytes += size;
  }
  // The last run has no later frame to close it. With no frames at all this does nothing and the
  // result is an empty array.
  if (!end_run(frames.size())) return nullptr;
  return array;
}

}  // namespace torvane::napi
