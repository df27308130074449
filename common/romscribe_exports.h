// The flash library's exports as a loader sees them: C names, looked up one
// by one in the loaded library.  The library defines them; the terminal's
// driver back-end, the library-binding client builds and tests include this
// for the signatures only; nothing links against the library.
#pragma once

#include <cstdint>

#include "common/flash_update.h"

namespace common::romscribe_exports {

using FlashUpdateFn = std::int32_t (*)(common::FLASH_UPDATE_REQUEST* request);
using AllocateLargeBufferFn = common::LARGE_BUFFER_ENTRY* (*)(std::uint32_t size);
using FreeLargeBufferFn = std::uint32_t (*)(common::LARGE_BUFFER_ENTRY* table);
using QueryPostUpdateActionFn = std::int32_t (*)(std::uint32_t region_mask);
using BootFn = std::int32_t (*)();
using DllEntryFn = std::uint32_t (*)();
using BlueToothDnldFn = std::uint32_t (*)(std::uint32_t mode);
using BlueToothResetFn = std::uint32_t (*)();

// The file name the package ships the library under.
inline constexpr const char* kLibraryFileName = "RomScribe.dll";

}  // namespace common::romscribe_exports
