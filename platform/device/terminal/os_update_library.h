// Stand-in for the maker's OS-update library "\windows\MIRAAPI32.dll" and
// its export MIRA_UpdateOS, which takes the address of a 2092-byte request
// (two 32-bit size fields, then a path of at most 1041 wide characters and
// its NUL, all little-endian).  The stand-in copies the request whole into
// "os-update-request.bin" in the terminal folder, so a test decodes exactly
// the bytes the client passed, records the call in the event log ("mira"
// events) and returns the result the library file scripts with a line
// "MIRA_UpdateOS returns N" (default 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::device::terminal {

class EventLog;
class FileSystem;

class OsUpdateLibraryStandIn {
 public:
  static constexpr std::wstring_view kLibraryPath = L"\\windows\\MIRAAPI32.dll";
  static constexpr std::string_view kUpdateExport = "MIRA_UpdateOS";
  static constexpr std::size_t kRequestBytes = 2092;
  static constexpr const char* kRequestFile = "os-update-request.bin";

  OsUpdateLibraryStandIn(const FileSystem& files, const EventLog& events);

  bool LibraryLoads() const;
  // Reads kRequestBytes at `request`; the scripted result, or nothing when
  // the library or its export is missing (a linked program would not even
  // have started), which the event log and standard error then name.
  std::optional<std::int32_t> MIRA_UpdateOS(const void* request) const;

  // Where the last request's bytes are kept.
  std::filesystem::path RequestFile() const;

  static bool Install(const FileSystem& files, bool present, std::int32_t result = 0);

 private:
  const FileSystem& files_;
  const EventLog& events_;
};

}  // namespace platform::device::terminal
