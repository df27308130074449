// The package as the builder holds it: a header and up to 200 components.
// Text fields carry their file limits in comments; the writers cut a longer
// text to its limit, as the fixed buffers they stand for would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace builder::core {

inline constexpr std::size_t kMaxComponents = 200;
inline constexpr std::uint16_t kPackageFormatVersion = 3;

enum ComponentType : std::uint8_t {
  kComponentInstalled = 0,   // installed by the device-management agent
  kComponentAppCreated = 2,  // made by the application on the device, not transferred
  kComponentDescribedAsInstalled = 3,
  kComponentPartitionImage = 4,  // fetched by the update client itself
};

struct PackageComponent {
  std::string serverPath;  // <= 256
  std::string localPath;   // <= 255
  std::string devicePath;  // <= 255
  std::uint8_t componentType = 0;
  std::uint8_t eraseMode = 0;  // 1 ERASE_ON_PURGE, 2 ERASE_ON_DISCARD
  std::uint8_t textMode = 0;
  std::uint8_t reservedByte1 = 0;
  std::uint8_t reservedByte2 = 0;
  std::uint8_t altStorage = 0;
  std::string componentText;  // <= 19
  std::string dateText;       // <= 19, as read from a package file
  std::string sizeText;       // <= 19, as read from a package file
  std::string optionChar1, optionChar2, optionChar3, optionChar4, optionChar5, optionChar6,
      optionChar7;  // <= 1 each
  std::uint32_t fileSize = 0;
  std::uint32_t modifiedTime = 0;  // seconds since 1970 UTC; 0 = none
  std::uint32_t dataOffset = 0;    // set by ReadPackageFile
};

struct PackageRecord {
  std::uint16_t formatVersion = 0;
  std::string headerName;     // <= 100
  std::string headerVersion;  // <= 100
  std::uint32_t totalSize = 0;
  std::uint32_t extraSize = 0;  // 0xFFFFFFFF: unknown
  std::uint8_t configByte = 0;
  std::uint8_t installMode = 0;  // 0 REPLACE, 1 FAILSAFE
  std::uint8_t packageType = 0;  // 1, or 2 for YQ4P
  std::string reservedText1;     // <= 255
  std::string installCommand;    // <= 255
  std::string uninstallCommand;  // <= 255
  std::string reservedText2;     // <= 49, always written empty
  std::string altStorageFolder;  // <= 255
  std::string deviceList;        // <= 1999
  std::string osList;            // <= 499
  std::string packageKind;       // <= 1; "1" adds install and uninstall scripts
  std::string reservedText3;     // <= 199
  std::string reservedText4;     // <= 255
  std::string optionText1, optionText2, optionText3;  // <= 1 each
  std::vector<PackageComponent> components;           // at most kMaxComponents

  std::uint16_t componentCount() const { return static_cast<std::uint16_t>(components.size()); }
};

}  // namespace builder::core
