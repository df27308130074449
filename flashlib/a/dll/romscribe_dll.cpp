// RomScribe-a as the shared library the package ships as RomScribe.dll, on
// the older board of the terminal named by ROMLIFT_TERMINAL.  The board is
// built once, at the first export that needs it.
#include <memory>

#include "common/flash_update.h"
#include "flashlib/a/romscribe_a.h"
#include "flashlib/terminal_services.h"

namespace {

using platform::device::hardware::BoardKind;

struct Board {
  flashlib::TerminalHost host{platform::device::terminal::Terminal::FolderFromEnvironment(),
                              BoardKind::kA};
  flashlib::a::Library library{host.machine(),
                               {&host.registry(), &host.devices(), nullptr,
                                [this](std::string_view text) { host.DebugOutput(text); }},
                               &host.mutexes()};
};

Board& TheBoard() {
  static std::unique_ptr<Board> board = std::make_unique<Board>();
  return *board;
}

}  // namespace

#define ROMSCRIBE_EXPORT extern "C" __attribute__((visibility("default")))

ROMSCRIBE_EXPORT std::int32_t FlashUpdate(common::FLASH_UPDATE_REQUEST* request) {
  Board& board = TheBoard();
  const std::int32_t result = board.library.FlashUpdate(request);
  flashlib::NoteDiscardedImage(board.host, request, result);
  if (const std::string unwritten =
          flashlib::UnwrittenRangeEvent(board.library.unwritten_ranges(), result);
      !unwritten.empty())
    board.host.Event(unwritten);
  return result;
}

ROMSCRIBE_EXPORT common::LARGE_BUFFER_ENTRY* AllocateLargeBuffer(std::uint32_t size) {
  return TheBoard().library.AllocateLargeBuffer(size);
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

// This board has no Bluetooth module: both do nothing.
ROMSCRIBE_EXPORT std::uint32_t BlueToothDnld(std::uint32_t) { return 1; }

ROMSCRIBE_EXPORT std::uint32_t BlueToothReset() { return 1; }

ROMSCRIBE_EXPORT std::uint32_t DllEntry() { return 1; }
