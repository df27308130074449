/*
 * Plays the OS-update library from a text file in the terminal's file system. Install writes that
 * file with its export line and a scripted result. MIRA_UpdateOS checks the export, reads the
 * result, saves the request bytes next to the file-system root and logs the call with the path
 * decoded from the request.
 */
#include "platform/device/terminal/os_update_library.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/text.h"

namespace platform::device::terminal {
namespace {

constexpr std::string_view kResultLine = "MIRA_UpdateOS returns ";

}  // namespace

OsUpdateLibraryStandIn::OsUpdateLibraryStandIn(const FileSystem& files, const EventLog& events)
    : files_(files), events_(events) {}

bool OsUpdateLibraryStandIn::LibraryLoads() const {
  return files_.FileSize(kLibraryPath).has_value() && !files_.IsDirectory(kLibraryPath);
}

std::filesystem::path OsUpdateLibraryStandIn::RequestFile() const {
  // The request file sits in the parent folder of the file-system root, outside the terminal's own
  // files.
  return files_.root().parent_path() / kRequestFile;
}

std::optional<std::int32_t> OsUpdateLibraryStandIn::MIRA_UpdateOS(const void* request) const {
  // At most 65536 bytes of the library file are read.
  auto text = LibraryLoads() ? files_.ReadFile(kLibraryPath, 65536) : std::nullopt;
  const bool exported =
      text && text->find("export " + std::string(kUpdateExport) + "\n") != std::string::npos;
  // When the export is absent nothing is written to the request file, so the one from an earlier
  // call stays as it was.
  if (!exported) {
    // On the device the program would not have started without it; here
    // the person rehearsing learns which file is missing and how to make it.
    const std::string why =
        ToUtf8(std::wstring(kLibraryPath)) +
        (text ? " has no export " + std::string(kUpdateExport) : std::string(" is missing")) +
        ": " + std::string(kUpdateExport) + " was not called";
    events_.Append("mira", why);
    std::fprintf(stderr,
                 "terminal: %s (romlift-terminal create --os-update-library makes the stand-in)\n",
                 why.c_str());
    return std::nullopt;
  }
  std::int32_t result = 0;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // The last matching line wins; a value that does not parse gives -1, and no such line leaves
    // 0, so "MIRA_UpdateOS returns 3" yields 3.
    if (line.rfind(kResultLine, 0) == 0) {
      try {
        result = static_cast<std::int32_t>(std::stol(line.substr(kResultLine.size())));
      } catch (...) {
        result = -1;
      }
    }
  }
  const auto* bytes = static_cast<const char*>(request);
  {
    // Each call truncates the file, so it holds only the latest request.
    std::ofstream out(RequestFile(), std::ios::binary | std::ios::trunc);
    out.write(bytes, static_cast<std::streamsize>(kRequestBytes));
  }
  // The path as the platform reads it: wide characters up to the NUL or the
  // end of the request.
  std::wstring path;
  // Characters start at byte 8, after the two size fields; the bound allows at most 1042
  // characters, and bytes 5C 00 decode to a backslash.
  for (std::size_t at = 8; at + 1 < kRequestBytes; at += 2) {
    const auto low = static_cast<unsigned char>(bytes[at]);
    const auto high = static_cast<unsigned char>(bytes[at + 1]);
    const wchar_t c = static_cast<wchar_t>(low | (high << 8));
    if (c == 0) {
      break;
    }
    path.push_back(c);
  }
  events_.Append("mira", std::string(kUpdateExport) + " " + ToUtf8(path) + " returns " +
                             std::to_string(result));
  return result;
}

bool OsUpdateLibraryStandIn::Install(const FileSystem& files, bool present, std::int32_t result) {
  if (!present) {
    // Removing counts as success when the file is already absent.
    return !files.Exists(kLibraryPath) || files.DeleteFile(kLibraryPath);
  }
  std::string text = "ROMLIFT OS-update library stand-in\nexport " + std::string(kUpdateExport) +
                     "\n" + std::string(kResultLine) + std::to_string(result) + "\n";
  return files.WriteFile(kLibraryPath, text);
}

}  // namespace platform::device::terminal
