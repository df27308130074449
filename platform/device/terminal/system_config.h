// Stand-in for the platform library \windows\QSNAPI32.dll, which holds the
// maker's system-configuration word.  The library file lists the exports it
// offers ("export QSN_GetSystemConfig", "export QSN_SetSystemConfig") and
// keeps the word on a line "word 0x00000002"; every write is recorded in the
// event log, so a test sees the word cleared for the update and restored.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::device::terminal {

class EventLog;
class FileSystem;

class SystemConfigStandIn {
 public:
  static constexpr std::wstring_view kLibraryPath = L"\\windows\\QSNAPI32.dll";
  static constexpr std::string_view kGetExport = "QSN_GetSystemConfig";
  static constexpr std::string_view kSetExport = "QSN_SetSystemConfig";

  SystemConfigStandIn(const FileSystem& files, const EventLog& events);

  bool LibraryLoads() const;
  bool Exports(std::string_view name) const;
  // The word, or nothing when the library or the export is missing.
  std::optional<std::uint32_t> Get() const;
  bool Set(std::uint32_t word) const;

  // Installs the library with the given exports and word.
  static bool Install(const FileSystem& files, bool with_get, bool with_set, std::uint32_t word);

 private:
  const FileSystem& files_;
  const EventLog& events_;
};

}  // namespace platform::device::terminal
