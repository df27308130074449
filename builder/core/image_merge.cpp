/*
 * Merges up to three Intel hex images (OS, platform, application) into one compressed image placed
 * at the addresses a partition table gives. ReadMergeTable reads the table's 64-byte entries and
 * keeps, for each of the names "Windows CE", "Platform" and "Application", the first entry's index
 * and load address. Merge::Run converts a ".hex" table to binary first, checks that every given
 * image has an entry, converts each image with the program folder's tools inside a WorkFolder
 * beside the merged image, appends later images to the first, then compresses and copies the
 * result into place. The WorkFolder and all working files go when the Merge object ends, whatever
 * the outcome.
 */
#include "builder/core/image_merge.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "builder/core/status.h"
#include "builder/core/wait.h"
#include "common/whole_file.h"
#include "platform/desktop/paths.h"
#include "platform/desktop/process.h"

namespace builder::core {
namespace {

namespace fs = std::filesystem;

// Entry n starts at byte n*64, so entry 0 is never read; entries 1 to 32 are, each a NUL-padded
// 32-byte name, a block count at byte 32 and a shift at byte 48.
constexpr std::size_t kEntrySize = 64;
constexpr std::size_t kNameSize = 32;
constexpr std::size_t kBlockCountAt = 32;
constexpr std::size_t kShiftAt = 48;
constexpr std::uint32_t kLastEntry = 32;
constexpr std::uint32_t kBase = 0x7FF00000;
constexpr std::uint32_t kBaseOfOlderTypes = 0x98300000;

std::uint32_t GetU32LE(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// The merge's own folder for its working files; gone with the object.
class WorkFolder {
 public:
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind without a report.
  ~WorkFolder() {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  // Beside the merged image: the tools' working files lie on its disk.
  bool Create(const std::string& mergedImage) {
    std::string folder = platform::desktop::SplitPath(mergedImage).DriveAndFolder();
    // A merged-image path with no folder puts the work folder in the current directory.
    if (folder.empty()) folder = "./";
    std::string pattern = folder + ".merge-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so after success `pattern` holds the name of the
    // folder it created.
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    path_ = pattern;
    return true;
  }
  std::string File(const char* name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

class Merge {
 public:
  Merge(BuilderState& state, const MergeRequest& request)
      : state_(state), request_(request), tools_(state.programFolder) {
    platform::desktop::AppendSeparator(tools_, '/');
  }

  std::int32_t Run() {
    // With no image given there is nothing to merge, reported as a partition-table failure.
    if (request_.osImage.empty() && request_.platformImage.empty() &&
        request_.applicationImage.empty()) {
      return kStatusPartitionTable;
    }
    if (!work_.Create(request_.mergedImage)) {
      state_.SetError(request_.mergedImage, errno);
      return kStatusOpenFailed;
    }
    std::string table = request_.partitionTable;
    if (platform::desktop::EqualsNoCase(platform::desktop::SplitPath(table).extension, ".hex")) {
      SetWaitStatus(state_, "Converting Partition Table");
      // The converted table goes into the work folder; the given table file is left as it is.
      table = work_.File("_mhfptbl");
      if (!Tool(kHexToBinaryTool, {request_.partitionTable, table})) return kStatusPartitionTable;
    }
    SetWaitStatus(state_, "Reading Partition Table");
    // The table comes back empty only when the file cannot be opened or read.
    const auto entries = ReadMergeTable(table, state_.project.deviceName);
    if (!entries) {
      state_.SetError(request_.partitionTable);
      return kStatusPartitionTable;
    }

    struct Input {
      const std::string& image;
      const std::optional<MergeTarget>& target;
      const char* converting;
      const char* merging;
      const char* workName;
      std::int32_t convertStatus;
      std::int32_t appendStatus;
    };
    // The OS image, when given, is the one the others are appended to.
    const Input inputs[] = {
        {request_.osImage, entries->os, "Converting OS", nullptr, "_mhfos.bin", kStatusConvertOs,
         0},
        {request_.platformImage, entries->platform, "Converting Platform", "Merging Platform",
         "_mhfplat.bin", kStatusConvertPlatform, kStatusAppendPlatform},
        {request_.applicationImage, entries->application, "Converting Application",
         "Merging Application", "_mhfapp.bin", kStatusConvertApplication, kStatusAppendApplication},
    };
    // Every given image is matched to its entry before any tool runs, so a missing entry fails
    // fast and leaves no half-made merge.
    for (const Input& input : inputs) {
      if (input.image.empty()) continue;
      if (!input.target) {
        state_.SetError(input.image);
        return kStatusPartitionTable;
      }
    }
    std::string merged;
    for (const Input& input : inputs) {
      if (input.image.empty()) continue;
      SetWaitStatus(state_, input.converting);
      const std::string target = work_.File(input.workName);
      if (!Convert(input.image, target, *input.target)) return input.convertStatus;
      // With only platform and application given, the platform's converted file becomes the base
      // and the application is appended to it with "-m".
      if (merged.empty()) {
        // Without an OS image the first image given is the base; every
        // later one is appended to it, so no given image is left out.
        merged = target;
        continue;
      }
      SetWaitStatus(state_, input.merging);
      if (!Tool(kAppendTool, {"-m", merged, target})) return input.appendStatus;
    }

    SetWaitStatus(state_, "Compressing merged image");
    const auto result = platform::desktop::RunHidden({tools_ + kCompressTool, "-n", "-9", merged});
    // Exit codes 0 and 2 both pass; on failure a start error is reported in preference to the exit
    // code.
    if (result.exitCode != 0 && result.exitCode != 2) {
      state_.SetError(tools_ + kCompressTool,
                      result.startError != 0 ? result.startError : result.exitCode);
      return kStatusCompressMerged;
    }
    // Put in place whole, by the rule every output follows (a link is
    // followed, only a regular file is replaced).
    if (!common::CopyWholeFile(merged + ".gz", request_.mergedImage, nullptr)) {
      state_.SetError(request_.mergedImage, errno);
      return kStatusCompressMerged;
    }
    return kStatusOk;
  }

 private:
  // One tool of the program folder; false (with its path and exit code or
  // start error) when it fails.
  bool Tool(const char* name, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), tools_ + name);
    const auto result = platform::desktop::RunHidden(arguments);
    if (result.exitCode == 0) return true;
    state_.SetError(tools_ + name, result.startError != 0 ? result.startError : result.exitCode);
    return false;
  }

  // Intel hex to a CE image at the partition's address, by way of the
  // partition's record text.
  bool Convert(const std::string& image, const std::string& target, const MergeTarget& where) {
    // Every conversion reuses the one "_mhfhex" copy, so the tools never write into the given
    // image.
    const std::string copy = work_.File("_mhfhex");
    std::error_code error;
    fs::copy_file(image, copy, fs::copy_options::overwrite_existing, error);
    if (error) {
      state_.SetError(image, error.value());
      return false;
    }
    char address[16];
    // Upper-case hex with "0x", e.g. "0x80F00000"; 16 bytes hold "0x", eight digits and the NUL.
    std::snprintf(address, sizeof address, "0x%X", where.loadAddress);
    // The && chain stops at the first failing tool, whose error is already set; `target` and
    // `copy` swap roles as input and output between steps.
    return Tool(kHexToBinaryTool, {copy, target}) &&
           Tool(kRecordMakerTool, {target, copy, std::to_string(where.index)}) &&
           Tool(kImageTool, {"-o", address, copy, target});
  }

  BuilderState& state_;
  const MergeRequest& request_;
  std::string tools_;
  WorkFolder work_;
};

}  // namespace

std::optional<MergeTable> ReadMergeTable(const std::string& path, std::string_view deviceName) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  // Only bad() fails the read: reaching end of file is how a whole read ends.
  if (in.bad()) return std::nullopt;
  const bool older = platform::desktop::EqualsNoCase(deviceName, "3700") ||
                     platform::desktop::EqualsNoCase(deviceName, "2600");
  MergeTable table;
  for (std::uint32_t index = 1; index <= kLastEntry; ++index) {
    const std::size_t at = index * kEntrySize;
    // A short file gives a table with the entries that fit; names not found stay empty.
    if (at + kEntrySize > bytes.size()) break;
    const std::uint8_t* entry = bytes.data() + at;
    std::string name(reinterpret_cast<const char*>(entry), kNameSize);
    // The name ends at its first NUL, or after all 32 bytes when there is none.
    name.resize(name.find('\0') == std::string::npos ? kNameSize : name.find('\0'));
    const std::uint32_t blocks = GetU32LE(entry + kBlockCountAt) & 0x7FFF;
    const std::uint32_t shift = GetU32LE(entry + kShiftAt) & 31;
    // The mask keeps 15 bits of block count and the shift in 0 to 31; with blocks 0x10 and shift
    // 20, 0x1000000 + 0x7FF00000 gives 0x80F00000, and 3700 or 2600 devices take the other base.
    const MergeTarget target{index, (blocks << shift) + (older ? kBaseOfOlderTypes : kBase)};
    std::optional<MergeTarget>* slot = nullptr;
    if (platform::desktop::EqualsNoCase(name, "Platform")) {
      slot = &table.platform;
    } else if (platform::desktop::EqualsNoCase(name, "Application")) {
      slot = &table.application;
    } else if (platform::desktop::EqualsNoCase(name, "Windows CE")) {
      slot = &table.os;
    }
    if (slot != nullptr && !*slot) *slot = target;  // the first entry of a name counts
  }
  return table;
}

std::int32_t MergeImages(BuilderState& state, const MergeRequest& request) {
  return Merge(state, request).Run();
}

std::int32_t MergeWorker(BuilderState& state, WaitDialog& dialog, const MergeRequest& request) {
  // MergeImages runs through RunWaitOperation with the dialog, and its status is returned.
  return RunWaitOperation(state, dialog, [&] { return MergeImages(state, request); });
}

}  // namespace builder::core
