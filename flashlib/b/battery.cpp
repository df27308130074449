/*
 * Rewrites the smart battery's 256 data bytes through the power link from an image in RAM.
 * ProgramBatteryData reads the battery into a heap buffer and resumes monitoring. It then checks
 * revisions, part family and the image checksum, copies the battery's kept ranges into the image
 * and remakes its checksum byte. Last it writes every byte and reads them all back. BatteryJob
 * carries the link and trace through these steps: a step that stopped monitoring resumes it on
 * failure through Resume, and the caller resumes it after a good read and after a good write.
 */
#include "flashlib/b/battery.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace flashlib::b {
namespace {

// Command words carry the byte index in bits 16-23 and, for a write, the value in bits 8-15:
// writing 0x5C to byte 3 sends 0x13035C00.
constexpr std::uint32_t kReadByte = 0x14000000;
constexpr std::uint32_t kWriteByte = 0x13000000;
constexpr std::uint32_t kSettleMs = 100;
constexpr std::uint32_t kByteWriteMs = 20;
// Only bytes 0 to 155 count towards the checksum, so the kept ranges at 160 and above never change
// it.
constexpr std::uint32_t kChecksummed = 156;

struct KeptRange {
  std::uint32_t first, last;
};
// Inclusive ranges of the battery's own bytes, carried from the battery into the image before
// writing.
constexpr KeptRange kKept[] = {{6, 14}, {160, 164}, {168, 172}};

// Little-endian number in bytes 2 to 5; dividing it by 100 gives the family, so 2100123 is family
// 21001.
std::uint32_t PartNumber(std::span<const std::uint8_t> bytes) {
  return std::uint32_t{bytes[2]} | std::uint32_t{bytes[3]} << 8 | std::uint32_t{bytes[4]} << 16 |
         std::uint32_t{bytes[5]} << 24;
}

class BatteryJob {
 public:
  BatteryJob(PowerLink& link, const PowerLink::Trace& trace) : link_(link), trace_(trace) {}

  void Say(std::string_view text) const {
    if (trace_) trace_(text);
  }
  // Ends a failure after the bus was opened: monitoring must come back.
  std::int32_t Resume(std::int32_t status, bool settle = true) {
    if (settle) link_.timer().Delay(kSettleMs);
    link_.Send(kResumeMonitoring);
    return status;
  }
  // Stop monitoring and open the bus; 0, or the failure (monitoring resumed
  // where it was stopped).
  std::int32_t Open(std::int32_t stop_failed, std::int32_t open_failed) {
    // A failed stop returns without Resume; once the stop went through, a failed bus open resumes
    // monitoring.
    if (link_.Send(kStopMonitoring) != 0) {
      Say("Cannot disable battery monitoring\r\n");
      return stop_failed;
    }
    link_.timer().Delay(kSettleMs);
    if (link_.Send(kOpenBatteryBus) != 0) {
      Say("Cannot enable I2C\r\n");
      return Resume(open_failed);
    }
    link_.timer().Delay(kSettleMs);
    return 0;
  }
  // All 256 bytes; 0 or the failure (monitoring resumed).
  std::int32_t ReadAll(std::uint8_t* out, std::int32_t send_failed, std::int32_t receive_failed) {
    // Each byte is a send with its index, then a kKindBatteryByte reply whose bits 8-15 hold the
    // byte; the first failure ends the loop with out only partly filled.
    for (std::uint32_t nn = 0; nn < kBatteryBytes; ++nn) {
      if (link_.Send(kReadByte | nn << 16) != 0) {
        Say("Cannot read battery\r\n");
        return Resume(send_failed);
      }
      std::uint32_t reply = 0;
      if (link_.ReceiveKind(kKindBatteryByte, &reply) != 0) {
        Say("Couldn't get battery data\r\n");
        return Resume(receive_failed, false);
      }
      out[nn] = static_cast<std::uint8_t>(reply >> 8);
    }
    return 0;
  }

