// Shared pieces of the cabinet tests: a scratch terminal file system, the
// shared fixture folder, and cabextract/gcab run as black-box peers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cabinet/cabinet.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/file_system.h"

namespace cabinet::testing {

using Bytes = std::vector<std::uint8_t>;

// The folder of the shared test cabinets, or empty when shared/ is absent.
std::filesystem::path FixtureDir();
Bytes ReadHostFile(const std::filesystem::path& path);
void WriteHostFile(const std::filesystem::path& path, const Bytes& bytes);
std::string AsString(const Bytes& bytes);

// Absolute path of a program on PATH, or "".
std::string FindOnPath(const std::string& name);

struct Run {
  int exit_code = -1;
  std::string out;  // standard output only
};
// Runs a program without a shell; standard error is discarded.
Run RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& folder = {});

// cabextract -p -F MEMBER CABINET: the member's bytes as the peer extracts
// them ("\" in the name becomes "/", as the peer names it), or nothing
// when the peer reports an error.
std::optional<std::string> PeerExtract(const std::filesystem::path& cabinet,
                                       std::wstring_view member);

// A terminal file system in a fresh scratch folder with "\Temp" and
// "\application", a virtual clock and the reader over both.
class Device {
 public:
  Device();
  ~Device();

  std::filesystem::path root() const { return root_; }
  const platform::device::terminal::FileSystem& files() const { return files_; }
  platform::device::terminal::VirtualClock& clock() { return clock_; }
  TerminalCabinetSystem& system() { return system_; }
  std::vector<std::string>& debug() { return debug_; }

  // Copies host bytes to "\Temp\<name>"; returns the device path.
  std::wstring Stage(const std::string& name, const Bytes& bytes);
  std::optional<std::string> Read(std::wstring_view path) const;

  // Every host file below the root that is not below fs/application or
  // fs/Temp: what an extraction must never create.
  std::vector<std::filesystem::path> FilesOutsideTarget() const;

 private:
  std::filesystem::path root_;
  platform::device::terminal::FileSystem files_;
  platform::device::terminal::VirtualClock clock_;
  std::vector<std::string> debug_;
  TerminalCabinetSystem system_;
};

// Names a cabinet lists, in order (CabFindFirst / CabFindNext).
std::vector<std::wstring> ListNames(CabinetReader& reader, CabHandle handle);

// Extracts a name as the package installer does: its folders below
// "\application" first, then CabExtract.  Names that would leave the
// folder are refused before anything is made.
HRESULT InstallMember(const Device& device, CabinetReader& reader, CabHandle handle,
                      const std::wstring& name);

}  // namespace cabinet::testing
