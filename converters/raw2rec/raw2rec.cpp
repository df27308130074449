// raw2rec: converts a raw image (a splash bitmap above all) into record text.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "converters/image/command_line.h"
#include "converters/image/file_io.h"
#include "converters/image/record_text.h"

namespace converters::raw2rec {
namespace {

using image::InputFile;
using image::OutputFile;

constexpr std::size_t kWindow = 1024;        // input bytes one record may draw from
constexpr std::size_t kReadChunk = 1 << 20;  // bytes read per system call
constexpr std::uint32_t kSegment = 0x10000;  // no record spans a 64 KB input boundary
constexpr std::uint32_t kParagraphReach = 0x8000;
constexpr int kExitUsage = 1;
constexpr int kExitReadError = 2;
constexpr int kExitWriteError = 3;

void PrintUsage() {
  std::fputs(
      "Usage: raw2rec [-h] [-i] [-l reclength] [-p partnum] infile outfile\n"
      "   -h Displays the help screen\n"
      "   -i Selects Intel Hex format (default Talvex format)\n"
      "   -p partnum selects the partition number for talvex hex files\n"
      "   -l reclength defines record length (default 1024)\n"
      "   infile  name of input file\n"
      "   outfile name of the output file\n"
      "   /h /i /l /p as -h -i -l -p, unless a file of that name exists\n"
      "\n",
      stdout);
}

// Decimal, or hexadecimal after "0x"; an empty text is 0.
bool ParseNumber(std::string_view text, std::uint32_t& value) {
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t result = 0;
  for (const char c : text) {
    const int digit = image::HexDigitValue(static_cast<std::uint8_t>(c), image::HexCase::kEither);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return false;
    result = result * base + static_cast<unsigned>(digit);
    if (result > 0xFFFFFFFFu) return false;
  }
  value = static_cast<std::uint32_t>(result);
  return true;
}

// Options are whole arguments, "-x" or "/x", in either case.
bool Matches(std::string_view arg, char letter) {
  return arg.size() == 2 && image::IsOptionArgument(arg, "hilp") &&
         (arg[1] == letter || arg[1] == letter - 'a' + 'A');
}

class Converter {
 public:
  Converter(InputFile& in, OutputFile& out) : in_(in), out_(out), buffer_(kReadChunk + kWindow) {}

  // Returns 0, or the exit code of a read or write failure.
  int Run(bool intel, std::uint32_t partition, std::uint32_t size) {
    std::string header;
    if (!intel) {
      char text[16];
      std::snprintf(text, sizeof text, "%02X%08X", static_cast<unsigned>(partition),
                    static_cast<unsigned>(size));
      Emit(image::kRecordHeader, 0, text, 10);
      Emit(image::kRecordStartData, 0, "01", 2);
      EmitMegabyte();
    }
    EmitParagraph();
    bool failed = out_.failed();
    while (!failed) {
      if (!Refill()) break;
      if (end_ == begin_) break;
      if (intel) {
        std::fputs("Feature not yet implemented\n", stdout);
        failed = true;
        break;
      }
      if (total_ - megabyte_ * 0x100000u >= 0x100000u) {
        megabyte_ = total_ >> 20;
        EmitMegabyte();
      }
      if (total_ - megabyte_ * 0x100000u - paragraph_ * 16u >= kParagraphReach) {
        paragraph_ = (total_ >> 4) & 0xFFFF;
        EmitParagraph();
      }
      EmitData();
      failed = out_.failed();
    }
    Emit(image::kRecordEndFile, 0, nullptr, 0);
    if (!out_.Flush()) return kExitWriteError;
    if (read_error_) return kExitReadError;
    if (intel) return kExitUsage;
    return 0;
  }

  std::uint32_t total() const { return total_; }

