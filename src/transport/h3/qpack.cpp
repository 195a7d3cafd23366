/*
 * Converts header lists to QPACK blocks and back through nghttp3, with the dynamic table held at
 * capacity 0. Encoding points nghttp3 at the caller's strings and joins the prefix and field lines
 * it writes. Decoding calls nghttp3 in a loop, copying out one field at a time while a running
 * size is checked against the bound. The decoder object outlives a block and is replaced after a
 * decoding failure, whereas a stream context lasts for one block. Small owner types release what
 * nghttp3 allocates on each return path.
 */
#include "transport/h3/qpack.hpp"

#include <fmt/format.h>
#include <nghttp3/nghttp3.h>

namespace torvane::transport::h3 {
namespace {

// The three output buffers of one encode call; nghttp3 allocates them.
class EncoderBuffer {
 public:
  // Starts the buffer empty, so the destructor may free it even if the encoder wrote nothing.
  EncoderBuffer() { nghttp3_buf_init(&buf_); }
  ~EncoderBuffer() { nghttp3_buf_free(&buf_, nghttp3_mem_default()); }
  // A copy would share the same allocation and free it a second time.
  EncoderBuffer(const EncoderBuffer&) = delete;
  EncoderBuffer& operator=(const EncoderBuffer&) = delete;

  nghttp3_buf* get() { return &buf_; }
  ByteSpan bytes() const { return {buf_.pos, nghttp3_buf_len(&buf_)}; }

 private:
  nghttp3_buf buf_;
};

struct StreamContextDeleter {
  void operator()(nghttp3_qpack_stream_context* context) const {
    nghttp3_qpack_stream_context_del(context);
  }
};

struct RcbufRelease {
  // Drops one reference; nghttp3 frees the buffer when its count reaches zero.
  void operator()(nghttp3_rcbuf* buf) const { nghttp3_rcbuf_decref(buf); }
};
using RcbufRef = std::unique_ptr<nghttp3_rcbuf, RcbufRelease>;

// Copies the bytes out, so the string stays valid once the reference is dropped.
std::string text_of(const RcbufRef& buf) {
  nghttp3_vec vec = nghttp3_rcbuf_get_buf(buf.get());
  return std::string(reinterpret_cast<const char*>(vec.base), vec.len);
}

nghttp3_nv to_nv(const HeaderField& field) {
  // nghttp3 copies the strings it keeps, so the const casts never lead to writes.
  return nghttp3_nv{
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(field.name.data())),
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(field.value.data())),
      field.name.size(),
      field.value.size(),
      NGHTTP3_NV_FLAG_NONE,
  };
}

// Accounting of RFC 9114 §4.2.2: name and value lengths plus 32 per field.
constexpr std::size_t kFieldOverhead = 32;

}  // namespace

void QpackEncoder::Deleter::operator()(nghttp3_qpack_encoder* encoder) const {
  nghttp3_qpack_encoder_del(encoder);
}

void QpackDecoder::Deleter::operator()(nghttp3_qpack_decoder* decoder) const {
  nghttp3_qpack_decoder_del(decoder);
}

Result<QpackEncoder> QpackEncoder::create() {
  nghttp3_qpack_encoder* raw = nullptr;
  // The 0 is the dynamic table's maximum capacity, which encode() relies on when it treats encoder
  // stream output as an error.
  if (int rv = nghttp3_qpack_encoder_new(&raw, 0, nghttp3_mem_default()); rv != 0) {
    return Error{fmt::format("cannot create QPACK encoder: {}", nghttp3_strerror(rv))};
  }
  return QpackEncoder(std::unique_ptr<nghttp3_qpack_encoder, Deleter>(raw));
}

Result<Bytes> QpackEncoder::encode(std::int64_t stream_id, std::span<const HeaderField> fields) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  // The entries point into the strings of `fields` without copying them, so those must stay
  // unchanged until the encode call below returns.
  for (const HeaderField& field : fields) nva.push_back(to_nv(field));

  EncoderBuffer prefix, field_lines, encoder_stream;
  int rv = nghttp3_qpack_encoder_encode(encoder_.get(), prefix.get(), field_lines.get(),
                                        encoder_stream.get(), stream_id, nva.data(), nva.size());
  if (rv != 0) return Error{fmt::format("cannot encode header block: {}", nghttp3_strerror(rv))};
  // Bytes here would be table insertions the peer needs before it can read the block. No caller is
  // given them to send, so the block is withheld.
  if (!encoder_stream.bytes().empty()) {
    return Error{"QPACK encoder wanted the dynamic table, which is disabled"};
  }
  // nghttp3 writes the two parts to separate buffers; on the wire the prefix comes first.
  Bytes block(prefix.bytes().begin(), prefix.bytes().end());
  block.insert(block.end(), field_lines.bytes().begin(), field_lines.bytes().end());
  return block;
}

