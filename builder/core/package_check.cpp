/*
 * Checks a loaded project before generation or deployment and stops at the first problem, storing
 * in the state a message that names the row, the limit and the remedy, and returning its status
 * code. CheckPackage runs the project-file check, then each row in order, then a folder check that
 * depends on the stage. Only the deploy stage also collects warnings in packageWarning, which
 * every call clears first. A row's image is checked by name length, characters and size against
 * the client's limits, then, on a known board, by where its bytes land: record text by its
 * header's partition index and reach, a CE image by its record addresses.
 */
#include "builder/core/package_check.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "builder/core/catalogue.h"
#include "builder/core/generation.h"
#include "builder/core/launch_line.h"
#include "builder/core/project_file.h"
#include "builder/core/status.h"
#include "common/boot_partitions.h"
#include "converters/image/ce_image.h"
#include "converters/image/record_text.h"
#include "platform/desktop/paths.h"

namespace builder::core {
namespace {

using platform::desktop::EndsWithNoCase;
using platform::desktop::EqualsNoCase;
using platform::desktop::SplitPath;

// The device types of the sample catalogue and the board their terminals
// have: each ships the reference board's flash library (see
// builder/sample/clients.txt; the two builds that flash nothing themselves
// hand their OS image to a loader on the same board).
constexpr std::pair<std::string_view, char> kDeviceBoards[] = {
    {"KT61", 'b'},       {"Corvane", 'b'}, {"DRX7_CE", 'b'}, {"KT7740", 'b'}, {"415", 'b'},
    {"KT5300_CE6", 'b'}, {"YQ4P", 'b'},    {"6161", 'b'},    {"KT1200", 'b'}, {"KT4150", 'b'},
    {"KT4100", 'b'},     {"RX410", 'b'},   {"RX420", 'b'},   {"MX40", 'b'},
};

// Prints at least eight hex digits, zero-padded; a wider 64-bit value prints in full, and its 18
// characters plus the terminator fit the 24-byte buffer.
std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

// Takes a half-open range and prints its last byte, so 0x1000 and 0x2000 give
// "0x00001000-0x00001FFF".
std::string Range(std::uint64_t from, std::uint64_t to) { return Hex(from) + "-" + Hex(to - 1); }

// Adds MiB or KiB only when it divides the size exactly, MiB first: 2097152 gives "2097152 bytes
// (2 MiB)", 3072 gives "3072 bytes (3 KiB)", and 1500 gives only the bytes.
std::string Bytes(std::uint64_t size) {
  std::string text = std::to_string(size) + " bytes";
  if (size >= 1024 * 1024 && size % (1024 * 1024) == 0)
    text += " (" + std::to_string(size / (1024 * 1024)) + " MiB)";
  else if (size >= 1024 && size % 1024 == 0)
    text += " (" + std::to_string(size / 1024) + " KiB)";
  return text;
}

// A row as the project file writes it, with its number in the list.
std::string RowName(const PartitionRow& row, std::size_t index) {
  // The index counts from 0; the user sees rows numbered from 1.
  return "row " + std::to_string(index + 1) + " (" + row.typeName + " = " + row.imagePath + ")";
}

// Passes the status through so a check can end with a single return Fail(...).
std::int32_t Fail(BuilderState& state, std::int32_t status, std::string text) {
  state.SetError(std::move(text));
  return status;
}

// An image read as the flash library reads it: plain or gzip-compressed
// (zlib reads both the same way).
class ImageReader {
 public:
  // gzopen also reads a file that is not compressed, which is what lets one reader serve both
  // forms; a failed open leaves file_ null and open() false.
  explicit ImageReader(const std::string& path) : file_(gzopen(path.c_str(), "rb")) {}
  ~ImageReader() {
    if (file_ != nullptr) gzclose(file_);
  }
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;
  bool open() const { return file_ != nullptr; }
  // Reads exactly `size` bytes; false at the end of the image or an error.
  bool Read(std::uint8_t* out, std::size_t size) {
    // A short read counts as failure, so a truncated header or record ends a scan instead of being
    // parsed in part.
    return gzread(file_, out, static_cast<unsigned>(size)) == static_cast<int>(size);
  }
  // Moves past a record's data; on a compressed stream gzseek has to decompress up to the new
  // position.
  bool Skip(std::uint32_t size) { return gzseek(file_, size, SEEK_CUR) >= 0; }
  gzFile handle() { return file_; }

