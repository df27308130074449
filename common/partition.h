// Partition type codes, region masks and download types: the vocabulary the
// builder, the client builds and the flash library share.
#pragma once

#include <cstdint>

namespace common {

// Partition type codes as the device catalogue assigns them and the response
// file carries them ("-t").  Targets add codes of their own above 8.
enum PartitionTypeCode : std::int32_t {
  kPartitionOperatingSystem = 0,
  kPartitionIpl = 1,
  kPartitionSplash = 2,
  kPartitionPowerMicro = 3,
  kPartitionPlatform = 4,
  kPartitionApplication = 5,
  kPartitionData = 6,
  kPartitionTable = 7,
  kPartitionConfigBlock = 8,
  kPartitionFetchOnly = 99,  // a file that is only fetched, never flashed
};

// Region mask: one bit per partition type code.  Codes outside 0..31 have no
// region bit and give 0, so a bad code can never select another region.
constexpr std::uint32_t RegionMask(std::int32_t type_code) {
  return (type_code >= 0 && type_code < 32) ? (std::uint32_t{1} << type_code) : 0;
}

// Region masks the update sequence and the clients test for.
constexpr std::uint32_t kRegionOperatingSystem = RegionMask(kPartitionOperatingSystem);
constexpr std::uint32_t kRegionPowerMicro = RegionMask(kPartitionPowerMicro);
constexpr std::uint32_t kRegionBattery = 0x1000;  // the targets' type code 12
// The regions whose image is read into the RAM buffer and programmed from
// there, not written to the flash.
constexpr std::uint32_t kRegionRamPath = kRegionPowerMicro | kRegionBattery;
constexpr std::uint32_t kRegionFileSystemDrivers = 0x70;  // DSK1 and DSK2 go first
constexpr std::uint32_t kRegionSpiDriver = 0x9;           // the SPI driver goes first

// Bits of the first word of a flash update request.
enum DownloadType : std::uint32_t {
  kDownloadCeImage = 1,     // CE .bin image
  kDownloadRecordText = 2,  // record text
  kDownloadGzipImage = 4,   // gzip-compressed CE image
};

// The download types a client requests for a region: the operating system
// and IPL take CE images, the power micro only CE images, platform and
// application images any of the three formats, every other region record
// text.
constexpr std::uint32_t GetDownloadTypes(std::uint32_t region_mask) {
  switch (region_mask) {
    case kRegionOperatingSystem:
    case RegionMask(kPartitionIpl):
      return kDownloadCeImage | kDownloadGzipImage;
    case kRegionPowerMicro:
      return kDownloadCeImage;
    case RegionMask(kPartitionPlatform):
    case RegionMask(kPartitionApplication):
      return kDownloadCeImage | kDownloadRecordText | kDownloadGzipImage;
    default:
      return kDownloadRecordText;
  }
}

// The download types of the builds that take the operating-system image
// alone as a CE image and record text for every other region.
constexpr std::uint32_t GetOsImageElseRecordTypes(std::uint32_t region_mask) {
  return region_mask == kRegionOperatingSystem ? kDownloadCeImage : kDownloadRecordText;
}

// The flash partition index of a record text header (0..32) is a numbering of
// its own, not a partition type code; converted bitmaps go to the splash
// partition.
constexpr std::uint32_t kSplashFlashPartitionIndex = 0x1D;

}  // namespace common
