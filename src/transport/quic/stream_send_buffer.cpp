/*
 * Keeps a stream's bytes in a queue of chunks addressed by stream offset. Bytes enter at
 * end_offset_, sent_offset_ moves over them as QUIC takes them, and acked_offset_ follows and
 * frees whole chunks at the front. A sender calls unsent, offers the views to QUIC, then reports
 * what was taken through mark_sent before asking again.
 */
#include "transport/quic/stream_send_buffer.hpp"

#include <algorithm>

namespace torvane::transport::quic {

void StreamSendBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (!chunks_.empty()) {
    Chunk& last = chunks_.back();
    // Growing the vector may move its bytes, so only a chunk with nothing sent qualifies. Views
    // from unsent that were not marked sent do not survive an append.
    if (last.offset >= sent_offset_ && last.bytes.size() + bytes.size() <= kMergeLimit) {
      last.bytes.insert(last.bytes.end(), bytes.begin(), bytes.end());
      end_offset_ += bytes.size();
      return;
    }
  }
  chunks_.push_back(Chunk{end_offset_, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  end_offset_ += bytes.size();
}

std::size_t StreamSendBuffer::unsent(std::span<std::span<const std::uint8_t>> out) const {
  std::size_t filled = 0;
  for (std::size_t i = first_unsent_; i < chunks_.size() && filled < out.size(); ++i) {
    const Chunk& chunk = chunks_[i];
    // Only the first chunk can be partly sent: with offset 100 and sent_offset_ 140, its view
    // starts 40 bytes in.
    const std::size_t skip = sent_offset_ > chunk.offset ? sent_offset_ - chunk.offset : 0;
    out[filled++] = std::span<const std::uint8_t>(chunk.bytes).subspan(skip);
  }
  return filled;
}

bool StreamSendBuffer::views_reach_end(std::span<const std::span<const std::uint8_t>> views) const {
  std::uint64_t total = 0;
  for (const auto& view : views) total += view.size();
  return sent_offset_ + total == end_offset_;
}

void StreamSendBuffer::mark_sent(std::size_t count, bool fin) {
  sent_offset_ = std::min(end_offset_, sent_offset_ + count);
  // A FIN counts only once every byte has gone, so a partial write leaves it pending.
  if (fin && sent_offset_ == end_offset_) fin_sent_ = true;
  while (first_unsent_ < chunks_.size() && chunks_[first_unsent_].end() <= sent_offset_) {
    ++first_unsent_;
  }
}

void StreamSendBuffer::acknowledge(std::uint64_t offset, std::uint64_t length) {
  // The range is taken to extend the acknowledged prefix: everything below its end counts as
  // acknowledged. Repeated or older ranges change nothing.
  acked_offset_ = std::max(acked_offset_, std::min(end_offset_, offset + length));
  while (!chunks_.empty() && chunks_.front().end() <= acked_offset_) {
    chunks_.pop_front();
    // Removing the front chunk shifts every index down by one.
    if (first_unsent_ > 0) --first_unsent_;
  }
}

}  // namespace torvane::transport::quic
