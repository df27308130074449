/*
 * Maps terminal library names to host shared libraries and counts their loads. Load builds CE
 * paths and asks the file system for the host file. It then either reuses the module already
 * loaded under that file name or dlopens the file and runs its DllEntry. The lookups and
 * FreeLibrary find modules by pointer or by name under the same mutex. An HMODULE is the address
 * of its ModuleInstance, which stays in modules_ until the last FreeLibrary erases it.
 */
#include "platform/device/terminal/modules.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>

#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/last_error.h"
#include "platform/device/terminal/stream_driver.h"
#include "platform/device/terminal/text.h"

namespace platform::device::terminal {

// One mapped library: ce_path is where it was loaded from, file_name is the last path component
// used for case-insensitive matching, and loads is the count FreeLibrary decrements.
struct ModuleInstance {
  std::wstring ce_path;
  std::wstring file_name;
  void* handle = nullptr;
  int loads = 0;
  bool locked = false;
};

namespace {

std::wstring FileName(std::wstring_view path) {
  const auto slash = path.find_last_of(L"\\/");
  return std::wstring(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

std::string Narrow(std::wstring_view text) {
  std::string out;
  // Characters outside ASCII become '?', so an export name holding them is looked up under a
  // different name.
  for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

Modules::Modules(const FileSystem& files, std::wstring program_folder)
    : files_(files), program_folder_(std::move(program_folder)) {}

// Libraries still loaded are closed once each here, whatever their load count.
Modules::~Modules() {
  for (auto& module : modules_)
    if (module->handle != nullptr) dlclose(module->handle);
}

HMODULE Modules::LoadLibraryW(std::wstring_view name) { return Load(name, false); }

HMODULE Modules::LoadDriver(std::wstring_view name) { return Load(name, true); }

HMODULE Modules::Load(std::wstring_view name, bool locked) {
  std::unique_lock lock(mutex_);
  // An injected failure is spent before any lookup, so it applies even to a library already
  // loaded.
  if (failing_loads_ > 0) {
    --failing_loads_;
    SetLastError(failing_error_);
    return nullptr;
  }
  std::vector<std::wstring> candidates;
  if (name.find_first_of(L"\\/") != std::wstring_view::npos) {
    candidates.emplace_back(name);
  } else {
    std::wstring folder = program_folder_;
    // A folder that already ends in a backslash is not doubled: "\Windows" and "\Windows\" both
    // give "\Windows\RomScribe.dll".
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    candidates.push_back(folder + std::wstring(name));
    candidates.push_back(L"\\Windows\\" + std::wstring(name));
  }
  for (const auto& ce_path : candidates) {
    const auto host = files_.Resolve(ce_path);
    // A path that does not resolve, or that names a folder, falls through to the next candidate;
    // when none is left the result is kErrorModNotFound.
    if (!host || !std::filesystem::is_regular_file(*host)) continue;
    const std::wstring file_name = FileName(ce_path);
    for (auto& module : modules_) {
      // Matching uses only the file name, so the same name loaded from another folder returns the
      // module already mapped.
      if (!EqualsIgnoreCase(module->file_name, file_name)) continue;
      // The check works both ways: an ordinary load of a module already loaded locked fails as
      // well.
      if (module->locked != locked) {
        // Locking needs a fresh mapping; an ordinary one stays in the way.
        SetLastError(kErrorSharingViolation);
        return nullptr;
      }
      ++module->loads;
      SetLastError(kErrorSuccess);
      return module.get();
    }
    // A path with a "/" makes dlopen take exactly this file.
    void* handle = dlopen(std::filesystem::absolute(*host).c_str(), RTLD_NOW | RTLD_LOCAL);
    // Every dlopen failure is reported as kErrorBadExeFormat.
    if (handle == nullptr) {
      SetLastError(kErrorBadExeFormat);
      return nullptr;
    }
    auto module = std::make_unique<ModuleInstance>();
    module->ce_path = ce_path;
    module->file_name = file_name;
    module->handle = handle;
    module->loads = 1;
    module->locked = locked;
    ModuleInstance* result = module.get();
    modules_.push_back(std::move(module));
    using DllEntryFn = std::uint32_t (*)();
    auto entry = reinterpret_cast<DllEntryFn>(dlsym(handle, "DllEntry"));
    // The non-recursive mutex is released before DllEntry runs, so an entry routine that calls
    // back into this object, for example to load another library, does not block on it; the module
    // is already listed, so such a call finds it.
    lock.unlock();
    if (entry != nullptr) entry();
    SetLastError(kErrorSuccess);
    return result;
  }
  SetLastError(kErrorModNotFound);
  return nullptr;
}

// Callers hold mutex_; a handle is recognised only by pointer equality with a listed module.
ModuleInstance* Modules::Find(HMODULE module) const {
  for (const auto& m : modules_)
    if (m.get() == module) return m.get();
  return nullptr;
}

// Any folder in the name is dropped before matching; on success the last error is left unchanged.
HMODULE Modules::GetModuleHandleW(std::wstring_view name) const {
  std::lock_guard lock(mutex_);
  const std::wstring file_name = FileName(name);
  for (const auto& module : modules_)
    if (EqualsIgnoreCase(module->file_name, file_name)) return module.get();
  SetLastError(kErrorModNotFound);
  return nullptr;
}

void* Modules::GetProcAddressW(HMODULE module, std::wstring_view name) const {
  std::lock_guard lock(mutex_);
  ModuleInstance* instance = Find(module);
  if (instance == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  void* symbol = dlsym(instance->handle, Narrow(name).c_str());
  if (symbol == nullptr) SetLastError(kErrorProcNotFound);
  return symbol;
}

// Only the last free unmaps the library and erases its ModuleInstance, after which that handle is
// no longer listed and a further free fails with kErrorInvalidHandle.
bool Modules::FreeLibrary(HMODULE module) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(modules_.begin(), modules_.end(),
                         [&](const auto& m) { return m.get() == module; });
  if (it == modules_.end()) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (--(*it)->loads == 0) {
    dlclose((*it)->handle);
    modules_.erase(it);
  }
  return true;
}

bool Modules::IsLocked(HMODULE module) const {
  std::lock_guard lock(mutex_);
  const ModuleInstance* instance = Find(module);
  return instance != nullptr && instance->locked;
}

std::wstring Modules::PathOf(HMODULE module) const {
  std::lock_guard lock(mutex_);
  const ModuleInstance* instance = Find(module);
  return instance != nullptr ? instance->ce_path : std::wstring();
}

std::size_t Modules::loaded() const {
  std::lock_guard lock(mutex_);
  return modules_.size();
}

void Modules::FailNextLoads(int count, std::uint32_t error) {
  std::lock_guard lock(mutex_);
  failing_loads_ = count;
  failing_error_ = error;
}

}  // namespace platform::device::terminal
