// rec2img: converts record text or Intel hex into a CE .bin image.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "converters/image/ce_image.h"
#include "converters/image/command_line.h"
#include "converters/image/file_io.h"
#include "converters/image/record_file.h"
#include "converters/image/record_text.h"

namespace converters::rec2img {
namespace {

using image::RawRecord;
using image::RecordScanner;

// Main returns these statuses as the exit code; kStatusUsage comes only from a failed argument
// parse.
constexpr int kStatusUsage = 1;
constexpr int kStatusFormat = 2;
constexpr int kStatusOutput = 3;
constexpr int kStatusMemory = 4;
// One 64 KB paragraph segment plus the longest record that may start at its
// last offset.
constexpr std::size_t kRegionSize = 0x100FF;
constexpr std::uint8_t kFill = 0xFF;  // bytes inside a record that no input record wrote
// Set as lowest_, it marks a region with no bytes stored, which Flush skips.
constexpr std::uint32_t kEmpty = 0xFFFFFFFF;

const char kVersion[] = "rec2img 2002/01/17 V0.06\n";

void PrintUsage() {
  std::fputs(kVersion, stdout);
  std::fputs(
      "\nrec2img - Talvex .hex to WinCE .bin file converter.\n\n"
      "Usage:  rec2img [-v?hd] [-o offset] infile outfile \n"
      "  -v  - show version\n"
      "  -o offset - an optional offset over which to base all data converted.\n"
      "  -h, ? - show usage info\n"
      "  /x  - as -x, unless a file named /x exists (values as next argument)\n\n",
      stdout);
}

// Passed to DecodeCompressed only when at least two d letters were given, so that each repeat
// count is printed.
class RepeatLister : public image::RepeatObserver {
 public:
  void OnRepeat(unsigned count) override { std::printf("repeat count %u\n", count); }
};

// Converts the records one by one into a CE image. Bytes are gathered in a region buffer for the
// current megabyte and paragraph. Each gap, address change or end record flushes the filled span
// as one CE record. Run first writes a placeholder file header, and WriteEnd later rewrites it at
// offset 0 with the real bounds of the image.
class Converter {
 public:
  Converter(image::InputFile& in, image::OutputFile& out, std::uint32_t base, int debug)
      : in_(in), out_(out), base_(base), debug_(debug) {}

  int Run() {
    try {
      // The region starts filled with kFill, so any gap inside a flushed span comes out as 0xFF.
      region_.assign(kRegionSize, kFill);
    } catch (const std::bad_alloc&) {
      std::fputs("\nNot enough memory to allocate a region buffer.\n", stdout);
      return kStatusMemory;
    }
    std::uint8_t header[image::kCeHeaderSize];
    // This is a placeholder with length 0; WriteEnd overwrites it once the image bounds are known.
    image::PutCeHeader(header, {base_, 0});
    if (!Append(header, sizeof header)) {
      std::fputs("\nError writing bin header to output file.\n", stdout);
      return kStatusOutput;
    }
    // Flush erases the eight zeros with eight backspaces and prints each region's base in their
    // place.
    std::fputs("Writing to address 0x00000000", stdout);

    image::ScannerOptions options;
    options.hex_case = image::HexCase::kEither;
    options.trailer = image::TrailerRule::kSkipLine;
    options.skip_line_limit = 523;
    RecordScanner scanner(options);
    int status = 0;
    const image::FileScan scan = image::ScanRecordFile(
        in_, scanner,
        [this](const RawRecord& r) {
          // Handle runs before line_ grows, so any message it prints names the count of the record
          // that failed.
          const int handled = Handle(r);
          ++line_;
          return handled;
        },
        status);
    switch (scan) {
      case image::FileScan::kReadError:
        std::fputs("Could not find a colon.\n", stdout);
        return kStatusFormat;
      case image::FileScan::kBadLength:
        std::printf("\nThe input file has an invalid record length on line %lu\n", line_);
        return kStatusFormat;
      case image::FileScan::kStopped:
        // The value stored in status by ScanRecordFile is returned as it stands.
        return status;
      case image::FileScan::kEnd:
        break;
    }
    // Input that ended inside a record is reported by the type the record had begun to show.
    if (scanner.Finish() == RecordScanner::Tail::kShortBody) {
      ReportIncomplete(scanner.PartialRecord());
      return kStatusFormat;
    }
    // The end file record must be the last record; any record after it changes last_type_ and
    // fails here.
    if (!have_records_ || last_type_ != image::kRecordEndFile) {
      std::fputs("\nError - This hex file has no End File Record.\n", stdout);
      return kStatusFormat;
    }
    if (!out_.Flush()) return WriteError();
    return 0;
  }

