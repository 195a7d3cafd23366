#pragma once

// Header blocks through nghttp3's QPACK encoder and decoder, used standalone with a dynamic table
// of capacity 0: blocks refer only to the static table and literals, so no encoder or decoder
// stream traffic is ever needed and every block decodes on its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "transport/h3/error.hpp"
#include "util/result.hpp"

struct nghttp3_qpack_encoder;
struct nghttp3_qpack_decoder;

namespace torvane::transport::h3 {

struct HeaderField {
  std::string name;
  std::string value;
  bool operator==(const HeaderField&) const = default;
};
using HeaderList = std::vector<HeaderField>;

// Bound on a decoded header list: the sum over fields of name + value + 32 (the usual HTTP
// field-section size accounting). The requests and responses of a session are a few hundred bytes.
inline constexpr std::size_t kDefaultMaxHeaderListSize = 16 * 1024;

class QpackEncoder {
 public:
  static Result<QpackEncoder> create();

  // The header block (prefix, then field lines) for `fields`, in order. Names must already be
  // lowercase.
  Result<Bytes> encode(std::int64_t stream_id, std::span<const HeaderField> fields);

 private:
  struct Deleter {
    void operator()(nghttp3_qpack_encoder* encoder) const;
  };
  explicit QpackEncoder(std::unique_ptr<nghttp3_qpack_encoder, Deleter> encoder)
      : encoder_(std::move(encoder)) {}
  std::unique_ptr<nghttp3_qpack_encoder, Deleter> encoder_;
};

class QpackDecoder {
 public:
  static Result<QpackDecoder> create(std::size_t max_header_list_size = kDefaultMaxHeaderListSize);

  // Decodes one whole header block (a HEADERS frame's payload). Errors: malformed block,
  // reference to the dynamic table, list above the bound. A failed block does not affect the
  // next one.
  Result<HeaderList> decode(std::int64_t stream_id, ByteSpan block);
  // Whether the last decode() failed only because the list is above the bound.
  bool last_block_too_large() const { return too_large_; }

 private:
  struct Deleter {
    void operator()(nghttp3_qpack_decoder* decoder) const;
  };
  static Result<std::unique_ptr<nghttp3_qpack_decoder, Deleter>> new_decoder();
  QpackDecoder(std::unique_ptr<nghttp3_qpack_decoder, Deleter> decoder, std::size_t max_size)
      : decoder_(std::move(decoder)), max_header_list_size_(max_size) {}
  std::unique_ptr<nghttp3_qpack_decoder, Deleter> decoder_;
  std::size_t max_header_list_size_;
  bool too_large_ = false;
};

// One-shot forms for callers that encode or decode once per stream.
Result<Bytes> encode_header_block(std::span<const HeaderField> fields, std::int64_t stream_id = 0);
Result<HeaderList> decode_header_block(
    ByteSpan block, std::int64_t stream_id = 0,
    std::size_t max_header_list_size = kDefaultMaxHeaderListSize);

}  // namespace torvane::transport::h3
