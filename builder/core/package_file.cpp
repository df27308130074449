/*
 * Writes and reads the package file. WritePackageFile writes the header through WriteHeader, then
 * one entry per component through WriteComponentEntry, whose fields are followed by the bytes
 * CopyFileRange copies. For package kind "1" it then appends a generated install script and
 * uninstall script, and the OutputStream is committed only after every step succeeded. ReadPackage
 * reads the same layout back and, instead of loading component bytes, notes each one's dataOffset
 * and skips them. A later WritePackageFile given that file as sourceFile copies the bytes from
 * there.
 */
#include "builder/core/package_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include "builder/core/output_stream.h"
#include "builder/core/package_stream.h"
#include "builder/core/status.h"
#include "platform/desktop/paths.h"

namespace builder::core {
namespace {

constexpr std::size_t kCopyStep = 4096;
constexpr const char* kInstallFolder = "%default_dir%veltrak\\install\\";

std::string InstallPath(std::string_view nameAndExtension) {
  return kInstallFolder + std::string(nameAndExtension);
}

std::string LocalNameAndExtension(const PackageComponent& component) {
  return platform::desktop::SplitPath(component.localPath).NameAndExtension();
}

// In a script package, the header's commands become BATCH lines naming the two scripts, and the
// record's own commands move into them. The count includes the scripts, so 3 components are
// announced as 5.
void WriteHeader(PackageOutput& out, const PackageRecord& record, bool script) {
  out.U16(kPackageFormatVersion);
  out.Text(record.headerName, width::kHeaderName);
  out.Text(record.headerVersion, width::kHeaderVersion);
  if (script) {
    WriteRecordFields(out, record, "BATCH " + InstallPath(record.headerName + ".install"),
                      "BATCH " + InstallPath(record.headerName + ".uninstall"));
  } else {
    WriteRecordFields(out, record, record.installCommand, record.uninstallCommand);
  }
  out.U16(static_cast<std::uint16_t>(record.components.size() + (script ? 2 : 0)));
}

// Writes one script of package kind "1" as a further entry.
std::int32_t WriteScriptEntry(BuilderState& state, PackageOutput& out,
                              const std::string& packagePath, const std::string& deviceName,
                              const std::vector<std::string>& lines) {
  // A private temporary file: the package name never shapes a path here.
  std::string scriptPath = (std::filesystem::temp_directory_path() / "rlm-script-XXXXXX").string();
  // mkstemp creates a uniquely named file. After this point each path out unlinks it, either
  // directly or after the entry is written.
  const int fd = ::mkstemp(scriptPath.data());
  if (fd < 0) {
    state.SetError(packagePath);
    return kStatusOpenFailed;
  }
  std::FILE* script = ::fdopen(fd, "wb");
  if (script == nullptr) {
    ::close(fd);
    ::unlink(scriptPath.c_str());
    state.SetError(packagePath);
    return kStatusOpenFailed;
  }
  bool written = true;
  // Once a write fails, && skips the remaining lines, but fclose still runs and releases the
  // descriptor.
  for (const auto& line : lines) {
    const std::string text = line + "\r\n";
    written = written && std::fwrite(text.data(), 1, text.size(), script) == text.size();
  }
  written = (std::fclose(script) == 0) && written;
  std::int32_t status = kStatusOk;
  if (!written) {
    state.SetError(packagePath);
    status = kStatusWriteFailed;
  }
  // The entry keeps the default type 0 (installed) and sits in the install folder. An empty line
  // list gives a zero-byte file, whose entry carries no bytes.
  PackageComponent entry;
  entry.localPath = scriptPath;
  entry.devicePath = InstallPath(deviceName);
  if (status == 0)
    status = GetFileSizeAndTime(state, scriptPath, entry.fileSize, entry.modifiedTime);
  if (status == 0)
    status = WriteComponentEntry(state, entry, false, out.file(), packagePath, nullptr);
  ::unlink(scriptPath.c_str());
  return status;
}

}  // namespace

std::size_t MemoryInput::Read(std::uint8_t* out, std::size_t count) {
  const std::size_t n = std::min(count, data_.size() - position_);
  std::copy_n(data_.data() + position_, n, out);
  position_ += n;
  return n;
}

bool MemoryInput::Skip(std::uint64_t count) {
  // Skipping to exactly the end is allowed, so the last component's bytes may end the data. A
  // longer skip fails and leaves position_ unmoved.
  if (count > data_.size() - position_) return false;
  position_ += static_cast<std::size_t>(count);
  return true;
}

std::int32_t ReadFileString(BuilderState& state, InputStream& in, std::string_view errorPath,
                            std::string& field, std::size_t maxBytes) {
  field.clear();
  // maxBytes counts the NUL: with 3, "ab" plus its NUL reads, but "abc" fails after three bytes
  // without one.
  for (std::size_t i = 0; i < maxBytes; ++i) {
    std::uint8_t byte = 0;
    if (in.Read(&byte, 1) != 1) break;
    if (byte == 0) return kStatusOk;
    field.push_back(static_cast<char>(byte));
  }
  state.SetError(std::string(errorPath));
  return kStatusReadFailed;
}

std::int32_t GetFileSizeAndTime(BuilderState& state, const std::string& path, std::uint32_t& size,
                                std::uint32_t& time) {
  struct stat info {};
  // Directories and other non-regular files fail, as do sizes above 0xFFFFFFFF that the u32 fields
  // cannot hold.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > 0xFFFFFFFFull) {
    state.SetError(path);
    return kStatusReadFailed;
  }
  size = static_cast<std::uint32_t>(info.st_size);
  // A time at or before 1970 becomes 0, which FormatComponentDate turns into an empty date.
  time = info.st_mtime > 0 ? static_cast<std::uint32_t>(info.st_mtime) : 0;
  return kStatusOk;
}

