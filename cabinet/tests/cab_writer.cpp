/*
 * Builds test cabinets. Each folder's byte stream is either LZX-encoded into frames that follow
 * the decoder's format rules or cut into stored 32768-byte frames, and then the header, folder,
 * file and data-block records are laid out around them. Encoder::Run first undoes E8 translation
 * across the whole stream, writes the E8 stream header once, then walks the block plan. For each
 * block it either writes raw bytes or parses tokens, builds Huffman lengths, sends them as deltas
 * through a pretree, and emits the codes. Repeated offsets, previous tree lengths, hash chains and
 * an owed pad byte carry over from block to block, and Advance cuts a frame after every 32768
 * output bytes.
 */
#include "cabinet/tests/cab_writer.h"

#include <algorithm>
#include <map>
#include <queue>
#include <stdexcept>

namespace cabinet::testing {
namespace {

// kMaxMatch is 2 + 7 + 248: a main-tree length header of 7 plus the largest footer of the
// 249-symbol length tree.
constexpr std::uint32_t kFrame = 32768;
constexpr int kMaxMatch = 257;

// Same slot table as the decoder: slots 4 and 5 take 1 extra bit from bases 4 and 6, slot 6 takes
// 2 bits from base 8, and so on.
struct Slots {
  std::uint32_t base[50];
  int extra[50];
  Slots() {
    std::uint32_t position = 0;
    for (int i = 0; i < 50; ++i) {
      extra[i] = i < 4 ? 0 : std::min((i - 2) / 2, 17);
      base[i] = position;
      position += 1u << extra[i];
    }
  }
};
const Slots kSlots;

// Smallest slot count whose last slot reaches the window size; for 2^15, slot 29 (base 24576, 13
// extra bits) ends at 32768, giving 30 slots.
int SlotCount(int window_bits) {
  int slots = 4;
  while (kSlots.base[slots - 1] + (1u << kSlots.extra[slots - 1]) < (1u << window_bits)) {
    ++slots;
  }
  return slots;
}

// Bits most significant first, packed into 16-bit little-endian words.
class BitWriter {
 public:
  // Bits enter word_ from the bottom, so the first bit written ends up as bit 15, the one the
  // reader takes first; each full word is stored low byte first.
  void Put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      word_ = static_cast<std::uint16_t>((word_ << 1) | ((value >> i) & 1));
      if (++filled_ == 16) {
        bytes_.push_back(static_cast<std::uint8_t>(word_));
        bytes_.push_back(static_cast<std::uint8_t>(word_ >> 8));
        word_ = 0;
        filled_ = 0;
      }
    }
  }
  int filled() const { return filled_; }
  void PadToWord() {
    if (filled_ != 0) {
      Put(0, 16 - filled_);
    }
  }
  // Raw bytes are only valid on a word boundary; writing one mid-word is a logic error in the
  // caller.
  void PutByte(std::uint8_t byte) {
    if (filled_ != 0) {
      throw std::logic_error("raw byte inside a word");
    }
    bytes_.push_back(byte);
  }
  // Padding before handing the bytes over lets the next frame's bit stream start afresh on a word
  // boundary, as the decoder expects.
  Bytes Take() {
    PadToWord();
    Bytes out;
    out.swap(bytes_);
    return out;
  }

 private:
  Bytes bytes_;
  std::uint16_t word_ = 0;
  int filled_ = 0;
};