 private:
  gzFile file_;
};

// Where a CE image's bytes go: the declared range and every record, as
// cached kernel addresses.  Empty when the image holds nothing.
struct Span {
  // from starts at the maximum and to at 0 so the first Add sets both; empty() holds until a
  // record of non-zero length is added, because Add ignores zero lengths.
  std::uint64_t from = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t to = 0;
  void Add(std::uint64_t start, std::uint64_t length) {
    if (length == 0) return;
    from = std::min(from, start);
    to = std::max(to, start + length);
  }
  bool empty() const { return to == 0; }
};

// The CE header has already been read; each record header is then read and its data skipped,
// widening the span by the record's cached address and length, until the record of address 0, a
// short read or a failed skip ends the walk.
Span CeImageSpan(ImageReader& image, const std::uint8_t (&head)[converters::image::kCeHeaderSize]) {
  Span span;
  const auto header = converters::image::GetCeHeader(head);
  span.Add(common::CachedAddress(header.start), header.length);
  std::uint8_t record[converters::image::kCeRecordHeaderSize];
  while (image.Read(record, sizeof record)) {
    const auto r = converters::image::GetCeRecordHeader(record);
    if (r.address == 0) break;  // the end record
    span.Add(common::CachedAddress(r.address), r.length);
    if (!image.Skip(r.length)) break;
  }
  return span;
}

// Record text as the library places it: the header's partition index and
// size, and how far the data reach past the first data record's address.
struct RecordTextPlace {
  bool header = false;
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  std::uint64_t dataSpan = 0;
};

// Scans the record text from its first byte, already read, plus the rest of the stream in 64 KiB
// chunks. The first record has to be a header whose data begin with two hex digits of partition
// index and eight of size; otherwise header stays false and nothing more is read.
RecordTextPlace ReadRecordText(ImageReader& image, std::uint8_t first) {
  using converters::image::RecordScanner;
  RecordTextPlace place;
  RecordScanner scanner;
  // megabyte and segment hold the bases set by the last megabyte and paragraph records; each data
  // record's address is added to both.
  std::uint64_t megabyte = 0, segment = 0;
  std::optional<std::uint64_t> start;
  std::array<std::uint8_t, 1 << 16> buffer{};
  std::array<std::uint8_t, 16384> expanded{};
  bool firstRecord = true;
  buffer[0] = first;
  // gzread returns -1 on an error, which is clamped to 0 so that the one byte already held is
  // still scanned.
  int filled = 1 + std::max(0, gzread(image.handle(), buffer.data() + 1,
                                      static_cast<unsigned>(buffer.size() - 1)));
  while (filled > 0) {
    const std::uint8_t* cursor = buffer.data();
    const std::uint8_t* end = buffer.data() + filled;
    for (;;) {
      const auto status = scanner.Scan(&cursor, end);
      // A malformed record ends the scan and returns what was found up to that point.
      if (status == RecordScanner::Status::kError) return place;
      if (status == RecordScanner::Status::kNeedInput) break;
      const auto& r = scanner.record();
      if (!r.fields_valid) return place;
      std::uint32_t value = 0;
      if (firstRecord) {
        firstRecord = false;
        if (r.type != converters::image::kRecordHeader || r.data_size < 10 ||
            !converters::image::ParseHex(r.data, 2, converters::image::HexCase::kEither,
                                         place.index) ||
            !converters::image::ParseHex(r.data + 2, 8, converters::image::HexCase::kEither,
                                         place.size))
          return place;
        // continue keeps the header record itself out of dataSpan.
        place.header = true;
        continue;
      }
      std::uint64_t length = 0;
      switch (r.type) {
        case converters::image::kRecordHexData:
        case converters::image::kRecordRawData:
          length = r.length;
          break;
        // A compressed record counts by its expanded size; if decoding does not return kOk, length
        // stays 0 and the record adds nothing.
        case converters::image::kRecordCompressed: {
          std::size_t out = 0;
          if (converters::image::DecodeCompressed(
                  r.data, r.length, converters::image::BraceRule::kSetMode,
                  converters::image::HexCase::kEither, expanded.data(), expanded.size(),
                  out) == converters::image::DecodeStatus::kOk)
            length = out;
          break;
        }
        case converters::image::kRecordParagraph:
          if (r.length >= 2 &&
              converters::image::ParseHex(r.data, 4, converters::image::HexCase::kEither, value))
            segment = std::uint64_t{value} * 16;
          continue;
        case converters::image::kRecordMegabyte:
          if (r.length >= 4 &&
              converters::image::ParseHex(r.data, 4, converters::image::HexCase::kEither, value))
            megabyte = std::uint64_t{value} * 0x100000;
          continue;
        default:
          continue;
      }
      if (length == 0) continue;
      // A record with address 0x20 after a segment base of 0x12340 and a megabyte base of 0x300000
      // lands at 0x312360.
      const std::uint64_t address = megabyte + segment + r.address;
      if (!start) start = address;
      // The extent is measured from the first data record's address and records below it are left
      // out: after a start of 0x1000, a record at 0x1800 of length 0x20 gives a span of 0x820.
      if (address >= *start) place.dataSpan = std::max(place.dataSpan, address - *start + length);
    }
    // The next chunk fills the buffer from its start; a read of 0 or -1 ends the loop, because it
    // runs only while filled is positive.
    filled = gzread(image.handle(), buffer.data(), static_cast<unsigned>(buffer.size()));
  }
  return place;
}

// Declared ahead so CheckPlace can call it with whichever board the CE image turns out to be
// linked for.
std::int32_t CheckCePlace(BuilderState& state, const PartitionRow& row, std::size_t index,
                          const common::BootPartition& partition, const common::Board& board,
                          const Span& span);

// Whether the image of `row` lies inside its partition on `board` (for a CE
// image, the board it is linked for): 0, or 143 with the ranges named.
std::int32_t CheckPlace(BuilderState& state, const PartitionRow& row, std::size_t index,
                        const std::string& path, const common::BootPartition& partition,
                        const common::Board& board) {
  ImageReader image(path);
  if (!image.open()) return kStatusOk;  // its own rule reports an unreadable image
  // The partition lies at its offset from the board's flash kernel address: an offset of 0x40000
  // and a size of 0x20000 on flash at 0x1000000 give 0x01040000-0x0105FFFF.
  const std::uint64_t from = std::uint64_t{board.flash_kernel_address} + partition.offset;
  const std::uint64_t to = from + partition.size;
  const std::string where = "the " + std::string(partition.name) + " partition of board " +
                            board.letter + " (device type " + state.project.deviceName + ") is " +
                            Range(from, to) + ", " + Bytes(partition.size);
  std::uint8_t head[converters::image::kCeHeaderSize] = {};
  // The first byte picks the form: ':' starts record text, and anything else is read as a CE image
  // header.
  if (!image.Read(head, 1)) return kStatusOk;
  if (head[0] == ':') {
    const RecordTextPlace place = ReadRecordText(image, head[0]);
    if (!place.header) return kStatusOk;  // the library refuses it before erasing
    // A header made for another partition index fails even if the image would fit; the message
    // names that index's partition when there is one, and the index to convert for.
    if (place.index != partition.index) {
      const common::BootPartition* named = common::BootPartitionAtIndex(place.index);
      return Fail(state, kStatusImageOutsidePartition,
                  RowName(row, index) + ": its record text is for partition index " +
                      std::to_string(place.index) +
                      (named != nullptr ? " (" + std::string(named->name) + ")"
                                        : std::string(" (no partition of the board)")) +
                      ", not for " + std::string(partition.name) + " (index " +
                      std::to_string(partition.index) + "): convert it again with raw2rec -p " +
                      std::to_string(partition.index));
    }
    // The image reaches the larger of the header's declared size and the data's extent, so either
    // being too big fails: a header size of 0x10000 with data reaching 0x18000 gives a reach of
    // 0x18000.
    const std::uint64_t reach = std::max<std::uint64_t>(place.size, place.dataSpan);
    if (reach > partition.size) {
      return Fail(state, kStatusImageOutsidePartition,
                  RowName(row, index) + ": its record text holds " + Bytes(reach) + "; " + where +
                      ": make the image fit the partition");
    }
    return kStatusOk;
  }
  // An image too short for a CE header, or one without the signature, is not checked for place.
  if (!image.Read(head + 1, sizeof head - 1) || !converters::image::HasCeSignature(head, 7))
    return kStatusOk;
  const Span span = CeImageSpan(image, head);
  if (span.empty()) return kStatusOk;
  // The image is linked for the board whose first bank its start lies in:
  // a device type's terminals have the board of the library its package
  // carries, and that is the user's choice.  Boards lay their partitions
  // out alike; only where the flash begins differs.
  for (const common::Board& other : common::kBoards) {
    // The first board in kBoards whose first bank holds the span's start is used; when none does,
    // the device type's board is used.
    if (span.from >= other.flash_kernel_address &&
        span.from < std::uint64_t{other.flash_kernel_address} + other.first_bank_size)
      return CheckCePlace(state, row, index, partition, other, span);
  }
  return CheckCePlace(state, row, index, partition, board, span);
}

std::int32_t CheckCePlace(BuilderState& state, const PartitionRow& row, std::size_t index,
                          const common::BootPartition& partition, const common::Board& board,
                          const Span& span) {
  const std::uint64_t from = std::uint64_t{board.flash_kernel_address} + partition.offset;
  const std::uint64_t to = from + partition.size;
  const std::string where = "the " + std::string(partition.name) + " partition of board " +
                            board.letter + " (device type " + state.project.deviceName + ") is " +
                            Range(from, to) + ", " + Bytes(partition.size);
  // Passes only when the whole span, from its lowest byte to past its highest, lies within [from,
  // to).
  if (span.from >= from && span.to <= to) return kStatusOk;
  return Fail(state, kStatusImageOutsidePartition,
              RowName(row, index) + ": the image runs " + Range(span.from, span.to) + "; " + where +
                  ": make the image fit the partition (or link it for that address)");
}

// The image file a row puts into the package: a bitmap the generation
// converts is sent as its record text.
std::string PackagedImage(const BuilderState& state, const PartitionRow& row) {
  const std::string image = ResolveImagePath(state, row.imagePath);
  // Bitmaps are packaged as their record text, except on device types IsCorvaneDevice accepts,
  // whose bitmaps go as they are.
  if (EndsWithNoCase(image, ".bmp") && !IsCorvaneDevice(state.project.deviceName))
    return RecordTextPath(image);
  return image;
}

std::int32_t CheckProjectFile(BuilderState& state) {
  const Project& project = state.project;
  // droppedRows is added so rows not held in project.rows still count toward both the empty and
  // the too-many limit.
  const std::size_t rows = project.rows.size() + project.droppedRows;
  // Only the first unknown section is named.
  if (!project.unknownSections.empty()) {
    return Fail(state, kStatusUnknownSection,
                "[" + project.unknownSections.front() + "] in " + project.projectPath +
                    " is no section of a project: the sections are [Package] and [Partitions]");
  }
  // A project of no device type fails on its device type's client, which
  // names the Device line: that is what to mend first.
  if (rows == 0 && project.deviceIndex != 0) {
    return Fail(state, kStatusNoRows,
                project.projectPath +
                    " has no rows in [Partitions]: a terminal would fetch nothing and end -914; "
                    "add the package's images");
  }
  // The message says how many rows to remove: with a limit of N and N+2 rows it reads "remove 2
  // rows".
  if (rows > kClientEntriesMax) {
    std::string text = project.projectPath + " has " + std::to_string(rows) +
                       " rows; the update client takes at most " +
                       std::to_string(kClientEntriesMax) + " entries (it ends -918): remove " +
                       std::to_string(rows - kClientEntriesMax) +
                       (rows - kClientEntriesMax == 1 ? " row" : " rows") + " or make two packages";
    return Fail(state, kStatusTooManyRows, std::move(text));
  }
  return kStatusOk;
}

// The name checks use the file that is actually packaged, so a bitmap row is judged by its
// record-text file's name.
std::int32_t CheckRow(BuilderState& state, std::size_t index, char boardLetter) {
  const PartitionRow& row = state.project.rows[index];
  const PartitionType* type = FindPartitionType(state, row.typeName);
  if (type == nullptr) return kStatusOk;  // generation names it (132)
  const std::string image = PackagedImage(state, row);
  const std::string name = SplitPath(image).NameAndExtension();
  if (name.size() > kClientNameMax) {
    return Fail(state, kStatusImageNameUnreadable,
                RowName(row, index) + ": the image's name has " + std::to_string(name.size()) +
                    " characters; the client keeps " + std::to_string(kClientNameMax) +
                    ": give the file a shorter name");
  }
  // Every byte at or below the space is refused; bytes above 0x7F pass, because the comparison is
  // made on unsigned char.
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' '; })) {
    return Fail(state, kStatusImageNameUnreadable,
                RowName(row, index) +
                    ": the image's name holds a blank or a control character, where the client "
                    "cuts it: rename the file");
  }
  struct stat info {};
  if (::stat(image.c_str(), &info) != 0) return kStatusOk;  // generation names it (103)
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Archives, whether by a .gar name or by the fetch-only partition type, may be as large as an
  // int32 allows; every other image is also held to kClientBufferMax.
  const bool archive =
      EndsWithNoCase(name, ".gar") || type->typeCode == common::kPartitionFetchOnly;
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ||
      (!archive && size > kClientBufferMax)) {
    // The message names whichever of the two limits applies to this row.
    return Fail(state, kStatusImageTooLarge,
                RowName(row, index) + ": " + Bytes(size) +
                    "; the client holds an image of at most " +
                    Bytes(archive ? std::uint64_t{std::numeric_limits<std::int32_t>::max()}
                                  : kClientBufferMax) +
                    " (it ends -914): split or compress the image");
  }
  const common::BootPartition* partition = common::BootPartitionOfType(type->typeCode);
  const common::Board* board = common::FindBoard(boardLetter);
  // Archives, types with no boot partition and board letters FindBoard does not find skip the
  // place check; an unlisted device type gives the letter '\0'.
  if (archive || partition == nullptr || board == nullptr) return kStatusOk;
  return CheckPlace(state, row, index, image, *partition, *board);
}