  // The battery's and the image's format and part family agree and the
  // image's checksum holds; 0 or the failure (monitoring already resumed).
  std::int32_t CheckImage(const std::uint8_t* battery, std::span<const std::uint8_t> image) const {
    // Checks run in this order and report only the first that fails: battery revision, image
    // revision, battery family, image family, image checksum.
    if (battery[1] != kBatteryFormatRevision) {
      Say("Unsupported format revision (Batt)\r\n");
      return kBatteryRevision;
    }
    if (image[1] != kBatteryFormatRevision) {
      Say("Unsupported format revision (File)\r\n");
      return kBatteryImageRevision;
    }
    const std::uint32_t family = PartNumber({battery, kBatteryBytes}) / 100;
    char text[64];
    std::snprintf(text, sizeof text, "Part Number (Batt) %u\r\n",
                  PartNumber({battery, kBatteryBytes}));
    Say(text);
    if (std::find(std::begin(kBatteryFamilies), std::end(kBatteryFamilies), family) ==
        std::end(kBatteryFamilies)) {
      Say("Unsupported part number (Batt) - Aborting\r\n");
      return kBatteryUnsupportedPart;
    }
    if (PartNumber(image) / 100 != family) {
      Say("Part numbers don't match - Aborting\r\n");
      return kBatteryPartMismatch;
    }
    // The image must sum to 0 as supplied, before any kept range replaces its bytes.
    if (BatteryChecksum(image) != 0) {
      Say("Image checksum failed\r\n");
      return kBatteryImageChecksum;
    }
    return 0;
  }
  // Keeps the battery's own ranges in the image and makes its checksum hold
  // again.
  void KeepBatteryRanges(const std::uint8_t* battery, std::span<std::uint8_t> image) const {
    for (const auto& range : kKept)
      std::copy(battery + range.first, battery + range.last + 1, image.begin() + range.first);
    // Byte 0 is zeroed so the sum covers only the other bytes; 0x100 minus that sum, truncated to
    // 8 bits, makes the total 0: a sum of 0x37 gives 0xC9, a sum of 0 gives 0.
    image[0] = 0;
    image[0] = static_cast<std::uint8_t>(0x100 - BatteryChecksum(image));
    char text[64];
    std::snprintf(text, sizeof text, "New Checksum 0x%02X\r\n", image[0]);
    Say(text);
  }
  // Writes the image and reads back what the battery took, while its bus is
  // still open; 0 or the failure (monitoring resumed). Monitoring stays
  // stopped on success.
  std::int32_t WriteAndVerify(std::span<const std::uint8_t> image, std::uint8_t* battery,
                              const std::function<void(std::uint32_t)>& set_progress) {
    Say("Programming ...\r\n");
    if (const std::int32_t status =
            Open(kBatteryCannotStopMonitoringToWrite, kBatteryCannotOpenBusToWrite);
        status != 0)
      return status;
    for (std::uint32_t nn = 0; nn < kBatteryBytes; ++nn) {
      // Each byte gets 20 ms after its command, so the 256 bytes take at least 5.12 s.
      if (link_.Send(kWriteByte | nn << 16 | std::uint32_t{image[nn]} << 8) != 0) {
        Say("Cannot Program battery\r\n");
        return Resume(kBatteryCannotProgram);
      }
      link_.timer().Delay(kByteWriteMs);
      // Progress rises every 16 bytes as nn * 100 / 256, truncated: 0, 6, 12, up to 93 at byte
      // 240; the caller sets 100 after the verify.
      if (nn % 16 == 0) set_progress(nn * 100 / kBatteryBytes);
    }
    // A read-back failure reports kBatteryCannotProgram, like a mismatch; battery is overwritten
    // with what the battery now holds.
    if (const std::int32_t status = ReadAll(battery, kBatteryCannotProgram, kBatteryCannotProgram);
        status != 0)
      return status;
    if (!std::equal(image.begin(), image.end(), battery)) {
      Say("Battery verify failed\r\n");
      return Resume(kBatteryCannotProgram);
    }
    return 0;
  }

 private:
  PowerLink& link_;
  const PowerLink::Trace& trace_;
};

}  // namespace

// Stops at byte 156 or at the end of bytes, whichever comes first, so a shorter span sums only
// what it has and an empty one gives 0.
std::uint8_t BatteryChecksum(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (std::uint32_t i = 0; i < kChecksummed && i < bytes.size(); ++i)
    sum = static_cast<std::uint8_t>(sum + bytes[i]);
  return sum;
}

std::int32_t ProgramBatteryData(PowerLink& link, PrivateHeap& heap, std::span<std::uint8_t> ram,
                                ProgressSink* progress, const PowerLink::Trace& trace) {
  BatteryJob job(link, trace);
  const auto set_progress = [&](std::uint32_t percent) {
    if (progress != nullptr) progress->SetProgress(percent);
  };
  job.Say("Battery Update\r\n");
  set_progress(0);
  // A RAM buffer shorter than 256 bytes, an empty one included, is refused before the link is
  // used.
  if (ram.size() < kBatteryBytes) {
    job.Say("Not enough memory for download buffer - exiting\r\n");
    return kBatteryNoBuffer;
  }
  auto* battery = static_cast<std::uint8_t*>(heap.Allocate(kBatteryBytes));
  if (battery == nullptr) {
    job.Say("Not enough memory for battery data\r\n");
    return kBatteryNoMemory;
  }
  HeapMark release(heap, battery);

  if (const std::int32_t status = job.Open(kBatteryCannotStopMonitoring, kBatteryCannotOpenBus);
      status != 0)
    return status;
  if (const std::int32_t status = job.ReadAll(battery, kBatteryCannotRead, kBatteryNoData);
      status != 0)
    return status;
  // The checks and the range copy need no bus, so monitoring runs again until WriteAndVerify stops
  // it.
  link.Send(kResumeMonitoring);

  // image aliases the first 256 bytes of ram, so the kept ranges and new checksum land in the
  // caller's buffer.
  const std::span<std::uint8_t> image = ram.first(kBatteryBytes);
  if (const std::int32_t status = job.CheckImage(battery, image); status != 0) return status;
  job.KeepBatteryRanges(battery, image);

  if (const std::int32_t status = job.WriteAndVerify(image, battery, set_progress); status != 0)
    return status;
  set_progress(100);
  link.Send(kResumeMonitoring);
  job.Say("Battery programmed successfully\r\n");
  return kBatteryOk;
}

}  // namespace flashlib::b
