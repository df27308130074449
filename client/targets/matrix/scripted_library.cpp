// A flash library for the library builds that answers as a terminal's test
// script says and records every call in the terminal's event log: the status
// each flash request returns comes from "library.conf" in the terminal folder
// ("status -101"; 0 without it).  A boot call records itself and ends the
// calling program as a reset would.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/flash_update.h"
#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/terminal.h"

namespace {

namespace terminal = platform::device::terminal;

std::filesystem::path Folder() { return terminal::Terminal::FolderFromEnvironment(); }

void Record(const std::string& what) {
  terminal::EventLog(Folder() / "events.log").Append("library", what);
}

std::int32_t ScriptedStatus() {
  std::ifstream conf(Folder() / "library.conf");
  std::string word;
  std::int32_t status = 0;
  while (conf >> word) {
    if (word == "status") conf >> status;
  }
  return status;
}

[[noreturn]] void Reset(const std::string& what) {
  Record(what);
  std::_Exit(0);
}

}  // namespace

#define LIBRARY_EXPORT extern "C" __attribute__((visibility("default")))

LIBRARY_EXPORT std::uint32_t DllEntry() { return 1; }

LIBRARY_EXPORT common::LARGE_BUFFER_ENTRY* AllocateLargeBuffer(std::uint32_t size) {
  auto* table =
      static_cast<common::LARGE_BUFFER_ENTRY*>(std::calloc(2, sizeof(common::LARGE_BUFFER_ENTRY)));
  table[0] = {std::calloc(1, size + 1), size};
  return table;
}

LIBRARY_EXPORT std::uint32_t FreeLargeBuffer(common::LARGE_BUFFER_ENTRY* table) {
  if (table == nullptr) return 0;
  for (auto* entry = table; entry->lpvBuffer != nullptr; ++entry) std::free(entry->lpvBuffer);
  std::free(table);
  return 1;
}

LIBRARY_EXPORT std::int32_t QueryPostUpdateAction(std::uint32_t /*region_mask*/) { return 0; }

LIBRARY_EXPORT std::int32_t FlashUpdate(common::FLASH_UPDATE_REQUEST* request) {
  const std::int32_t status = ScriptedStatus();
  char line[128];
  std::snprintf(line, sizeof line, "FlashUpdate mask=0x%08x types=%u size=%u status=%d",
                request->dwRegionMask, request->dwDownloadTypes,
                request->lpBufferInfo->dwActualSize, status);
  Record(line);
  request->dwResult = status;
  return status;
}

LIBRARY_EXPORT std::int32_t FlashWarmBoot() { Reset("FlashWarmBoot"); }

LIBRARY_EXPORT std::int32_t FlashColdBoot() { Reset("FlashColdBoot"); }

LIBRARY_EXPORT std::uint32_t BlueToothDnld(std::uint32_t /*mode*/) { return 1; }

LIBRARY_EXPORT std::uint32_t BlueToothReset() { return 1; }
