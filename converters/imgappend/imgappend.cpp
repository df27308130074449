// imgappend: adds a file to the end of a CE .bin image, as a blob or by
// merging the records of another image, or wraps a plain file into a new
// image (-n).
//
// The result is written whole or not at all (common/whole_file.h), so a
// failure at any point leaves the original image (or, with -n, the wrapped
// file) exactly as it was.  The output replaces the image by design; the
// added file is refused as the output unless named as such.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/posix_io.h"
#include "common/whole_file.h"
#include "converters/image/ce_image.h"
#include "converters/image/command_line.h"
#include "converters/image/file_io.h"

namespace converters::imgappend {
namespace {

using image::CeHeader;
using image::CeRecordHeader;
using image::kCeHeaderSize;
using image::kCeRecordHeaderSize;

constexpr int kExitUsage = 1;
constexpr int kExitOpen = 2;
constexpr int kExitNoAdded = 3;
constexpr int kExitMemory = 8;
constexpr int kExitSize = 12;
constexpr int kExitHeader = 13;
constexpr int kExitWrite = 29;
constexpr int kExitRead = 30;
constexpr int kExitFlags = 87;
constexpr std::uint32_t kCopyStep = 0x200000;  // also the longest record a merge takes

const char kVersion[] = "imgappend 2001/12/03 V0.07\n";

void PrintUsage() {
  std::fputs(kVersion, stdout);
  std::fputs(
      "\n Adds a file to the end of a WinCE .bin file.\n\n"
      " Usage:  imgappend [-m|-b] [-h?dvn] [-l address] [-s size] [binfile] fileadded "
      "[outfile]\n"
      "  -a  - DWORD align blob added\n"
      "  -b  - treat file added as binary blob, ignore possible header\n"
      "  -d  - debug flag\n"
      "  -h,?  - print usage info\n"
      "  -l  - load address to use for -n option\n"
      "  -m  - file to add is .bin format, preserve the binary records\n"
      "  -n  - null binfile, wraps fileadded in CE .bin wrapper\n"
      "  -s  - max size of records in file - use only with -n\n"
      "  -v  - print version info\n"
      "  a file added with -b or -n may be of any size; otherwise it needs 15 bytes\n"
      "  /x  - as -x, unless a file named /x exists (values as next argument)\n\n",
      stdout);
}

struct Options {
  bool align = true;
  bool blob = false;
  bool merge = false;
  bool null_image = false;
  int debug = 0;
  std::uint32_t load_address = 0;
  bool have_load_address = false;
  std::uint32_t max_record = 0;  // 0: one record for the whole blob
  std::vector<const char*> plain;
};

// Returns -1 to go on, otherwise the exit code.
int ParseCommandLine(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!image::IsOptionArgument(arg, "abmdh?vnls")) {
      o.plain.push_back(argv[i]);
      continue;
    }
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[j])));
      switch (letter) {
        case 'a':
          o.align = !o.align;
          continue;
        case 'b':
          o.blob = true;
          continue;
        case 'm':
          o.merge = true;
          continue;
        case 'd':
          ++o.debug;
          continue;
        case 'n':
          o.null_image = true;
          continue;
        case 'h':
        case '?':
          PrintUsage();
          return kExitUsage;
        case 'v':
          std::fputs(kVersion, stdout);
          return kExitUsage;
        case 'l':
        case 's': {
          const char* value = argv[i] + j + 1;
          if (*value == '\0') {
            if (i + 1 >= argc) {
              PrintUsage();
              return kExitUsage;
            }
            value = argv[++i];
          }
          std::uint32_t number = 0;
          if (!image::ParseCNumber(value, number) || (letter == 's' && number == 0)) {
            std::printf("Invalid number - %s\n", value);
            PrintUsage();
            return kExitUsage;
          }
          if (letter == 'l') {
            o.load_address = number;
            o.have_load_address = true;
          } else {
            // Rounded up to whole DWORDs; the largest value rounds down instead.
            o.max_record = number > 0xFFFFFFFCu ? 0xFFFFFFFCu : (number + 3) & ~3u;
          }
          j = arg.size();
          continue;
        }
        default:
          std::printf("unknown option - %s\n", argv[i]);
          PrintUsage();
          return kExitUsage;
      }
    }
  }
  if (o.plain.empty() || (!o.null_image && o.plain.size() < 2)) {
    PrintUsage();
    return kExitUsage;
  }
  if (o.debug > 0 && o.have_load_address) {
    std::printf("LoadAddress set to 0x%x\n", o.load_address);
  }
  if (o.debug > 0 && o.max_record != 0) std::printf("MaxRecSize set to 0x%x\n", o.max_record);
  return -1;
}