 private:
  int WriteError() {
    std::fputs("\nAn error occurred writing data to the output file.\n", stdout);
    return kStatusOutput;
  }

  bool Append(const void* data, std::size_t size) {
    // end_offset_ moves on even after a failed write; every caller turns a false result into an
    // error status.
    const bool ok = out_.WriteAt(end_offset_, data, size);
    end_offset_ += size;
    return ok;
  }

  // Prints a message that ends in the line number.
  int Fail(const char* message) {
    std::fputs(message, stdout);
    std::printf(" on line %lu\n", line_);
    return kStatusFormat;
  }

  // The message for a record of this type that is cut short or malformed.
  int ReportIncomplete(const RawRecord& r) {
    // Without valid header fields the type cannot be trusted, so the message is the generic one.
    if (!r.fields_valid) return Fail("\nThe input file has an invalid record header");
    switch (r.type) {
      case image::kRecordHexData:
        return Fail("\nThe input file has an incomplete or invalid hex data record");
      case image::kRecordEndFile:
        return Fail("\nThe input file has an incomplete or invalid end file record");
      case image::kRecordParagraph:
        return Fail(
            "\nThe input file has an incomplete or invalid paragraph address extension record");
      case image::kRecordCompressed:
      case image::kRecordRawData:
        return Fail("\nThe input file terminates unexpectedly");
      case image::kRecordHeader:
        return Fail("\nThe input file has an incomplete or invalid header record");
      case image::kRecordStartData:
        return Fail("\nThe input file has an incomplete or invalid start data record");
      case image::kRecordComment:
        return Fail("\nThe input file has an incomplete or invalid comment record");
      case image::kRecordMegabyte:
        return Fail(
            "\nThe input file has an incomplete or invalid megabyte address extension record");
      default:
        std::printf("\nIllegal record type 0x%lx on line %lu\n", static_cast<unsigned long>(r.type),
                    line_);
        return kStatusFormat;
    }
  }

  // Computed in 64 bits, so that an offset base plus a high absolute address can be seen to pass
  // 0xFFFFFFFF instead of wrapping.
  std::uint64_t RegionBase() const { return std::uint64_t{base_} + address_.Absolute(0); }

  // Writes the span from lowest_ to highest_ as one CE record at region_base + lowest_, then
  // resets both the bytes and the bounds so the next region starts empty. For example, lowest_
  // 0x10 and highest_ 0x2F give a size of 0x20.
  int Flush() {
    if (lowest_ == kEmpty) return 0;
    const std::uint64_t region_base = RegionBase();
    std::printf("\b\b\b\b\b\b\b\b%.8lX", static_cast<unsigned long>(region_base));
    const std::size_t size = highest_ - lowest_ + 1;
    std::uint8_t header[image::kCeRecordHeaderSize];
    image::PutCeRecordHeader(header, {static_cast<std::uint32_t>(region_base + lowest_),
                                      static_cast<std::uint32_t>(size),
                                      image::CeChecksum(region_.data() + lowest_, size)});
    const bool ok = Append(header, sizeof header) && Append(region_.data() + lowest_, size);
    // The bytes are cleared even when the write failed; only the returned status tells the caller.
    std::memset(region_.data() + lowest_, kFill, size);
    lowest_ = kEmpty;
    highest_ = 0;
    return ok ? 0 : WriteError();
  }

  // Places decoded bytes at `offset` of the region and widens the bounds.
  int Store(std::uint32_t offset, const std::uint8_t* data, std::size_t size) {
    // An empty record returns before any check or bound change, so it cannot open a region.
    if (size == 0) return 0;
    // For example, with base_ 0xFFFFFFF0 at offset 0, 0x20 bytes end at 0x10000000F, which is out
    // of range.
    const std::uint64_t last = RegionBase() + offset + size - 1;
    if (last > 0xFFFFFFFFu) return Fail("\nOut-of-range address");
    // A record at address 0 is the end record: every reader would stop there
    // and the image would pass for complete without its data.
    if (RegionBase() + offset == 0) {
      return Fail("\nData at address 0 cannot be stored in a .bin image (use -o)");
    }
    std::memcpy(region_.data() + offset, data, size);
    Widen(offset, size, last);
    return 0;
  }

