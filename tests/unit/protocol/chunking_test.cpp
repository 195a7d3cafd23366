/*
 * Checks how a frame is cut into datagrams and how a chunk is read back. Each size case is
 * produced two ways, as ready-made datagrams and written into exact-length buffers, and both must
 * agree in sizes and bytes. A frame of up to 950 bytes travels whole behind one type byte; a
 * larger one is cut into pieces of 900 bytes, each behind a five-byte header. Parsing is tested on
 * handwritten headers, then on the builder's own output, which ties the two directions together.
 */
#include "protocol/chunking.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "../common/case_name.hpp"

namespace torvane::protocol {
namespace {

// Neighbouring chunks differ at the same offset, so swapping or repeating them shows up: byte 0 is
// 0, while byte 900 is 6300 + 3 = 6303, which is 159 modulo 256.
Bytes patterned_frame(std::size_t size) {
  Bytes frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return frame;
}

struct SizeCase {
  const char* name;
  std::size_t frame_size;
  std::vector<std::size_t> datagram_sizes;  // a single entry: one Frame datagram
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class DatagramSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(DatagramSizes, CutsTheFrameAndKeepsEveryByte) {
  const auto& [name, frame_size, expected_sizes] = GetParam();
  const Bytes frame = patterned_frame(frame_size);
  constexpr std::uint16_t kFrameId = 0xA5C3;

  std::vector<Bytes> datagrams;
  if (needs_chunks(frame_size)) {
    ASSERT_TRUE(fits_in_chunks(frame_size));
    datagrams = make_chunk_datagrams(frame, kFrameId);
  } else {
    datagrams.push_back(make_frame_datagram(frame));
  }

  ASSERT_EQ(datagrams.size(), expected_sizes.size());
  Bytes carried;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const Bytes& datagram = datagrams[i];
    ASSERT_EQ(datagram.size(), expected_sizes[i]) << "datagram " << i;
    // Equal capacity shows that the buffer was sized exactly, with no spare room left from growing
    // it.
    EXPECT_EQ(datagram.capacity(), datagram.size()) << "datagram " << i;
    std::size_t header = 1;
    if (needs_chunks(frame_size)) {
      header = kChunkHeader;
      EXPECT_EQ(datagram[0], 0x02);
      // The frame id goes high byte first: 0xA5C3 is written as 0xA5, then 0xC3.
      EXPECT_EQ(datagram[1], 0xA5);
      EXPECT_EQ(datagram[2], 0xC3);
      EXPECT_EQ(datagram[3], i);
      EXPECT_EQ(datagram[4], datagrams.size());
    } else {
      EXPECT_EQ(datagram[0], 0x01);
    }
    // With the headers dropped, the pieces joined in index order must give back the frame without
    // gap or overlap.
    carried.insert(carried.end(), datagram.begin() + header, datagram.end());
  }
  EXPECT_EQ(carried, frame);
}

// Written in place, into a buffer just long enough (so a write past the end would show under
// the sanitizers), the datagrams are the same bytes, and the sizes told beforehand are theirs.
TEST_P(DatagramSizes, WritingInPlaceGivesTheSameDatagrams) {
  const auto& [name, frame_size, expected_sizes] = GetParam();
  const Bytes frame = patterned_frame(frame_size);
  constexpr std::uint16_t kFrameId = 0xA5C3;
  std::vector<Bytes> written;
  std::size_t total = 0;
  for (std::size_t i = 0; i < expected_sizes.size(); ++i) {
    const std::size_t told = needs_chunks(frame_size) ? chunk_datagram_size(frame_size, i)
                                                      : frame_datagram_size(frame_size);
    ASSERT_EQ(told, expected_sizes[i]) << "datagram " << i;
    Bytes out(told);
    const std::size_t length = needs_chunks(frame_size)
                                   ? write_chunk_datagram(out, frame, kFrameId, i)
                                   : write_frame_datagram(out, frame);
    EXPECT_EQ(length, told) << "datagram " << i;
    total += length;
    written.push_back(std::move(out));
  }
  if (needs_chunks(frame_size)) {
    // The predicted total includes the headers: a 951-byte frame takes 905 + 56 = 961 bytes.
    EXPECT_EQ(total, chunked_frame_bytes(frame_size));
    EXPECT_EQ(written, make_chunk_datagrams(frame, kFrameId));
  } else {
    EXPECT_EQ(written, std::vector<Bytes>{make_frame_datagram(frame)});
  }
}

// A last_payload of zero means the frame ends on a chunk boundary and has no short chunk.
// chunk_sizes(2, 1) gives 905, 905 and 6.
std::vector<std::size_t> chunk_sizes(std::size_t full_chunks, std::size_t last_payload) {
  std::vector<std::size_t> sizes(full_chunks, kChunkHeader + kChunkPayload);
  if (last_payload > 0) sizes.push_back(kChunkHeader + last_payload);
  return sizes;
}

INSTANTIATE_TEST_SUITE_P(
    Chunking, DatagramSizes,
    testing::Values(SizeCase{"EmptyFrame", 0, {1}}, SizeCase{"OneByte", 1, {2}},
                    SizeCase{"LargestWholeFrame", 950, {951}},
                    SizeCase{"SmallestChunkedFrame", 951, chunk_sizes(1, 51)},
                    SizeCase{"TwoFullChunks", 1800, chunk_sizes(2, 0)},
                    SizeCase{"OneByteIntoAThirdChunk", 1801, chunk_sizes(2, 1)},
                    SizeCase{"LargestChunkedFrame", 229500, chunk_sizes(255, 0)}),
    testing_support::CaseName{});

// One byte more than 255 * 900 = 229500 would need a 256th chunk, which the header's one-byte
// count cannot express.
TEST(ChunkingLimits, BoundariesOfTheTwoFormats) {
  EXPECT_FALSE(needs_chunks(950));
  EXPECT_TRUE(needs_chunks(951));
  EXPECT_EQ(chunk_count(951), 2u);
  EXPECT_EQ(chunk_count(229500), 255u);
  EXPECT_TRUE(fits_in_chunks(229500));
  EXPECT_FALSE(fits_in_chunks(229501));
}

// When parses is false the fields after it are not compared, as the test returns first.
struct ParseCase {
  const char* name;
  Bytes datagram;
  bool parses;
  std::uint16_t frame_id;
  std::uint8_t index;
  std::uint8_t count;
  Bytes payload;
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class ParseChunk : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseChunk, ReadsTheHeaderAndTakesTheRestAsPayload) {
  const ParseCase& c = GetParam();
  const auto chunk = parse_chunk(c.datagram);
  ASSERT_EQ(chunk.has_value(), c.parses);
  if (!chunk) return;
  EXPECT_EQ(chunk->frame_id, c.frame_id);
  EXPECT_EQ(chunk->index, c.index);
  EXPECT_EQ(chunk->count, c.count);
  EXPECT_EQ(Bytes(chunk->payload.begin(), chunk->payload.end()), c.payload);
  if (!chunk->payload.empty()) {
    // The payload is a view into the datagram, not a copy, so the datagram must outlive the parsed
    // chunk.
    EXPECT_EQ(chunk->payload.data(), c.datagram.data() + 5);
  }
}

// Four bytes fail because the header takes five; exactly five parse and leave an empty payload. A
// type byte of 0x07 parses too, so telling chunks from other datagrams is left to the caller.
INSTANTIATE_TEST_SUITE_P(
    Chunking, ParseChunk,
    testing::Values(
        ParseCase{"Empty", {}, false, 0, 0, 0, {}},
        ParseCase{"FourBytes", {0x02, 0x12, 0x34, 0x00}, false, 0, 0, 0, {}},
        ParseCase{"FiveBytesEmptyPayload", {0x02, 0x12, 0x34, 0x03, 0x07}, true, 0x1234, 3, 7, {}},
        ParseCase{
            "SixBytes", {0x02, 0xFF, 0x00, 0xFE, 0xFF, 0x42}, true, 0xFF00, 0xFE, 0xFF, {0x42}},
        ParseCase{"TypeByteNotChecked",
                  {0x07, 0x00, 0x01, 0x00, 0x01, 9, 8},
                  true,
                  0x0001,
                  0,
                  1,
                  {9, 8}}),
    testing_support::CaseName{});

TEST(ChunkingRoundTrip, ParsedChunksMatchWhatWasBuilt) {
  const Bytes frame = patterned_frame(2000);
  const auto datagrams = make_chunk_datagrams(frame, 65535);
  ASSERT_EQ(datagrams.size(), 3u);
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const auto chunk = parse_chunk(datagrams[i]);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->frame_id, 65535);
    EXPECT_EQ(chunk->index, i);
    EXPECT_EQ(chunk->count, 3);
    // Chunk i starts at i * 900, so the payloads are matched at offsets 0, 900 and 1800, the last
    // one carrying 200 bytes.
    EXPECT_TRUE(std::equal(chunk->payload.begin(), chunk->payload.end(),
                           frame.begin() + static_cast<std::ptrdiff_t>(i * kChunkPayload)));
  }
}

}  // namespace
}  // namespace torvane::protocol
