// Rewriting the smart battery's 256 data bytes through the power micro.
//
// The battery's own bytes (its serial data and wear counters in 6-14,
// 160-164 and 168-172) are kept, the image's checksum is made again over
// them, and what was written is read back before the bus is closed.  Once the
// power micro stopped monitoring the battery it resumes on every way out.
#pragma once

#include <cstdint>
#include <span>

#include "flashlib/b/power_link.h"
#include "flashlib/nor_flash.h"
#include "flashlib/private_heap.h"

namespace flashlib::b {

constexpr std::uint32_t kBatteryBytes = 256;
constexpr std::uint8_t kBatteryFormatRevision = 4;

// The battery families this board takes (part number / 100).
constexpr std::uint32_t kBatteryFamilies[] = {21001, 21002, 21050};

enum BatteryStatus : std::int32_t {
  kBatteryOk = 0,
  kBatteryNoBuffer = 1,
  kBatteryNoMemory = 2,
  kBatteryCannotStopMonitoring = 3,
  kBatteryCannotOpenBus = 4,
  kBatteryCannotRead = 5,
  kBatteryNoData = 6,
  kBatteryRevision = 7,
  kBatteryImageRevision = 8,
  kBatteryUnsupportedPart = 9,
  kBatteryPartMismatch = 10,
  kBatteryImageChecksum = 11,
  kBatteryCannotStopMonitoringToWrite = 12,
  kBatteryCannotOpenBusToWrite = 13,
  kBatteryCannotProgram = 14,
};

// The 8-bit sum of bytes 0 to 155, which a good image makes 0.
std::uint8_t BatteryChecksum(std::span<const std::uint8_t> bytes);

// Programs the battery from `ram` (the RAM buffer; empty when there is none).
std::int32_t ProgramBatteryData(PowerLink& link, PrivateHeap& heap, std::span<std::uint8_t> ram,
                                ProgressSink* progress, const PowerLink::Trace& trace);

}  // namespace flashlib::b
