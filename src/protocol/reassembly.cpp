#include "protocol/reassembly.hpp"

#include <algorithm>

namespace torvane::protocol {

namespace {

// What the allocator adds to each block it hands out (its header and rounding), and what a node
// of the map and of the touch list holds beside its value: close enough to the real cost that an
// owner's budget means what it says.
constexpr std::size_t kAllocationOverhead = 16;
constexpr std::size_t kNodeLinks = 2 * sizeof(void*);

}  // namespace

std::size_t ReassemblyTable::entry_cost(std::size_t slots) {
  const std::size_t map_node = sizeof(EntryMap::value_type) + kNodeLinks + kAllocationOverhead;
  const std::size_t list_node = sizeof(std::uint16_t) + kNodeLinks + kAllocationOverhead;
  const std::size_t slot_list =
      slots == 0 ? 0 : slots * sizeof(std::optional<Bytes>) + kAllocationOverhead;
  return map_node + list_node + slot_list;
}

std::size_t ReassemblyTable::payload_cost(std::size_t payload_size) {
  // An empty vector allocates nothing.
  return payload_size == 0 ? 0 : payload_size + kAllocationOverhead;
}

ReassemblyTable::ReassemblyTable(ReassemblyLimits limits) : limits_(limits) {}

std::size_t ReassemblyTable::entries() const { return entries_.size(); }

std::size_t ReassemblyTable::buffered_bytes() const { return buffered_bytes_; }

bool ReassemblyTable::has_entry(std::uint16_t frame_id) const {
  return entries_.contains(frame_id);
}

std::optional<ReassembledFrame> ReassemblyTable::add(const ChunkView& chunk,
                                                     Clock::time_point now) {
  expire(now);
  // Larger than the whole budget: it could never be stored, so it must not push anything out.
  if (chunk.payload.size() > limits_.max_bytes) return std::nullopt;

  const std::int64_t sequence = unwrap(chunk.frame_id);
  auto entry = entries_.find(chunk.frame_id);
  if (entry != entries_.end() && entry->second.sequence != sequence) {
    // Left over from the previous turn of the sender's counter: that frame will never complete.
    drop(entry);
    entry = entries_.end();
  }
  if (entry == entries_.end()) {
    entry = open_entry(chunk, sequence, now);
    if (entry == entries_.end()) return std::nullopt;
  }

  auto& slots = entry->second.slots;
  if (chunk.index >= slots.size() || slots[chunk.index].has_value()) return std::nullopt;
  Entry& target = entry->second;
  // The chunk that completes the frame goes straight into it: never stored, it needs no room.
  if (target.received + 1u == slots.size()) return complete(entry, chunk);

  if (!make_room_for(chunk.payload.size(), entry)) return std::nullopt;

  slots[chunk.index].emplace(chunk.payload.begin(), chunk.payload.end());
  ++target.received;
  target.stored_bytes += chunk.payload.size();
  buffered_bytes_ += chunk.payload.size();
  charged_bytes_ += payload_cost(chunk.payload.size());
  target.last_touch = now;
  return std::nullopt;
}

std::int64_t ReassemblyTable::unwrap(std::uint16_t frame_id) {
  if (!newest_sequence_) {
    newest_sequence_ = frame_id;
    return frame_id;
  }
  const auto newest_id = static_cast<std::uint16_t>(*newest_sequence_);
  const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(frame_id - newest_id));
  const std::int64_t sequence = *newest_sequence_ + delta;
  if (delta > 0) newest_sequence_ = sequence;
  return sequence;
}

std::size_t ReassemblyTable::expire(Clock::time_point now) {
  // Touch order is time order, so the stale entries are all at the front.
  std::size_t dropped = 0;
  while (!touch_order_.empty()) {
    const auto oldest = entries_.find(touch_order_.front());
    if (now - oldest->second.last_touch <= limits_.max_idle) break;
    drop(oldest);
    ++dropped;
  }
  drops_.idle += dropped;
  return dropped;
}

bool ReassemblyTable::drop_oldest_entry() {
  if (touch_order_.empty()) return false;
  drop_oldest();
  return true;
}

void ReassemblyTable::drop(EntryMap::iterator entry) {
  const Entry& gone = entry->second;
  buffered_bytes_ -= gone.stored_bytes;
  std::size_t charge = entry_cost(gone.slots.size());
  for (const auto& slot : gone.slots) {
    if (slot) charge += payload_cost(slot->size());
  }
  charged_bytes_ -= charge;
  touch_order_.erase(gone.position);
  entries_.erase(entry);
}

void ReassemblyTable::drop_oldest() { drop(entries_.find(touch_order_.front())); }

ReassemblyTable::EntryMap::iterator ReassemblyTable::open_entry(const ChunkView& chunk,
                                                                std::int64_t sequence,
                                                                Clock::time_point now) {
  if (limits_.max_entries == 0) return entries_.end();
  while (entries_.size() >= limits_.max_entries) {
    drop_oldest();
    ++drops_.bounds;
  }

  touch_order_.push_back(chunk.frame_id);
  Entry fresh{
      .slots = std::vector<std::optional<Bytes>>(chunk.count),
      .last_touch = now,
      .position = std::prev(touch_order_.end()),
      .sequence = sequence,
  };
  charged_bytes_ += entry_cost(chunk.count);
  return entries_.emplace(chunk.frame_id, std::move(fresh)).first;
}

bool ReassemblyTable::make_room_for(std::size_t payload_size, EntryMap::iterator entry) {
  // The entry is about to be touched: it is the newest and the last to go.
  touch_order_.splice(touch_order_.end(), touch_order_, entry->second.position);
  while (buffered_bytes_ + payload_size > limits_.max_bytes) {
    if (touch_order_.front() == entry->first) {
      // Its own partial frame leaves no room: the frame cannot be completed within the budget.
      drop(entry);
      ++drops_.bounds;
      return false;
    }
    drop_oldest();
    ++drops_.bounds;
  }
  return true;
}

ReassembledFrame ReassemblyTable::complete(EntryMap::iterator entry, const ChunkView& last) {
  ReassembledFrame result{.frame = {}, .chunk_count = last.count};
  const auto& slots = entry->second.slots;
  result.frame.reserve(entry->second.stored_bytes + last.payload.size());
  for (std::size_t index = 0; index < slots.size(); ++index) {
    const std::span<const std::uint8_t> part =
        index == last.index ? last.payload : std::span<const std::uint8_t>(*slots[index]);
    result.frame.insert(result.frame.end(), part.begin(), part.end());
  }
  drop(entry);
  return result;
}

}  // namespace torvane::protocol
