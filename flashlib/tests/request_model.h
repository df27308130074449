// Random flash requests and a decoder of its own for them, for the
// invariant of FlashUpdate: a refused request leaves every bank as it was;
// a request that succeeds leaves the banks as its decoding says (each
// image's range erased, then its records written), and nothing else
// changed.
//
// The generator makes valid and damaged requests of every format: CE images
// of many records in any order, overlapping near and far with equal or
// other bytes, records at the edges of the declared range, several images
// in one buffer, the same gzipped whole or as one member per image, and
// record text; then cuts and bit flips.  The decoder below shares no code
// with the library or the converters: it reads the bytes as the formats
// define them and says what a whole, sound request writes, or that the
// request must be refused.  Only zlib is common to both, as the peer that
// defines gzip.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace flashlib::testing {

using ModelBytes = std::vector<std::uint8_t>;

// One step of a decoded request.
struct ModelOp {
  bool erase;
  std::uint32_t address;  // as the image states it (either alias)
  std::uint32_t length;
  ModelBytes data;  // writes only
};

// Where the requests go on a board: CE images inside [start, start + size)
// and record text for the partition `partition_index`, which the board's
// table places at `start` with `size` bytes.
struct ModelTarget {
  std::uint32_t start;
  std::uint32_t size;
  std::uint8_t partition_index;
  // The board takes only upper-case digits in a record's length, address
  // and type.
  bool upper_case_heads = false;
  // The board skips comment records (0xA2) unread.
  bool skip_comment_records = false;
};