// Code lengths of at most `limit` bits for the given frequencies; at least
// two codes whenever one symbol is used, so the code is complete.
std::vector<std::uint8_t> HuffmanLengths(std::vector<std::uint32_t> freq, int limit) {
  // Huffman lengths are the leaf depths of a tree merged with a min-priority queue. Ties on
  // (frequency, index) make the result deterministic.
  const int n = static_cast<int>(freq.size());
  int used =
      static_cast<int>(std::count_if(freq.begin(), freq.end(), [](auto f) { return f != 0; }));
  // All zero frequencies give all zero lengths, the empty tree the decoder accepts.
  if (used == 0) {
    return std::vector<std::uint8_t>(freq.size(), 0);
  }
  // A lone used symbol gets a partner with frequency 1 (symbol 0, or symbol 1 if 0 is the used
  // one), so both get length 1 and the code is complete.
  if (used == 1) {
    freq[freq[0] == 0 ? 0 : 1] = 1;
  }
  while (true) {
    // Leaves are 0..n-1 and merged nodes are numbered from n; the root keeps parent -1.
    std::vector<int> parent(2 * n, -1);
    using Node = std::pair<std::uint64_t, int>;
    std::priority_queue<Node, std::vector<Node>, std::greater<Node>> queue;
    for (int i = 0; i < n; ++i) {
      if (freq[i] != 0) {
        queue.push({freq[i], i});
      }
    }
    int next = n;
    while (queue.size() > 1) {
      auto a = queue.top();
      queue.pop();
      auto b = queue.top();
      queue.pop();
      parent[a.second] = next;
      parent[b.second] = next;
      queue.push({a.first + b.first, next++});
    }
    std::vector<std::uint8_t> lengths(freq.size(), 0);
    int longest = 0;
    for (int i = 0; i < n; ++i) {
      if (freq[i] == 0) {
        continue;
      }
      int depth = 0;
      for (int p = parent[i]; p != -1; p = parent[p]) {
        ++depth;
      }
      lengths[i] = static_cast<std::uint8_t>(depth);
      longest = std::max(longest, depth);
    }
    if (longest <= limit) {
      return lengths;
    }
    // Halving while rounding up keeps every used symbol nonzero (1 stays 1, 5 becomes 3) and
    // flattens the tree until it fits the limit.
    for (auto& f : freq) {
      if (f != 0) {
        f = (f + 1) / 2;
      }
    }
  }
}

// Same canonical order as the decoder's Build: by length, then by symbol. For lengths {2,1,2},
// symbol 1 gets 0, symbol 0 gets 10 and symbol 2 gets 11.
std::vector<std::uint32_t> CanonicalCodes(const std::vector<std::uint8_t>& lengths) {
  std::uint32_t count[17] = {};
  for (auto len : lengths) {
    ++count[len];
  }
  count[0] = 0;
  std::uint32_t next[17] = {};
  std::uint32_t code = 0;
  for (int len = 1; len <= 16; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<std::uint32_t> codes(lengths.size(), 0);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    if (lengths[i] != 0) {
      codes[i] = next[lengths[i]]++;
    }
  }
  return codes;
}

// One main-tree symbol with its optional footer and offset bits; length is the number of output
// bytes it stands for, 1 for a literal.
struct Token {
  int main = 0;        // main tree element
  int footer = -1;     // length tree element, or -1
  int extra_bits = 0;  // verbatim offset bits
  std::uint32_t extra = 0;
  std::uint32_t length = 1;  // output bytes
};

class Encoder {
 public:
  // data_ is a copy because PreprocessE8 rewrites it. The previous lengths start at zero, like the
  // decoder's after a reset.
  Encoder(const Bytes& stream, const LzxOptions& options)
      : data_(stream),
        options_(options),
        window_(1u << options.window_bits),
        slots_(SlotCount(options.window_bits)),
        main_prev_(256 + 8 * slots_, 0),
        length_prev_(249, 0) {}

