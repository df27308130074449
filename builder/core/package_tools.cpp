/*
 * Implements the rarely used package routines on the checked readers and writers of
 * package_stream.h. Both readers reset the record, read a big-endian version word and refuse
 * versions above kPackageFormatVersion. They then read header fields and a counted component list
 * through one PackageInput, whose first failure stops every later read. The listing writer
 * produces what the listing reader takes for the current version, and the file helpers walk
 * record.components by localPath.
 */
#include "builder/core/package_tools.h"

#include <unistd.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "builder/core/output_stream.h"
#include "builder/core/package_stream.h"
#include "builder/core/status.h"

namespace builder::core {
namespace {

using Conversion = std::pair<std::string_view, std::string_view>;

// Maps each earlier device name to the comma-separated model codes it stands for; matching is
// exact and case-sensitive.
constexpr Conversion kDeviceNames[] = {
    {"Talvex KT1200", "KT1200,KT1245,KT1283"},
    {"Talvex KT2600", "KT2600,KT2604,KT2631,KT2646,KT2652,KT2659"},
    {"Talvex KT6161", "KT6137,KT6161,KT6168,KT6175"},
    {"Talvex YX4470", "YX4470"},
};

constexpr Conversion kOsNames[] = {
    {"Windows CE 4.2", "CE42"},
    {"Windows CE 5.0", "CE5"},
    {"PocketPC 2003", "WM2003,WM2003SE,WM2003PE"},
    {"Windows Mobile 5.0", "WM5,WM5PE"},
};

// More than 50 names, or any name longer than 19 characters, makes ConvertList return an empty
// text.
constexpr std::size_t kMaxListNames = 50;
constexpr std::size_t kListNameMax = 19;

// Splits the whole list before converting anything, so one limit breach discards everything. Names
// convert in list order; unknown and empty names add nothing, a repeated name repeats its codes,
// and a trailing comma adds no empty name. Two known names and one unknown name give the two code
// lists joined by one ','.
template <std::size_t N>
std::string ConvertList(std::string_view list, const Conversion (&table)[N]) {
  std::vector<std::string_view> names;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto name = list.substr(0, comma);
    if (name.size() > kListNameMax || names.size() == kMaxListNames) return {};
    names.push_back(name);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  std::string out;
  for (const auto name : names) {
    for (const auto& [from, to] : table) {
      if (name != from) continue;
      if (!out.empty()) out += ',';
      out += to;
    }
  }
  return out;
}

// On failure the path becomes the state's error text, so callers need only return
// kStatusOpenFailed.
std::FILE* OpenForReading(BuilderState& state, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) state.SetError(path);
  return file;
}

}  // namespace

std::int32_t ReadDescriptor(BuilderState& state, PackageRecord& record, const std::string& path) {
  std::FILE* file = OpenForReading(state, path);
  if (file == nullptr) return kStatusOpenFailed;
  FileInput in(file);
  return ReadDescriptorStream(state, record, in, path);
}

std::int32_t ReadDescriptorStream(BuilderState& state, PackageRecord& record, InputStream& stream,
                                  std::string_view errorPath) {
  record = PackageRecord{};
  PackageInput in(state, stream, errorPath);
  // A short read returns before the version test; a version that is too new is stored in
  // lastErrorCode.
  record.formatVersion = in.U16();
  if (in.status() != 0) return in.status();
  if (record.formatVersion > kPackageFormatVersion) {
    state.lastErrorCode = record.formatVersion;
    return kStatusVersionTooNew;
  }
  in.Text(record.headerVersion, width::kHeaderVersion);
  record.totalSize = in.U32();
  record.configByte = in.U8();
  record.installMode = in.U8();
  record.packageType = in.U8();
  // Two bytes with no record field are read and dropped so that the commands are read from their
  // own offset.
  in.U8();
  in.U8();
  in.Text(record.installCommand, width::kCommand);
  in.Text(record.uninstallCommand, width::kCommand);
  ReadRecordTail(in, record);
  // The descriptor's device and OS lists are read past, not kept.
  record.deviceList.clear();
  record.osList.clear();
  // A count above kMaxComponents counts as a read failure. Each component is appended before its
  // fields are read, so a failure leaves that partly filled entry in the record.
  const std::uint16_t count = in.U16();
  if (in.status() == 0 && count > kMaxComponents) in.Fail();
  for (std::uint16_t i = 0; i < count && in.status() == 0; ++i) {
    auto& component = record.components.emplace_back();
    in.Text(component.serverPath, width::kServerPath);
    in.Text(component.devicePath, width::kDevicePath);
    ReadComponentBytes(in, component);
    ReadComponentTexts(in, component);
  }
  return in.status();
}

std::int32_t CheckComponentFiles(BuilderState& state, const PackageRecord& record) {
  for (const auto& component : record.components) {
    // Stops at the first file that will not open; an empty component list succeeds.
    std::FILE* file = OpenForReading(state, component.localPath);
    if (file == nullptr) return kStatusOpenFailed;
    std::fclose(file);
  }
  return kStatusOk;
}