namespace model {

inline std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

inline void PutLe32(ModelBytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Same address in either alias.
inline std::uint64_t Plain(std::uint32_t address) { return address & ~0x20000000u; }

// Writes since the last erase of a byte must agree where they meet.
class WrittenBytes {
 public:
  void Erase(std::uint32_t address, std::uint32_t length) {
    const std::uint64_t from = Plain(address);
    bytes_.erase(bytes_.lower_bound(from), bytes_.lower_bound(from + length));
  }
  bool Write(std::uint32_t address, const ModelBytes& data) {
    const std::uint64_t from = Plain(address);
    for (std::size_t i = 0; i < data.size(); ++i) {
      const auto [it, fresh] = bytes_.emplace(from + i, data[i]);
      if (!fresh && it->second != data[i]) return false;
    }
    return true;
  }

 private:
  std::map<std::uint64_t, std::uint8_t> bytes_;
};

// CE images one after the other; nullopt when the request must be refused.
// `*elsewhere` is set when an image declares a range outside the target:
// the decoder does not know the board's flash map, so the library may take
// it or refuse it.
inline std::optional<std::vector<ModelOp>> DecodeCe(const ModelBytes& in, const ModelTarget& target,
                                                    bool empty_allowed, bool* elsewhere) {
  static const std::uint8_t kSignature[7] = {'B', '0', '0', '0', 'F', 'F', '\n'};
  std::vector<ModelOp> ops;
  WrittenBytes written;
  std::size_t at = 0;
  bool first = true;
  while (first || (in.size() - at >= 7 && std::memcmp(in.data() + at, kSignature, 7) == 0)) {
    if (in.size() - at < 15 || std::memcmp(in.data() + at, kSignature, 7) != 0) return std::nullopt;
    first = false;
    const std::uint32_t start = Le32(&in[at + 7]);
    const std::uint32_t length = Le32(&in[at + 11]);
    at += 15;
    if (Plain(start) < Plain(target.start) ||
        Plain(start) + length > Plain(target.start) + target.size)
      *elsewhere = true;
    ops.push_back({true, start, length, {}});
    written.Erase(start, length);
    std::size_t records = 0;
    std::uint64_t reach = 0;
    for (;;) {
      if (at == in.size()) {
        // No end record: whole only when the records reach the declared end.
        if (records == 0 ? !empty_allowed : reach < std::uint64_t{start} + length)
          return std::nullopt;
        break;
      }
      if (in.size() - at < 12) return std::nullopt;
      const std::uint32_t address = Le32(&in[at]);
      const std::uint32_t size = Le32(&in[at + 4]);
      at += 12;
      if (address == 0) {
        if (records == 0 && !empty_allowed) return std::nullopt;
        break;
      }
      if (in.size() - at < size) return std::nullopt;
      if (size != 0) {
        if (address < start || std::uint64_t{address} + size > std::uint64_t{start} + length)
          return std::nullopt;
        ModelBytes data(in.begin() + static_cast<std::ptrdiff_t>(at),
                        in.begin() + static_cast<std::ptrdiff_t>(at + size));
        if (!written.Write(address, data)) return std::nullopt;
        ops.push_back({false, address, size, std::move(data)});
        ++records;
        reach = std::max<std::uint64_t>(reach, std::uint64_t{address} + size);
      }
      at += size;
    }
  }
  return ops;
}

// Every gzip member of the buffer inflated one after the other; nullopt for
// anything gzip -dc would not give back whole, or a member header with more
// than method 8 and no flags.
inline std::optional<ModelBytes> Gunzip(const ModelBytes& in) {
  ModelBytes out;
  std::size_t at = 0;
  do {
    if (in.size() - at < 10 || in[at] != 0x1F || in[at + 1] != 0x8B || in[at + 2] != 8 ||
        in[at + 3] != 0)
      return std::nullopt;
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    stream.next_in = const_cast<Bytef*>(in.data() + at);
    stream.avail_in = static_cast<uInt>(in.size() - at);
    std::uint8_t piece[16384];
    int result = Z_OK;
    while (result == Z_OK) {
      stream.next_out = piece;
      stream.avail_out = sizeof piece;
      result = inflate(&stream, Z_NO_FLUSH);
      out.insert(out.end(), piece, piece + (sizeof piece - stream.avail_out));
      if (result == Z_BUF_ERROR) break;
    }
    at = in.size() - stream.avail_in;
    inflateEnd(&stream);
    if (result != Z_STREAM_END) return std::nullopt;
    // Bytes after the last member that start no other are ignored.
  } while (in.size() - at >= 3 && in[at] == 0x1F && in[at + 1] == 0x8B);
  return out;
}

inline int Hex(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

inline bool HexValue(const std::uint8_t* p, std::size_t digits, std::uint32_t& value) {
  value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = Hex(p[i]);
    if (d < 0) return false;
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return true;
}

// The data of a 0x82 record: '{' hexadecimal pairs, '}' literal characters,
// '~' the other mode for one item, '|' and two digits a repeat count for the
// next item.
inline bool Expand(const std::uint8_t* p, std::size_t n, ModelBytes& out) {
  bool hex = false, once = false;
  std::uint32_t repeat = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = p[i];
    if (c == '{' || c == '}') {
      hex = c == '{';
      continue;
    }
    if (c == '~') {
      once = true;
      continue;
    }
    if (c == '|') {
      if (i + 2 >= n + 0 || !HexValue(p + i + 1, 2, repeat)) return false;
      i += 2;
      continue;
    }
    std::uint8_t byte = c;
    if (hex != once) {
      std::uint32_t v = 0;
      if (i + 1 >= n || !HexValue(p + i, 2, v)) return false;
      byte = static_cast<std::uint8_t>(v);
      ++i;
    }
    out.insert(out.end(), repeat, byte);
    repeat = 1;
    once = false;
  }
  return true;
}

// Record text images for the target's partition: header, start, segment,
// megabyte and data records, end record; every line end as long as the
// header's (CR LF when the header's starts with CR, else one character).
inline std::optional<std::vector<ModelOp>> DecodeRecordText(const ModelBytes& in,
                                                            const ModelTarget& target) {
  std::vector<ModelOp> ops;
  std::size_t at = 0;
  while (in.size() - at >= 9) {
    std::size_t line_end = 1;
    bool header = true;
    std::uint64_t segment = 0, megabyte = 0, expected = 0, first = 0;
    bool any_data = false;
    ModelBytes image;
    for (;;) {
      // An image starts with exactly ":0A0000"; a record's mark after that
      // is read, not examined (its checksum guards what it says).
      if (in.size() - at < 9 || (header && std::memcmp(&in[at], ":0A0000", 7) != 0))
        return std::nullopt;
      if (target.upper_case_heads &&
          std::any_of(&in[at + 1], &in[at + 9], [](std::uint8_t c) { return c >= 'a'; }))
        return std::nullopt;
      std::uint32_t ll = 0, address = 0, type = 0;
      if (!HexValue(&in[at + 1], 2, ll) || !HexValue(&in[at + 3], 4, address) ||
          !HexValue(&in[at + 7], 2, type))
        return std::nullopt;
      const bool chars = type >= 0x80;
      const std::size_t data_chars = chars ? ll : 2 * ll;
      if (in.size() - at < 9 + data_chars + 2) return std::nullopt;
      const std::uint8_t* data = &in[at + 9];
      std::size_t next = at + 9 + data_chars + 2;
      if (header) {
        if (type != 0xA0 || ll != 10 || address != 0) return std::nullopt;
        line_end = next < in.size() && in[next] == '\r' ? 2 : 1;
      }
      // Line ends are counted, not compared: the checksums guard the data,
      // and a broken line end leaves the next record without its ':'.
      if (in.size() - next < line_end) return std::nullopt;
      next += line_end;
      if (!header && type == 0xA2 && target.skip_comment_records) {
        at = next;  // read, and not looked at
        continue;
      }
      std::uint32_t check = 0;
      if (!HexValue(data + data_chars, 2, check)) return std::nullopt;
      std::uint32_t sum = check;
      ModelBytes bytes;
      if (chars) {
        for (std::size_t i = 1; i < 9 + data_chars; ++i) sum += in[at + i];
      } else {
        sum += ll + (address >> 8) + (address & 0xFF) + type;
        for (std::size_t i = 0; i < ll; ++i) {
          std::uint32_t v = 0;
          if (!HexValue(data + 2 * i, 2, v)) return std::nullopt;
          bytes.push_back(static_cast<std::uint8_t>(v));
          sum += v;
        }
      }
      if ((sum & 0xFF) != 0) return std::nullopt;
      at = next;
      std::uint32_t v = 0;
      if (header) {
        std::uint32_t index = 0, size = 0;
        if (!HexValue(data, 2, index) || !HexValue(data + 2, 8, size)) return std::nullopt;
        if (index != target.partition_index || size > target.size) return std::nullopt;
        header = false;
        continue;
      }
      if (type == 0x01) break;
      switch (type) {
        case 0xA1:
          if (ll < 2 || !HexValue(data, 2, v)) return std::nullopt;
          continue;
        case 0xA3:
          if (ll < 4 || !HexValue(data, 4, v)) return std::nullopt;
          megabyte = std::uint64_t{v} << 20;
          continue;
        case 0x02:
          if (ll < 2) return std::nullopt;
          segment = (std::uint64_t{bytes[0]} << 8 | bytes[1]) * 16;
          continue;
        case 0x00:
        case 0x82:
        case 0x84:
          break;
        default:
          return std::nullopt;
      }
      ModelBytes payload = type == 0x00 ? bytes : ModelBytes{};
      if (type == 0x84) payload.assign(data, data + ll);
      if (type == 0x82 && !Expand(data, ll, payload)) return std::nullopt;
      const std::uint64_t record = address + segment + megabyte;
      if (record != expected) return std::nullopt;
      if (!any_data) first = record;
      any_data = true;
      if (record - first + payload.size() > target.size) return std::nullopt;
      image.insert(image.end(), payload.begin(), payload.end());
      expected = record + payload.size();
    }
    if (any_data) {
      ops.push_back({true, target.start, target.size, {}});
      ops.push_back({false, target.start, static_cast<std::uint32_t>(image.size()), image});
    }
  }
  return ops;
}

}  // namespace model

// What a request writes, or nullopt when it must be refused.  `empty_allowed`:
// the region takes an image without records (it only erases).  `*elsewhere`:
// a sound request that reaches outside the target, which the board may
// refuse as not flash.
inline std::optional<std::vector<ModelOp>> DecodeRequest(const ModelBytes& request,
                                                         const ModelTarget& target,
                                                         bool empty_allowed, bool* elsewhere) {
  *elsewhere = false;
  if (request.size() < 7) return std::nullopt;
  if (request[0] == 'B') return model::DecodeCe(request, target, empty_allowed, elsewhere);
  if (request[0] == ':') return model::DecodeRecordText(request, target);
  if (request[0] == 0x1F) {
    // The header and a first 64 bytes of deflate data, or the library takes
    // the request for cut short before it starts.
    if (request.size() < 10 + 64) return std::nullopt;
    const auto inflated = model::Gunzip(request);
    if (!inflated) return std::nullopt;
    return model::DecodeCe(*inflated, target, empty_allowed, elsewhere);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The generator.

class RequestMaker {
 public:
  RequestMaker(std::uint32_t seed, const ModelTarget& target) : rng_(seed), target_(target) {}

  // One request and whether it is meant to be sound (damage may still leave
  // a sound one; the decoder decides).
  ModelBytes Make(std::string* kind) {
    const unsigned format = Pick(4);
    ModelBytes request;
    if (format == 0) {
      *kind = "CE";
      request = CeImages();
    } else if (format == 1) {
      *kind = "gzip of CE images";
      request = Deflate(CeImages());
    } else if (format == 2) {
      *kind = "gzip members, one per CE image";
      const unsigned n = 1 + Pick(3);
      for (unsigned i = 0; i < n; ++i) {
        const ModelBytes member = Deflate(CeImage());
        request.insert(request.end(), member.begin(), member.end());
      }
    } else {
      *kind = "record text";
      const unsigned n = 1 + Pick(2);
      for (unsigned i = 0; i < n; ++i) {
        const ModelBytes text = RecordText();
        request.insert(request.end(), text.begin(), text.end());
      }
    }
    switch (Pick(4)) {
      case 0:
        *kind += ", cut";
        request.resize(1 + Pick(static_cast<unsigned>(request.size())));
        break;
      case 1: {
        *kind += ", bit flip";
        const unsigned flips = 1 + Pick(3);
        for (unsigned i = 0; i < flips && !request.empty(); ++i)
          request[Pick(static_cast<unsigned>(request.size()))] ^=
              static_cast<std::uint8_t>(1u << Pick(8));
        break;
      }
      default:
        break;
    }
    return request;
  }

 private:
  unsigned Pick(unsigned n) { return n == 0 ? 0 : static_cast<unsigned>(rng_() % n); }
  ModelBytes Random(std::size_t n) {
    ModelBytes bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng_());
    return bytes;
  }

  static void Record(ModelBytes& out, std::uint32_t address, const ModelBytes& data) {
    model::PutLe32(out, address);
    model::PutLe32(out, static_cast<std::uint32_t>(data.size()));
    std::uint32_t sum = 0;
    for (auto b : data) sum += b;
    model::PutLe32(out, sum);
    out.insert(out.end(), data.begin(), data.end());
  }

  // One CE image somewhere in the target range: records in any order, some
  // overlapping earlier ones near or far with the same or other bytes,
  // edges of the range, sometimes no end record or no record at all.
  ModelBytes CeImage() {
    const std::uint32_t length = 0x100 + Pick(target_.size / 4);
    const std::uint32_t start = target_.start + Pick(target_.size - length) / 4 * 4;
    ModelBytes out = {'B', '0', '0', '0', 'F', 'F', '\n'};
    model::PutLe32(out, start);
    model::PutLe32(out, length);
    const unsigned shape = Pick(8);
    std::vector<std::pair<std::uint32_t, ModelBytes>> records;
    if (shape == 0) {
      // Nothing but the header (and perhaps the end record).
    } else if (shape == 1) {
      // Many short separate records, then one over the first of them.
      const unsigned n = 20 + Pick(60);
      const std::uint32_t step = std::max<std::uint32_t>(32, length / (n + 1)) / 16 * 16;
      for (unsigned i = 0; i < n && (i + 1) * step <= length; ++i)
        records.push_back({start + i * step, Random(16)});
      if (!records.empty()) {
        ModelBytes over = Pick(2) ? records.front().second : Random(16);
        records.push_back(
            {records.front().first + Pick(8), ModelBytes(over.begin(), over.end() - 8)});
      }
    } else {
      // Random records, with overlaps of the image's own bytes or others.
      ModelBytes picture = Random(length);
      const unsigned n = 1 + Pick(40);
      for (unsigned i = 0; i < n; ++i) {
        std::uint32_t from = Pick(length);
        std::uint32_t size = 1 + Pick(std::min<std::uint32_t>(length - from, 2048));
        if (Pick(6) == 0) from = 0;  // the range's first byte
        if (Pick(6) == 0) from = length - std::min<std::uint32_t>(size, length);  // its last
        size = std::min(size, length - from);
        ModelBytes data(picture.begin() + from, picture.begin() + from + size);
        if (Pick(5) == 0 && !data.empty()) data[Pick(static_cast<unsigned>(data.size()))] ^= 0x5A;
        records.push_back({start + from, std::move(data)});
      }
      if (Pick(4) == 0) records.push_back({start + length - 1, ModelBytes{picture.back()}});
      if (Pick(6) == 0) records.push_back({start + Pick(length), ModelBytes{}});  // an empty record
    }
    if (shape != 1) std::shuffle(records.begin(), records.end(), rng_);
    for (const auto& [address, data] : records) Record(out, address, data);
    if (Pick(5) != 0) {
      model::PutLe32(out, 0);
      model::PutLe32(out, start);
      model::PutLe32(out, 0);
    }
    return out;
  }

  ModelBytes CeImages() {
    ModelBytes out;
    const unsigned n = 1 + Pick(3);
    for (unsigned i = 0; i < n; ++i) {
      const ModelBytes image = CeImage();
      out.insert(out.end(), image.begin(), image.end());
    }
    return out;
  }

  static ModelBytes Deflate(const ModelBytes& data) {
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    ModelBytes out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
  }

  static void Line(std::string& text, std::uint8_t type, std::uint16_t address,
                   const std::string& data) {
    char head[16];
    const bool chars = type >= 0x80;
    const std::size_t ll = chars ? data.size() : data.size() / 2;
    std::snprintf(head, sizeof head, ":%02X%04X%02X", static_cast<unsigned>(ll), address, type);
    std::string line = head + data;
    std::uint32_t sum = 0;
    if (chars) {
      for (std::size_t i = 1; i < line.size(); ++i) sum += static_cast<std::uint8_t>(line[i]);
    } else {
      sum = static_cast<std::uint32_t>(ll) + (address >> 8) + (address & 0xFF) + type;
      for (std::size_t i = 0; i < data.size(); i += 2)
        sum += static_cast<std::uint32_t>(std::stoul(data.substr(i, 2), nullptr, 16));
    }
    char check[4];
    std::snprintf(check, sizeof check, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    text += line + check + "\r\n";
  }

  // Record text for the partition: plain and compressed data records, runs
  // of repeats among them, in order.
  ModelBytes RecordText() {
    const std::uint32_t size = 1 + Pick(0x6000);
    ModelBytes data = Random(size);
    for (std::uint32_t at = 0; at + 64 < size; at += 1 + Pick(4096))
      std::fill(data.begin() + at, data.begin() + at + Pick(64), data[at]);
    std::string text;
    char header[16];
    std::snprintf(header, sizeof header, "%02X%08X", target_.partition_index, size);
    Line(text, 0xA0, 0, header);
    Line(text, 0xA1, 0, "01");
    for (std::uint32_t at = 0; at < size;) {
      if (at % 0x10000 == 0) {
        Line(text, 0xA3, 0, "0000");
        char paragraph[8];
        std::snprintf(paragraph, sizeof paragraph, "%04X", (at & 0xF0000) >> 4);
        Line(text, 0x02, 0, paragraph);
      }
      const std::uint32_t n =
          std::min<std::uint32_t>({size - at, 1 + Pick(64), 0x10000 - at % 0x10000});
      std::string chars;
      if (Pick(2) == 0) {
        for (std::uint32_t i = 0; i < n; ++i) {
          char hex[4];
          std::snprintf(hex, sizeof hex, "%02X", data[at + i]);
          chars += hex;
        }
        Line(text, 0x00, static_cast<std::uint16_t>(at & 0xFFFF), chars);
      } else {
        // Compressed: hexadecimal mode, repeat counts for runs.
        chars = "{";
        for (std::uint32_t i = 0; i < n;) {
          std::uint32_t run = 1;
          while (i + run < n && run < 255 && data[at + i + run] == data[at + i]) ++run;
          char item[16];
          if (run > 2)
            std::snprintf(item, sizeof item, "|%02X%02X", run, data[at + i]);
          else
            std::snprintf(item, sizeof item, "%02X", data[at + i]), run = 1;
          chars += item;
          i += run;
        }
        Line(text, 0x82, static_cast<std::uint16_t>(at & 0xFFFF), chars);
      }
      at += n;
    }
    Line(text, 0x01, 0, "");
    return ModelBytes(text.begin(), text.end());
  }

  std::mt19937 rng_;
  ModelTarget target_;
};

}  // namespace flashlib::testing
