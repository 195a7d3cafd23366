/*
 * Groups outgoing packets into segmented sends and cuts coalesced receive buffers back into
 * packets. Neither direction copies payload: runs are index ranges into the caller's packets, and
 * segments are views into the caller's buffer, which must outlive them.
 */
#include "transport/quic/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cstring>

namespace torvane::transport::quic {

// Sizes 1200, 1200, 800, 1200 to one peer give the runs {0, 3, 1200} and {3, 1, 1200}: the
// 800-byte packet closes the first.
void plan_send_runs(std::span<const OutgoingPacket> packets, std::vector<SendRun>& out) {
  out.clear();
  SendRun run;
  std::size_t run_bytes = 0;
  bool run_closed = false;  // its last packet was shorter than the segment size
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::size_t size = packets[i].bytes.size();
    // The byte limit often bites before the count: at 1200 bytes a run stops at 54 packets (64,800
    // bytes), as a 55th would exceed 65,000.
    const bool fits = run.count > 0 && !run_closed && size <= run.segment_size &&
                      run.count < kMaxSegmentsPerSend && run_bytes + size <= kMaxBytesPerSend &&
                      packets[i].to == packets[run.first].to;
    if (!fits) {
      if (run.count > 0) out.push_back(run);
      run = SendRun{i, 1, size};
      run_bytes = size;
      run_closed = false;
      continue;
    }
    ++run.count;
    run_bytes += size;
    run_closed = size < run.segment_size;
  }
  if (run.count > 0) out.push_back(run);
}

// Appends without clearing `out`. A 3000-byte buffer with segment size 1200 yields 1200, 1200 and
// 600 bytes.
void split_coalesced(std::span<const std::uint8_t> buffer, std::size_t segment_size,
                     std::vector<std::span<const std::uint8_t>>& out) {
  if (buffer.empty()) return;
  if (segment_size == 0 || segment_size >= buffer.size()) {
    out.push_back(buffer);
    return;
  }
  for (std::size_t offset = 0; offset < buffer.size(); offset += segment_size) {
    out.push_back(buffer.subspan(offset, std::min(segment_size, buffer.size() - offset)));
  }
}

std::size_t coalesced_segment_size(const msghdr& message) {
  // CMSG_NXTHDR takes a mutable header but only reads it.
  auto& header = const_cast<msghdr&>(message);
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      // Copied out because control data is raw bytes with no promise of alignment for an int.
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? static_cast<std::size_t>(size) : 0;
    }
  }
  return 0;
}

}  // namespace torvane::transport::quic