std::int32_t CheckClientFolder(BuilderState& state) {
  const Project& project = state.project;
  // Checked only when no client folder is set and ClientDirOption returns text for "x"; the first
  // .gar row makes it fail.
  if (!state.settings.clientDir.empty() || ClientDirOption(state, "x").empty()) return kStatusOk;
  for (std::size_t index = 0; index < project.rows.size(); ++index) {
    if (!EndsWithNoCase(project.rows[index].imagePath, ".gar")) continue;
    return Fail(state, kStatusClientFolderRequired,
                RowName(project.rows[index], index) +
                    " is an application archive, which the client of " + project.deviceName +
                    " unpacks with the zlib in its own folder (-q), and no folder was given: "
                    "give it with -C (for example -C \\Temp), or the client ends -923");
  }
  return kStatusOk;
}

std::int32_t CheckServerFolder(BuilderState& state) {
  const std::string& folder = state.settings.serverPackageDir;
  const Project& project = state.project;
  // Only characters below the space are refused here, whereas the image-name check also refuses
  // the space itself.
  if (std::any_of(folder.begin(), folder.end(),
                  [](char c) { return static_cast<unsigned char>(c) < ' '; })) {
    return Fail(state, kStatusInvalidPackageFolder,
                "-F " + folder +
                    ": a package folder on the server holds no line break or other control "
                    "character: name the folder without one");
  }
  std::size_t longest = 0;
  for (const auto& row : project.rows)
    longest = std::max(longest, SplitPath(row.imagePath).NameAndExtension().size());
  // A separator is counted unless the folder already ends with '/'; an empty folder also counts
  // one.
  const std::size_t separator = !folder.empty() && folder.back() == '/' ? 0 : 1;
  // Folder, separator, package name, another separator and the longest image name: folder "pk/"
  // (3), package "app" (3) and image "os.bin" (6) give 3+0+3+1+6 = 13.
  const std::size_t path = folder.size() + separator + project.packageName.size() + 1 + longest;
  if (path > kClientRemotePathMax) {
    return Fail(state, kStatusInvalidPackageFolder,
                "-F " + folder + ": the package's files would lie at paths of " +
                    std::to_string(path) +
                    " characters on the server, and a client builds "
                    "paths of at most " +
                    std::to_string(kClientRemotePathMax) + ": choose a shorter folder");
  }
  return kStatusOk;
}

