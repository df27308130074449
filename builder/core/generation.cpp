#include "builder/core/generation.h"

#include <unistd.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "builder/core/catalogue.h"
#include "builder/core/launch_line.h"
#include "builder/core/package_check.h"
#include "builder/core/package_file.h"
#include "builder/core/project_file.h"
#include "builder/core/response_file.h"
#include "builder/core/status.h"
#include "builder/core/wait.h"
#include "common/flash_update.h"
#include "common/partition.h"
#include "platform/desktop/paths.h"
#include "platform/desktop/process.h"

namespace builder::core {

namespace {

using platform::desktop::EndsWithNoCase;
using platform::desktop::EqualsNoCase;
using platform::desktop::SplitPath;

// Gives every converted row its bitmap path back, whatever the outcome.
class RowRestorer {
 public:
  explicit RowRestorer(Project& project) : project_(project) {}
  ~RowRestorer() {
    for (auto& [index, path] : saved_) project_.rows[index].imagePath = std::move(path);
  }
  RowRestorer(const RowRestorer&) = delete;
  RowRestorer& operator=(const RowRestorer&) = delete;
  void Remember(std::size_t index) { saved_.emplace_back(index, project_.rows[index].imagePath); }

 private:
  Project& project_;
  std::vector<std::pair<std::size_t, std::string>> saved_;
};

// One component of the package record, sized from its local file.
std::int32_t AddComponent(BuilderState& state, PackageRecord& record, const std::string& localPath,
                          std::string devicePath, std::int32_t failureStatus,
                          std::uint8_t componentType = kComponentInstalled) {
  PackageComponent component;
  component.localPath = localPath;
  component.devicePath = std::move(devicePath);
  component.componentType = componentType;
  component.altStorage = state.project.useAltStorage != 0 ? 1 : 0;
  std::uint32_t modifiedTime = 0;
  if (GetFileSizeAndTime(state, localPath, component.fileSize, modifiedTime) != 0) {
    state.SetError(localPath);
    return failureStatus;
  }
  // Generated packages carry no dates: the same project makes the same
  // package whenever and wherever its files were checked out.
  component.modifiedTime = 0;
  if (componentType != kComponentPartitionImage) record.totalSize += component.fileSize;
  record.components.push_back(std::move(component));
  return kStatusOk;
}

std::int32_t WritePackage(BuilderState& state, const OptionParts& parts,
                          const std::string& responsePath) {
  auto& project = state.project;
  const auto& settings = state.settings;
  const auto client = SplitPath(settings.utilityPath);
  const std::string clientFolder = ClientFolder(state);

  PackageRecord& record = state.package;
  record = PackageRecord{};
  record.headerName = project.packageName;
  record.headerVersion = settings.version;
  record.packageType = EqualsNoCase(project.deviceName, "YQ4P") ? 2 : 1;
  const LaunchLine line = BuildLaunchLine(state, parts, client.name);
  record.installCommand = line.text;
  if (project.useAltStorage != 0) record.altStorageFolder = "\\windows";

  const std::string inClientFolder = "\\" + clientFolder + "\\";
  std::int32_t status =
      AddComponent(state, record, settings.utilityPath, inClientFolder + client.NameAndExtension(),
                   kStatusUtilityOpen);
  if (status == 0) {
    status = AddComponent(state, record, responsePath, "\\windows\\" + project.packageName + ".txt",
                          kStatusReadFailed);
  }
  if (status == 0 && !settings.libraryPath.empty()) {
    const auto library = SplitPath(settings.libraryPath).NameAndExtension();
    const bool toTemp = IsCe6Device(project.deviceName) || IsNewerDevice(project.deviceName);
    status = AddComponent(state, record, settings.libraryPath,
                          (toTemp ? std::string("\\Temp\\") : inClientFolder) + library,
                          kStatusUtilityOpen);
  }
  if (status == 0 && line.usesCommandFile) {
    status = AddComponent(state, record, line.commandFilePath,
                          inClientFolder + project.packageName + ".cmd", kStatusReadFailed);
  }
  if (status == 0 && !settings.uldrSettingsPath.empty()) {
    status = AddComponent(state, record, settings.uldrSettingsPath,
                          settings.clientDir + "\\ULDRSETTINGS.CFG", kStatusUldrSettings);
  }
  if (status == 0 && project.hasGarImage != 0) {
    status = AddComponent(state, record, state.programFolder + "zlibce.dll", "\\Temp\\zlibce.dll",
                          kStatusZlibMissing);
  }
  if (status == 0 && settings.includeImages != 0) {
    for (const auto& row : project.rows) {
      const auto image = ResolveImagePath(state, row.imagePath);
      const auto name = SplitPath(image).NameAndExtension();
      const bool gar = EndsWithNoCase(name, ".gar");
      // The response file names this image: a package without it would
      // send the client after a file that is not there.
      status = AddComponent(state, record, image, (gar ? "\\Temp\\" : "") + name, kStatusReadFailed,
                            kComponentPartitionImage);
      if (status != 0) break;
    }
  }
  if (status != 0) return status;

  SetWaitStatus(state, "Creating package file");
  const std::string packagePath = project.outputFolder + project.packageName + ".apf";
  status = WritePackageFile(state, record, packagePath);
  if (status == 0) status = ReadPackageFile(state, record, packagePath);
  return status;
}

// After a failed generation: the storage-card shortcut reads that very file on the terminal, so it
// goes whatever the mode; a package file and its descriptor are what a
// package-file run was to replace, and Install APF, -D or -I would ship
// the earlier package as if this run had made it.
void RemoveEarlierPackage(const std::string& pathWithoutExtension, bool localMode) {
  ::unlink((pathWithoutExtension + ".lnk").c_str());
  if (localMode) return;
  ::unlink((pathWithoutExtension + ".apf").c_str());
  ::unlink((pathWithoutExtension + ".apd").c_str());
}

}  // namespace

std::string RecordTextPath(std::string_view bitmapPath) {
  const auto parts = SplitPath(bitmapPath);
  std::string folder = parts.DriveAndFolder();
  platform::desktop::AppendSeparator(folder, '/');
  return folder + parts.name + ".hex";
}

std::int32_t ConvertBitmapRow(BuilderState& state, const std::string& bitmapPath) {
  const std::string recordText = RecordTextPath(bitmapPath);
  SetWaitStatus(state, "Converting " + SplitPath(bitmapPath).name);
  std::string programFolder = state.programFolder;
  platform::desktop::AppendSeparator(programFolder, '/');

  // The converter puts its output in place only whole, so a failed
  // conversion keeps an earlier record text as it was.
  const auto result = platform::desktop::RunHidden(
      {programFolder + kBitmapConverter, "-p", kSplashPartitionIndex, bitmapPath, recordText});
  if (result.startError != 0) {
    state.SetError(programFolder + kBitmapConverter, result.startError);
    return kStatusBitmapLaunch;
  }
  if (result.exitCode != 0) {
    state.SetError(recordText, result.exitCode);
    return kStatusBitmapConvert;
  }
  return kStatusOk;
}

std::int32_t ConvertBitmaps(BuilderState& state, const std::vector<std::string>& bitmapPaths) {
  for (const auto& bitmap : bitmapPaths) {
    if (const auto status = ConvertBitmapRow(state, bitmap); status != 0) return status;
  }
  return kStatusOk;
}

namespace {

// A row as the project file writes it, with its number in the list.
std::string RowName(const Project& project, std::size_t index) {
  const PartitionRow& row = project.rows[index];
  return std::to_string(index + 1) + " (" + row.typeName + " = " + row.imagePath + ")";
}

// Whether the terminal reboots as soon as the row's image is written.
bool RebootsWhenWritten(const BuilderState& state, const PartitionRow& row) {
  const PartitionType* type = FindPartitionType(state, row.typeName);
  if (type == nullptr || type->typeCode == common::kPartitionFetchOnly) return false;
  if (EqualsNoCase(SplitPath(row.imagePath).extension, ".gar")) return false;
  return common::RebootsAtOnce(common::LibraryPostUpdateAction(common::RegionMask(type->typeCode)));
}

}  // namespace

std::string RebootOrderWarning(const BuilderState& state) {
  const Project& project = state.project;
  for (std::size_t index = 0; index + 1 < project.rows.size(); ++index) {
    if (!RebootsWhenWritten(state, project.rows[index])) continue;
    const std::size_t after = project.rows.size() - index - 1;
    std::string text = "row " + RowName(project, index) +
                       " reboots the terminal as soon as it is written, so " +
                       (after == 1 ? "row " : "rows ");
    for (std::size_t later = index + 1; later < project.rows.size(); ++later) {
      if (later > index + 1) text += later + 1 == project.rows.size() ? " and " : ", ";
      text += RowName(project, later);
    }
    return text + (after == 1 ? " after it is" : " after it are") +
           " never written; put the row that reboots last";
  }
  return "";
}

std::int32_t GeneratePackage(BuilderState& state) {
  auto& project = state.project;
  const auto& settings = state.settings;
  state.generationWarning.clear();
  if (project.packageName.empty()) return kStatusPackageNameRequired;
  if (!IsValidPackageName(project.packageName)) {
    state.SetError(project.packageName);
    return kStatusInvalidPackageName;
  }
  RowRestorer restorer(project);
  project.hasGarImage = 0;
  state.generationWarning = RebootOrderWarning(state);

  const std::string responsePath = project.outputFolder + project.packageName + ".txt";
  ResponseFileWriter writer;
  std::int32_t status = writer.Create(state, responsePath);
  if (status != 0) {
    // No response file for this run: the earlier package must not pass
    // for one.
    RemoveEarlierPackage(project.outputFolder + project.packageName, settings.localMode != 0);
    return status;
  }
  SetWaitStatus(state, "Building response file");
  writer.WriteHeader(project.deviceName);

  for (std::size_t index = 0; index < project.rows.size() && status == 0; ++index) {
    auto& row = project.rows[index];
    const PartitionType* type = FindPartitionType(state, row.typeName);
    if (type == nullptr) {
      state.SetError(row.typeName + " = " + row.imagePath + ValidPartitionTypes(state));
      status = kStatusUnknownPartitionType;
      break;
    }
    const auto parts = SplitPath(row.imagePath);
    if (EqualsNoCase(parts.extension, ".gar")) project.hasGarImage = 1;
    if (EqualsNoCase(parts.extension, ".bmp") && !IsCorvaneDevice(project.deviceName)) {
      restorer.Remember(index);
      SetWaitStatus(state, "Converting BMP to Hex");
      status = ConvertBitmapRow(state, ResolveImagePath(state, row.imagePath));
      row.imagePath = parts.DriveAndFolder() + parts.name + ".hex";
      if (status != 0) break;
    }
    status = writer.WritePartition(state, row.typeName, type->typeCode,
                                   ResolveImagePath(state, row.imagePath));
  }
  if (const auto closed = writer.Close(state); status == 0) status = closed;
  // The rows' images are final now (bitmaps converted): what a terminal
  // would refuse stops here, before a package is written.
  if (status == 0) status = CheckPackage(state, CheckStage::kGeneration);
  if (status == 0) {
    const OptionParts parts = BuildOptionParts(state);
    status = settings.localMode != 0 ? WriteLocalModeLayout(state, parts)
                                     : WritePackage(state, parts, responsePath);
  }
  // The response file stays as far as it was written, which shows how far
  // generation came.  What a terminal could be updated from must not sit
  // beside it as if this run had made it.
  if (status != 0) {
    RemoveEarlierPackage(project.outputFolder + project.packageName, settings.localMode != 0);
  }
  return status;
}

}  // namespace builder::core