class Appender {
 public:
  explicit Appender(const Options& o) : o_(o) {}

  int Run() {
    NameFiles();
    if (const int status = OpenImage(); status != 0) return status;
    if (o_.debug > 0) std::printf("Input file is %d bytes\n", static_cast<int>(image_size_));
    if (const int status = OpenAdded(); status != 0) return status;
    if (const int status = PlanHeader(); status != 0) return status;
    if (!Allocate()) {
      std::fputs(merge_ ? "No memory for the copy buffer\n" : "No memory for checksum buffer\n",
                 stdout);
      return kExitMemory;
    }
    if (const int status = PlanBlob(); status != 0) return status;
    return WriteImage();
  }

 private:
  // Which file is which.
  void NameFiles() {
    if (o_.null_image) {
      added_name_ = o_.plain[0];
      destination_ = o_.plain.size() >= 2 ? o_.plain.back() : added_name_;
      image_name_ = destination_;
    } else {
      image_name_ = o_.plain[0];
      added_name_ = o_.plain.back();
      destination_ = image_name_;
    }
  }

  // The image being extended: a file, or with -n an empty one of our own.
  int OpenImage() {
    if (o_.null_image) {
      image::PutCeHeader(header_bytes_, {o_.load_address, 0});
      std::memset(end_record_, 0, sizeof end_record_);
      image_size_ = kCeHeaderSize + kCeRecordHeaderSize;
      return 0;
    }
    if (!image_.Open(image_name_)) {
      std::printf("Could not open file %s\n", image_name_.c_str());
      return kExitOpen;
    }
    image_size_ = image_.Size();
    if (image_size_ < 0) {
      std::printf("Couldn't get file size of %s, error %d\n", image_name_.c_str(), errno);
      return kExitSize;
    }
    if (image_.ReadFull(header_bytes_, kCeHeaderSize) != static_cast<long>(kCeHeaderSize)) {
      std::fputs("Could not read the binary file header.\n", stdout);
      std::printf("Image file: %s\n", image_name_.c_str());
      return kExitHeader;
    }
    // The last 12 bytes are the end record that closes the new image again;
    // an image too short to hold one is not an image.
    if (!image::HasCeSignature(header_bytes_, kCeHeaderSize) ||
        image_size_ < static_cast<long long>(kCeHeaderSize + kCeRecordHeaderSize)) {
      std::fputs("Binary file has an invalid header.\n", stdout);
      std::printf("Image file: %s\n", image_name_.c_str());
      return kExitHeader;
    }
    return FindEndRecord(image_name_, static_cast<std::uint64_t>(image_size_), end_record_);
  }

  // The added file, its header, and whether it is merged or a blob.
  int OpenAdded() {
    if (!added_.Open(added_name_)) {
      std::printf("Could not open file %s\n", added_name_.c_str());
      return kExitNoAdded;
    }
    added_size_ = added_.Size();
    if (added_size_ < 0) {
      std::printf("Couldn't get file size of %s, error %d\n", added_name_.c_str(), errno);
      return kExitSize;
    }
    if (o_.debug > 0) std::printf("Added file is %d bytes\n", static_cast<int>(added_size_));

    if (o_.blob && o_.merge) {
      std::fputs("Invalid combination of binary and merge flags\n", stdout);
      return kExitFlags;
    }
    const long got = added_.ReadFull(added_header_, kCeHeaderSize);
    if (got < 0) {
      std::printf("Couldn't read header from %s\n", added_name_.c_str());
      return kExitRead;
    }
    // Only a file whose kind has to be judged by its header needs one.
    merge_ = o_.merge;
    if (!o_.blob && !o_.null_image && got < static_cast<long>(kCeHeaderSize)) {
      std::printf("%s is too small to be useful.\n", added_name_.c_str());
      return kExitHeader;
    }
    const bool whole_header = got == static_cast<long>(kCeHeaderSize);
    if (!o_.blob && !o_.merge && whole_header &&
        image::HasCeSignature(added_header_, kCeHeaderSize)) {
      merge_ = true;
    }
    if (merge_ && (!whole_header || !image::HasCeSignature(added_header_, kCeHeaderSize))) {
      std::printf("%s doesn't have valid .bin file header.\n", added_name_.c_str());
      return kExitHeader;
    }
    return 0;
  }

