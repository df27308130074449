// A flash library with the exports of the real one and none of its hardware:
// it answers from FakeLibraryState and records each call with the mode of the
// calling thread.  Built also without its flash exports (FAKE_LIBRARY_BARE),
// as a library that lacks them.
#include "client/library_binding/tests/fake_library.h"

#include <cstdlib>

#include "platform/device/hardware/kernel_mode.h"

using client::library_binding::testing::FakeCall;
using client::library_binding::testing::FakeLibraryState;

namespace {

// A function-local static, so every export and the test, through FakeState, share one state that
// is built on first use.
FakeLibraryState& State() {
  static FakeLibraryState state;
  return state;
}

// Tags each call with whether the calling thread is in kernel mode; exports without an argument
// record 0. It is unused when FAKE_LIBRARY_BARE leaves out the exports that call it.
[[maybe_unused]] void Record(const char* name, std::uint32_t argument = 0) {
  FakeCall call{name, platform::device::hardware::InKernelMode()};
  call.argument = argument;
  State().calls.push_back(call);
}

}  // namespace

// C linkage and default visibility keep the names unmangled and visible, so the binding can look
// them up in the loaded library.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT FakeLibraryState* FakeState() { return &State(); }

FAKE_EXPORT std::uint32_t DllEntry() {
  ++State().dll_entries;
  return 1;
}

#ifndef FAKE_LIBRARY_BARE

// The third zeroed entry is the terminator that FreeLargeBuffer walks to. For example, size 7
// gives chunks of 3 and 4 bytes, and each buffer is allocated one byte larger than its recorded
// size.
FAKE_EXPORT common::LARGE_BUFFER_ENTRY* AllocateLargeBuffer(std::uint32_t size) {
  Record("AllocateLargeBuffer", size);
  if (State().allocation_fails) return nullptr;
  // Two chunks, as the library's own tables often have.
  auto* table =
      static_cast<common::LARGE_BUFFER_ENTRY*>(std::calloc(3, sizeof(common::LARGE_BUFFER_ENTRY)));
  const std::uint32_t first = size / 2;
  table[0] = {std::calloc(1, first + 1), first};
  table[1] = {std::calloc(1, size - first + 1), size - first};
  ++State().live_tables;
  return table;
}

// The walk stops at the first null lpvBuffer. A null table returns 0 and leaves live_tables
// unchanged.
FAKE_EXPORT std::uint32_t FreeLargeBuffer(common::LARGE_BUFFER_ENTRY* table) {
  Record("FreeLargeBuffer");
  if (table == nullptr) return 0;
  for (auto* entry = table; entry->lpvBuffer != nullptr; ++entry) std::free(entry->lpvBuffer);
  std::free(table);
  --State().live_tables;
  return 1;
}

FAKE_EXPORT std::int32_t QueryPostUpdateAction(std::uint32_t region_mask) {
  Record("QueryPostUpdateAction", region_mask);
  return State().post_update_action;
}

// Reads through request and lpBufferInfo, so both must be non-null. The same flash_status is both
// stored in dwResult and returned.
FAKE_EXPORT std::int32_t FlashUpdate(common::FLASH_UPDATE_REQUEST* request) {
  FakeCall call{"FlashUpdate", platform::device::hardware::InKernelMode()};
  call.download_types = request->dwDownloadTypes;
  call.region_mask = request->dwRegionMask;
  call.actual_size = request->lpBufferInfo->dwActualSize;
  call.table = request->lpBufferInfo->lpBufferTable;
  State().calls.push_back(call);
  request->dwResult = State().flash_status;
  return State().flash_status;
}

FAKE_EXPORT std::int32_t FlashWarmBoot() {
  Record("FlashWarmBoot");
  return 0;
}

FAKE_EXPORT std::int32_t FlashColdBoot() {
  Record("FlashColdBoot");
  return 0;
}

FAKE_EXPORT std::uint32_t BlueToothDnld(std::uint32_t mode) {
  Record("BlueToothDnld", mode);
  return 1;
}

FAKE_EXPORT std::uint32_t BlueToothReset() {
  Record("BlueToothReset");
  return 1;
}

FAKE_EXPORT std::int32_t Reboot(std::int32_t how) {
  Record("Reboot", static_cast<std::uint32_t>(how));
  return 0;
}

FAKE_EXPORT std::int32_t Coldboot() {
  Record("Coldboot");
  return 0;
}

#endif
