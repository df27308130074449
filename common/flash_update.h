// The records a client hands to the flash back-end, the statuses it gets back
// and the post-update actions.  These structures cross a library boundary
// inside one process, so they hold native pointers; nothing writes them to a
// file or the network.
#pragma once

#include <cstdint>

namespace common {

// One chunk of a buffer table.  A table ends with an entry whose lpvBuffer is
// null.
struct LARGE_BUFFER_ENTRY {
  void* lpvBuffer;
  std::uint32_t dwSize;
};

// The image held in a buffer table.
struct LARGE_BUFFER_INFO {
  std::uint32_t dwActualSize;  // number of image bytes in the buffers
  LARGE_BUFFER_ENTRY* lpBufferTable;
};

// One update request: which formats the region may take, which region, the
// back-end's result word and the image.
struct FLASH_UPDATE_REQUEST {
  std::uint32_t dwDownloadTypes;
  std::uint32_t dwRegionMask;
  std::int32_t dwResult;  // written by the back-end
  LARGE_BUFFER_INFO* lpBufferInfo;
};

// Flash statuses every client build knows.  Each build has its own success
// set on top of kFlashSuccess.
constexpr std::int32_t kFlashSuccess = 0;
constexpr std::int32_t kFlashBackendNotOpen = -34;  // stream driver not open
constexpr std::int32_t kFlashLibraryNotLoaded = 2;  // library builds
constexpr std::int32_t kFlashFirstWarning = -101;   // stream-driver builds:
constexpr std::int32_t kFlashLastWarning = -104;    // -101..-104 succeed with warnings

constexpr bool IsStreamDriverWarning(std::int32_t status) {
  return status <= kFlashFirstWarning && status >= kFlashLastWarning;
}

// What the back-end wants done once a region is written.
enum PostUpdateAction : std::int32_t {
  kActionNone = 0,
  kActionWarmBootNow = 1,
  kActionWarmBootAtEnd = 2,
  kActionColdBootNow = 3,
  kActionColdBootAtEnd = 4,
};

// The flash library's post-update action for a region mask; the first
// match wins: splash, configuration block and the targets' firmware
// regions none; the operating system a cold boot at once; the partition
// table a warm boot at the end; boot loader, power micro, platform,
// application and data a cold boot at the end; anything else (codes 13 and
// above, mask 0) a cold boot at once.
constexpr std::int32_t LibraryPostUpdateAction(std::uint32_t mask) {
  if ((mask & 0x1F04) != 0) return kActionNone;
  if ((mask & 0x1) != 0) return kActionColdBootNow;
  if ((mask & 0x80) != 0) return kActionWarmBootAtEnd;
  if ((mask & 0x7A) != 0) return kActionColdBootAtEnd;
  return kActionColdBootNow;
}

// Whether the terminal reboots as soon as an action's region is written,
// before any later entry of the job.
constexpr bool RebootsAtOnce(std::int32_t action) {
  return action == kActionWarmBootNow || action == kActionColdBootNow;
}

// A success with warnings never waits for the end of the job: a deferred or
// absent warm boot becomes an immediate warm boot and a deferred cold boot an
// immediate one.
constexpr std::int32_t PromoteActionForWarnings(std::int32_t action) {
  switch (action) {
    case kActionNone:
    case kActionWarmBootAtEnd:
      return kActionWarmBootNow;
    case kActionColdBootAtEnd:
      return kActionColdBootNow;
    default:
      return action;
  }
}

}  // namespace common