Result<std::unique_ptr<nghttp3_qpack_decoder, QpackDecoder::Deleter>> QpackDecoder::new_decoder() {
  nghttp3_qpack_decoder* raw = nullptr;
  // The zeros are the dynamic table's maximum capacity and the number of streams that may be
  // blocked waiting for insertions.
  if (int rv = nghttp3_qpack_decoder_new(&raw, 0, 0, nghttp3_mem_default()); rv != 0) {
    return Error{fmt::format("cannot create QPACK decoder: {}", nghttp3_strerror(rv))};
  }
  return std::unique_ptr<nghttp3_qpack_decoder, Deleter>(raw);
}

Result<QpackDecoder> QpackDecoder::create(std::size_t max_header_list_size) {
  auto decoder = new_decoder();
  if (!decoder) return decoder.error();
  return QpackDecoder(std::move(decoder.value()), max_header_list_size);
}

Result<HeaderList> QpackDecoder::decode(std::int64_t stream_id, ByteSpan block) {
  nghttp3_qpack_stream_context* raw_context = nullptr;
  if (int rv = nghttp3_qpack_stream_context_new(&raw_context, stream_id, nghttp3_mem_default());
      rv != 0) {
    return Error{fmt::format("cannot create QPACK stream context: {}", nghttp3_strerror(rv))};
  }
  std::unique_ptr<nghttp3_qpack_stream_context, StreamContextDeleter> context(raw_context);

  // Cleared before reading, so a malformed block that follows an oversized one is not reported as
  // too large as well.
  too_large_ = false;
  HeaderList fields;
  std::size_t list_size = 0;
  const std::uint8_t* src = block.data();
  std::size_t left = block.size();
  // A call reports at most one field, so the loop calls again from where the last one stopped
  // until FINAL, an error or a lack of progress.
  while (true) {
    nghttp3_qpack_nv nv{};
    std::uint8_t flags = NGHTTP3_QPACK_DECODE_FLAG_NONE;
    // fin = 1: `block` is the whole header block, so the decoder may report its end.
    nghttp3_ssize consumed = nghttp3_qpack_decoder_read_request(decoder_.get(), context.get(), &nv,
                                                                &flags, src, left, 1);
    if (consumed < 0) {
      // nghttp3 refuses every later block once one has failed; with no dynamic table nothing
      // carries over from block to block, so a fresh decoder reads the next one as it should.
      if (auto fresh = new_decoder()) decoder_ = std::move(fresh.value());
      return Error{fmt::format("cannot decode header block: {}",
                               nghttp3_strerror(static_cast<int>(consumed)))};
    }
    src += consumed;
    left -= static_cast<std::size_t>(consumed);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      // With EMIT set, nghttp3 hands over a reference to both buffers. Taking them at once
      // releases them on the too-large return too.
      RcbufRef name(nv.name), value(nv.value);
      HeaderField field{text_of(name), text_of(value)};
      // For example, ":status" with "200" counts 7 + 3 + 32 = 42 bytes.
      list_size += field.name.size() + field.value.size() + kFieldOverhead;
      // Checked before the field is stored, which stops a small block from expanding into a huge
      // list. With the default bound a list of 16384 bytes passes and one of 16385 does not.
      if (list_size > max_header_list_size_) {
        too_large_ = true;
        return Error{fmt::format("header list is larger than {} bytes", max_header_list_size_)};
      }
      fields.push_back(std::move(field));
    }
    // Tested after EMIT, so a field reported in the same call is stored before the loop ends.
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
      return Error{"header block refers to the dynamic table, which is disabled"};
    }
    // Neither input used nor a field produced means that another call would see the same state,
    // and the loop would not end. Zero bytes consumed together with EMIT is still progress.
    if (consumed == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
      return Error{"cannot decode header block: it ends in the middle of a field"};
    }
  }
  if (left != 0) return Error{"cannot decode header block: bytes after its end"};
  return fields;
}

// A throwaway encoder is enough because no table state has to carry over between blocks.
Result<Bytes> encode_header_block(std::span<const HeaderField> fields, std::int64_t stream_id) {
  auto encoder = QpackEncoder::create();
  if (!encoder) return encoder.error();
  return encoder->encode(stream_id, fields);
}

Result<HeaderList> decode_header_block(ByteSpan block, std::int64_t stream_id,
                                       std::size_t max_header_list_size) {
  auto decoder = QpackDecoder::create(max_header_list_size);
  if (!decoder) return decoder.error();
  return decoder->decode(stream_id, block);
}

}  // namespace torvane::transport::h3