 private:
  // Keeps at least one window of bytes buffered while the file lasts.
  bool Refill() {
    if (end_ - begin_ >= kWindow || eof_) return true;
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    while (end_ < kWindow && !eof_) {
      const long got = in_.Read(buffer_.data() + end_, buffer_.size() - end_);
      if (got < 0) {
        read_error_ = true;
        return false;
      }
      if (got == 0) eof_ = true;
      end_ += static_cast<std::size_t>(got);
    }
    return true;
  }

  void Emit(std::uint8_t type, std::uint16_t address, const void* data, std::size_t size) {
    line_.clear();
    image::AppendRecord(line_, type, address, static_cast<const std::uint8_t*>(data), size);
    out_.Write(line_.data(), line_.size());
  }

  void EmitMegabyte() {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(megabyte_ & 0xFFFF));
    Emit(image::kRecordMegabyte, 0, text, 4);
    std::printf("\r %u bytes converted", static_cast<unsigned>(total_));
  }

  void EmitParagraph() {
    const std::uint8_t value[2] = {static_cast<std::uint8_t>(paragraph_ >> 8),
                                   static_cast<std::uint8_t>(paragraph_)};
    Emit(image::kRecordParagraph, 0, value, 2);
  }

  void EmitData() {
    std::size_t available = std::min<std::size_t>(end_ - begin_, kWindow);
    const std::uint32_t to_boundary = kSegment - (total_ % kSegment);
    available = std::min<std::size_t>(available, to_boundary);
    std::uint8_t chars[image::kCompressedRoom + 1];
    std::size_t consumed = 0;
    const std::size_t count =
        image::EncodeCompressed(buffer_.data() + begin_, available, chars, consumed);
    const auto address = static_cast<std::uint16_t>((total_ - paragraph_ * 16u) & 0xFFFF);
    Emit(image::kRecordCompressed, address, chars, count);
    begin_ += consumed;
    total_ += static_cast<std::uint32_t>(consumed);
  }

  InputFile& in_;
  OutputFile& out_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;  // first byte not yet encoded
  std::size_t end_ = 0;    // end of the bytes read
  bool eof_ = false;
  bool read_error_ = false;
  std::uint32_t total_ = 0;      // input offset of the next byte
  std::uint32_t megabyte_ = 0;   // M
  std::uint32_t paragraph_ = 0;  // P
  std::string line_;
};

// What the command line asks for, with the files it names opened.
struct Arguments {
  bool intel = false;
  bool have_partition = false;
  std::uint32_t partition = 0;
  std::uint32_t record_length = 1024;
  const char* input_name = nullptr;
  const char* output_name = nullptr;
  InputFile input;
  OutputFile output;
};

// -l and -p: the value is the next argument.  False after printing why not.
bool TakeRecordLength(int argc, char** argv, int& i, Arguments& a) {
  if (i + 1 >= argc) {
    std::fputs("-l argument specified without a record length\n", stdout);
    return false;
  }
  if (!ParseNumber(argv[++i], a.record_length)) {
    std::printf("Cannot convert %s to record length\n", argv[i]);
    return false;
  }
  if (a.record_length > 1024) {
    std::fputs("The maximum record length that can be supported is 1024\n", stdout);
    return false;
  }
  return true;
}

bool TakePartition(int argc, char** argv, int& i, Arguments& a) {
  if (i + 1 >= argc) {
    std::fputs("-p argument specified without partition number\n", stdout);
    return false;
  }
  if (a.intel) {
    std::fputs("-p and -i are mutually exclusive\n", stdout);
    return false;
  }
  if (!ParseNumber(argv[++i], a.partition)) {
    std::printf("Cannot convert %s to partition number\n", argv[i]);
    return false;
  }
  if (a.partition > 32) {
    std::fputs("Specified partition number out of range\n", stdout);
    return false;
  }
  a.have_partition = true;
  return true;
}

// The first plain argument is opened as the input, the second created as
// the output, unless it is the input itself.
bool TakeFile(const char* name, Arguments& a) {
  if (a.input_name == nullptr) {
    a.input_name = name;
    if (a.input.Open(name)) return true;
    std::printf("Cannot open input file %s\n", name);
    return false;
  }
  if (a.output_name == nullptr) {
    a.output_name = name;
    if (a.output.Create(name, a.input)) return true;
    if (a.output.is_input()) {
      std::printf("Output file %s is the input file %s\n", name, a.input_name);
    } else {
      std::printf("Cannot create output file %s\n%s\n", name, a.output.problem().c_str());
    }
    return false;
  }
  std::printf("Unrecognized argument %s\n", name);
  return false;
}

// Left to right; the first error stops.  False after printing why.
bool ParseArguments(int argc, char** argv, Arguments& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool ok = true;
    if (Matches(arg, 'h') || arg == "--help") {
      ok = false;
    } else if (Matches(arg, 'i')) {
      if (a.have_partition) {
        std::fputs("-p and -i are mutually exclusive\n", stdout);
        ok = false;
      }
      a.intel = true;
    } else if (Matches(arg, 'l')) {
      ok = TakeRecordLength(argc, argv, i, a);
    } else if (Matches(arg, 'p')) {
      ok = TakePartition(argc, argv, i, a);
    } else if (arg.size() > 1 && arg[0] == '-') {
      // An option this program does not have, not a file to open ("./-x"
      // names a file of that name).
      std::printf("Unrecognized option %s\n", argv[i]);
      ok = false;
    } else {
      ok = TakeFile(argv[i], a);
    }
    if (!ok) return false;
  }
  return true;
}

