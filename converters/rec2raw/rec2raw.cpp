// rec2raw: writes the data of record text into a raw memory image whose
// file offsets are the data's addresses.  It is the lenient reader: records
// it cannot parse are reported and skipped.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "converters/image/command_line.h"
#include "converters/image/file_io.h"
#include "converters/image/record_file.h"
#include "converters/image/record_text.h"

namespace converters::rec2raw {
namespace {

using image::HexCase;
using image::RawRecord;
using image::RecordScanner;

constexpr int kExitFrame = 1;
constexpr int kExitOpen = 2;
constexpr int kExitWrite = 3;
constexpr std::size_t kDataBuffer = 1024;
constexpr std::uint8_t kRecordExtendedLinearAddress = 0x04;

const char kVersion[] = "rec2raw 2001/09/13 V0.01\n";

void PrintUsage() {
  std::fputs(kVersion, stdout);
  std::fputs(
      "\n Converts Talvex .hex file to raw rom image file.\n\n"
      " Usage:  rec2raw [-h?dv] <hexfile> <outputfile>\n"
      "  -d  - debug flag\n"
      "  -h,?  - print usage info\n"
      "  -v  - print version info\n"
      "  /x  - as -x, unless a file named /x exists (values as next argument)\n\n",
      stdout);
}

// What the record parser makes of one record.
enum Kind {
  kUnknown = 0,
  kHeader = 2,
  kStart = 4,
  kData = 6,
  kMegabyte = 8,
  kParagraph = 10,
  kEnd = 12,
  // A record this reader does not know that moves where later data lands
  // (Intel hex's extended linear address, 04): skipping it would write that
  // data at the wrong place.
  kMovesData = 14,
};
enum Failure { kNone = 0, kBadChecksum = 1, kBadDigit = 2 };

struct Parsed {
  Kind kind = kUnknown;
  Failure failure = kNone;
  std::uint32_t value = 0;     // partition, start type, or offset
  std::uint32_t size = 0;      // header: image size
  std::size_t length = 0;      // data: bytes decoded
  std::uint32_t megabyte = 0;  // megabyte record: M itself
};

bool Hex(const std::uint8_t* text, std::size_t digits, std::uint32_t& value) {
  return image::ParseHex(text, digits, HexCase::kUpperOnly, value);
}

Parsed Failed(Failure failure) {
  Parsed p;
  p.failure = failure;
  return p;
}

Parsed Record(Kind kind, std::uint32_t value = 0) {
  Parsed p;
  p.kind = kind;
  p.value = value;
  return p;
}

// A data record at AAAA whose `length` decoded bytes are in the data buffer.
Parsed DataRecord(const RawRecord& r, std::size_t length) {
  Parsed p = Record(kData, r.address);
  p.length = length;
  return p;
}

// The LL data bytes of a record of the types below 0x80 into `bytes`, each
// added to `sum`.  False when one is not two upper-case hex digits.
bool ReadDataBytes(const RawRecord& r, std::uint8_t* bytes, unsigned& sum) {
  for (std::size_t i = 0; i < r.length; ++i) {
    std::uint32_t value = 0;
    if (!Hex(r.data + 2 * i, 2, value)) return false;
    bytes[i] = static_cast<std::uint8_t>(value);
    sum += value;
  }
  return true;
}

// Types below 0x80: the data is hex pairs and the checksum is over bytes.
Parsed ParseByteRecord(const RawRecord& r, std::uint32_t checksum, std::uint8_t* data) {
  unsigned sum = r.length + (r.address >> 8) + (r.address & 0xFF) + r.type + checksum;
  std::uint8_t bytes[255];
  if (!ReadDataBytes(r, bytes, sum)) return Failed(kBadDigit);
  if ((sum & 0xFF) != 0) return Failed(kBadChecksum);
  switch (r.type) {
    case image::kRecordHexData:
      std::copy(bytes, bytes + r.length, data);
      return DataRecord(r, r.length);
    case image::kRecordParagraph:
      if (r.length != 2) return Failed(kBadDigit);
      return Record(kParagraph, ((std::uint32_t{bytes[0]} << 8) | bytes[1]) * 16);
    case image::kRecordEndFile:
      return Record(kEnd);
    case kRecordExtendedLinearAddress:
      return Record(kMovesData, r.type);
    default:
      return Record(kUnknown);
  }
}

// Types from 0x80: the data is LL characters and the checksum is over the
// character codes.
Parsed ParseCharacterRecord(const RawRecord& r, std::uint32_t checksum, std::uint8_t* data) {
  const unsigned sum =
      image::CharacterSum(r.header, 8) + image::CharacterSum(r.data, r.length) + checksum;
  if ((sum & 0xFF) != 0) return Failed(kBadChecksum);
  Parsed p;
  switch (r.type) {
    case image::kRecordRawData:
      std::copy(r.data, r.data + r.length, data);
      return DataRecord(r, r.length);
    case image::kRecordCompressed:
      if (image::DecodeCompressed(r.data, r.length, image::BraceRule::kToggleMode,
                                  HexCase::kUpperOnly, data, kDataBuffer,
                                  p.length) != image::DecodeStatus::kOk) {
        return Failed(kBadDigit);
      }
      return DataRecord(r, p.length);
    case image::kRecordHeader:
      if (r.length < 10 || !Hex(r.data, 2, p.value) || !Hex(r.data + 2, 8, p.size)) {
        return Failed(kBadDigit);
      }
      p.kind = kHeader;
      return p;
    case image::kRecordStartData:
      if (r.length < 2 || !Hex(r.data, 2, p.value)) return Failed(kBadDigit);
      p.kind = kStart;
      return p;
    case image::kRecordMegabyte:
      if (r.length < 4 || !Hex(r.data, 4, p.megabyte)) return Failed(kBadDigit);
      p.kind = kMegabyte;
      return p;
    default:
      return Record(kUnknown);
  }
}

// One record held in memory: its kind and values, the decoded data in `data`.
Parsed ParseRecord(const RawRecord& r, std::uint8_t* data) {
  std::uint32_t checksum = 0;
  if (!r.fields_valid || !Hex(r.checksum, 2, checksum)) return Failed(kBadDigit);
  return r.characters ? ParseCharacterRecord(r, checksum, data)
                      : ParseByteRecord(r, checksum, data);
}

// Acts on each record of the file: writes the data at its absolute offset
// and follows the megabyte and paragraph extensions.
class RecordWriter {
 public:
  RecordWriter(image::OutputFile& out, const char* output_name, int debug)
      : out_(out), output_name_(output_name), debug_(debug) {}