std::int32_t CopyFileRange(BuilderState& state, std::FILE* destination,
                           std::string_view destinationPath, const std::string& sourcePath,
                           std::uint64_t offset, std::uint64_t count, bool& endsWith1A) {
  endsWith1A = false;
  std::FILE* source = std::fopen(sourcePath.c_str(), "rb");
  if (source == nullptr) {
    state.SetError(sourcePath);
    return kStatusOpenFailed;
  }
  std::int32_t status = kStatusOk;
  // The seek happens only for a nonzero offset. A failed seek sets the status, so the copy loop
  // never runs.
  if (offset != 0 && ::fseeko(source, static_cast<off_t>(offset), SEEK_SET) != 0) {
    status = kStatusReadFailed;
    state.SetError(sourcePath);
  }
  std::vector<std::uint8_t> buffer(kCopyStep);
  // Copies in 4096-byte steps: 10000 bytes go as 4096, 4096 and 1808. endsWith1A ends up
  // describing the final byte, and a count of 0 leaves it false.
  while (status == 0 && count > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyStep, count));
    if (std::fread(buffer.data(), 1, step, source) != step) {
      status = kStatusReadFailed;
      state.SetError(sourcePath);
      break;
    }
    if (std::fwrite(buffer.data(), 1, step, destination) != step) {
      status = kStatusWriteFailed;
      state.SetError(std::string(destinationPath));
      break;
    }
    count -= step;
    endsWith1A = buffer[step - 1] == 0x1A;
  }
  std::fclose(source);
  return status;
}

