/*
 * Emulates the system-configuration library as a text file on the terminal's file system. Each
 * query reads the file afresh: "export NAME" lines decide which calls exist, and the hex after
 * "word 0x" is the stored word. Set rewrites the whole file, keeping whether the getter is
 * exported, and appends the new word to the event log. Install writes the file without logging,
 * for setting up a terminal.
 */
#include "platform/device/terminal/system_config.h"

#include <cstdio>
#include <sstream>
#include <string>

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/file_system.h"

namespace platform::device::terminal {

namespace {

// For example, 2 gives "word 0x00000002"; those 15 characters fit the 32-byte buffer with room to
// spare.
std::string WordLine(std::uint32_t word) {
  char text[32];
  std::snprintf(text, sizeof text, "word 0x%08x", word);
  return text;
}

// Rebuilds the whole library text with each export on its own line ending in a newline, which
// Exports relies on.
std::string LibraryText(bool with_get, bool with_set, std::uint32_t word) {
  std::string text = "ROMLIFT system-configuration library stand-in\n";
  if (with_get) {
    text += "export " + std::string(SystemConfigStandIn::kGetExport) + "\n";
  }
  if (with_set) {
    text += "export " + std::string(SystemConfigStandIn::kSetExport) + "\n";
  }
  return text + WordLine(word) + "\n";
}

}  // namespace

SystemConfigStandIn::SystemConfigStandIn(const FileSystem& files, const EventLog& events)
    : files_(files), events_(events) {}

bool SystemConfigStandIn::LibraryLoads() const { return files_.FileSize(kLibraryPath).has_value(); }

// The trailing newline in the searched text keeps a name from matching a longer export that it is
// a prefix of.
bool SystemConfigStandIn::Exports(std::string_view name) const {
  auto text = files_.ReadFile(kLibraryPath, 65536);
  if (!text) {
    return false;
  }
  return text->find("export " + std::string(name) + "\n") != std::string::npos;
}

std::optional<std::uint32_t> SystemConfigStandIn::Get() const {
  auto text = files_.ReadFile(kLibraryPath, 65536);
  if (!text || text->find("export " + std::string(kGetExport) + "\n") == std::string::npos) {
    return std::nullopt;
  }
  // Without a word line the word is 0; the offset 7 skips "word 0x", and strtoul reads the hex
  // digits that follow.
  std::size_t at = text->find("word 0x");
  if (at == std::string::npos) {
    return 0;
  }
  return static_cast<std::uint32_t>(std::strtoul(text->c_str() + at + 7, nullptr, 16));
}

bool SystemConfigStandIn::Set(std::uint32_t word) const {
  if (!Exports(kSetExport)) {
    return false;
  }
  // Rewrites the file with the setter kept and the getter as it was; the event is logged only
  // after the write succeeded.
  if (!files_.WriteFile(kLibraryPath, LibraryText(Exports(kGetExport), true, word))) {
    return false;
  }
  events_.Append("sysconfig", WordLine(word));
  return true;
}

bool SystemConfigStandIn::Install(const FileSystem& files, bool with_get, bool with_set,
                                  std::uint32_t word) {
  return files.WriteFile(kLibraryPath, LibraryText(with_get, with_set, word));
}

}  // namespace platform::device::terminal
