// LZX decoding for cabinet folders.
//
// What real cabinets do that a first reading of the format does not say:
//  - Every data block (frame) starts the bit stream afresh on a 16-bit
//    boundary: bits left over at the end of a frame are padding, never the
//    start of the next code.  An LZX block, on the other hand, runs on across
//    frames, and so may an uncompressed block's raw bytes.
//  - The Intel E8 header bit and its translation size come once, before the
//    first block header of the stream, never again until a reset.
//  - An uncompressed block realigns to 16 bits with 1 to 16 bits of padding
//    (an already aligned stream still skips a whole word), then holds R0, R1
//    and R2 as raw 32-bit values; a block of odd size is followed by one pad
//    byte, skipped before the next block header.
//  - Tree lengths are sent as differences to the lengths of the tree before,
//    so they persist from block to block and only a reset clears them.
//  - A length tree may be empty (every length 0) when no match is long
//    enough to need it; that is valid as long as nothing is decoded from it.
//    An empty main tree cannot decode anything, and any attempt is an error.
//  - E8 translation stops after 32768 frames, and is never applied within
//    the last 10 bytes of a frame or to a frame of 10 bytes or fewer.
//  - A match may not reach back before the first byte of the stream; the
//    window holds nothing meaningful there, least of all after a reset.
#include "cabinet/lzx.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

namespace cabinet {
namespace {

constexpr std::uint32_t kSignature = 0x4349444C;  // "LDIC" in memory

constexpr int kNumChars = 256;
constexpr int kMaxPositionSlots = 50;
constexpr int kMainTreeMax = kNumChars + 8 * kMaxPositionSlots;  // 656
constexpr int kLengthTreeSize = 249;
constexpr int kAlignedTreeSize = 8;
constexpr int kPretreeSize = 20;
constexpr int kMaxCodeLength = 16;
constexpr int kMinMatch = 2;
constexpr std::uint32_t kE8FrameLimit = 32768;

enum BlockType : std::uint8_t {
  kBlockNone = 0,
  kBlockVerbatim = 1,
  kBlockAligned = 2,
  kBlockUncompressed = 3,
};

struct SlotTables {
  std::uint8_t extra_bits[kMaxPositionSlots];
  std::uint32_t base[kMaxPositionSlots];
  constexpr SlotTables() : extra_bits(), base() {
    std::uint32_t position = 0;
    for (int slot = 0; slot < kMaxPositionSlots; ++slot) {
      int extra = slot < 4 ? 0 : std::min((slot - 2) / 2, 17);
      extra_bits[slot] = static_cast<std::uint8_t>(extra);
      base[slot] = position;
      position += 1u << extra;
    }
  }
};
constexpr SlotTables kSlots;

// ---------------------------------------------------------------------------
// Bit reader.
//
// Contract:
//  - The input is one frame's bytes, read as 16-bit little-endian words whose
//    bits are taken most significant first.
//  - `buffer` holds `left` valid bits aligned at bit 31.  Ensure(n), n <= 17,
//    loads whole words until at least n bits are held; Peek(n) looks at the
//    top n bits without taking them; Drop(n) takes them.
//  - Past the end of the input, words read as zero, so a look ahead at the
//    end of a frame is harmless.  Overrun() tells whether more bits were
//    taken than the input holds: the caller turns that into a data error at
//    the next block header and at the end of the frame.  Nothing is ever
//    read outside [input, input + size).
//  - Uncompressed blocks read bytes: AlignToWord() drops the 1 to 16 bits of
//    padding and gives back any whole word already loaded, so that `pos` is
//    the exact next byte; ReadBytes() then takes raw bytes from there.  Bit
//    reading resumes from `pos` once the block is done.
// ---------------------------------------------------------------------------
class BitReader {
 public:
  BitReader(const std::uint8_t* input, std::uint32_t size) : input_(input), size_(size) {}

