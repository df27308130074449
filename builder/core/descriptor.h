// The package descriptor ".apd": what the device-management agent installs
// and the commands it runs, for a package read from its package file.
//
// Layout (big-endian, 8-bit texts ended by one NUL):
//   u16 version (3) | version text | u32 total size (0 when extraSize is
//   unknown) | configByte installMode packageType 0 1 | install command |
//   uninstall command | reservedText2 (empty) | altStorageFolder | "" | "" |
//   packageKind | "" | reservedText4 | optionText1..3 | u16 entry count |
//   entries of every component but partition images (type 4)
// Entry:
//   server path | device path | type (3 written as 0) | eraseMode textMode
//   reservedByte1 reservedByte2 altStorage | ten texts
#pragma once

#include <cstdint>
#include <string>

#include "builder/core/builder_state.h"

namespace builder::core {

// 0, 1 (cannot create, `lastErrorText` := path) or 2 (short write); a failed
// write leaves no file behind.
std::int32_t WriteDescriptor(BuilderState& state, const PackageRecord& record,
                             const std::string& path);

}  // namespace builder::core
