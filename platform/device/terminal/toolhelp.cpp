/*
 * Serves toolhelp process snapshots from the terminal's applications. CreateToolhelp32Snapshot
 * copies the process list once, and the snapshot then hands out one record per call from a cursor.
 * Process32First resets that cursor and Process32Next continues from it, both through Fill.
 * ExeFileOf reads a name back out of a record's fixed 16-bit buffer.
 */
#include "platform/device/terminal/toolhelp.h"

namespace platform::device::terminal {

// Rejects a null record, a record whose dwSize is unset, or the end of the list, and in each case
// leaves the cursor where it is.
bool ToolhelpSnapshot::Fill(PROCESSENTRY32* entry) {
  if (entry == nullptr || entry->dwSize != sizeof(PROCESSENTRY32) || next_ >= processes_.size()) {
    return false;
  }
  const ProcessEntry& process = processes_[next_++];
  // Built from the struct's zero initialisers and copied out whole, so every field the device
  // would fill and this model does not stays 0.
  PROCESSENTRY32 filled;
  filled.dwSize = sizeof(PROCESSENTRY32);
  filled.th32ProcessID = process.id;
  filled.cntThreads = 1;
  std::size_t i = 0;
  // Leaves room for the terminator: of the 260 slots, at most 259 characters are kept and the rest
  // of a longer name is cut off.
  for (; i < process.exe.size() && i + 1 < std::size(filled.szExeFile); ++i) {
    filled.szExeFile[i] = static_cast<char16_t>(process.exe[i]);
  }
  filled.szExeFile[i] = u'\0';
  *entry = filled;
  return true;
}

bool ToolhelpSnapshot::Process32First(PROCESSENTRY32* entry) {
  next_ = 0;
  return Fill(entry);
}

// A cursor of 0 means First never succeeded, so Next called without a successful First returns
// false.
bool ToolhelpSnapshot::Process32Next(PROCESSENTRY32* entry) { return next_ != 0 && Fill(entry); }

std::unique_ptr<ToolhelpSnapshot> CreateToolhelp32Snapshot(DeviceApplications& applications,
                                                           std::uint32_t flags,
                                                           std::uint32_t /*process_id*/) {
  // The process id argument is ignored, and only process snapshots are served; any other flag set
  // gives the null "invalid handle".
  if ((flags & TH32CS_SNAPPROCESS) == 0) {
    return nullptr;
  }
  auto processes = applications.Snapshot();
  if (!processes) {
    return nullptr;
  }
  return std::make_unique<ToolhelpSnapshot>(std::move(*processes));
}

// Stops at the first terminator, or after all 260 slots when the buffer has none.
std::wstring ExeFileOf(const PROCESSENTRY32& entry) {
  std::wstring exe;
  for (std::size_t i = 0; i < std::size(entry.szExeFile) && entry.szExeFile[i] != u'\0'; ++i) {
    exe += static_cast<wchar_t>(entry.szExeFile[i]);
  }
  return exe;
}

}  // namespace platform::device::terminal
