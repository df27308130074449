// Toolhelp process snapshots over the terminal's running processes: a
// snapshot is taken once and walked with Process32First / Process32Next,
// record by record, as the device's toolhelp library hands them out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/device/terminal/applications.h"

namespace platform::device::terminal {

constexpr std::uint32_t TH32CS_SNAPPROCESS = 0x00000002;

// The process record, field for field (wide text is 16-bit on the device).
struct PROCESSENTRY32 {
  std::uint32_t dwSize = 0;
  std::uint32_t cntUsage = 0;
  std::uint32_t th32ProcessID = 0;
  std::uint32_t th32DefaultHeapID = 0;
  std::uint32_t th32ModuleID = 0;
  std::uint32_t cntThreads = 0;
  std::uint32_t th32ParentProcessID = 0;
  std::int32_t pcPriClassBase = 0;
  std::uint32_t dwFlags = 0;
  char16_t szExeFile[260] = {};
  std::uint32_t th32MemoryBase = 0;
  std::uint32_t th32AccessKey = 0;
};
static_assert(sizeof(PROCESSENTRY32) == 564);

// One snapshot; a null pointer stands for INVALID_HANDLE_VALUE.
class ToolhelpSnapshot {
 public:
  explicit ToolhelpSnapshot(std::vector<ProcessEntry> processes)
      : processes_(std::move(processes)) {}
  // False when the record's dwSize is not set or there is no first entry.
  bool Process32First(PROCESSENTRY32* entry);
  // False after the last entry.
  bool Process32Next(PROCESSENTRY32* entry);

 private:
  bool Fill(PROCESSENTRY32* entry);
  std::vector<ProcessEntry> processes_;
  std::size_t next_ = 0;
};

std::unique_ptr<ToolhelpSnapshot> CreateToolhelp32Snapshot(DeviceApplications& applications,
                                                           std::uint32_t flags,
                                                           std::uint32_t process_id);

// The executable name of a record as wide text.
std::wstring ExeFileOf(const PROCESSENTRY32& entry);

}  // namespace platform::device::terminal
