#pragma once

// Converting arguments from JavaScript and results to it. Every function that can fail throws
// the JavaScript error itself and then returns an empty value (nullptr or std::nullopt), which
// the callback hands back to Node-API as "no value".

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/channel.hpp"

namespace torvane::napi {

// A string argument, taken as UTF-8; no coercion from other types. `name` appears in the error.
std::optional<std::string> to_string(napi_env env, napi_value value, const char* name);

// undefined and null give an absent string; anything else must be a string. The outer optional
// is empty after an error was thrown.
std::optional<std::optional<std::string>> to_optional_string(napi_env env, napi_value value,
                                                             const char* name);

// The bytes of a Buffer (any Uint8Array), read in place. The argument of a call stays alive
// until the call returns, so the bytes may be read until then without a reference.
std::optional<std::span<const std::uint8_t>> buffer_bytes(napi_env env, napi_value value);

napi_value make_boolean(napi_env env, bool value);
napi_value make_int32(napi_env env, std::int32_t value);
napi_value make_uint32(napi_env env, std::uint32_t value);
napi_value make_string(napi_env env, const std::string& value);
napi_value make_null(napi_env env);
napi_value make_undefined(napi_env env);

// A plain Array of numbers, not a Buffer.
napi_value make_byte_array(napi_env env, std::span<const std::uint8_t> bytes);

// A Buffer of the host's own holding a copy of the frame. Taking the frame's memory over instead
// saves the copy but gives every Buffer a weak handle and a finalizer, and collecting tens of
// thousands of those stalled the JavaScript thread for hundreds of milliseconds under a flood.
napi_value make_frame_buffer(napi_env env, std::span<const std::uint8_t> frame);

// An Array of Buffers, created once at its final length. Frames up to 16 KiB share slabs of up
// to 64 KiB, as the host's pooled Buffers share its pool: a Buffer of its own per frame cost
// the JavaScript thread about 2.4 µs a frame (an allocation, a backing store, its release), a
// view of a slab a fifth of that. Each frame is still a Buffer of its own length and offset;
// only its `buffer` is the slab's.
napi_value make_frame_array(napi_env env, std::vector<Bytes> frames);

}  // namespace torvane::napi