  // The new image's start and length for a merge; a blob's size limit.
  int PlanHeader() {
    header_ = image::GetCeHeader(header_bytes_);
    if (merge_) {
      const CeHeader other = image::GetCeHeader(added_header_);
      const std::uint64_t end = std::max(std::uint64_t{header_.start} + header_.length,
                                         std::uint64_t{other.start} + other.length);
      const std::uint32_t start = std::min(header_.start, other.start);
      if (end - start > 0xFFFFFFFFu) {
        std::printf("%s doesn't have valid .bin file header.\n", added_name_.c_str());
        return kExitHeader;
      }
      header_ = {start, static_cast<std::uint32_t>(end - start)};
    } else if (added_size_ > 0xFFFFFFFFLL) {
      std::printf("%s is too large.\n", added_name_.c_str());
      return kExitHeader;
    }
    return 0;
  }

  // Where a blob goes, its records, checksum and padding, and the length
  // the image grows by.
  int PlanBlob() {
    if (merge_) return 0;
    blob_size_ = static_cast<std::uint32_t>(added_size_);
    // The records follow the image as a single blob record would; placed
    // at the image start they would overwrite the image's own data (with
    // -n, its intended use, the image is empty and both are the same).
    const std::uint64_t address = std::uint64_t{header_.start} + header_.length;
    if (o_.max_record != 0) {
      const std::uint64_t records = (std::uint64_t{blob_size_} + o_.max_record - 1) / o_.max_record;
      std::printf("Max rec size creates %d bin records from blob\n", static_cast<int>(records));
      const std::uint64_t length = std::uint64_t{header_.length} + blob_size_ + 12 * records;
      if (address + blob_size_ > 0x100000000ull || length > 0xFFFFFFFFu) {
        std::printf("%s is too large.\n", added_name_.c_str());
        return kExitHeader;
      }
      blob_address_ = static_cast<std::uint32_t>(address);
      if (blob_address_ == 0) return AddressZero();
      header_.length = static_cast<std::uint32_t>(length);
      return 0;
    }
    if (o_.align) padding_ = (4 - blob_size_ % 4) % 4;
    const std::uint64_t record_length = std::uint64_t{blob_size_} + padding_;
    if (address + record_length > 0x100000000ull) {
      std::printf("%s is too large.\n", added_name_.c_str());
      return kExitHeader;
    }
    blob_address_ = static_cast<std::uint32_t>(address);
    if (blob_address_ == 0) return AddressZero();
    const int status = SumBlob(added_name_, blob_size_, blob_checksum_);
    if (status != 0) return status;
    header_.length += static_cast<std::uint32_t>(record_length);
    return 0;
  }

  // Header, then the old image's records, then the new ones in place of its
  // end record, which closes the image again; then the new image replaces
  // the destination.
  int WriteImage() {
    common::WholeFile out;
    // The added file is never the output, unless the command names it so
    // (-n with one file wraps it in place).
    const int added[] = {added_.fd()};
    common::WholeFile::Options options;
    if (destination_ != added_name_ && added_.is_open()) options.inputs = added;
    if (!out.Begin(destination_, options)) {
      std::printf("Could not create file %s\n%s\n", destination_.c_str(), out.error().c_str());
      return kExitOpen;
    }
    image::PutCeHeader(header_bytes_, header_);
    if (!out.Write(header_bytes_, kCeHeaderSize)) {
      std::printf("Couldn't write header to %s\n", image_name_.c_str());
      return kExitWrite;
    }
    if (!o_.null_image) {
      const int status = CopyImageBody(out);
      if (status != 0) return status;
    }
    int status = 0;
    if (merge_) {
      status = CopyRecords(out, added_name_);
    } else if (o_.max_record != 0) {
      status = WriteBlobRecords(out, added_name_, blob_address_, blob_size_);
    } else {
      status = WriteBlob(out, added_name_, blob_address_, blob_size_, padding_, blob_checksum_);
    }
    if (status != 0) return status;
    if (!out.Write(end_record_, sizeof end_record_)) {
      std::printf("Couldn't write end record to %s\n", image_name_.c_str());
      return kExitWrite;
    }
    image_.Close();
    added_.Close();
    if (!out.Commit()) {
      std::printf("Could not write %s\n%s\n", destination_.c_str(), out.error().c_str());
      return out.errno_value();
    }
    return 0;
  }