void AddWarning(std::string& warnings, const std::string& text) {
  // Joins the warnings with "; " so that several read as one text.
  warnings += (warnings.empty() ? "" : "; ") + text;
}

}  // namespace

// Returns an empty string for index 0, for an index past the list or for a device with no types;
// otherwise a parenthesised list ready to append to a message, such as " (the partition types of X
// are A, B)".
std::string ValidPartitionTypes(const BuilderState& state) {
  const auto index = static_cast<std::size_t>(state.project.deviceIndex);
  if (index == 0 || index >= state.devices.size() || state.devices[index].types.empty()) return "";
  const DeviceType& device = state.devices[index];
  std::string text = " (the partition types of " + device.name + " are ";
  for (std::size_t i = 0; i < device.types.size(); ++i)
    text += (i == 0 ? "" : ", ") + device.types[i].name;
  return text + ")";
}

// A case-insensitive lookup in kDeviceBoards; '\0' for a device type that is not listed.
char BoardOfDeviceType(std::string_view deviceName) {
  for (const auto& [name, board] : kDeviceBoards)
    if (EqualsNoCase(name, deviceName)) return board;
  return '\0';
}

std::int32_t CheckPackage(BuilderState& state, CheckStage stage) {
  // Cleared first so that warnings from an earlier check never remain.
  state.packageWarning.clear();
  std::int32_t status = CheckProjectFile(state);
  const char board = BoardOfDeviceType(state.project.deviceName);
  for (std::size_t index = 0; status == 0 && index < state.project.rows.size(); ++index)
    status = CheckRow(state, index, board);
  // The client folder check runs only at generation and only when localMode is 0; the server
  // folder check runs only at deploy.
  if (status == 0 && stage == CheckStage::kGeneration && state.settings.localMode == 0)
    status = CheckClientFolder(state);
  if (status == 0 && stage == CheckStage::kDeploy) status = CheckServerFolder(state);
  // Warnings are added only at deploy and only when every check passed, and they never change the
  // status that is returned.
  if (status != 0 || stage != CheckStage::kDeploy) return status;
  if (state.settings.serverPackageDir.empty()) {
    AddWarning(state.packageWarning,
               "no package folder on the server (-F): the package goes to the server's root "
               "folder, where the terminals' PACKAGEDIR must point");
  }
  if (state.settings.installImages == 0 && !state.project.rows.empty()) {
    AddWarning(state.packageWarning,
               "the rows' images are not uploaded (-I 0): every terminal ends -908 unless the "
               "package folder already holds them; deploy with -I 1 to upload them");
  }
  return status;
}

}  // namespace builder::core
