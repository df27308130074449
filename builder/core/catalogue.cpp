/*
 * Reads the device catalogue into `state.devices` and answers lookups against that list by
 * partition type name or device name. It also finds the device's utility and flash library in the
 * program folder, and sorts device names by fixed lists. Until LoadCatalogue has filled the list,
 * FindDeviceIndex can only return 0 and FindPartitionType finds nothing. Each ini value is split
 * by ParseTypeValue.
 */
#include "builder/core/catalogue.h"

#include <cstdlib>
#include <string>

#include "platform/desktop/ini_file.h"
#include "platform/desktop/paths.h"

namespace builder::core {
namespace {

using platform::desktop::EqualsNoCase;

constexpr std::size_t kNameListBuffer = 1000;
constexpr std::size_t kValueBuffer = 50;
constexpr std::size_t kTypeNameMax = 51;
constexpr std::size_t kExtensionsMax = 31;

// Reads the value's numbers and extension list, left to right.
void ParseTypeValue(std::string_view value, PartitionType& type) {
  // Fill order is typeCode, order, multiple, matching the value layout. Each number must be
  // followed by a comma. For example, "3,1,0,bin;nb0,x" gives 3, 1, 0 and extensions "bin;nb0",
  // while "3,1" gives typeCode 3 and extensions "1".
  std::int32_t* numbers[] = {&type.typeCode, &type.order, &type.multiple};
  std::size_t read = 0;
  while (read < 3) {
    const auto comma = value.find(',');
    if (comma == std::string_view::npos) break;
    *numbers[read++] = std::atoi(std::string(value.substr(0, comma)).c_str());
    value.remove_prefix(comma + 1);
  }
  // Only the text up to the next comma counts as extensions, cut to 31 characters.
  value = value.substr(0, value.find(','));
  type.extensions = std::string(value.substr(0, kExtensionsMax));
}

bool IsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (const auto candidate : names) {
    if (EqualsNoCase(name, candidate)) return true;
  }
  return false;
}

}  // namespace

std::int32_t LoadCatalogue(BuilderState& state, const std::filesystem::path& path) {
  state.devices.clear();
  // Entry 0 is pushed before the file is read, so index 0 exists even when loading yields nothing.
  state.devices.push_back(DeviceType{"UNDEFINED", {}});
  const auto ini = platform::desktop::IniFile::Load(path);
  const auto sections = ini.SectionNames(kNameListBuffer);
  // The list still holds "UNDEFINED" here, yet 0 is returned.
  if (sections.empty()) return 0;
  for (const auto& section : sections) {
    // The cap counts entry 0, so at most 49 sections from the file are kept.
    if (state.devices.size() >= kMaxDeviceTypes) break;
    state.devices.push_back(DeviceType{section.substr(0, kDeviceNameMax), {}});
  }
  // This loop includes entry 0, whose keys are looked up under the section name "UNDEFINED".
  for (auto& device : state.devices) {
    for (const auto& key : ini.KeyNames(device.name, kNameListBuffer)) {
      // Keys past the twentieth are dropped.
      if (device.types.size() >= kMaxPartitionTypes) break;
      PartitionType type;
      type.name = key.substr(0, kTypeNameMax);
      const auto value = ini.GetString(device.name, type.name, "", kValueBuffer);
      // An empty or missing value leaves all three numbers 0 and the extensions empty.
      if (!value.empty()) ParseTypeValue(value, type);
      device.types.push_back(std::move(type));
    }
  }
  return static_cast<std::int32_t>(state.devices.size());
}

const PartitionType* FindPartitionType(const BuilderState& state, std::string_view typeName) {
  // A negative deviceIndex becomes a huge value here and so fails the bound check.
  const auto index = static_cast<std::size_t>(state.project.deviceIndex);
  if (index >= state.devices.size()) return nullptr;
  for (const auto& type : state.devices[index].types) {
    if (type.name == typeName) return &type;
  }
  return nullptr;
}

std::int32_t FindDeviceIndex(const BuilderState& state, std::string_view deviceName) {
  for (std::size_t i = 0; i < state.devices.size(); ++i) {
    if (EqualsNoCase(state.devices[i].name, deviceName)) return static_cast<std::int32_t>(i);
  }
  // 0 means both "no match" and the "UNDEFINED" entry.
  return 0;
}

bool IsPlainDeviceName(std::string_view deviceName) {
  if (deviceName.empty() || deviceName == "." || deviceName == "..") return false;
  for (const char c : deviceName) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool IsSafeDeviceName(std::string_view deviceName) {
  return IsPlainDeviceName(deviceName) && deviceName.find('"') == std::string_view::npos &&
         deviceName.find(" -") == std::string_view::npos;
}

void FindDeviceTools(BuilderState& state) {
  auto& settings = state.settings;
  // The fields are cleared first, so every early return leaves no paths from an earlier device.
  settings.utilityPath.clear();
  settings.libraryPath.clear();
  settings.libraryFound = 0;
  if (state.programFolder.empty() || !IsPlainDeviceName(state.project.deviceName)) return;

  using platform::desktop::FindEntryNoCase;
  // Each path level is matched without regard to case.
  const auto tools = FindEntryNoCase(state.programFolder, "ROMLIFT Utilities");
  if (!tools) return;
  const auto device = FindEntryNoCase(*tools, state.project.deviceName);
  if (!device) return;
  if (const auto folder = FindEntryNoCase(*device, "RomLiftUtility")) {
    if (const auto file = platform::desktop::FindFirstFileWithExtension(*folder, ".exe")) {
      settings.utilityPath = file->string();
    }
  }
  if (const auto folder = FindEntryNoCase(*device, "RomLiftLibrary")) {
    if (const auto file = platform::desktop::FindFirstFileWithExtension(*folder, ".dll")) {
      settings.libraryPath = file->string();
      settings.libraryFound = 1;
    }
  }
}

bool IsCorvaneDevice(std::string_view deviceName) { return EqualsNoCase(deviceName, "Corvane"); }

bool Is415Device(std::string_view deviceName) { return EqualsNoCase(deviceName, "415"); }

// The comparison is case-sensitive, and names shorter than four characters never match.
bool Is6161Device(std::string_view deviceName) { return deviceName.substr(0, 4) == "6161"; }

bool IsCe6Device(std::string_view deviceName) {
  return IsOneOf(deviceName, {"KT5300_CE6", "KT7610_CE6", "KT4400_CE6", "DRX30_CE6"});
}

bool IsNewerDevice(std::string_view deviceName) {
  return IsOneOf(deviceName,
                 {"DRX7_CE", "QZ2860", "QZ2860_Vrk", "YX38K0", "KT7740", "KT25", "YQ4P", "KT61"});
}

}  // namespace builder::core