  void Ensure(int bits) {
    while (left_ < bits) {
      std::uint32_t word;
      if (pos_ + 2 <= size_) {
        word = static_cast<std::uint32_t>(input_[pos_]) |
               (static_cast<std::uint32_t>(input_[pos_ + 1]) << 8);
      } else {
        word = pos_ < size_ ? input_[pos_] : 0;
      }
      pos_ += 2;
      buffer_ |= word << (16 - left_);
      left_ += 16;
    }
  }
  std::uint32_t Peek(int bits) const { return buffer_ >> (32 - bits); }
  void Drop(int bits) {
    buffer_ <<= bits;
    left_ -= bits;
  }
  std::uint32_t Read(int bits) {
    if (bits == 0) {
      return 0;
    }
    Ensure(bits);
    std::uint32_t value = Peek(bits);
    Drop(bits);
    return value;
  }

  bool Overrun() const {
    return static_cast<std::uint64_t>(pos_) * 8 - static_cast<std::uint64_t>(left_) >
           static_cast<std::uint64_t>(size_) * 8;
  }

  void AlignToWord() {
    Ensure(16);
    int pad = left_ % 16;
    Drop(pad != 0 ? pad : 16);
    if (left_ == 16) {
      pos_ -= 2;
    }
    buffer_ = 0;
    left_ = 0;
  }
  // Byte mode (after AlignToWord): false when the input holds fewer bytes.
  bool ReadBytes(std::uint8_t* to, std::uint32_t count) {
    if (pos_ > size_ || size_ - pos_ < count) {
      return false;
    }
    std::memcpy(to, input_ + pos_, count);
    pos_ += count;
    return true;
  }
  bool SkipByte() {
    if (pos_ >= size_) {
      return false;
    }
    ++pos_;
    return true;
  }

 private:
  const std::uint8_t* input_;
  std::uint32_t size_;
  std::uint32_t pos_ = 0;     // next byte to load; may pass size_ by the zero words
  std::uint32_t buffer_ = 0;  // valid bits at the top
  int left_ = 0;              // number of valid bits in buffer_
};

// ---------------------------------------------------------------------------
// Canonical Huffman decoding: a direct table for codes up to `table_bits`
// long, and for longer codes a walk over the code lengths (rare in
// practice).  An empty tree has no codes at all; decoding from it fails.
// ---------------------------------------------------------------------------
template <int kSymbols, int kTableBits>
struct HuffmanTable {
  static constexpr std::uint16_t kLongCode = 0;
  // Entry: code length << 11 | symbol; length 0 means "longer than the table".
  std::uint16_t table[1 << kTableBits];
  std::uint16_t count[kMaxCodeLength + 1];   // codes of each length
  std::uint16_t first[kMaxCodeLength + 1];   // first canonical code of each length
  std::uint16_t offset[kMaxCodeLength + 1];  // index in `sorted` of each length's first symbol
  std::uint16_t sorted[kSymbols];            // symbols by (length, symbol)

  // False for lengths that do not form a complete prefix code (a tree of
  // only zero lengths is accepted, as an empty tree).
  bool Build(const std::uint8_t* lengths, int symbols) {
    std::fill(std::begin(count), std::end(count), 0);
    for (int i = 0; i < symbols; ++i) {
      ++count[lengths[i]];
    }
    count[0] = 0;
    std::uint32_t space = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
      space += static_cast<std::uint32_t>(count[len]) << (kMaxCodeLength - len);
    }
    std::fill(std::begin(table), std::end(table), kLongCode);
    if (space == 0) {
      return true;
    }
    if (space != (1u << kMaxCodeLength)) {
      return false;
    }
    std::uint32_t code = 0;
    std::uint16_t index = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
      code = (code + count[len - 1]) << 1;
      first[len] = static_cast<std::uint16_t>(code);
      offset[len] = index;
      index = static_cast<std::uint16_t>(index + count[len]);
    }
    std::uint16_t next[kMaxCodeLength + 1];
    std::copy(std::begin(offset), std::end(offset), std::begin(next));
    for (int sym = 0; sym < symbols; ++sym) {
      if (lengths[sym] != 0) {
        sorted[next[lengths[sym]]++] = static_cast<std::uint16_t>(sym);
      }
    }
    for (int len = 1; len <= kTableBits; ++len) {
      for (std::uint16_t k = 0; k < count[len]; ++k) {
        std::uint32_t start = (static_cast<std::uint32_t>(first[len]) + k) << (kTableBits - len);
        std::uint32_t span = 1u << (kTableBits - len);
        auto entry = static_cast<std::uint16_t>((len << 11) | sorted[offset[len] + k]);
        std::fill(table + start, table + start + span, entry);
      }
    }
    return true;
  }