  // Keeps two kinds of bounds: offsets inside the region for Flush, and absolute addresses for
  // WriteEnd. While any_data_ is false, the first store sets both absolute bounds.
  void Widen(std::uint32_t offset, std::size_t size, std::uint64_t last) {
    lowest_ = std::min<std::uint32_t>(lowest_, offset);
    highest_ = std::max<std::uint32_t>(highest_, static_cast<std::uint32_t>(offset + size - 1));
    const std::uint64_t first = last - (size - 1);
    if (!any_data_ || first < image_low_) image_low_ = first;
    if (!any_data_ || last > image_high_) image_high_ = last;
    any_data_ = true;
  }

  int Handle(const RawRecord& r) {
    if (!r.fields_valid) return ReportIncomplete(r);
    have_records_ = true;
    last_type_ = r.type;
    // Data bytes of the Intel-rule types, checked as hex.
    std::uint8_t bytes[255];
    bool hex_ok = true;
    // Character records skip this pass. For the others, hex_ok stops the loop at the first pair
    // that is not hex.
    if (!r.characters) {
      for (std::size_t i = 0; i < r.length && hex_ok; ++i) {
        std::uint32_t value = 0;
        hex_ok = image::ParseHex(r.data + 2 * i, 2, image::HexCase::kEither, value);
        bytes[i] = static_cast<std::uint8_t>(value);
      }
    }
    int status = 0;
    switch (r.type) {
      case image::kRecordHexData:
        if (!hex_ok) return ReportIncomplete(r);
        // A record past highest_ + 1 would leave a gap, so the current span is flushed first. With
        // highest_ 0x1F, a record at 0x20 extends the span, but one at 0x21 starts a new record.
        if (lowest_ != kEmpty && r.address > highest_ + 1) status = Flush();
        if (status == 0) status = Store(r.address, bytes, r.length);
        break;
      case image::kRecordEndFile:
        if (!hex_ok) return ReportIncomplete(r);
        status = Flush();
        if (status == 0) status = WriteEnd();
        break;
      case image::kRecordParagraph:
        // The pending bytes are flushed while address_ still holds the old base, before the new
        // paragraph replaces it.
        status = Flush();
        if (status != 0) break;
        if (!hex_ok || r.length != 2) return ReportIncomplete(r);
        address_.paragraph = (std::uint32_t{bytes[0]} << 8) | bytes[1];
        break;
      case image::kRecordCompressed: {
        std::uint8_t decoded[kRegionSize];
        std::size_t size = 0;
        RepeatLister lister;
        const image::DecodeStatus decode = image::DecodeCompressed(
            r.data, r.length, image::BraceRule::kSetMode, image::HexCase::kEither, decoded,
            kRegionSize - r.address, size, debug_ >= 2 ? &lister : nullptr);
        if (decode != image::DecodeStatus::kOk) {
          return Fail("\nThe input file has an incomplete or invalid compressed data record");
        }
        status = Store(r.address, decoded, size);
        break;
      }
      case image::kRecordRawData:
        status = Store(r.address, r.data, r.length);
        break;
      // These records change nothing in the image; only their checksum is checked.
      case image::kRecordHeader:
      case image::kRecordStartData:
      case image::kRecordComment:
        break;
      case image::kRecordMegabyte: {
        // As with the paragraph, the region is flushed under the old megabyte before the new value
        // is taken.
        status = Flush();
        if (status != 0) break;
        std::uint32_t value = 0;
        if (r.length != 4 || !image::ParseHex(r.data, 4, image::HexCase::kEither, value)) {
          return ReportIncomplete(r);
        }
        // Above 0xFFF the megabyte base no longer fits in 32 bits.
        if (value > image::kMaxMegabyte) {
          return Fail("\nOut-of-range megabyte address extension");
        }
        address_.megabyte = value;
        break;
      }
      default:
        std::printf("\nIllegal record type 0x%lx on line %lu\n", static_cast<unsigned long>(r.type),
                    line_);
        return kStatusFormat;
    }
    if (status != 0) return status;
    // The checksum is checked after the record is applied. A mismatch still ends with
    // kStatusFormat, and CloseFiles then abandons the output.
    return VerifyChecksum(r, bytes);
  }