  // 0 to go on, or the exit code that ends the conversion.
  int Handle(const RawRecord& r) {
    const Parsed p = ParseRecord(r, data_);
    if (p.failure == kNone) {
      ++parsed_;
      if (const int status = Act(p); status != 0) return status;
    } else {
      if (debug_ > 0) std::printf("record parse failure %d\n", static_cast<int>(p.failure));
      std::printf("unknown record %d, line %u\n", -1, records_);
    }
    ++records_;
    if (records_ % 100 == 0) {
      std::printf("Processing at 0x%08x\r", static_cast<unsigned>(last_data_));
    }
    return 0;
  }

  unsigned records() const { return records_; }
  unsigned parsed() const { return parsed_; }

 private:
  int Act(const Parsed& p) {
    switch (p.kind) {
      case kUnknown:
        std::printf("unknown record %u\n", 0u);
        break;
      case kMovesData:
        std::printf("unknown record %u moves the data that follows, line %u\n", p.value, records_);
        return kExitFrame;
      case kHeader:
        if (debug_ >= 1) std::printf("Header, partition %u, size %u\n", p.value, p.size);
        break;
      case kStart:
        if (debug_ >= 1) std::printf("Start, type %u\n", p.value);
        break;
      case kData:
        return WriteData(p);
      case kMegabyte:
        if (p.megabyte > image::kMaxMegabyte) {
          std::printf("megabyte out of range (0x%04x), line %u\n", p.megabyte, records_);
          return kExitFrame;
        }
        if (debug_ >= 2) std::printf("Megabyte, offset 0x%08x\n", p.megabyte * 0x100000u);
        megabyte_offset_ = p.megabyte * 0x100000u;
        break;
      case kParagraph:
        if (debug_ >= 2) std::printf("Paragraph, offset 0x%08x\n", p.value);
        paragraph_offset_ = p.value;
        break;
      case kEnd:
        std::fputs("\nEnd of file\n", stdout);
        break;
    }
    return 0;
  }

  int WriteData(const Parsed& p) {
    if (debug_ >= 2) {
      std::printf("Data, length %u, offset 0x%08x\n", static_cast<unsigned>(p.length), p.value);
    }
    last_data_ = std::uint64_t{megabyte_offset_} + paragraph_offset_ + p.value;
    // Nothing may land past 4 GB, where a 32-bit offset would wrap.
    if (last_data_ + p.length > 0x100000000ull) {
      std::printf("address out of range, line %u\n", records_);
      return kExitFrame;
    }
    if (!out_.WriteAt(last_data_, data_, p.length)) {
      std::printf("can't write %s\n", output_name_);
      return kExitWrite;
    }
    return 0;
  }