  // The E8 bit and the 32-bit translation size go out once, before the first block header.
  std::vector<CabFrame> Run() {
    PreprocessE8();
    if (options_.e8_size != 0) {
      bits_.Put(1, 1);
      bits_.Put(options_.e8_size >> 16, 16);
      bits_.Put(options_.e8_size & 0xFFFF, 16);
    } else {
      bits_.Put(0, 1);
    }
    std::uint32_t pos = 0;
    std::size_t plan = 0;
    while (pos < data_.size()) {
      // Plan entries are used in order, each clipped to the data left, and the last entry is
      // stretched over the rest; without a plan, one verbatim block takes everything.
      LzxBlockPlan block{kVerbatim, static_cast<std::uint32_t>(data_.size() - pos)};
      if (plan < options_.blocks.size()) {
        block = options_.blocks[plan++];
        block.size =
            std::min<std::uint32_t>(block.size, static_cast<std::uint32_t>(data_.size() - pos));
        if (plan == options_.blocks.size()) {
          block.size = static_cast<std::uint32_t>(data_.size() - pos);
        }
      }
      if (block.kind == kUncompressed) {
        WriteUncompressed(pos, block.size);
      } else {
        WriteCompressed(pos, block.size, block.kind == kAligned);
      }
      pos += block.size;
    }
    if (pending_pad_) {
      bits_.PutByte(0);
    }
    // The last frame's uncompressed size is whatever was produced since the frame began.
    frames_.push_back(CabFrame{bits_.Take(), static_cast<std::uint16_t>(out_pos_ - frame_start_)});
    return frames_;
  }

 private:
  void PreprocessE8() {
    if (options_.e8_size == 0) {
      return;
    }
    const auto size = static_cast<std::int64_t>(options_.e8_size);
    for (std::size_t start = 0; start < data_.size(); start += kFrame) {
      const std::size_t n = std::min<std::size_t>(kFrame, data_.size() - start);
      if (n <= 10) {
        continue;
      }
      for (std::size_t i = 0; i < n - 10;) {
        std::uint8_t* p = &data_[start + i];
        if (*p != 0xE8) {
          ++i;
          continue;
        }
        const auto c = static_cast<std::int64_t>(start + i);
        const std::int64_t r = static_cast<std::int32_t>(p[1] | (p[2] << 8) | (p[3] << 16) |
                                                         (static_cast<std::uint32_t>(p[4]) << 24));
        std::int64_t v = r;
        // This is the inverse of the decoder's translation. With c = 100 and size 1000, r = 50
        // becomes 150, which the decoder maps back to 150 - 100; r = 950 becomes -50, which the
        // decoder maps back to -50 + 1000. Values outside [-c, size) stay as they are, and the
        // decoder leaves them alone too.
        if (r >= -c && r < size - c) {
          v = r + c;
        } else if (r >= size - c && r < size) {
          v = r - size;
        }
        const auto bytes = static_cast<std::uint32_t>(v);
        p[1] = static_cast<std::uint8_t>(bytes);
        p[2] = static_cast<std::uint8_t>(bytes >> 8);
        p[3] = static_cast<std::uint8_t>(bytes >> 16);
        p[4] = static_cast<std::uint8_t>(bytes >> 24);
        i += 5;
      }
    }
  }

  // Counts output bytes; ends a frame when 32768 of them are done.
  void Advance(std::uint32_t bytes) {
    // Tokens never cross a frame boundary and raw bytes advance one at a time, so out_pos_ hits
    // each multiple of 32768 exactly. The final frame is pushed by Run, not here.
    out_pos_ += bytes;
    if (out_pos_ - frame_start_ == kFrame && out_pos_ < data_.size()) {
      frames_.push_back(CabFrame{bits_.Take(), static_cast<std::uint16_t>(kFrame)});
      frame_start_ = out_pos_;
    }
  }

  void WriteHeader(int kind, std::uint32_t size) {
    // The decoder skips an odd uncompressed block's pad byte just before reading the next header,
    // so it is written here.
    if (pending_pad_) {
      bits_.PutByte(0);
      pending_pad_ = false;
    }
    bits_.Put(static_cast<std::uint32_t>(kind), 3);
    bits_.Put(size >> 16, 8);
    bits_.Put((size >> 8) & 0xFF, 8);
    bits_.Put(size & 0xFF, 8);
  }