  // A character record sums its 8 header characters and its data characters. Other records sum the
  // length, both address bytes, the type and the data bytes. Adding the file's value must give 0
  // mod 256: length 2, address 0x0010, type 0 and bytes 01 02 sum to 0x15, so the file must say
  // 0xEB.
  int VerifyChecksum(const RawRecord& r, const std::uint8_t* bytes) {
    unsigned sum = 0;
    if (r.characters) {
      sum = image::CharacterSum(r.header, 8) + image::CharacterSum(r.data, r.length);
    } else {
      sum = r.length + (r.address >> 8) + (r.address & 0xFF) + r.type;
      for (std::size_t i = 0; i < r.length; ++i) sum += bytes[i];
    }
    std::uint32_t file_sum = 0;
    const bool readable = image::ParseHex(r.checksum, 2, image::HexCase::kEither, file_sum);
    sum = (sum + file_sum) & 0xFF;
    if (readable && sum == 0) return 0;
    std::printf("\nIncorrect checksum or incomplete data on line %lu\n", line_);
    std::printf("The file says 0x%02x, but the line adds up to 0x%02x\n", file_sum, sum);
    return kStatusFormat;
  }

  // The closing record has address 0, with the field that Flush fills with a size holding the
  // entry instead. For data from 0x80001000 to 0x80001FFF this gives low 0x80001000, length 0x1000
  // and entry 0x80002000.
  int WriteEnd() {
    // An image without data keeps the base offset as its start.
    const std::uint32_t low = any_data_ ? static_cast<std::uint32_t>(image_low_) : base_;
    const std::uint32_t length =
        any_data_ ? static_cast<std::uint32_t>(image_high_ - image_low_ + 1) : 0;
    const std::uint32_t entry = any_data_ ? static_cast<std::uint32_t>(image_high_ + 1) : base_;
    std::uint8_t record[image::kCeRecordHeaderSize];
    image::PutCeRecordHeader(record, {0, entry, 0});
    std::uint8_t header[image::kCeHeaderSize];
    image::PutCeHeader(header, {low, length});
    if (!Append(record, sizeof record) || !out_.WriteAt(0, header, sizeof header)) {
      return WriteError();
    }
    return 0;
  }

  image::InputFile& in_;
  image::OutputFile& out_;
  std::uint32_t base_;
  int debug_;
  std::vector<std::uint8_t> region_;
  std::uint32_t lowest_ = kEmpty;  // lowest offset written in the region
  std::uint32_t highest_ = 0;      // highest offset written in the region
  // The megabyte and paragraph set by the latest extension records; RegionBase derives the
  // region's start from them.
  image::RecordAddress address_;
  bool any_data_ = false;
  // Absolute bounds of every byte stored so far; they are valid only once any_data_ is set.
  std::uint64_t image_low_ = 0;
  std::uint64_t image_high_ = 0;
  bool have_records_ = false;
  std::uint8_t last_type_ = 0;
  // Counts the records handled, starting at 1; it is used only in messages.
  unsigned long line_ = 1;
  std::uint64_t end_offset_ = 0;  // where the next record goes
};

// What the command line asks for.
struct Arguments {
  // Each d letter adds one. Above 0 the offset is printed, and at 2 or more repeat counts are
  // listed.
  int debug = 0;
  bool have_offset = false;
  std::uint32_t offset = 0;
  const char* input_name = nullptr;
  const char* output_name = nullptr;
};

// False after printing why the text is no offset.
bool SetOffset(const char* text, Arguments& a) {
  if (!image::ParseCNumber(text, a.offset)) {
    std::printf("Invalid offset - %s\n", text);
    PrintUsage();
    return false;
  }
  a.have_offset = true;
  return true;
}

// The first plain argument names the input, the second the output, a third
// is an offset.
bool TakePlainArgument(const char* text, Arguments& a) {
  if (a.input_name == nullptr) {
    a.input_name = text;
  } else if (a.output_name == nullptr) {
    a.output_name = text;
  } else {
    return SetOffset(text, a);
  }
  return true;
}

// The letters of argv[i] in order; -o takes the rest of the argument or the
// next one.  False when the program ends here (version, usage, a bad option
// or offset), after printing.
bool TakeOptionLetters(int argc, char** argv, int& i, Arguments& a) {
  const std::string_view arg = argv[i];
  for (std::size_t j = 1; j < arg.size(); ++j) {
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[j])));
    if (letter == 'v') {
      std::fputs(kVersion, stdout);
      return false;
    }
    if (letter == 'h' || letter == '?') {
      PrintUsage();
      return false;
    }
    if (letter == 'd') {
      ++a.debug;
      continue;
    }
    if (letter == 'o') {
      const char* value = argv[i] + j + 1;
      if (*value == '\0') {
        if (i + 1 >= argc) {
          PrintUsage();
          return false;
        }
        value = argv[++i];
      }
      return SetOffset(value, a);
    }
    std::printf("unknown option - %s\n", argv[i]);
    PrintUsage();
    return false;
  }
  return true;
}