  bool Allocate() {
    try {
      buffer_.resize(kCopyStep + kCeRecordHeaderSize);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // A record at address 0 is the end record: readers would stop there and
  // take the image for complete without the data.
  int AddressZero() {
    std::fputs("A record at address 0 would end the image; give a load address with -l\n", stdout);
    return kExitUsage;
  }

  int WriteFailed() {
    std::printf("Couldn't write to %s\n", image_name_.c_str());
    return kExitWrite;
  }

  int ReadFailed(const std::string& name) {
    std::printf("Couldn't read record data from %s\n", name.c_str());
    return kExitRead;
  }

  // Walks the image's records to the end record that the new records
  // replace and that closes the image again.  The last 12 bytes are not
  // trusted to be it: writers such as srec_cat end an image with its last
  // data record, and data may well end in zeros.  An image without an end
  // record keeps all its records and gets an end record of zeros; an image
  // whose records do not fit its size is refused rather than guessed at.
  int FindEndRecord(const std::string& name, std::uint64_t image_size, std::uint8_t* end_record) {
    std::uint64_t offset = kCeHeaderSize;
    while (offset < image_size) {
      std::uint8_t record[kCeRecordHeaderSize];
      if (offset + kCeRecordHeaderSize > image_size ||
          !common::PreadAll(image_.fd(), record, sizeof record, offset)) {
        return BrokenImage(name);
      }
      const CeRecordHeader r = image::GetCeRecordHeader(record);
      if (r.address == 0) {
        if (offset + kCeRecordHeaderSize != image_size) return BrokenImage(name);
        std::memcpy(end_record, record, sizeof record);
        body_end_ = offset;
        return 0;
      }
      offset += kCeRecordHeaderSize + std::uint64_t{r.length};
    }
    if (offset != image_size) return BrokenImage(name);
    std::memset(end_record, 0, kCeRecordHeaderSize);
    body_end_ = image_size;
    return 0;
  }

  int BrokenImage(const std::string& name) {
    std::printf("%s: its records do not end at its end record.\n", name.c_str());
    return kExitHeader;
  }

  // The image's records up to its end record.
  int CopyImageBody(common::WholeFile& out) {
    std::uint64_t left = body_end_ - kCeHeaderSize;
    std::uint64_t offset = kCeHeaderSize;
    std::vector<std::uint8_t> chunk(kCopyStep);
    while (left > 0) {
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyStep));
      if (!common::PreadAll(image_.fd(), chunk.data(), step, offset)) {
        return ReadFailed(image_name_);
      }
      if (!out.Write(chunk.data(), step)) return WriteFailed();
      left -= step;
      offset += step;
    }
    return 0;
  }

  // The added file's data, read again from its start.
  bool Rewind() { return ::lseek(added_.fd(), 0, SEEK_SET) == 0; }
  int SumBlob(const std::string& name, std::uint32_t size, std::uint32_t& sum) {
    if (!Rewind()) return ReadFailed(name);
    std::uint32_t left = size;
    while (left > 0) {
      const std::uint32_t step = std::min(left, kCopyStep);
      if (o_.debug > 0) std::printf("Processing %5d bytes\n", static_cast<int>(step));
      if (added_.ReadFull(buffer_.data(), step) != static_cast<long>(step)) return ReadFailed(name);
      sum = image::CeChecksum(buffer_.data(), step, sum);
      left -= step;
    }
    return 0;
  }