  image::OutputFile& out_;
  const char* output_name_;
  int debug_;
  std::uint8_t data_[kDataBuffer];
  std::uint32_t megabyte_offset_ = 0;
  std::uint32_t paragraph_offset_ = 0;
  std::uint64_t last_data_ = 0;
  unsigned records_ = 0;
  unsigned parsed_ = 0;  // records read whole, of any kind
};

// A file that ends inside a record: the exit code after its message, or 0.
int TailFailure(RecordScanner& scanner, unsigned records) {
  switch (scanner.Finish()) {
    case RecordScanner::Tail::kShortHeader: {
      const char first =
          scanner.header_chars() > 0 ? static_cast<char>(scanner.header_chars_data()[0]) : ' ';
      std::printf("bad header (%c?), line %u\n", first, records);
      return kExitFrame;
    }
    case RecordScanner::Tail::kShortBody:
    case RecordScanner::Tail::kShortTrailer:
      std::printf("bad length (%c?)\n", scanner.header_chars_data()[1]);
      return kExitFrame;
    case RecordScanner::Tail::kClean:
      break;
  }
  return 0;
}

int Convert(image::InputFile& in, image::OutputFile& out, const char* input_name,
            const char* output_name, int debug) {
  image::ScannerOptions options;
  options.hex_case = HexCase::kUpperOnly;
  options.trailer = image::TrailerRule::kExact;
  options.trailer_count = 2;
  RecordScanner scanner(options);
  RecordWriter writer(out, output_name, debug);
  auto handle = [&writer](const RawRecord& r) { return writer.Handle(r); };
  int status = 0;
  switch (image::ScanRecordFile(in, scanner, handle, status)) {
    case image::FileScan::kReadError:
      std::fputs("can't read input\n", stdout);
      return kExitOpen;
    case image::FileScan::kBadLength:
      std::printf("bad length (%c?), line %u\n", scanner.header_chars_data()[1], writer.records());
      return kExitFrame;
    case image::FileScan::kStopped:
      return status;
    case image::FileScan::kEnd:
      break;
  }
  if (const int tail = TailFailure(scanner, writer.records()); tail != 0) return tail;
  // Skipping the records it cannot read is lenient; a file of which no
  // record could be read (a bitmap, plain text, lower-case digits) is not
  // record text, and an empty image would pass for its conversion.
  if (writer.parsed() == 0) {
    std::printf("no record read from %s, line %u\n", input_name, writer.records());
    return kExitFrame;
  }
  std::printf("processed %u lines\n", writer.records());
  return 0;
}

int Main(int argc, char** argv) {
  int debug = 0;
  const char* input_name = nullptr;
  const char* output_name = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!image::IsOptionArgument(arg, "h?dv")) {
      if (input_name == nullptr) {
        input_name = argv[i];
      } else {
        output_name = argv[i];
      }
      continue;
    }
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[j])));
      if (letter == 'd') {
        ++debug;
      } else if (letter == 'h' || letter == '?') {
        PrintUsage();
        return 1;
      } else if (letter == 'v') {
        std::fputs(kVersion, stdout);
        return 1;
      } else {
        std::printf("unknown option - %s\n", argv[i]);
        PrintUsage();
        return 1;
      }
    }
  }
  if (input_name == nullptr || output_name == nullptr) {
    PrintUsage();
    return 1;
  }
  image::InputFile input;
  if (!input.Open(input_name)) {
    std::printf("can't open %s\n", input_name);
    return kExitOpen;
  }
  image::OutputFile output;
  if (!output.Create(output_name, input)) {
    if (output.is_input()) {
      std::printf("Output file %s is the input file %s\n", output_name, input_name);
    } else {
      std::printf("can't open %s\n%s\n", output_name, output.problem().c_str());
    }
    return kExitOpen;
  }
  int status = Convert(input, output, input_name, output_name, debug);
  input.Close();
  // Only a whole conversion replaces the output; a failed one keeps the
  // earlier file as it was.
  if (status != 0) {
    output.Abandon();
  } else if (!output.Close()) {
    std::printf("can't write %s\n%s\n", output_name, output.problem().c_str());
    status = kExitWrite;
  }
  return status;
}

}  // namespace
}  // namespace converters::rec2raw

int main(int argc, char** argv) { return converters::rec2raw::Main(argc, argv); }