// False when the program ends with the usage exit code, after printing.
bool ParseArguments(int argc, char** argv, Arguments& a) {
  for (int i = 1; i < argc; ++i) {
    const bool go_on = image::IsOptionArgument(argv[i], "v?hdo")
                           ? TakeOptionLetters(argc, argv, i, a)
                           : TakePlainArgument(argv[i], a);
    if (!go_on) return false;
  }
  if (a.input_name == nullptr || a.output_name == nullptr) {
    PrintUsage();
    return false;
  }
  return true;
}

// 0 with both files open, or the exit code after printing why not.
int OpenFiles(const Arguments& a, image::InputFile& input, image::OutputFile& output) {
  if (!input.Open(a.input_name)) {
    std::printf("Could not open file %s\n", a.input_name);
    return kStatusFormat;
  }
  // Create is given the opened input so that it can tell when the output names the same file.
  if (!output.Create(a.output_name, input)) {
    input.Close();
    if (output.is_input()) {
      std::printf("Output file %s is the input file %s\n", a.output_name, a.input_name);
    } else {
      std::printf("Could not create file %s\n%s\n", a.output_name, output.problem().c_str());
    }
    return kStatusOutput;
  }
  return 0;
}

// Closes both files; only a whole conversion puts the output in place, and
// a failure to do so turns a success into its status.
int CloseFiles(const Arguments& a, image::InputFile& input, image::OutputFile& output, int status) {
  // A failed input close turns success into kStatusFormat but keeps an earlier failure's status.
  if (!input.Close()) {
    std::printf("Could not close file %s\n", a.input_name);
    if (status == 0) status = kStatusFormat;
  }
  if (status != 0) {
    output.Abandon();
  } else if (!output.Close()) {
    std::printf("Could not close file %s\n%s\n", a.output_name, output.problem().c_str());
    status = kStatusOutput;
  }
  return status;
}

// Prints the outcome; a failed conversion has left the earlier output as it
// was.  Returns the status as the exit code.
int Conclude(const Arguments& a, int status) {
  if (status == 0) {
    std::fputs("\nConversion completed successfully.\n", stdout);
    return 0;
  }
  std::fputs("\nConversion was unsuccessful.\n", stdout);
  // Only format and output failures name a file; a memory failure prints neither name.
  if (status == kStatusFormat) std::printf("Input file: %s\n", a.input_name);
  if (status == kStatusOutput) std::printf("Output file: %s\n", a.output_name);
  return status;
}

int Main(int argc, char** argv) {
  Arguments arguments;
  if (!ParseArguments(argc, argv, arguments)) return kStatusUsage;
  if (arguments.debug > 0 && arguments.have_offset) {
    std::printf("Offset set to 0x%x\n", arguments.offset);
  }
  image::InputFile input;
  image::OutputFile output;
  if (const int status = OpenFiles(arguments, input, output); status != 0) return status;
  // Whatever Run returns decides in CloseFiles whether the output is kept or abandoned.
  const int status = Converter(input, output, arguments.offset, arguments.debug).Run();
  return Conclude(arguments, CloseFiles(arguments, input, output, status));
}

}  // namespace
}  // namespace converters::rec2img

int main(int argc, char** argv) { return converters::rec2img::Main(argc, argv); }
