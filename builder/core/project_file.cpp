/*
 * Loads and saves the project's INI text and runs the open and save dialogs around it. ReadProject
 * resets the project's names and lists, takes the name through SetPackageName and the device
 * through IsSafeDeviceName, then reads the numeric options, unknown section names and up to
 * kMaxRows partition rows. WriteProject rebuilds the whole text in memory and writes it in one
 * piece. It keys each row by its type plus its index in parentheses, which ReadProject strips
 * again. Relative image paths resolve against projectFolder.
 */
#include "builder/core/project_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "builder/core/catalogue.h"
#include "builder/core/recent_lists.h"
#include "builder/core/status.h"
#include "common/whole_file.h"
#include "platform/desktop/ini_file.h"
#include "platform/desktop/paths.h"

namespace builder::core {
namespace {

// These are the buffer sizes handed to the INI reader, the length a row key is cut to, and the
// length of each written text.
constexpr std::size_t kNameListBuffer = 1000;
constexpr std::size_t kNumberBuffer = 20;
constexpr std::size_t kRowKeyMax = 49;
constexpr std::size_t kWrittenTextMax = 259;

// A missing key, or a text without leading digits, reads as 0, since atoi returns 0 for both.
std::int32_t ReadNumber(const platform::desktop::IniFile& ini, std::string_view key,
                        std::string_view fallback) {
  return std::atoi(ini.GetString("Package", key, fallback, kNumberBuffer).c_str());
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

// Every character, the first included, must be below 0x80, so a locale whose isalnum takes other
// letters cannot widen the set. For example, "_pkg-1.0" passes, "-pkg" fails on its first
// character and "pkg 1" fails on the space.
bool IsValidPackageName(std::string_view name) {
  if (name.empty() || name.size() > kPackageNameMax) return false;
  const auto first = static_cast<unsigned char>(name.front());
  if (!std::isalnum(first) && first != '_') return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || !(std::isalnum(u) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

std::int32_t SetPackageName(BuilderState& state, std::string_view name) {
  if (!IsValidPackageName(name)) {
    state.SetError(std::string(name));
    return kStatusInvalidPackageName;
  }
  state.project.packageName = std::string(name);
  return kStatusOk;
}

std::int32_t ReadProject(BuilderState& state) {
  auto& project = state.project;
  project.projectFolder = platform::desktop::SplitPath(project.projectPath).DriveAndFolder();
  project.packageName.clear();
  project.deviceName.clear();
  project.deviceIndex = 0;
  project.rows.clear();
  project.droppedRows = 0;
  project.unknownSections.clear();

  const auto ini = platform::desktop::IniFile::Load(project.projectPath);
  std::int32_t status = kStatusOk;
  const auto name = ini.GetString("Package", "Name", "", kPackageNameMax + 1);
  // An empty name skips validation, leaving the status at 0 and packageName cleared.
  if (!name.empty()) status = SetPackageName(state, name);
  project.deviceName = ini.GetString("Package", "Device", "", kDeviceNameMax + 1);
  // A device name that could leave the tools folder or add client options
  // is no device type at all: the project then has none chosen.
  if (!IsSafeDeviceName(project.deviceName)) project.deviceName.clear();
  // A refused device is looked up as the empty name.
  project.deviceIndex = FindDeviceIndex(state, project.deviceName);
  FindDeviceTools(state);

  project.customOptions = ini.GetString("Package", "CustomOptions", "", kPathMax + 1);
  project.clearAltStorage = ReadNumber(ini, "ClearAltStorage", "");
  project.clearPersistStorage = ReadNumber(ini, "ClearPersistStorage", "");
  project.closeApps = ReadNumber(ini, "CloseApps", "");
  project.verifyDevice = ReadNumber(ini, "VerifyDevice", "");
  project.maxRetries = ReadNumber(ini, "MaxRetries", "");
  project.retryDelay = ReadNumber(ini, "RetryDelay", "");
  project.useAltStorage = ReadNumber(ini, "UseAltStorage", "0");

  for (const auto& section : ini.SectionNames(kNameListBuffer)) {
    if (!platform::desktop::EqualsNoCase(section, "Package") &&
        !platform::desktop::EqualsNoCase(section, "Partitions"))
      project.unknownSections.push_back(section);
  }
  for (const auto& key : ini.KeyNames("Partitions", kNameListBuffer)) {
    // Keys beyond kMaxRows are only counted in droppedRows.
    if (project.rows.size() >= kMaxRows) {
      ++project.droppedRows;
      continue;
    }
    PartitionRow row;
    row.imagePath = ini.GetString("Partitions", key, "", kPathMax + 1);
    // Cutting at the first '(' undoes the index that WriteProject appends: the key "Boot(2)" reads
    // as type "Boot".
    row.typeName = key.substr(0, kRowKeyMax);
    row.typeName = row.typeName.substr(0, row.typeName.find('('));
    project.rows.push_back(std::move(row));
  }
  return status;
}

std::int32_t WriteProject(BuilderState& state) {
  auto& project = state.project;
  const auto cut = [](std::string_view text) {
    return std::string(text.substr(0, kWrittenTextMax));
  };
  std::string device = project.deviceName;
  // A device index within the state's list wins over the stored name; otherwise deviceName is
  // written as it is.
  if (project.deviceIndex >= 0 &&
      static_cast<std::size_t>(project.deviceIndex) < state.devices.size()) {
    device = state.devices[static_cast<std::size_t>(project.deviceIndex)].name;
  }

  // A line break in any written text, or '=' or '[' in a row type, would split or re-key an INI
  // line. Either one fails the whole save rather than write a file that reads back differently.
  bool ok = !HasLineBreak(project.packageName) && !HasLineBreak(device) &&
            !HasLineBreak(project.customOptions);
  std::string text = "[Package]\r\n";
  text += "Name = " + cut(project.packageName) + "\r\n";
  text += "Device = " + cut(device) + "\r\n";
  text += "CustomOptions = " + cut(project.customOptions) + "\r\n";
  text += "ClearAltStorage = " + std::to_string(project.clearAltStorage) + "\r\n";
  text += "ClearPersistStorage = " + std::to_string(project.clearPersistStorage) + "\r\n";
  text += "UseAltStorage = " + std::to_string(project.useAltStorage) + "\r\n";
  text += "CloseApps = " + std::to_string(project.closeApps) + "\r\n";
  text += "MaxRetries = " + std::to_string(project.maxRetries) + "\r\n";
  text += "RetryDelay = " + std::to_string(project.retryDelay) + "\r\n";
  text += "[Partitions]\r\n";
  for (std::size_t i = 0; i < project.rows.size(); ++i) {
    const auto& row = project.rows[i];
    ok = ok && !HasLineBreak(row.typeName) && !HasLineBreak(row.imagePath) &&
         row.typeName.find_first_of("=[") == std::string::npos;
    // Two "Boot" rows become the keys "Boot(0)" and "Boot(1)", so rows of one type stay distinct;
    // each text is cut to 259 characters.
    text += cut(row.typeName) + "(" + std::to_string(i) + ") = " + cut(row.imagePath) + "\r\n";
  }

  // Whole or not at all: a failed save keeps the previous project intact.
  ok = ok && !project.projectPath.empty() &&
       common::WriteWholeFile(project.projectPath, text.data(), text.size(), nullptr);
  // Any refused text, an empty projectPath or a failed write ends here, leaving modified
  // unchanged.
  if (!ok) {
    ShowInformationError(state, "Unable to save project.");
    return -1;
  }
  project.modified = 0;
  return 0;
}

namespace {
FileDialogRequest ProjectFileRequest(const char* title) {
  FileDialogRequest request;
  request.title = title;
  request.filterName = "ROMLIFT Project File (*.rlp)";
  request.pattern = "*.rlp";
  return request;
}
}  // namespace

std::int32_t OpenProject(BuilderState& state, FileDialogs& dialogs) {
  // The path is cleared before the dialog, so a cancelled open leaves the project with no path.
  state.project.projectPath.clear();
  auto request = ProjectFileRequest("Open ROMLIFT Project File");
  request.mustExist = true;
  std::string path;
  if (dialogs.ChooseOpen(request, path) != FileDialogs::Result::kChosen) return -1;
  // The recent list and the output folder change before the read, so they are updated even when
  // ReadProject reports a refused name.
  state.project.projectPath = path.substr(0, kPathMax);
  UpdateRecentProjects(state, state.project.projectPath, true);
  SetOutputFolder(state);
  return ReadProject(state);
}

std::int32_t SaveProjectAs(BuilderState& state, FileDialogs& dialogs) {
  auto request = ProjectFileRequest("Save ROMLIFT Project As");
  request.confirmOverwrite = true;
  if (!state.project.packageName.empty()) {
    request.suggestedName = state.project.packageName.substr(0, kPackageNameMax) + ".rlp";
  }
  std::string path;
  // A cancel returns 0 with the project untouched; only a failed dialog warns and returns -1.
  switch (dialogs.ChooseSave(request, path)) {
    case FileDialogs::Result::kCancelled:
      return 0;
    case FileDialogs::Result::kFailed:
      ShowInformationError(state, "Unable to save project.");
      return -1;
    case FileDialogs::Result::kChosen:
      break;
  }
  state.project.projectPath = path.substr(0, kPathMax);
  UpdateRecentProjects(state, state.project.projectPath, true);
  // projectFolder follows the new path so that relative image paths resolve against it;
  // outputFolder does not move.
  state.project.projectFolder =
      platform::desktop::SplitPath(state.project.projectPath).DriveAndFolder();
  return WriteProject(state);
}

void SetOutputFolder(BuilderState& state) {
  state.project.outputFolder =
      platform::desktop::SplitPath(state.project.projectPath).DriveAndFolder();
  platform::desktop::AppendSeparator(state.project.outputFolder, '\\');
}

std::string ResolveImagePath(const BuilderState& state, std::string_view imagePath) {
  // A path counts as absolute when it starts with '/' or '\', or has ':' as its second character
  // as after a drive letter; it is then returned unchanged.
  const bool absolute =
      !imagePath.empty() && (imagePath.front() == '/' || imagePath.front() == '\\' ||
                             (imagePath.size() >= 2 && imagePath[1] == ':'));
  if (absolute) return std::string(imagePath);
  // Relative paths of projects saved on a desktop that separates with "\".
  std::string relative(imagePath);
  // projectFolder is prepended with no separator added: "img\boot.bin" under "/home/p/" gives
  // "/home/p/img/boot.bin".
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return state.project.projectFolder + relative;
}

}  // namespace builder::core