  void WriteUncompressed(std::uint32_t pos, std::uint32_t size) {
    WriteHeader(kUncompressed, size);
    // Realignment always takes 1 to 16 bits, so an already aligned stream still gets a whole zero
    // word, matching the decoder's AlignToWord.
    bits_.Put(0, bits_.filled() == 0 ? 16 : 16 - bits_.filled());
    // R0, R1 and R2 go out as little-endian 32-bit values; the decoder loads its repeated offsets
    // from them.
    for (std::uint32_t r : {r_[0], r_[1], r_[2]}) {
      for (int k = 0; k < 4; ++k) {
        bits_.PutByte(static_cast<std::uint8_t>(r >> (8 * k)));
      }
    }
    for (std::uint32_t i = 0; i < size; ++i) {
      bits_.PutByte(data_[pos + i]);
      Advance(1);
    }
    pending_pad_ = (size & 1) != 0;
    // When the block ended exactly on a frame cut, the pad byte must go at the start of the next
    // frame, so it is left owed for WriteHeader.
    if (pending_pad_ && out_pos_ != frame_start_) {
      bits_.PutByte(0);
      pending_pad_ = false;
    }
  }

  // A match may overlap itself (offset < length), because it compares against bytes the match
  // itself produces, as the decoder's copy does. The callers ensure offset <= pos.
  std::uint32_t MatchLength(std::uint32_t pos, std::uint32_t offset, std::uint32_t limit) const {
    std::uint32_t len = 0;
    while (len < limit && data_[pos + len] == data_[pos + len - offset]) {
      ++len;
    }
    return len;
  }

