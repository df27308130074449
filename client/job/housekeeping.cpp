/*
 * Parses the package descriptors kept in the package folder, removes a package's components and
 * runs its uninstall command, and does the job's housekeeping over every installed descriptor. A
 * descriptor is read whole into memory; ReadHeaderFrom parses the header and records where the
 * entries begin, and ReadPackageEntry walks the entries from there on each call. RemovePackage
 * reads the header, optionally runs the uninstall command, deletes the components the mode
 * selects, then the descriptor itself. HousekeepPackages lists the descriptors, removes other
 * packages that have an alternate storage folder and are not on the keep list, and then deletes or
 * copies the own descriptor.
 */
#include "client/job/housekeeping.h"

#include <vector>

#include "platform/device/terminal/text.h"

namespace client::core {

using platform::device::terminal::EqualsIgnoreCase;
using platform::device::terminal::FileSystem;

namespace {

// Descriptors are small; anything larger is not one.
constexpr std::size_t kMaxDescriptorBytes = 16u << 20;

// Reads the big-endian fields and NUL-ended texts of a descriptor.
class DescriptorReader {
 public:
  // `bytes` is a view, so the string behind it must outlive the reader; on any false the caller
  // stops parsing and does not use the position.
  DescriptorReader(std::string_view bytes, std::size_t position) : bytes_(bytes), pos_(position) {}