void DeleteComponentFiles(const PackageRecord& record) {
  for (const auto& component : record.components) {
    if (!component.localPath.empty()) ::unlink(component.localPath.c_str());
  }
}

std::int32_t ExtractComponentFiles(BuilderState& state, const PackageRecord& record,
                                   const std::string& packagePath) {
  for (const auto& component : record.components) {
    // Only installed components and partition images have bytes to extract.
    if (component.componentType != kComponentInstalled &&
        component.componentType != kComponentPartitionImage) {
      continue;
    }
    if (component.localPath.empty()) {
      state.SetError(component.localPath);
      return kStatusOpenFailed;
    }
    OutputStream output;
    std::FILE* target = output.Open(state, component.localPath);
    if (target == nullptr) return kStatusOpenFailed;
    bool endsWith1A = false;
    // Copies fileSize bytes starting at dataOffset in the package file. The target is committed
    // only after the copy succeeds, and a failure returns at once, leaving earlier targets
    // written.
    const auto status = CopyFileRange(state, target, component.localPath, packagePath,
                                      component.dataOffset, component.fileSize, endsWith1A);
    if (status != 0) return status;
    if (!output.Commit(state)) return kStatusWriteFailed;
  }
  return kStatusOk;
}

bool IsNotVersion3(const PackageRecord& record) {
  return record.formatVersion != kPackageFormatVersion;
}

std::int32_t WritePackageFileNoSource(BuilderState& state, const PackageRecord& record,
                                      const std::string& path) {
  return WritePackageFile(state, record, path, nullptr);
}

std::string ConvertDeviceList(std::string_view list) { return ConvertList(list, kDeviceNames); }

std::string ConvertOsList(std::string_view list) { return ConvertList(list, kOsNames); }

// Stamps the current kPackageFormatVersion whatever record.formatVersion holds. Date and size
// texts are written empty, and the file size follows the option characters.
std::int32_t WritePackageListing(BuilderState& state, const PackageRecord& record,
                                 const std::string& path) {
  OutputStream output;
  std::FILE* file = output.Open(state, path);
  if (file == nullptr) return kStatusOpenFailed;
  PackageOutput out(state, file, path);
  out.U16(kPackageFormatVersion);
  out.Text(record.headerName, width::kHeaderName);
  WriteRecordFields(out, record, record.installCommand, record.uninstallCommand);
  out.U16(record.componentCount());
  for (const auto& component : record.components) {
    out.Text(component.localPath, width::kLocalPath);
    out.Text(component.devicePath, width::kDevicePath);
    WriteComponentBytes(out, component, component.componentType);
    out.Text(component.componentText, width::kComponentText);
    out.Text("", width::kComponentText);
    out.Text("", width::kComponentText);
    WriteOptionChars(out, component);
    out.U32(component.fileSize);
  }
  // Commit runs only when every write succeeded; a failed commit gives kStatusWriteFailed.
  if (out.status() == 0 && !output.Commit(state)) return kStatusWriteFailed;
  return out.status();
}

std::int32_t ReadPackageListing(BuilderState& state, PackageRecord& record,
                                const std::string& path) {
  std::FILE* file = OpenForReading(state, path);
  if (file == nullptr) return kStatusOpenFailed;
  FileInput stream(file);
  record = PackageRecord{};
  PackageInput in(state, stream, path);
  record.formatVersion = in.U16();
  if (in.status() != 0) return in.status();
  if (record.formatVersion > kPackageFormatVersion) {
    state.lastErrorCode = record.formatVersion;
    return kStatusVersionTooNew;
  }
  // Versions 0 and 1 read neither the header texts after the uninstall command nor the component
  // texts, so each entry is two paths, six bytes and the size.
  const bool full = record.formatVersion > 1;
  in.Text(record.headerName, width::kHeaderName);
  ReadRecordHead(in, record);
  if (full) {
    ReadRecordTail(in, record);
    record.reservedText2.clear();  // the listing keeps it empty
  }
  const std::uint16_t count = in.U16();
  if (in.status() == 0 && count > kMaxComponents) in.Fail();
  for (std::uint16_t i = 0; i < count && in.status() == 0; ++i) {
    auto& component = record.components.emplace_back();
    in.Text(component.localPath, width::kLocalPath);
    in.Text(component.devicePath, width::kDevicePath);
    ReadComponentBytes(in, component);
    if (full) ReadComponentTexts(in, component);
    component.fileSize = in.U32();
  }
  // Only version 2 holds earlier names to convert. Version 1 leaves both lists empty from the
  // reset, and version 3 keeps them as read.
  if (in.status() == 0 && record.formatVersion == 2) {
    record.deviceList = ConvertDeviceList(record.deviceList);
    record.osList = ConvertOsList(record.osList);
  }
  return in.status();
}

}  // namespace builder::core