  // Greedy parse over [start, start + size), updating r_ and the hash chains as it goes.
  std::vector<Token> Parse(std::uint32_t start, std::uint32_t size, bool aligned,
                           std::vector<std::uint32_t>* aligned_freq) {
    std::vector<Token> tokens;
    const std::uint32_t end = start + size;
    std::uint32_t pos = start;
    while (pos < end) {
      const std::uint32_t frame_end = (pos / kFrame + 1) * kFrame;
      // A match stops at the block end, at the frame end and at 257 bytes.
      const std::uint32_t limit = std::min({end, frame_end, pos + kMaxMatch}) - pos;
      std::uint32_t best_len = 0;
      std::uint32_t best_offset = 0;
      int best_repeat = -1;
      for (int r = 0; r < 3; ++r) {
        // A repeated offset may not reach before the first byte of the stream, and it stays within
        // window_ - 3 so that offset + 2 falls inside the slot range.
        if (r_[r] <= pos && r_[r] <= window_ - 3) {
          std::uint32_t len = MatchLength(pos, r_[r], limit);
          if (len >= 2 && len > best_len) {
            best_len = len, best_offset = r_[r], best_repeat = r;
          }
        }
      }
      if (pos + 3 <= data_.size()) {
        const std::uint32_t key = data_[pos] | (data_[pos + 1] << 8) | (data_[pos + 2] << 16);
        auto& chain = chains_[key];
        // Newest positions come first, so once one is too far back every older one is as well.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
          const std::uint32_t offset = pos - *it;
          if (offset > window_ - 3) {
            break;
          }
          std::uint32_t len = MatchLength(pos, offset, limit);
          // A new offset must be at least 3 long and beat the best repeat by 2 bytes; otherwise
          // the cheaper repeat is kept.
          if (len >= 3 && len > best_len + 1) {
            best_len = len, best_offset = offset, best_repeat = -1;
          }
        }
      }
      if (best_len < 2) {
        best_len = 1;
      }
      for (std::uint32_t k = 0; k < best_len; ++k) {
        const std::uint32_t at = pos + k;
        if (at + 3 <= data_.size()) {
          auto& chain = chains_[data_[at] | (data_[at + 1] << 8) | (data_[at + 2] << 16)];
          chain.push_back(at);
          if (chain.size() > 16) {
            chain.erase(chain.begin());
          }
        }
      }
      Token token;
      token.length = best_len;
      if (best_len == 1) {
        token.main = data_[pos];
      } else {
        int slot;
        if (best_repeat >= 0) {
          slot = best_repeat;
          // Mirrors the decoder: slot 1 or 2 swaps that offset with R0, and slot 0 leaves them
          // unchanged.
          std::swap(r_[0], r_[best_repeat]);
        } else {
          // Offset 10 gives a formatted value of 12, which is slot 7 (base 12, 2 extra bits) with
          // extra 0; the decoder computes 12 - 2 + 0 = 10.
          const std::uint32_t formatted = best_offset + 2;
          slot = 3;
          while (slot + 1 < slots_ && kSlots.base[slot + 1] <= formatted) {
            ++slot;
          }
          token.extra_bits = kSlots.extra[slot];
          token.extra = formatted - kSlots.base[slot];
          if (aligned && token.extra_bits >= 3) {
            // Only the low 3 bits of offsets with at least 3 extra bits are sent through the
            // aligned tree.
            ++(*aligned_freq)[token.extra & 7];
          }
          r_[2] = r_[1];
          r_[1] = r_[0];
          r_[0] = best_offset;
        }
        // A length of 12 gives header 7 and footer 3; the decoder adds 7 + 3 + 2.
        const std::uint32_t header = std::min<std::uint32_t>(best_len - 2, 7);
        if (header == 7) {
          token.footer = static_cast<int>(best_len - 2 - 7);
        }
        token.main = 256 + static_cast<int>(slot * 8 + header);
      }
      tokens.push_back(token);
      pos += best_len;
    }
    return tokens;
  }

  // Sends lengths[first, last) as the decoder's ReadLengths reads them. Each element is a delta
  // (previous - new + 17) % 17: from 0 to 5 the delta is 12, and the decoder computes (0 + 17 -
  // 12) % 17 = 5.
  void WriteLengths(const std::vector<std::uint8_t>& lengths, std::vector<std::uint8_t>& previous,
                    int first, int last) {
    struct Code {
      int symbol;
      int extra_bits;
      std::uint32_t extra;
      int second;  // a pretree symbol after code 19, or -1
    };
    std::vector<Code> codes;
    for (int i = first; i < last;) {
      int run = 1;
      while (i + run < last && lengths[i + run] == lengths[i]) {
        ++run;
      }
      const int delta = (previous[i] - lengths[i] + 17) % 17;
      // Zero runs of 20 to 51 use code 18 and runs of 4 to 19 use code 17; other runs of 4 or 5
      // equal lengths use code 19 with the first element's delta; anything shorter goes one
      // element at a time.
      if (lengths[i] == 0 && run >= 20) {
        run = std::min(run, 51);
        codes.push_back({18, 5, static_cast<std::uint32_t>(run - 20), -1});
      } else if (lengths[i] == 0 && run >= 4) {
        run = std::min(run, 19);
        codes.push_back({17, 4, static_cast<std::uint32_t>(run - 4), -1});
      } else if (run >= 4) {
        run = std::min(run, 5);
        codes.push_back({19, 1, static_cast<std::uint32_t>(run - 4), delta});
      } else {
        run = 1;
        codes.push_back({delta, 0, 0, -1});
      }
      i += run;
    }
    std::vector<std::uint32_t> freq(20, 0);
    for (const auto& c : codes) {
      ++freq[c.symbol];
      if (c.second >= 0) {
        ++freq[c.second];
      }
    }
    // The limit is 15 because each pretree length is sent in 4 bits.
    auto pre_lengths = HuffmanLengths(freq, 15);
    auto pre_codes = CanonicalCodes(pre_lengths);
    for (auto len : pre_lengths) {
      bits_.Put(len, 4);
    }
    for (const auto& c : codes) {
      bits_.Put(pre_codes[c.symbol], pre_lengths[c.symbol]);
      bits_.Put(c.extra, c.extra_bits);
      if (c.second >= 0) {
        bits_.Put(pre_codes[c.second], pre_lengths[c.second]);
      }
    }
    // The next block's deltas are taken against these lengths, as the decoder keeps them.
    std::copy(lengths.begin() + first, lengths.begin() + last, previous.begin() + first);
  }

  // Trees go out in the order ReadBlockHeader reads them: aligned lengths, main 0..255, the rest
  // of main, then the length tree, which is empty if no token needs a footer.
  void WriteCompressed(std::uint32_t pos, std::uint32_t size, bool aligned) {
    std::vector<std::uint32_t> aligned_freq(8, 0);
    auto tokens = Parse(pos, size, aligned, &aligned_freq);
    std::vector<std::uint32_t> main_freq(main_prev_.size(), 0);
    std::vector<std::uint32_t> length_freq(249, 0);
    for (const auto& t : tokens) {
      ++main_freq[t.main];
      if (t.footer >= 0) {
        ++length_freq[t.footer];
      }
    }
    auto main_lengths = HuffmanLengths(main_freq, 16);
    auto length_lengths = HuffmanLengths(length_freq, 16);
    std::vector<std::uint8_t> aligned_lengths;
    if (aligned) {
      // Every aligned symbol gets a code, so the tree is always complete.
      for (auto& f : aligned_freq) {
        ++f;
      }
      // The limit is 7 because aligned lengths are sent in 3 bits.
      aligned_lengths = HuffmanLengths(aligned_freq, 7);
    }
    WriteHeader(aligned ? kAligned : kVerbatim, size);
    if (aligned) {
      for (auto len : aligned_lengths) {
        bits_.Put(len, 3);
      }
    }
    WriteLengths(main_lengths, main_prev_, 0, 256);
    WriteLengths(main_lengths, main_prev_, 256, static_cast<int>(main_lengths.size()));
    WriteLengths(length_lengths, length_prev_, 0, 249);
    auto main_codes = CanonicalCodes(main_lengths);
    auto length_codes = CanonicalCodes(length_lengths);
    auto aligned_codes = aligned ? CanonicalCodes(aligned_lengths) : std::vector<std::uint32_t>();
    for (const auto& t : tokens) {
      bits_.Put(main_codes[t.main], main_lengths[t.main]);
      if (t.footer >= 0) {
        bits_.Put(length_codes[t.footer], length_lengths[t.footer]);
      }
      // The high extra_bits - 3 bits are sent verbatim and the low 3 bits through the aligned
      // tree; with exactly 3 extra bits only the aligned code is sent.
      if (aligned && t.extra_bits >= 3) {
        bits_.Put(t.extra >> 3, t.extra_bits - 3);
        bits_.Put(aligned_codes[t.extra & 7], aligned_lengths[t.extra & 7]);
      } else {
        bits_.Put(t.extra, t.extra_bits);
      }
      // Counting per token lets a frame cut fall between two tokens of the same block.
      Advance(t.length);
    }
  }

  Bytes data_;
  LzxOptions options_;
  std::uint32_t window_;
  int slots_;
  std::vector<std::uint8_t> main_prev_;
  std::vector<std::uint8_t> length_prev_;
  std::uint32_t r_[3] = {1, 1, 1};
  // Maps a 3-byte key to at most 16 recent positions, oldest first.
  std::map<std::uint32_t, std::vector<std::uint32_t>> chains_;
  BitWriter bits_;
  std::vector<CabFrame> frames_;
  std::uint32_t out_pos_ = 0;
  std::uint32_t frame_start_ = 0;
  bool pending_pad_ = false;
};

