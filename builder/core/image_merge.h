// The image merge: an OS image, a platform image and an application image
// given as Intel hex, each made into a CE image at the load address that a
// flash partition table gives its partition, appended into one image and
// compressed with gzip.  No command of the builder reaches it; it belongs
// with the child-process routines it is built from.
//
// The tools come from the program folder: the outside "hex2bin.exe" and
// "recmake.exe", this system's "rec2img" and "imgappend", and "gzip".  The
// working files lie in a private folder of their own, made for one merge and
// removed with everything in it whatever the outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/core/builder_state.h"

namespace builder::core {

class WaitDialog;

enum MergeStatus : std::int32_t {
  kStatusConvertPlatform = 113,
  kStatusConvertApplication = 114,
  kStatusConvertOs = 115,
  kStatusAppendPlatform = 116,
  kStatusAppendApplication = 117,
  kStatusCompressMerged = 118,
  kStatusPartitionTable = 119,
};

inline constexpr const char* kHexToBinaryTool = "hex2bin.exe";
inline constexpr const char* kRecordMakerTool = "recmake.exe";
inline constexpr const char* kImageTool = "rec2img";
inline constexpr const char* kAppendTool = "imgappend";
inline constexpr const char* kCompressTool = "gzip";

struct MergeRequest {
  std::string partitionTable;    // ".hex" (converted first) or a binary table
  std::string applicationImage;  // each image may be left empty
  std::string platformImage;
  std::string osImage;
  std::string mergedImage;  // where the compressed result goes
};

// Where the partition table puts one partition: its entry's index (1 to 32)
// and load address.
struct MergeTarget {
  std::uint32_t index = 0;
  std::uint32_t loadAddress = 0;
};

struct MergeTable {
  std::optional<MergeTarget> platform;
  std::optional<MergeTarget> application;
  std::optional<MergeTarget> os;
};

// Reads the table's 64-byte entries 1 to 32 (entry 0 is skipped): a 32-byte
// name, a little-endian 32-bit block count at byte 32 and shift at byte 48.
// The entries named "Platform", "Application" and "Windows CE" (any case)
// give (block count AND 0x7FFF) << (shift AND 31) plus the base: 0x98300000
// for the device types "3700" and "2600", else 0x7FF00000.  Entries past the
// end of the table are absent.  Nothing when the table cannot be read.
std::optional<MergeTable> ReadMergeTable(const std::string& path, std::string_view deviceName);

// Merges the images of `request`: 0 or 113 to 119 (119 also when the table
// cannot be read or lacks the entry of a given image, or no image is given).
std::int32_t MergeImages(BuilderState& state, const MergeRequest& request);

// The merge behind the wait dialog; returns `workerStatus`.
std::int32_t MergeWorker(BuilderState& state, WaitDialog& dialog, const MergeRequest& request);

}  // namespace builder::core
