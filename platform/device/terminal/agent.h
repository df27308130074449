// Stand-in for the device-management agent's library \windows\veltrak.dll.
// The library file lists the exports it offers, one "export NAME" line each,
// so a terminal can have no agent, an agent without the job-completion entry,
// or a full one.  Every PerformJobCompletion call is recorded in the event
// log; its position there shows what happened before and after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::device::terminal {

class EventLog;
class FileSystem;

class AgentStandIn {
 public:
  static constexpr std::wstring_view kLibraryPath = L"\\windows\\veltrak.dll";
  static constexpr std::string_view kJobCompletionExport = "PerformJobCompletion";

  AgentStandIn(const FileSystem& files, const EventLog& events);

  // What loading the library and looking an export up would find.
  bool LibraryLoads() const;
  bool Exports(std::string_view name) const;

  // Calls the export as the job does; the position of the recorded event,
  // or nothing when the library or its export is missing.
  std::optional<std::uint64_t> PerformJobCompletion() const;

  // Positions of every recorded call, oldest first.
  std::vector<std::uint64_t> CompletionPositions() const;

  // Installs the library file (or removes it when `present` is false).
  static bool Install(const FileSystem& files, bool present, bool with_job_completion);

 private:
  const FileSystem& files_;
  const EventLog& events_;
};

}  // namespace platform::device::terminal