// After a parse without error: every check runs and prints its message.
bool ArgumentsComplete(const Arguments& a) {
  bool complete = true;
  if (a.intel && a.record_length > 128) {
    std::fputs("Record length is limited to 128 bytes of Intel hex files\n", stdout);
    complete = false;
  }
  if (a.input_name == nullptr) {
    std::fputs("No input file specified\n", stdout);
    complete = false;
  }
  if (a.output_name == nullptr) {
    std::fputs("No output file specified\n", stdout);
    complete = false;
  }
  if (!a.intel && !a.have_partition) {
    std::fputs("No partition number specified for Talvex hex output\n", stdout);
    complete = false;
  }
  return complete;
}

// Converts the opened input into the output; 0 or the exit code.
int ConvertFiles(Arguments& a) {
  // The header records the size in 32 bits, and so does every offset.
  const long long size = a.input.Size();
  int status = 0;
  if (size < 0 || size > 0xFFFFFFFFLL) {
    status = kExitReadError;
  } else {
    Converter converter(a.input, a.output);
    status = converter.Run(a.intel, a.partition, static_cast<std::uint32_t>(size));
    std::printf("\r %u bytes converted\n", static_cast<unsigned>(converter.total()));
    // Every byte the header promised must have been converted; anything else
    // (a file that shrank or grew while being read) is a truncated image.
    if (status == 0 && !a.intel && converter.total() != size) status = kExitReadError;
  }
  a.input.Close();
  // Only a whole conversion replaces the output; otherwise the earlier one
  // stays as it was.
  if (status == 0 && !a.output.Close()) status = kExitWriteError;
  if (status != 0) {
    a.output.Abandon();
    if (status == kExitReadError) std::printf("Could not read input file %s\n", a.input_name);
    if (status == kExitWriteError) {
      std::printf("Could not write output file %s\n%s\n", a.output_name,
                  a.output.problem().c_str());
    }
  }
  return status;
}

int Main(int argc, char** argv) {
  std::printf("Raw bin to hex (raw2rec) file converter version %d.%d\n", 1, 0);
  Arguments arguments;
  if (!ParseArguments(argc, argv, arguments) || !ArgumentsComplete(arguments)) {
    PrintUsage();
    return kExitUsage;
  }
  const int status = ConvertFiles(arguments);
  std::fputs(status == 0 ? "File successfully converted\n" : "Error converting file\n", stdout);
  return status;
}

}  // namespace
}  // namespace converters::raw2rec

int main(int argc, char** argv) { return converters::raw2rec::Main(argc, argv); }
