// The notification application AlertTray, which would fight the update
// client for the status lights: stopped before the client touches them and
// started again when the client ends.  The builds differ in the access they
// ask for when they open its process and in the path they start it from.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/device/terminal/applications.h"
#include "platform/device/terminal/toolhelp.h"

namespace client::indicators {

struct AlertTrayAccess {
  std::uint32_t open_access;  // OpenProcess's access mask
  std::wstring start_path;
};

// rlift-c and rlift-i.
inline AlertTrayAccess NotificationLedAlertTray() {
  return {platform::device::terminal::kProcessAllAccess, L"\\Windows\\AlertTray.exe"};
}
inline AlertTrayAccess RegisterLedAlertTray() {
  return {platform::device::terminal::kProcessTerminate, L"\\Windows\\Startup\\AlertTray.exe"};
}

inline constexpr wchar_t kAlertTrayExe[] = L"AlertTray.exe";
constexpr std::uint32_t kAlertTrayCloseWaitMs = 5000;

class AlertTray {
 public:
  static constexpr std::size_t kProcessTableSize = 64;

  AlertTray(platform::device::terminal::DeviceApplications& applications, AlertTrayAccess access);

  // Refills the process table from a new snapshot (at most 64 entries, the
  // rest ignored); 0, or -1 when no snapshot can be taken.
  int SnapshotProcesses();
  // Asks every running AlertTray.exe to close, gives it 5 s, then
  // terminates it.
  void StopAlertTray();
  // Starts it again; the result is not used.
  void StartAlertTray();

  // The table as the last snapshot left it (empty slots are null).
  const std::array<std::unique_ptr<platform::device::terminal::PROCESSENTRY32>, kProcessTableSize>&
  processTable() const {
    return processTable_;
  }

 private:
  platform::device::terminal::DeviceApplications& applications_;
  AlertTrayAccess access_;
  std::array<std::unique_ptr<platform::device::terminal::PROCESSENTRY32>, kProcessTableSize>
      processTable_;
};

}  // namespace client::indicators