  bool U8(std::uint8_t* value) {
    if (pos_ + 1 > bytes_.size()) {
      return false;
    }
    *value = static_cast<std::uint8_t>(bytes_[pos_++]);
    return true;
  }
  bool U16(std::uint16_t* value) {
    std::uint8_t high = 0;
    std::uint8_t low = 0;
    if (!U8(&high) || !U8(&low)) {
      return false;
    }
    *value = static_cast<std::uint16_t>((high << 8) | low);
    return true;
  }
  bool U32(std::uint32_t* value) {
    std::uint16_t high = 0;
    std::uint16_t low = 0;
    if (!U16(&high) || !U16(&low)) {
      return false;
    }
    *value = (static_cast<std::uint32_t>(high) << 16) | low;
    return true;
  }
  // A text that must end within `max_bytes` (its NUL included) and fit a
  // slot of `slot` characters.  Bytes from 0x80 widen with their sign, as
  // the device's 16-bit characters do.
  bool Text(std::size_t max_bytes, std::size_t slot, std::wstring* out) {
    std::size_t end = bytes_.find('\0', pos_);
    // `max_bytes` counts the NUL and `slot` does not: with 62 and 31, a 31-character text passes,
    // while a 32-character one fails on the slot even though its 33 bytes are within 62.
    if (end == std::string_view::npos || end - pos_ + 1 > max_bytes || end - pos_ > slot) {
      return false;
    }
    out->clear();
    for (std::size_t i = pos_; i < end; ++i) {
      auto byte = static_cast<std::uint8_t>(bytes_[i]);
      // Sign widening, for example: byte 0xE9 becomes 0xFFE9, and 0x41 stays 0x41.
      out->push_back(static_cast<wchar_t>(byte < 0x80 ? byte : (0xFF00u | byte)));
    }
    pos_ = end + 1;
    return true;
  }
  bool Skip() {
    // Steps over a NUL-ended text of any length; nothing checks it against a slot.
    std::size_t end = bytes_.find('\0', pos_);
    if (end == std::string_view::npos) {
      return false;
    }
    pos_ = end + 1;
    return true;
  }
  std::size_t position() const { return pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_;
};

int ReadHeaderFrom(const DescriptorFile& file, PackageHeader* header) {
  DescriptorReader reader(file.bytes, 0);
  std::uint16_t format_version = 0;
  // Header order: format version (read but not kept), version text, total size, five package
  // bytes, install and uninstall commands, one skipped text, alternate storage folder, eight
  // skipped texts, then the component count.
  if (!reader.U16(&format_version) || !reader.Text(62, kMaxVersionText, &header->version) ||
      !reader.U32(&header->totalSize)) {
    return kErrDescriptorFormat;
  }
  for (auto& byte : header->packageBytes) {
    if (!reader.U8(&byte)) {
      return kErrDescriptorFormat;
    }
  }
  if (!reader.Text(202, kMaxCommandText, &header->installCommand) ||
      !reader.Text(202, kMaxCommandText, &header->uninstallCommand) || !reader.Skip() ||
      !reader.Text(202, kMaxCommandText, &header->altStorageFolder)) {
    return kErrDescriptorFormat;
  }
  for (int i = 0; i < 8; ++i) {
    if (!reader.Skip()) {
      return kErrDescriptorFormat;
    }
  }
  // entriesPosition is 16 bits, so a position past 0xFFFF is refused rather than cut short.
  if (!reader.U16(&header->componentCount) || reader.position() > 0xFFFF) {
    return kErrDescriptorFormat;
  }
  header->entriesPosition = static_cast<std::uint16_t>(reader.position());
  return 0;
}

// One entry from where the reader stands; false when it does not parse.
bool ReadEntry(DescriptorReader& reader, PackageEntry* entry) {
  *entry = PackageEntry();
  // Entry order: server path, device path, component type, erase mode, four component bytes, then
  // ten skipped texts.
  if (!reader.Text(400, kMaxEntryPath, &entry->serverPath) ||
      !reader.Text(400, kMaxEntryPath, &entry->devicePath) || !reader.U8(&entry->componentType) ||
      !reader.U8(&entry->eraseMode)) {
    return false;
  }
  for (auto& byte : entry->componentBytes) {
    if (!reader.U8(&byte)) {
      return false;
    }
  }
  for (int text = 0; text < 10; ++text) {
    if (!reader.Skip()) {
      return false;
    }
  }
  return true;
}

// Splits the arguments of a command line at blanks; a double-quoted run
// keeps its blanks and loses its quotes.
std::vector<std::wstring> SplitArguments(std::wstring_view text) {
  std::vector<std::wstring> arguments;
  std::wstring current;
  bool quoted = false;
  bool have = false;
  // A quote also sets `have`, so `a "b c" d` gives "a", "b c" and "d", and a lone `""` gives one
  // empty argument.
  for (wchar_t c : text) {
    if (c == L'"') {
      quoted = !quoted;
      have = true;
    } else if ((c == L' ' || c == L'\t') && !quoted) {
      if (have) {
        arguments.push_back(std::move(current));
        current.clear();
        have = false;
      }
    } else {
      current.push_back(c);
      have = true;
    }
  }
  if (have) {
    arguments.push_back(std::move(current));
  }
  return arguments;
}

bool DeletesComponent(int mode, const PackageEntry& entry) {
  switch (mode) {
    case kRemoveEraseModeZero:
      return entry.eraseMode == 0;
    case kRemoveEraseModeZeroOrOne:
      return entry.eraseMode == 0 || entry.eraseMode == 1;
    case kRemoveAltStorage:
      return entry.altStorage() != 0;
    default:
      return false;
  }
}

bool OnKeepList(const ClientState& state, std::wstring_view name) {
  for (const auto& kept : state.keepList) {
    if (EqualsIgnoreCase(kept, name)) {
      return true;
    }
  }
  return false;
}

void Show(const HousekeepingEnvironment& environment, std::wstring_view line1,
          std::wstring_view line2) {
  if (environment.status) {
    environment.status(line1, line2);
  }
}

}  // namespace

std::optional<DescriptorFile> OpenDescriptor(const FileSystem& files, std::wstring_view path) {
  // Reads the file whole with a limit of kMaxDescriptorBytes; every later parse works on these
  // bytes.
  auto bytes = files.ReadFile(path, kMaxDescriptorBytes);
  if (!bytes) {
    return std::nullopt;
  }
  return DescriptorFile{std::move(*bytes)};
}

int ReadPackageHeader(const FileSystem& files, std::wstring_view path, PackageHeader* header) {
  *header = PackageHeader();
  auto file = OpenDescriptor(files, path);
  if (!file) {
    return kErrDescriptorUnreadable;
  }
  int result = ReadHeaderFrom(*file, header);
  // The header is cleared again on failure, so a caller never sees fields from a partial parse.
  if (result != 0) {
    *header = PackageHeader();
  }
  return result;
}

int ReadPackageEntry(const DescriptorFile& file, std::size_t index, const PackageHeader& header,
                     PackageEntry* entry) {
  if (header.entriesPosition > file.bytes.size()) {
    return kErrDescriptorSeek;
  }
  DescriptorReader reader(file.bytes, header.entriesPosition);
  // Each call parses from the first entry up to `index`; index 2 parses entries 0, 1 and 2. A loop
  // over all entries therefore parses from the start each time.
  for (std::size_t i = 0; i <= index; ++i) {
    if (!ReadEntry(reader, entry)) {
      return kErrDescriptorFormat;
    }
  }
  return 0;
}

bool DescriptorIsWhole(std::string_view bytes) {
  // The bytes are copied into a DescriptorFile so that the same header parser serves here.
  const DescriptorFile file{std::string(bytes)};
  PackageHeader header;
  if (ReadHeaderFrom(file, &header) != 0) {
    return false;
  }
  DescriptorReader reader(file.bytes, header.entriesPosition);
  PackageEntry entry;
  for (std::size_t i = 0; i < header.componentCount; ++i) {
    if (!ReadEntry(reader, &entry)) {
      return false;
    }
  }
  // Bytes left after the last announced entry make the descriptor not whole.
  return reader.position() == file.bytes.size();
}

std::string WideToNarrow(std::wstring_view text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (wchar_t c : text) {
    // Keeps only the low byte, so 0xFFE9 becomes 0xE9: text that Text widened comes back as its
    // original bytes.
    narrow.push_back(static_cast<char>(static_cast<std::uint32_t>(c) & 0xFF));
  }
  return narrow;
}

int RunCommand(platform::device::terminal::ProgramStarter& processes, std::wstring_view commandLine,
               int failValue) {
  // The program ends at the first blank whatever the quotes, so a quoted program path containing a
  // blank is split there.
  std::size_t blank = commandLine.find(L' ');
  std::wstring_view program = commandLine.substr(0, blank);
  std::wstring_view rest =
      blank == std::wstring_view::npos ? std::wstring_view() : commandLine.substr(blank + 1);
  if (program.empty()) {
    return failValue;
  }
  auto process = processes.Start(program, SplitArguments(rest));
  if (!process) {
    return failValue;
  }
  auto exit_code = process->Wait();
  // No exit code, or a nonzero one, both give `failValue`.
  return exit_code && *exit_code == 0 ? 0 : failValue;
}

int RemovePackage(const HousekeepingEnvironment& environment, std::wstring_view folder,
                  std::wstring_view name, int mode, bool runUninstall) {
  std::wstring path(folder);
  path += L'\\';
  path += name;
  path += L".apd";
  PackageHeader header;
  int result = ReadPackageHeader(environment.files, path, &header);
  // A format error is reported as kErrDescriptorUnreadable too.
  if (result != 0) {
    // An unreadable header is reported as an unreadable descriptor.
    return kErrDescriptorUnreadable;
  }
  if (runUninstall && !header.uninstallCommand.empty()) {
    // The uninstall result is not used; removal goes on whether the command ran or failed.
    RunCommand(environment.processes, header.uninstallCommand, kErrUninstallCommand);
  }
  auto file = OpenDescriptor(environment.files, path);
  if (!file) {
    return kErrDescriptorUnreadable;
  }
  // The loop stops at the first entry that fails to parse, so the components after it are kept;
  // the descriptor is still deleted below unless the mode is kRemoveAltStorage.
  for (std::size_t index = 0; index < header.componentCount && result == 0; ++index) {
    PackageEntry entry;
    result = ReadPackageEntry(*file, index, header, &entry);
    if (result == 0 && DeletesComponent(mode, entry)) {
      // The file system refuses a device path that would leave the terminal.
      if (!environment.files.DeleteFile(entry.devicePath) && environment.trace) {
        environment.trace->Format("rlift RemovePackage: %s not deleted",
                                  WideToNarrow(entry.devicePath).c_str());
      }
    }
  }
  if (mode != kRemoveAltStorage) {
    environment.files.DeleteFile(path);
  }
  return result;
}

int HousekeepPackages(const HousekeepingEnvironment& environment, const ClientState& state,
                      HousekeepingMemory& memory, std::wstring* descriptorCopy) {
  if (descriptorCopy != nullptr) {
    descriptorCopy->clear();
  }
  std::wstring pattern(kPackageFolder);
  pattern += L"\\*.apd";
  bool own_found = false;
  bool any_descriptor = false;
  // Only files count; directories neither set any_descriptor nor get removed.
  for (const auto& found : environment.files.FindFiles(pattern)) {
    if (found.is_directory) {
      continue;
    }
    any_descriptor = true;
    std::wstring path(kPackageFolder);
    path += L'\\';
    path += found.name;
    // The name runs up to the first dot: "abc.v2.apd" gives "abc".
    std::wstring name = found.name.substr(0, found.name.find(L'.'));
    PackageHeader header;
    // The result is not used; on failure the header is cleared, so its empty altStorageFolder
    // keeps the package from removal.
    ReadPackageHeader(environment.files, path, &header);
    if (state.removeOtherPackages && !header.altStorageFolder.empty() && !OnKeepList(state, name)) {
      Show(environment, L"Removing package", name);
      RemovePackage(environment, kPackageFolder, name, kRemoveEraseModeZero, true);
    }
    if (!state.packageName.empty() && EqualsIgnoreCase(name, state.packageName)) {
      own_found = true;
      if (state.deleteOwnDescriptor) {
        // `memory` outlives this call, so the own descriptor is deleted at most once per process
        // even when the job is retried.
        if (!memory.ownDescriptorDeleted) {
          environment.files.DeleteFile(path);
          memory.ownDescriptorDeleted = true;
        }
      } else if (descriptorCopy != nullptr) {
        std::wstring copy(kDescriptorCopyFolder);
        copy += L'\\';
        copy += state.packageName;
        copy += L".apx";
        // `descriptorCopy` is set only when the copy succeeded; otherwise it stays empty from the
        // clear above.
        if (environment.files.CopyFile(path, copy)) {
          *descriptorCopy = copy;
        }
      }
    }
  }
  // A descriptor that -W deleted in an earlier run of this process was
  // there: the retry goes on without it.
  if (memory.ownDescriptorDeleted) own_found = true;
  // With no descriptor at all the agent has installed nothing yet: a first
  // install, not a missing package.
  if (any_descriptor && !state.packageName.empty() && !own_found) {
    Show(environment, L"Package file does not exist",
         L"[" + std::to_wstring(kErrOwnPackageMissing) + L"]");
    return kErrOwnPackageMissing;
  }
  return 0;
}

}  // namespace client::core
