// Libraries a terminal program loads at run time: LoadLibraryW, LoadDriver
// (the same with every page locked in memory, which a library that runs with
// interrupts off needs), GetModuleHandleW, GetProcAddressW and FreeLibrary.
//
// A plain name ("RomScribe.dll") is looked for in the program's own folder,
// then in \Windows; a name with a folder is taken as it stands.  The library
// files are host shared libraries stored in the terminal's file system; a
// module is one loaded file, counted by its loads and unloaded by the last
// FreeLibrary.  Its "DllEntry" export, when it has one, runs at the load that
// maps it, in the caller's thread and mode.
//
// As on the device, a library already loaded the ordinary way cannot also be
// loaded locked: LoadDriver fails with kErrorSharingViolation until that
// instance is freed.  Tests may make the next loads fail as well.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::device::terminal {

class FileSystem;

using HMODULE = struct ModuleInstance*;

class Modules {
 public:
  // program_folder: the CE folder of the running program ("\Windows").
  Modules(const FileSystem& files, std::wstring program_folder);
  ~Modules();
  Modules(const Modules&) = delete;
  Modules& operator=(const Modules&) = delete;

  // Null on failure, with the reason in GetLastError.
  HMODULE LoadLibraryW(std::wstring_view name);
  HMODULE LoadDriver(std::wstring_view name);
  // The loaded module of that file name (no folder, any case), or null; no
  // load is counted.
  HMODULE GetModuleHandleW(std::wstring_view name) const;
  // The export, or null with kErrorProcNotFound.
  void* GetProcAddressW(HMODULE module, std::wstring_view name) const;
  bool FreeLibrary(HMODULE module);

  // Whether a module's pages are locked (it was loaded with LoadDriver).
  bool IsLocked(HMODULE module) const;
  // The CE path the module was loaded from.
  std::wstring PathOf(HMODULE module) const;
  std::size_t loaded() const;

  // The next `count` loads fail with `error` (a test's fault).
  void FailNextLoads(int count, std::uint32_t error);

 private:
  HMODULE Load(std::wstring_view name, bool locked);
  ModuleInstance* Find(HMODULE module) const;

  const FileSystem& files_;
  std::wstring program_folder_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<ModuleInstance>> modules_;
  int failing_loads_ = 0;
  std::uint32_t failing_error_ = 0;
};

}  // namespace platform::device::terminal
