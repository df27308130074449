/*
 * Simulates an agent library as a text file. Loading succeeds whenever the file has a size, and an
 * export exists when a line reads exactly "export NAME". Each successful job-completion call
 * appends an "agent" event and returns that event's log position. Install writes or removes the
 * file.
 */
#include "platform/device/terminal/agent.h"

#include <sstream>
#include <string>

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/file_system.h"

namespace platform::device::terminal {
namespace {
constexpr std::string_view kCompletionEvent = "PerformJobCompletion";
}

AgentStandIn::AgentStandIn(const FileSystem& files, const EventLog& events)
    : files_(files), events_(events) {}

bool AgentStandIn::LibraryLoads() const { return files_.FileSize(kLibraryPath).has_value(); }

bool AgentStandIn::Exports(std::string_view name) const {
  auto text = files_.ReadFile(kLibraryPath, 65536);
  if (!text) {
    return false;
  }
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // Files with CR LF line endings still match exactly once the CR is dropped.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line == "export " + std::string(name)) {
      return true;
    }
  }
  return false;
}

std::optional<std::uint64_t> AgentStandIn::PerformJobCompletion() const {
  // Both checks read the file on every call, so a missing file or missing export line returns
  // nothing and leaves the log unchanged.
  if (!LibraryLoads() || !Exports(kJobCompletionExport)) {
    return std::nullopt;
  }
  return events_.Append("agent", kCompletionEvent);
}

std::vector<std::uint64_t> AgentStandIn::CompletionPositions() const {
  std::vector<std::uint64_t> positions;
  for (const auto& event : events_.ReadAll()) {
    if (event.source == "agent" && event.text == kCompletionEvent) {
      positions.push_back(event.position);
    }
  }
  return positions;
}

bool AgentStandIn::Install(const FileSystem& files, bool present, bool with_job_completion) {
  if (!present) {
    // Returns true when the file is already absent, so removing it again is harmless.
    return !files.Exists(kLibraryPath) || files.DeleteFile(kLibraryPath);
  }
  std::string text = "ROMLIFT device-management agent stand-in\n";
  if (with_job_completion) {
    text += "export " + std::string(kJobCompletionExport) + "\n";
  }
  return files.WriteFile(kLibraryPath, text);
}

}  // namespace platform::device::terminal
