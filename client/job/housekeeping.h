// Installed-package housekeeping: the client's reader of the package
// descriptors the device-management agent keeps, the removal of a package,
// the runner of its uninstall command, and the step of the update job that
// removes other packages (-A) and secures the own package's descriptor (-P).
//
// Every deletion goes through the terminal's file system, which refuses any
// path that would leave the terminal; uninstall commands are started with
// an argument list, never through a shell.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/config/client_state.h"
#include "client/config/trace.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/processes.h"

namespace client::core {

// kErrDescriptorUnreadable, kErrDescriptorSeek and kErrUninstallCommand are
// codes of error_codes.h (through client_state.h).
constexpr int kErrOwnPackageMissing = kErrPackageMissing;
constexpr int kErrDescriptorFormat = -1;  // short read, or a text without NUL or too long

constexpr std::wstring_view kPackageFolder = L"\\application\\veltrak\\pkg";
constexpr std::wstring_view kDescriptorCopyFolder = L"\\windows\\vztemp";

// Slot sizes in characters, without the NUL.
constexpr std::size_t kMaxVersionText = 31;
constexpr std::size_t kMaxCommandText = 100;
constexpr std::size_t kMaxEntryPath = 199;

struct PackageHeader {
  std::wstring version;
  std::uint32_t totalSize = 0;
  std::uint8_t packageBytes[5] = {};
  std::wstring installCommand;
  std::wstring uninstallCommand;
  std::wstring altStorageFolder;
  std::uint16_t componentCount = 0;
  std::uint16_t entriesPosition = 0;
};

struct PackageEntry {
  std::wstring serverPath;
  std::wstring devicePath;
  std::uint8_t componentType = 0;
  std::uint8_t eraseMode = 0;
  std::uint8_t componentBytes[4] = {};  // the last is the alternate-storage flag

  std::uint8_t altStorage() const { return componentBytes[3]; }
};

// An open descriptor: its bytes, read once.
struct DescriptorFile {
  std::string bytes;
};

// Opens a descriptor; nothing when it cannot be read.
std::optional<DescriptorFile> OpenDescriptor(const platform::device::terminal::FileSystem& files,
                                             std::wstring_view path);

// Clears the header and reads it: 0, kErrDescriptorUnreadable or
// kErrDescriptorFormat.  A text longer than its slot is refused, not cut.
int ReadPackageHeader(const platform::device::terminal::FileSystem& files, std::wstring_view path,
                      PackageHeader* header);

// Reads components from the first up to `index` and leaves that one in
// `entry`: 0, kErrDescriptorSeek or kErrDescriptorFormat.
int ReadPackageEntry(const DescriptorFile& file, std::size_t index, const PackageHeader& header,
                     PackageEntry* entry);

// Whether `bytes` are one descriptor and nothing more: its header and every
// entry its count announces parse as ReadPackageHeader and ReadPackageEntry
// read them, and the last entry ends at the last byte.  No proper prefix of
// such a descriptor is one (a read cut short anywhere fails this).
bool DescriptorIsWhole(std::string_view bytes);

// Starts the program named by the text up to the first blank with the
// arguments after it (split at blanks; double quotes group), waits for it
// and gives 0 for exit code 0, else `failValue`.
int RunCommand(platform::device::terminal::ProgramStarter& processes, std::wstring_view commandLine,
               int failValue);

// The low byte of each character.
std::string WideToNarrow(std::wstring_view text);

// Shows two status lines; the job passes its status dialog's setter.
using StatusLines = std::function<void(std::wstring_view line1, std::wstring_view line2)>;

struct HousekeepingEnvironment {
  const platform::device::terminal::FileSystem& files;
  platform::device::terminal::ProgramStarter& processes;
  Trace* trace = nullptr;
  StatusLines status;
};

// Removal modes.
constexpr int kRemoveEraseModeZero = 1;       // the job's mode
constexpr int kRemoveEraseModeZeroOrOne = 2;  // purge
constexpr int kRemoveAltStorage = 3;          // clear alternate storage; keeps the descriptor

// 0, kErrDescriptorUnreadable, kErrDescriptorSeek or kErrDescriptorFormat.
int RemovePackage(const HousekeepingEnvironment& environment, std::wstring_view folder,
                  std::wstring_view name, int mode, bool runUninstall);

// What housekeeping remembers for the whole process.
struct HousekeepingMemory {
  bool ownDescriptorDeleted = false;  // -W deletes it once per process
};

// The job's step (network mode, with -A or -P).  0 or kErrOwnPackageMissing;
// `descriptorCopy` receives the ".apx" path made in this run, or empty;
// with no `descriptorCopy` the own descriptor is not copied.
int HousekeepPackages(const HousekeepingEnvironment& environment, const ClientState& state,
                      HousekeepingMemory& memory, std::wstring* descriptorCopy);

}  // namespace client::core