void Put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v));
  Put16(out, static_cast<std::uint16_t>(v >> 16));
}
// Patches a little-endian value written earlier as a placeholder.
void Set32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) {
    out[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
}

}  // namespace

std::vector<CabFrame> LzxEncode(const Bytes& stream, const LzxOptions& options) {
  // An empty stream gives no frames, not even the E8 header.
  if (stream.empty()) {
    return {};
  }
  return Encoder(stream, options).Run();
}

Bytes BuildCabinet(const CabSpec& spec) {
  // Each folder's stream and data blocks.
  std::vector<Bytes> streams(spec.folders.size());
  std::vector<std::uint32_t> offsets;
  // Files are concatenated per folder in spec order, and each file's offset is where it starts in
  // that stream; at() throws for a folder index out of range.
  for (const auto& file : spec.files) {
    offsets.push_back(static_cast<std::uint32_t>(streams.at(file.folder).size()));
    streams[file.folder].insert(streams[file.folder].end(), file.data.begin(), file.data.end());
  }
  std::vector<std::vector<CabFrame>> frames;
  for (std::size_t f = 0; f < spec.folders.size(); ++f) {
    if (spec.folders[f].lzx) {
      frames.push_back(LzxEncode(streams[f], spec.folders[f].options));
    } else {
      std::vector<CabFrame> stored;
      for (std::size_t at = 0; at < streams[f].size(); at += kFrame) {
        std::size_t n = std::min<std::size_t>(kFrame, streams[f].size() - at);
        stored.push_back(CabFrame{Bytes(streams[f].begin() + static_cast<std::ptrdiff_t>(at),
                                        streams[f].begin() + static_cast<std::ptrdiff_t>(at + n)),
                                  static_cast<std::uint16_t>(n)});
      }
      frames.push_back(std::move(stored));
    }
  }

  // Standard cabinet header fields: signature, reserved words, total size and file table offset,
  // then version minor 3 and major 1, folder and file counts, flags (4: reserve fields present),
  // set id and cabinet index.
  Bytes out{'M', 'S', 'C', 'F'};
  Put32(out, 0);
  Put32(out, 0);  // cabinet size, set below
  Put32(out, 0);
  Put32(out, 0);  // offset of the file table, set below
  Put32(out, 0);
  out.push_back(3);
  out.push_back(1);
  Put16(out, static_cast<std::uint16_t>(spec.folders.size()));
  Put16(out, static_cast<std::uint16_t>(spec.files.size()));
  Put16(out, spec.reserve ? 4 : 0);
  Put16(out, 0x1234);
  Put16(out, 0);
  if (spec.reserve) {
    Put16(out, spec.header_reserve);
    out.push_back(spec.folder_reserve);
    out.push_back(spec.block_reserve);
    out.insert(out.end(), spec.header_reserve, 0);
  }
  std::vector<std::size_t> folder_at;
  for (std::size_t f = 0; f < spec.folders.size(); ++f) {
    folder_at.push_back(out.size());
    Put32(out, 0);  // first data block, set below
    Put16(out, static_cast<std::uint16_t>(frames[f].size()));
    // Type 3 is LZX with the window bits in the high byte and 0 is stored; a nonzero override
    // replaces either.
    std::uint16_t type =
        spec.folders[f].lzx
            ? static_cast<std::uint16_t>(3 | (spec.folders[f].options.window_bits << 8))
            : 0;
    if (spec.folders[f].compression_override != 0) {
      type = spec.folders[f].compression_override;
    }
    Put16(out, type);
    out.insert(out.end(), spec.folder_reserve, 0xAA);
  }
  // Offset 16 is the file table offset.
  Set32(out, 16, static_cast<std::uint32_t>(out.size()));
  for (std::size_t i = 0; i < spec.files.size(); ++i) {
    const auto& file = spec.files[i];
    Put32(out, static_cast<std::uint32_t>(file.data.size()));
    Put32(out, offsets[i]);
    Put16(out, file.folder);
    Put16(out, file.date);
    Put16(out, file.time);
    Put16(out, file.attributes);
    out.insert(out.end(), file.name.begin(), file.name.end());
    out.push_back(0);
  }
  for (std::size_t f = 0; f < spec.folders.size(); ++f) {
    Set32(out, folder_at[f], static_cast<std::uint32_t>(out.size()));
    for (const auto& frame : frames[f]) {
      // Each data block holds checksum, compressed size, uncompressed size and the block reserve
      // area, then the frame's bytes.
      Put32(out, 0);  // no checksum
      Put16(out, static_cast<std::uint16_t>(frame.data.size()));
      Put16(out, frame.uncompressed);
      out.insert(out.end(), spec.block_reserve, 0xBB);
      out.insert(out.end(), frame.data.begin(), frame.data.end());
    }
  }
  // Offset 8 is the total cabinet size.
  Set32(out, 8, static_cast<std::uint32_t>(out.size()));
  return out;
}

}  // namespace cabinet::testing
