// The application package installer of the builds that fetch every file
// into a download folder: CAB files go to the platform's cabinet installer
// "\windows\wceload.exe", CAR archives are unpacked below "\Application"
// with the cabinet reader.  Every call is one package; nothing is kept
// between calls.
//
// What the installer does not trust: a path that holds a double quote is
// refused before the cabinet installer is started (inside the quoted
// argument it would end the path and add installer switches); a cabinet
// installer that never ends is given up after a limit; a CAR whose listing
// breaks off is a failure, not an empty archive; and a stored name that
// would leave "\Application" refuses the whole archive before any folder
// is made or any file written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform::device::terminal {
class Clock;
class FileSystem;
class ProgramStarter;
}  // namespace platform::device::terminal

namespace client::staging {

// InstallAppPackage's results (a CAB file gives the installer's exit code).
constexpr int kInstallOk = 0;
constexpr int kInstallUnknownKind = -1;  // neither ".cab" nor ".car"
constexpr int kInstallCannotStart = -2;  // also a path with a double quote
constexpr int kInstallNoExitCode = -3;   // also an installer that outlasts the limit
constexpr int kInstallCannotOpenCar = -4;
constexpr int kInstallCannotExtract = -5;  // also a broken listing or a name leaving the folder

// CreatePathFolders' results.
constexpr int kErrFolderComponent = -816;
constexpr int kErrFolderCreate = -817;

constexpr std::wstring_view kCabinetInstaller = L"\\windows\\wceload.exe";
constexpr std::wstring_view kCabinetInstallerSwitches = L"/delete 1 /noui /nouninstall ";
constexpr std::wstring_view kApplicationRoot = L"\\Application";
constexpr std::wstring_view kExtractionTarget = L"\\application";
constexpr std::uint32_t kNameBufferChars = 520;

struct AppInstallerEnvironment {
  const platform::device::terminal::FileSystem& files;
  platform::device::terminal::ProgramStarter& processes;
  platform::device::terminal::Clock& clock;  // the cabinet reader's waits
  // How long the cabinet installer may run before it is given up (-3) and
  // ended: generous, a large CAB takes minutes on a slow terminal.
  std::chrono::milliseconds installer_limit{std::chrono::minutes(15)};
  // The installer's trace lines ("rlift ..."); may be empty.
  std::function<void(const std::string&)> trace;
};

// Installs the fetched file at `path` by its extension (any case).
int InstallAppPackage(const AppInstallerEnvironment& environment, std::wstring_view path);

// What InstallAppPackage would refuse before it changes anything: the
// extension, a path the cabinet installer cannot be given, and for a CAR
// the archive itself (it opens, its listing reads to the end, every name
// stays below "\Application").  0 when the package can be tried, so the
// job clears "\Application" only for a package that has a chance.
int CheckAppPackage(const AppInstallerEnvironment& environment, std::wstring_view path);

// Creates every missing folder of the folder part of `path`: 0, -816 or
// -817.
int CreatePathFolders(const platform::device::terminal::FileSystem& files, std::wstring_view path);

}  // namespace client::staging
