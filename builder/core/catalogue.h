// The device catalogue "rlm.ini": which device types exist and which
// partition types a package for each may carry; the per-device client and
// flash library in the program folder; and the fixed device-type rules.
//
// Catalogue layout: one section per device type, one key per partition
// type, the value "typeCode,order,multiple,extensions" (anything after a
// fourth comma is ignored).  A value without comma is all extension list;
// numbers that are missing stay 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "builder/core/builder_state.h"

namespace builder::core {

// Loads the catalogue into `state.devices` (entry 0 "UNDEFINED" first).
// Returns the number of device types, or 0 when the file yields no section
// (missing, unreadable or empty); the caller then reports "Unable to open
// rlm.ini" and ends with 108.
std::int32_t LoadCatalogue(BuilderState& state, const std::filesystem::path& path);

// The partition type called exactly `typeName` (case matters) of the current
// project's device type, or null.
const PartitionType* FindPartitionType(const BuilderState& state, std::string_view typeName);

// The first catalogue entry, from entry 0, whose name equals `deviceName`
// without regard to case; 0 when none does.
std::int32_t FindDeviceIndex(const BuilderState& state, std::string_view deviceName);

// Sets `utilityPath`, `libraryPath` and `libraryFound` from the device type's
// folder "ROMLIFT Utilities/<deviceName>/" in the program folder: the first
// "*.exe" in "RomLiftUtility" and the first "*.dll" in "RomLiftLibrary".  A
// device name that is not a plain folder name (a separator, "." or "..",
// a control character) finds nothing, so a project file can never point the
// builder at files outside the tools folder.
void FindDeviceTools(BuilderState& state);

// True when `deviceName` can name a folder below the tools folder.
bool IsPlainDeviceName(std::string_view deviceName);
// True when `deviceName` is also safe on the client's command line, where
// Verify Device puts it behind "-v": a plain name without double quotes and
// without a blank followed by "-".
bool IsSafeDeviceName(std::string_view deviceName);

bool IsCorvaneDevice(std::string_view deviceName);
bool Is415Device(std::string_view deviceName);
bool Is6161Device(std::string_view deviceName);  // first four characters exactly "6161"
bool IsCe6Device(std::string_view deviceName);
bool IsNewerDevice(std::string_view deviceName);

}  // namespace builder::core
