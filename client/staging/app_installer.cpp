/*
 * Installs one fetched package chosen by its lowercased extension: a CAB file is handed to the
 * cabinet installer process as a quoted path and waited for within a limit, while a CAR archive is
 * opened with the cabinet reader and each stored name is extracted after its folders are made. For
 * a CAR every name is listed first, so a broken listing or a name leaving the target refuses the
 * archive before any folder or file appears. CheckAppPackage applies the same refusals without
 * changing anything, reusing the CAR path with extraction turned off.
 */
#include "client/staging/app_installer.h"

#include <cwctype>
#include <optional>
#include <vector>

#include "cabinet/cabinet.h"
#include "client/config/split_path.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/processes.h"
#include "platform/device/terminal/text.h"

namespace client::staging {
namespace {

namespace terminal = platform::device::terminal;

enum class Kind { kCab, kCar, kOther };

// Lowercases the extension, so "\Temp\PKG.Car" gives ".car" and kCar; any other extension, or
// none, is kOther.
Kind KindOf(std::wstring_view path) {
  std::wstring extension;
  core::SplitPath(path, nullptr, nullptr, nullptr, &extension);
  for (auto& c : extension) {
    c = static_cast<wchar_t>(std::towlower(c));
  }
  if (extension == L".cab") return Kind::kCab;
  if (extension == L".car") return Kind::kCar;
  return Kind::kOther;
}

// Skips the line when no trace function was set.
void Trace(const AppInstallerEnvironment& env, const std::string& line) {
  if (env.trace) {
    env.trace(line);
  }
}

// Every stored name of an open cabinet, or the failure that stopped the
// listing (an empty list is an archive without files).
struct Listing {
  int result = kInstallOk;
  std::vector<std::wstring> names;
};

Listing ListNames(cabinet::CabinetReader& reader, cabinet::CabHandle cab) {
  Listing listing;
  wchar_t name[kNameBufferChars];
  std::uint32_t size = kNameBufferChars;
  cabinet::HRESULT hr = reader.CabFindFirst(cab, name, &size);
  while (hr == cabinet::kCabOk) {
    std::wstring stored(name);
    // A name that leaves the target folder refuses the archive before any
    // folder is made for it or any other file.
    if (!cabinet::CabNameStaysInside(stored)) {
      listing.result = kInstallCannotExtract;
      return listing;
    }
    listing.names.push_back(std::move(stored));
    // The size is passed by address, so it is set back to the whole buffer before every call.
    size = kNameBufferChars;
    hr = reader.CabFindNext(cab, name, &size);
  }
  // Only kCabNoMoreFiles ends the listing well; an archive without files gets it from CabFindFirst
  // and leaves an empty list with kInstallOk.
  if (hr != cabinet::kCabNoMoreFiles) {
    listing.result = kInstallCannotExtract;  // the listing broke off: not an empty archive
  }
  return listing;
}

// Shared by InstallCab and CheckAppPackage, so both refuse the same paths.
int CheckCabinetInstallerPath(std::wstring_view path) {
  return path.find(L'"') != std::wstring_view::npos ? kInstallCannotStart : kInstallOk;
}

int InstallCab(const AppInstallerEnvironment& env, std::wstring_view path) {
  if (CheckCabinetInstallerPath(path) != kInstallOk) {
    Trace(env, "rlift InstallAppPackage refused a path with a double quote\r\n");
    return kInstallCannotStart;
  }
  // For \Temp\a.cab the command line is the switches followed by "\Temp\a.cab" in double quotes.
  std::wstring command_line(kCabinetInstallerSwitches);
  command_line += L'"';
  command_line += path;
  command_line += L'"';
  // The installer gets its command line whole, as one argument.
  auto process = env.processes.Start(kCabinetInstaller, {command_line});
  if (!process) {
    return kInstallCannotStart;
  }
  // On timeout the process is ended and reported as kInstallNoExitCode rather than with its code.
  if (!process->WaitFor(env.installer_limit)) {
    Trace(env, "rlift InstallAppPackage: the cabinet installer did not end in time\r\n");
    process->Terminate();
    return kInstallNoExitCode;
  }
  auto code = process->Wait();
  if (!code) {
    return kInstallNoExitCode;
  }
  // The installer's own exit code is the result, so any nonzero code it gives passes through
  // unchanged.
  return static_cast<int>(*code);
}

int InstallCar(const AppInstallerEnvironment& env, std::wstring_view path, bool check_only) {
  cabinet::TerminalCabinetSystem system(
      env.files, env.clock, [&](std::string_view line) { Trace(env, std::string(line)); });
  cabinet::CabinetReader reader(system);
  cabinet::CabHandle cab = nullptr;
  if (reader.CabOpen(path, &cab) != cabinet::kCabOk) {
    return kInstallCannotOpenCar;
  }
  Listing listing = ListNames(reader, cab);
  int result = listing.result;
  // The loop stops at the first failed extraction, and it never runs when only checking or when
  // the listing failed.
  for (std::size_t i = 0; result == kInstallOk && !check_only && i < listing.names.size(); ++i) {
    const std::wstring& name = listing.names[i];
    // A leading backslash is added when missing, so "bin\app.exe" gives the folder "\bin\" and
    // folders are made for "\Application\bin\".
    std::wstring relative = name.front() == L'\\' ? name : L"\\" + name;
    std::wstring folder;
    core::SplitPath(relative, nullptr, &folder, nullptr, nullptr);
    // A folder that cannot be made shows as the extraction's failure.
    CreatePathFolders(env.files, std::wstring(kApplicationRoot) + folder);
    if (reader.CabExtract(cab, name.c_str(), std::wstring(kExtractionTarget).c_str()) !=
        cabinet::kCabOk) {
      Trace(env, "rlift InstallAppPackage: " + terminal::ToUtf8(name) + " not extracted\r\n");
      result = kInstallCannotExtract;
    }
  }
  // The cabinet is closed on every path after a successful open, checks and failures included.
  reader.CabClose(cab);
  return result;
}

}  // namespace

int InstallAppPackage(const AppInstallerEnvironment& environment, std::wstring_view path) {
  switch (KindOf(path)) {
    case Kind::kCab:
      return InstallCab(environment, path);
    case Kind::kCar:
      return InstallCar(environment, path, false);
    default:
      return kInstallUnknownKind;
  }
}

int CheckAppPackage(const AppInstallerEnvironment& environment, std::wstring_view path) {
  switch (KindOf(path)) {
    case Kind::kCab:
      if (int refused = CheckCabinetInstallerPath(path); refused != kInstallOk) return refused;
      // A CAB also needs the cabinet installer's executable to exist, since InstallCab starts it.
      return environment.files.Exists(kCabinetInstaller) ? kInstallOk : kInstallCannotStart;
    case Kind::kCar:
      return InstallCar(environment, path, true);
    default:
      return kInstallUnknownKind;
  }
}

// For "\Application\bin\" with no drive the components are "", which is skipped, then
// "Application" and "bin", so "\Application" and then "\Application\bin" are each created only
// when their attributes cannot be read.
int CreatePathFolders(const terminal::FileSystem& files, std::wstring_view path) {
  std::wstring drive;
  std::wstring folder;
  if (!core::SplitPath(path, &drive, &folder, nullptr, nullptr)) {
    return kErrFolderComponent;
  }
  std::wstring prefix = drive;
  std::size_t start = 0;
  while (start < folder.size()) {
    const std::size_t end = folder.find(L'\\', start);
    if (end == std::wstring::npos) {
      return kErrFolderComponent;  // a component that does not end in "\"
    }
    const std::wstring component = folder.substr(start, end - start);
    start = end + 1;
    if (component.empty()) {
      continue;  // the leading "\" (or a doubled one)
    }
    prefix += L"\\" + component;
    if (!files.GetAttributes(prefix) && !files.CreateDirectory(prefix)) {
      // A failed creation returns at once and leaves the folders made so far in place.
      return kErrFolderCreate;
    }
  }
  return kInstallOk;
}

}  // namespace client::staging
