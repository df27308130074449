// RomScribe-c as the shared library the package ships as RomScribe.dll, on
// the newer board of the terminal named by ROMLIFT_TERMINAL.  The board is
// built once, at the first export that needs it.
#include <memory>

#include "common/flash_update.h"
#include "flashlib/c/romscribe_c.h"
#include "flashlib/terminal_services.h"

namespace {

using platform::device::hardware::BoardKind;

// The host is declared before the library, so it is built first: the library takes the host's
// machine, registry, device manager and display driver. The library's debug callback captures
// `this` and forwards to the host.
struct Board {
  flashlib::TerminalHost host{platform::device::terminal::Terminal::FolderFromEnvironment(),
                              BoardKind::kC};
  flashlib::c::Library library{host.machine(),
                               {&host.registry(), &host.devices(), &host.display_driver(),
                                [this](std::string_view text) { host.DebugOutput(text); }}};
};

// A function-local static, so the board is built by the first export that calls this, and only
// once, even if first calls race.
Board& TheBoard() {
  static std::unique_ptr<Board> board = std::make_unique<Board>();
  return *board;
}

}  // namespace

// Default visibility keeps these C-linkage entry points exported even when the build hides other
// symbols.
#define ROMSCRIBE_EXPORT extern "C" __attribute__((visibility("default")))

ROMSCRIBE_EXPORT std::int32_t FlashUpdate(common::FLASH_UPDATE_REQUEST* request) {
  Board& board = TheBoard();
  const std::int32_t result = board.library.FlashUpdate(request);
  // Runs after every update, whatever its result: the discarded image is noted first, then any
  // unwritten ranges are raised as an event (only when the text is non-empty), then the watchdog
  // is run before the status returns.
  flashlib::NoteDiscardedImage(board.host, request, result);
  if (const std::string unwritten =
          flashlib::UnwrittenRangeEvent(board.library.unwritten_ranges(), result);
      !unwritten.empty())
    board.host.Event(unwritten);
  board.host.RunWatchdog();
  return result;
}

ROMSCRIBE_EXPORT common::LARGE_BUFFER_ENTRY* AllocateLargeBuffer(std::uint32_t size) {
  Board& board = TheBoard();
  board.host.DebugOutput("Allocate size :851968 \r\n");
  return board.library.AllocateLargeBuffer(size);
}

ROMSCRIBE_EXPORT std::uint32_t FreeLargeBuffer(common::LARGE_BUFFER_ENTRY* table) {
  return TheBoard().library.FreeLargeBuffer(table);
}

// A table lookup: no hardware, so no board.
ROMSCRIBE_EXPORT std::int32_t QueryPostUpdateAction(std::uint32_t region_mask) {
  return flashlib::PostUpdateAction(region_mask);
}

ROMSCRIBE_EXPORT std::int32_t FlashWarmBoot() { return TheBoard().library.FlashWarmBoot(); }

ROMSCRIBE_EXPORT std::int32_t FlashColdBoot() { return TheBoard().library.FlashColdBoot(); }

ROMSCRIBE_EXPORT std::uint32_t QueryVersionInfo(void* record) {
  // Like the post-update query, this fills a fixed record and does not build the board.
  return flashlib::c::QueryVersionInfo(record);
}

ROMSCRIBE_EXPORT std::uint32_t DllEntry() {
  // The board is built here as a side effect of the first call, so loading the library sets up the
  // host before any update.
  TheBoard().host.DebugOutput(
      "Utiltity has been loaded!\r\nIf the IRomScribe (or USL) interface was used then it should "
      "be "
      "locked down.\r\nOtherwise, this utiltity will not work correctly.\r\n");
  // Always 1; nothing here can fail the entry call.
  return 1;
}