  // The next symbol, or -1 when no code matches (only for an empty tree).
  int Decode(BitReader& bits) const {
    bits.Ensure(kMaxCodeLength);
    std::uint16_t entry = table[bits.Peek(kTableBits)];
    if (entry != kLongCode) {
      bits.Drop(entry >> 11);
      return entry & 0x7FF;
    }
    std::uint32_t code = bits.Peek(kMaxCodeLength);
    for (int len = kTableBits + 1; len <= kMaxCodeLength; ++len) {
      std::uint32_t prefix = code >> (kMaxCodeLength - len);
      std::uint32_t rank = prefix - first[len];
      if (count[len] != 0 && prefix >= first[len] && rank < count[len]) {
        bits.Drop(len);
        return sorted[offset[len] + rank];
      }
    }
    return -1;
  }
};

// All decoder state; one record, allocated zeroed by the creator's allocator.
struct State {
  std::uint8_t* window;       // window_size bytes of history
  std::uint32_t window_size;  // a power of two, 2^15 .. 2^21
  std::uint32_t window_mask;  // window_size - 1
  std::uint32_t window_pos;   // where the next decoded byte goes
  int position_slots;         // from the window size: 30 .. 50
  int main_elements;          // 256 + 8 * position_slots

  std::uint8_t main_lengths[kMainTreeMax];         // persist for the delta coding
  std::uint8_t length_lengths[kLengthTreeSize];    // persist for the delta coding
  std::uint8_t aligned_lengths[kAlignedTreeSize];  // sent whole with each aligned block
  HuffmanTable<kMainTreeMax, 10> main_tree;
  HuffmanTable<kLengthTreeSize, 8> length_tree;
  HuffmanTable<kAlignedTreeSize, 7> aligned_tree;
  HuffmanTable<kPretreeSize, 8> pretree;  // rebuilt for every run of lengths

  std::uint32_t r0, r1, r2;  // repeated offsets, 1 at the start of a stream

  bool stream_header_pending;  // the E8 header bit is still to be read
  BlockType block_type;        // of the block being decoded
  std::uint32_t block_size;    // as the header gave it
  std::uint32_t block_left;    // bytes of the block still to decode; 0: header next
  bool skip_pad_byte;          // an odd-sized uncompressed block just ended

  std::uint32_t e8_size;     // translation size; 0 means no translation
  std::uint64_t stream_pos;  // bytes decoded since the reset (the E8 position too)
  std::uint32_t frames;      // frames decoded since the reset

  bool failed;  // sticky: a data error until the next reset
};

}  // namespace

struct LzxDecoder {
  std::uint32_t signature;
  LzxAllocator allocator;
  std::uint32_t frame_size;
  std::uint32_t processor_type;
  State* state;
};