  int WriteBlob(common::WholeFile& out, const std::string& name, std::uint32_t address,
                std::uint32_t size, std::uint32_t padding, std::uint32_t checksum) {
    std::uint8_t record[kCeRecordHeaderSize];
    image::PutCeRecordHeader(record, {address, size + padding, checksum});
    if (!out.Write(record, sizeof record)) return WriteFailed();
    if (!Rewind()) return ReadFailed(name);
    std::uint32_t left = size;
    std::uint32_t done = 0;
    while (left > 0) {
      const std::uint32_t step = std::min(left, kCopyStep);
      if (added_.ReadFull(buffer_.data(), step) != static_cast<long>(step)) return ReadFailed(name);
      // The sum was taken in a first pass; a file that changed since would
      // leave a record whose checksum lies.
      if (!out.Write(buffer_.data(), step)) return WriteFailed();
      left -= step;
      done += step;
      std::printf("Processing %6d bytes\r", static_cast<int>(done));
    }
    const std::uint8_t zeros[4] = {0, 0, 0, 0};
    if (padding > 0 && !out.Write(zeros, padding)) return WriteFailed();
    return 0;
  }

  int WriteBlobRecords(common::WholeFile& out, const std::string& name, std::uint32_t start,
                       std::uint32_t size) {
    if (!Rewind()) return ReadFailed(name);
    std::vector<std::uint8_t> chunk(std::min(o_.max_record, std::max<std::uint32_t>(size, 1)));
    std::uint32_t done = 0;
    while (done < size) {
      const std::uint32_t step = std::min(size - done, o_.max_record);
      if (added_.ReadFull(chunk.data(), step) != static_cast<long>(step)) return ReadFailed(name);
      std::uint8_t record[kCeRecordHeaderSize];
      image::PutCeRecordHeader(record, {start + done, step, image::CeChecksum(chunk.data(), step)});
      if (!out.Write(record, sizeof record) || !out.Write(chunk.data(), step)) {
        return WriteFailed();
      }
      done += step;
      std::printf("Processing %6d bytes\r", static_cast<int>(done));
    }
    return 0;
  }

  int CopyRecords(common::WholeFile& out, const std::string& name) {
    if (::lseek(added_.fd(), kCeHeaderSize, SEEK_SET) != static_cast<off_t>(kCeHeaderSize)) {
      return ReadFailed(name);
    }
    std::uint64_t done = 0;
    for (;;) {
      std::uint8_t record[kCeRecordHeaderSize];
      const long got = added_.ReadFull(record, sizeof record);
      if (got == 0) break;
      if (got != static_cast<long>(sizeof record)) {
        std::printf("Couldn't read header from %s\n", name.c_str());
        return kExitRead;
      }
      const CeRecordHeader r = image::GetCeRecordHeader(record);
      if (r.address == 0) break;
      if (o_.debug > 0) std::printf("Address = %5x  Length = %d\n", r.address, r.length);
      if (r.length > kCopyStep) {
        std::fputs("Arbitrary length exceeded\n", stdout);
        return kExitMemory;
      }
      if (added_.ReadFull(buffer_.data(), r.length) != static_cast<long>(r.length)) {
        return ReadFailed(name);
      }
      if (!out.Write(record, sizeof record) || !out.Write(buffer_.data(), r.length)) {
        return WriteFailed();
      }
      done += r.length;
      std::printf("Processing %6d bytes\r", static_cast<int>(done));
    }
    return 0;
  }

  const Options& o_;
  image::InputFile image_;
  image::InputFile added_;
  std::string image_name_;
  std::string added_name_;
  std::string destination_;
  std::uint8_t header_bytes_[kCeHeaderSize] = {};
  std::uint8_t end_record_[kCeRecordHeaderSize] = {};
  std::uint8_t added_header_[kCeHeaderSize] = {};
  long long image_size_ = 0;
  long long added_size_ = 0;
  bool merge_ = false;
  CeHeader header_{};
  std::uint32_t blob_size_ = 0;  // 0 for a merge
  std::uint32_t blob_checksum_ = 0;
  std::uint32_t padding_ = 0;
  std::uint32_t blob_address_ = 0;
  std::uint64_t body_end_ = 0;  // where the image's end record stands (or would)
  std::vector<std::uint8_t> buffer_;
};

int Main(int argc, char** argv) {
  Options options;
  const int parsed = ParseCommandLine(argc, argv, options);
  if (parsed >= 0) return parsed;
  const int status = Appender(options).Run();
  if (status == 0) std::fputs("\nConversion completed successfully.\n", stdout);
  return status;
}

}  // namespace
}  // namespace converters::imgappend

int main(int argc, char** argv) { return converters::imgappend::Main(argc, argv); }