std::string FormatComponentDate(std::uint32_t modifiedTime) {
  if (modifiedTime == 0) return {};
  const std::time_t when = modifiedTime;
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return {};
  char text[32];
  // Each field is zero-padded in the order month, day, four-digit year, hour, minute, second.
  // tm_mon counts from 0 and tm_year from 1900, hence the +1 and +1900.
  std::snprintf(text, sizeof text, "%02d%02d%04d%02d%02d%02d", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::int32_t WriteComponentEntry(BuilderState& state, const PackageComponent& component,
                                 bool packageKindIsScript, std::FILE* file,
                                 std::string_view packagePath, const std::string* sourceFile) {
  PackageOutput out(state, file, packagePath);
  // In a script package, a component without a device path goes to the install folder under its
  // local file's name.
  if (packageKindIsScript && component.devicePath.empty()) {
    out.Text(InstallPath(LocalNameAndExtension(component)), width::kDevicePath);
  } else {
    out.Text(component.devicePath, width::kDevicePath);
  }
  WriteComponentBytes(out, component, component.componentType);
  out.Text(component.componentText, width::kComponentText);
  // The date and size texts are rebuilt each time from modifiedTime and fileSize, not taken from
  // dateText and sizeText.
  out.Text(FormatComponentDate(component.modifiedTime), width::kComponentText);
  out.Text(component.fileSize == 0 ? std::string() : std::to_string(component.fileSize),
           width::kComponentText);
  WriteOptionChars(out, component);
  out.U32(component.fileSize);
  if (out.status() != 0 || component.fileSize == 0) return out.status();
  bool endsWith1A = false;
  // With sourceFile, the bytes come from an earlier package file at the offset ReadPackage noted;
  // without it, from the start of the local file.
  if (sourceFile != nullptr) {
    return CopyFileRange(state, file, packagePath, *sourceFile, component.dataOffset,
                         component.fileSize, endsWith1A);
  }
  return CopyFileRange(state, file, packagePath, component.localPath, 0, component.fileSize,
                       endsWith1A);
}

std::int32_t WritePackageFile(BuilderState& state, const PackageRecord& record,
                              const std::string& path, const std::string* sourceFile) {
  const bool script = record.packageKind == "1";
  // More entries than a reader takes would make a file nobody can read.
  if (record.components.size() + (script ? 2 : 0) > kMaxComponents) {
    state.SetError(path);
    return kStatusWriteFailed;
  }
  OutputStream output;
  std::FILE* file = output.Open(state, path);
  if (file == nullptr) return kStatusOpenFailed;
  PackageOutput out(state, file, path);
  WriteHeader(out, record, script);
  for (const auto& component : record.components) {
    // The first failing entry ends the loop, and its status stays in out.
    if (out.status() != 0) break;
    out.SetStatus(WriteComponentEntry(state, component, script, file, path, sourceFile));
  }
  if (script && out.status() == 0) {
    std::vector<std::string> install;
    std::vector<std::string> uninstall;
    // The uninstall script runs the record's command first and then removes each .cab or .blob
    // component. The install script adds them first and runs the command last. Other extensions,
    // matched case-insensitively, get no line.
    if (!record.uninstallCommand.empty()) uninstall.push_back(record.uninstallCommand);
    for (const auto& component : record.components) {
      const auto name = LocalNameAndExtension(component);
      if (platform::desktop::EndsWithNoCase(component.localPath, ".cab")) {
        install.push_back("\\windows\\cab_setup.exe " + InstallPath(name));
        uninstall.push_back("\\windows\\cab_remove.exe " + InstallPath(name));
      } else if (platform::desktop::EndsWithNoCase(component.localPath, ".blob")) {
        install.push_back("\\windows\\frclient.exe -i" + InstallPath(name));
        uninstall.push_back("\\windows\\frclient.exe -u" + InstallPath(name));
      }
    }
    if (!record.installCommand.empty()) install.push_back(record.installCommand);
    out.SetStatus(WriteScriptEntry(state, out, path, record.headerName + ".install", install));
    if (out.status() == 0) {
      out.SetStatus(
          WriteScriptEntry(state, out, path, record.headerName + ".uninstall", uninstall));
    }
  }
  // Put in place only whole: a failed or interrupted run keeps an earlier
  // package file as it was, never a part of a new one.
  if (out.status() == 0 && !output.Commit(state)) return kStatusWriteFailed;
  return out.status();
}

std::int32_t ReadPackageFile(BuilderState& state, PackageRecord& record, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    state.SetError(path);
    return kStatusOpenFailed;
  }
  FileInput in(file);
  return ReadPackage(state, record, in, path);
}

std::int32_t ReadPackage(BuilderState& state, PackageRecord& record, InputStream& stream,
                         std::string_view errorPath) {
  record = PackageRecord{};
  PackageInput in(state, stream, errorPath);
  std::uint8_t versionBytes[2];
  // A file shorter than two bytes reads as version 3 and then fails on the name.
  record.formatVersion =
      stream.Read(versionBytes, 2) == 2 ? common::GetU16BE(versionBytes) : kPackageFormatVersion;
  if (record.formatVersion > kPackageFormatVersion) {
    state.lastErrorCode = record.formatVersion;
    return kStatusVersionTooNew;
  }
  in.Text(record.headerName, width::kHeaderName);
  in.Text(record.headerVersion, width::kHeaderVersion);
  ReadRecordHead(in, record);
  ReadRecordTail(in, record);
  const std::uint16_t count = in.U16();
  if (in.status() != 0) return in.status();
  // A count above 200 fails before reserve, so a damaged count never sizes the vector.
  if (count > kMaxComponents) {
    in.Fail();
    return in.status();
  }
  record.components.reserve(count);
  for (std::uint16_t i = 0; i < count && in.status() == 0; ++i) {
    // Emplaced before reading, so after a failure the record keeps the partly read component.
    PackageComponent& component = record.components.emplace_back();
    in.Text(component.devicePath, width::kDevicePath);
    ReadComponentBytes(in, component);
    ReadComponentTexts(in, component);
    component.fileSize = in.U32();
    if (in.status() != 0) break;
    // dataOffset is where the bytes start, just after the u32 size. Positions beyond 32 bits fail
    // because the offset cannot hold them.
    component.dataOffset = static_cast<std::uint32_t>(stream.Position());
    // Every component's bytes must lie inside the file, the last one's too.
    if (stream.Position() > 0xFFFFFFFFull || !stream.Skip(component.fileSize)) in.Fail();
  }
  return in.status();
}

}  // namespace builder::core