namespace {

bool Valid(const LzxDecoder* decoder) {
  return decoder != nullptr && decoder->signature == kSignature && decoder->state != nullptr;
}

void ResetState(State& s) {
  std::memset(s.main_lengths, 0, sizeof s.main_lengths);
  std::memset(s.length_lengths, 0, sizeof s.length_lengths);
  s.r0 = s.r1 = s.r2 = 1;
  s.window_pos = 0;
  s.stream_header_pending = true;
  s.block_type = kBlockNone;
  s.block_size = 0;
  s.block_left = 0;
  s.skip_pad_byte = false;
  s.e8_size = 0;
  s.stream_pos = 0;
  s.frames = 0;
  s.failed = false;
}

// Reads lengths[first, last) as differences to their old values, through a
// freshly sent pretree.
bool ReadLengths(State& s, BitReader& bits, std::uint8_t* lengths, int first, int last) {
  std::uint8_t pre[kPretreeSize];
  for (auto& length : pre) {
    length = static_cast<std::uint8_t>(bits.Read(4));
  }
  if (!s.pretree.Build(pre, kPretreeSize)) {
    return false;
  }
  int i = first;
  while (i < last) {
    int code = s.pretree.Decode(bits);
    if (code < 0) {
      return false;
    }
    int run = 1;
    int value;
    if (code == 17) {
      run = static_cast<int>(bits.Read(4)) + 4;
      value = 0;
    } else if (code == 18) {
      run = static_cast<int>(bits.Read(5)) + 20;
      value = 0;
    } else if (code == 19) {
      run = static_cast<int>(bits.Read(1)) + 4;
      int delta = s.pretree.Decode(bits);
      if (delta < 0 || delta > 16) {
        return false;
      }
      value = (lengths[i] + 17 - delta) % 17;
    } else {
      value = (lengths[i] + 17 - code) % 17;
    }
    if (run > last - i) {
      return false;
    }
    std::fill(lengths + i, lengths + i + run, static_cast<std::uint8_t>(value));
    i += run;
    if (bits.Overrun()) {
      return false;
    }
  }
  return true;
}

bool ReadBlockHeader(State& s, BitReader& bits) {
  if (s.skip_pad_byte) {
    if (!bits.SkipByte()) {
      return false;
    }
    s.skip_pad_byte = false;
  }
  if (s.stream_header_pending) {
    if (bits.Read(1) != 0) {
      std::uint32_t high = bits.Read(16);
      std::uint32_t low = bits.Read(16);
      s.e8_size = (high << 16) | low;
    }
    s.stream_header_pending = false;
  }
  auto type = static_cast<BlockType>(bits.Read(3));
  std::uint32_t size = bits.Read(8) << 16;
  size |= bits.Read(8) << 8;
  size |= bits.Read(8);
  switch (type) {
    case kBlockAligned:
      for (auto& length : s.aligned_lengths) {
        length = static_cast<std::uint8_t>(bits.Read(3));
      }
      if (!s.aligned_tree.Build(s.aligned_lengths, kAlignedTreeSize)) {
        return false;
      }
      [[fallthrough]];
    case kBlockVerbatim:
      if (!ReadLengths(s, bits, s.main_lengths, 0, kNumChars) ||
          !ReadLengths(s, bits, s.main_lengths, kNumChars, s.main_elements) ||
          !s.main_tree.Build(s.main_lengths, s.main_elements) ||
          !ReadLengths(s, bits, s.length_lengths, 0, kLengthTreeSize) ||
          !s.length_tree.Build(s.length_lengths, kLengthTreeSize)) {
        return false;
      }
      break;
    case kBlockUncompressed: {
      bits.AlignToWord();
      std::uint8_t raw[12];
      if (!bits.ReadBytes(raw, sizeof raw)) {
        return false;
      }
      auto le32 = [&raw](int at) {
        return static_cast<std::uint32_t>(raw[at]) |
               (static_cast<std::uint32_t>(raw[at + 1]) << 8) |
               (static_cast<std::uint32_t>(raw[at + 2]) << 16) |
               (static_cast<std::uint32_t>(raw[at + 3]) << 24);
      };
      s.r0 = le32(0);
      s.r1 = le32(4);
      s.r2 = le32(8);
      break;
    }
    default:
      return false;
  }
  if (size == 0 || bits.Overrun()) {
    return false;
  }
  s.block_type = type;
  s.block_size = size;
  s.block_left = size;
  return true;
}

// Copies a match inside the window; the caller has checked the offset.
inline void CopyMatch(State& s, std::uint32_t offset, std::uint32_t length) {
  std::uint8_t* window = s.window;
  std::uint32_t dst = s.window_pos;
  std::uint32_t src = (dst - offset) & s.window_mask;
  if (dst + length <= s.window_size && src + length <= s.window_size) {
    if (offset >= length) {
      std::memcpy(window + dst, window + src, length);
    } else {
      for (std::uint32_t i = 0; i < length; ++i) {
        window[dst + i] = window[src + i];
      }
    }
  } else {
    for (std::uint32_t i = 0; i < length; ++i) {
      window[(dst + i) & s.window_mask] = window[(src + i) & s.window_mask];
    }
  }
  s.window_pos = (dst + length) & s.window_mask;
}

// Decodes `count` bytes of a verbatim or aligned block into the window.
// `done` is the number of bytes of the stream decoded before them.
bool DecodeSymbols(State& s, BitReader& bits, std::uint32_t count, std::uint64_t done,
                   bool aligned) {
  std::uint32_t remaining = count;
  while (remaining > 0) {
    int element = s.main_tree.Decode(bits);
    if (element < 0) {
      return false;
    }
    if (element < kNumChars) {
      s.window[s.window_pos] = static_cast<std::uint8_t>(element);
      s.window_pos = (s.window_pos + 1) & s.window_mask;
      --remaining;
      continue;
    }
    element -= kNumChars;
    std::uint32_t length = static_cast<std::uint32_t>(element & 7);
    if (length == 7) {
      int footer = s.length_tree.Decode(bits);
      if (footer < 0) {
        return false;
      }
      length += static_cast<std::uint32_t>(footer);
    }
    length += kMinMatch;
    int slot = element >> 3;
    std::uint32_t offset;
    if (slot == 0) {
      offset = s.r0;
    } else if (slot == 1) {
      offset = s.r1;
      s.r1 = s.r0;
      s.r0 = offset;
    } else if (slot == 2) {
      offset = s.r2;
      s.r2 = s.r0;
      s.r0 = offset;
    } else {
      int extra = kSlots.extra_bits[slot];
      offset = kSlots.base[slot] - 2;
      if (aligned && extra >= 3) {
        offset += bits.Read(extra - 3) << 3;
        int low = s.aligned_tree.Decode(bits);
        if (low < 0) {
          return false;
        }
        offset += static_cast<std::uint32_t>(low);
      } else {
        offset += bits.Read(extra);
      }
      s.r2 = s.r1;
      s.r1 = s.r0;
      s.r0 = offset;
    }
    std::uint64_t before = done + (count - remaining);
    if (length > remaining || offset == 0 || offset > s.window_size || offset > before) {
      return false;
    }
    CopyMatch(s, offset, length);
    remaining -= length;
  }
  return !bits.Overrun();
}

void TranslateE8(std::uint8_t* data, std::uint32_t size, std::uint64_t frame_pos,
                 std::uint32_t translation_size) {
  if (size <= 10) {
    return;
  }
  const std::int64_t limit = translation_size;
  std::uint32_t end = size - 10;
  std::uint32_t i = 0;
  while (i < end) {
    if (data[i] != 0xE8) {
      ++i;
      continue;
    }
    auto current = static_cast<std::int64_t>(frame_pos + i);
    std::uint8_t* p = data + i + 1;
    auto value = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
        (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
    std::int64_t absolute = value;
    if (absolute >= -current && absolute < limit) {
      std::int64_t relative = absolute >= 0 ? absolute - current : absolute + limit;
      auto bytes = static_cast<std::uint32_t>(relative);
      p[0] = static_cast<std::uint8_t>(bytes);
      p[1] = static_cast<std::uint8_t>(bytes >> 8);
      p[2] = static_cast<std::uint8_t>(bytes >> 16);
      p[3] = static_cast<std::uint8_t>(bytes >> 24);
    }
    i += 5;
  }
}

void* ZeroedAllocate(std::size_t bytes) { return std::calloc(1, bytes); }

}  // namespace

LzxAllocator DefaultLzxAllocator() { return LzxAllocator{&ZeroedAllocate, &std::free}; }

LzxCreateResult LzxCreate(std::uint32_t frame_size, std::uint32_t window_size,
                          std::uint32_t processor_type, const LzxAllocator& allocator,
                          LzxDecoder** decoder, std::uint32_t* max_compressed) {
  if (decoder == nullptr || allocator.allocate == nullptr || allocator.release == nullptr) {
    return kLzxNoMemory;
  }
  *decoder = nullptr;
  if (window_size < (1u << 15) || (window_size & (window_size - 1)) != 0 || frame_size == 0 ||
      frame_size > kLzxFrameSize) {
    return kLzxBadWindow;
  }
  int slots = 4;
  while (kSlots.base[slots - 1] + (1u << kSlots.extra_bits[slots - 1]) < window_size) {
    if (++slots > kMaxPositionSlots) {
      return kLzxBadWindow;
    }
  }
  auto* handle = static_cast<LzxDecoder*>(allocator.allocate(sizeof(LzxDecoder)));
  if (handle == nullptr) {
    return kLzxNoMemory;
  }
  void* state_memory = allocator.allocate(sizeof(State));
  auto* window = static_cast<std::uint8_t*>(allocator.allocate(window_size));
  if (state_memory == nullptr || window == nullptr) {
    if (state_memory != nullptr) {
      allocator.release(state_memory);
    }
    if (window != nullptr) {
      allocator.release(window);
    }
    allocator.release(handle);
    return kLzxNoMemory;
  }
  auto* state = new (state_memory) State{};
  state->window = window;
  state->window_size = window_size;
  state->window_mask = window_size - 1;
  state->position_slots = slots;
  state->main_elements = kNumChars + 8 * slots;
  ResetState(*state);
  *handle = LzxDecoder{kSignature, allocator, frame_size, processor_type, state};
  *decoder = handle;
  if (max_compressed != nullptr) {
    *max_compressed = frame_size + 6144;
  }
  return kLzxCreated;
}

LzxResult LzxDecode(LzxDecoder* decoder, const std::uint8_t* input, std::uint32_t input_size,
                    std::uint8_t* output, std::uint32_t* output_size) {
  if (!Valid(decoder) || output_size == nullptr) {
    return kLzxBadHandle;
  }
  const std::uint32_t want = *output_size;
  if (want > decoder->frame_size) {
    return kLzxOutputTooLarge;
  }
  State& s = *decoder->state;
  auto fail = [&]() {
    s.failed = true;
    *output_size = 0;
    return kLzxDataError;
  };
  if (s.failed || (want != 0 && (input == nullptr || output == nullptr)) ||
      input_size > decoder->frame_size + 6144) {
    return fail();
  }
  BitReader bits(input, input_size);
  const std::uint32_t frame_start = s.window_pos;
  std::uint32_t produced = 0;
  while (produced < want) {
    if (s.block_left == 0 && !ReadBlockHeader(s, bits)) {
      return fail();
    }
    std::uint32_t run = std::min(s.block_left, want - produced);
    if (s.block_type == kBlockUncompressed) {
      // Raw bytes go into the window in at most two pieces (it may wrap).
      std::uint32_t first = std::min(run, s.window_size - s.window_pos);
      if (!bits.ReadBytes(s.window + s.window_pos, first) ||
          !bits.ReadBytes(s.window, run - first)) {
        return fail();
      }
      s.window_pos = (s.window_pos + run) & s.window_mask;
    } else if (!DecodeSymbols(s, bits, run, s.stream_pos + produced,
                              s.block_type == kBlockAligned)) {
      return fail();
    }
    s.block_left -= run;
    produced += run;
    if (s.block_left == 0 && s.block_type == kBlockUncompressed && (s.block_size & 1) != 0) {
      s.skip_pad_byte = true;
    }
  }
  if (bits.Overrun()) {
    return fail();
  }
  std::uint32_t first = std::min(want, s.window_size - frame_start);
  std::memcpy(output, s.window + frame_start, first);
  std::memcpy(output + first, s.window, want - first);
  if (s.e8_size != 0 && s.frames < kE8FrameLimit) {
    TranslateE8(output, want, s.stream_pos, s.e8_size);
  }
  s.stream_pos += want;
  ++s.frames;
  return kLzxOk;
}

LzxResult LzxReset(LzxDecoder* decoder) {
  if (!Valid(decoder)) {
    return kLzxBadHandle;
  }
  ResetState(*decoder->state);
  return kLzxOk;
}

LzxResult LzxDestroy(LzxDecoder* decoder) {
  if (!Valid(decoder)) {
    return kLzxBadHandle;
  }
  LzxAllocator allocator = decoder->allocator;
  State* state = decoder->state;
  allocator.release(state->window);
  state->~State();
  allocator.release(state);
  decoder->signature = 0;
  decoder->state = nullptr;
  allocator.release(decoder);
  return kLzxOk;
}

}  // namespace cabinet
