/*
 * Builds what starts the update client on the terminal. BuildOptionParts turns project flags into
 * option parts that feed both BuildOptionString (package-file mode) and BuildLocalModeCommand
 * (local mode), which share the retry options, part Q and part U. BuildLaunchLine inlines the
 * option string, or moves it into a command file in the output folder when the line would be long.
 * WriteLocalModeLayout checks the package name, writes the shortcut, then runs LocalModeCopyList's
 * steps in order and stops at the first failing copy.
 */
#include "builder/core/launch_line.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "builder/core/catalogue.h"
#include "builder/core/project_file.h"
#include "builder/core/status.h"
#include "builder/core/wait.h"
#include "common/whole_file.h"
#include "platform/desktop/paths.h"

namespace builder::core {
namespace {

using platform::desktop::SplitPath;

// Writes `text` as the whole file; false (and the earlier file kept) on
// any failure.
bool WriteWholeFile(const std::string& path, std::string_view text) {
  return common::WriteWholeFile(path, text.data(), text.size(), nullptr);
}

// Sets the wait text first, so the dialog names the file in hand. A source that is not a regular
// file, including a missing one, reports its path with kStatusOpenFailed; a failed copy reports
// the target with kStatusWriteFailed.
std::int32_t CopyOne(BuilderState& state, const CopyStep& step) {
  SetWaitStatus(state, step.waitText);
  std::error_code error;
  if (!std::filesystem::is_regular_file(step.source, error)) {
    state.SetError(step.source);
    return kStatusOpenFailed;
  }
  // An image that already lies in the output folder is in place.
  if (std::filesystem::equivalent(step.source, step.target, error)) return kStatusOk;
  if (!common::CopyWholeFile(step.source, step.target, nullptr)) {
    state.SetError(step.target);
    return kStatusWriteFailed;
  }
  return kStatusOk;
}

}  // namespace

OptionParts BuildOptionParts(const BuilderState& state) {
  const auto& project = state.project;
  OptionParts parts;
  // Each part comes from one project flag; only "-c" is inverted, set when closeApps is 0. With
  // clearAltStorage on and package "PKG", part a is "-a -kPKG".
  if (project.clearAltStorage != 0) parts.a = "-a -k" + project.packageName;
  if (project.closeApps == 0) parts.c = "-c";
  if (project.clearPersistStorage != 0) parts.o = "-o";
  if (project.verifyDevice != 0) parts.v = "-v" + project.deviceName;
  return parts;
}

std::string ClientDirOption(const BuilderState& state, std::string_view folder) {
  const auto& device = state.project.deviceName;
  if (!IsCorvaneDevice(device) && !Is415Device(device) && !IsCe6Device(device) &&
      !IsNewerDevice(device)) {
    return {};
  }
  return "-q\"" + std::string(folder) + "\" ";
}

std::string LoaderSettingsOption(const BuilderState& state) {
  return state.settings.uldrSettingsPath.empty() ? std::string() : std::string("-4 ");
}

std::string ClientFolder(const BuilderState& state) {
  // Dropping the first character keeps the backslash single: a clientDir of "\temp" gives "temp",
  // and the launch line's "\" + folder turns it back into "\temp".
  if (Is6161Device(state.project.deviceName) && !state.settings.clientDir.empty()) {
    return state.settings.clientDir.substr(1);
  }
  return "windows";
}

std::string BuildOptionString(const BuilderState& state, const OptionParts& parts) {
  const auto& project = state.project;
  // Empty parts keep their separating spaces: with no flags set, package "PKG", 3 retries and
  // delay 5, the string begins "-pPKG     -y3 -z5 ".
  return "-p" + project.packageName + " " + parts.a + " " + parts.c + " " + parts.o + " " +
         parts.v + " -y" + std::to_string(project.maxRetries) + " -z" +
         std::to_string(project.retryDelay) + " " +
         ClientDirOption(state, state.settings.clientDir) + LoaderSettingsOption(state) +
         project.customOptions;
}

LaunchLine BuildLaunchLine(BuilderState& state, const OptionParts& parts,
                           std::string_view clientName) {
  const std::string folder = ClientFolder(state);
  const std::string options = BuildOptionString(state, parts);
  LaunchLine line;
  // L is one more than the inline line's length: folder "windows", client "rlc.exe" and 80 option
  // characters give L = 98 and a 97-character line, kept inline.
  const std::size_t length = folder.size() + clientName.size() + options.size() + 4;
  if (length <= 100) {
    line.text = "\\" + folder + "\\" + std::string(clientName) + " " + options;
    return line;
  }
  line.usesCommandFile = true;
  line.text = "\\" + folder + "\\" + std::string(clientName) + " @\\" + folder + "\\" +
              state.project.packageName + ".cmd";
  line.commandFilePath = state.project.outputFolder + state.project.packageName + ".cmd";
  SetWaitStatus(state, "Building command file");
  WriteWholeFile(line.commandFilePath, options);
  return line;
}

std::string BuildLocalModeCommand(const BuilderState& state, const OptionParts& parts,
                                  std::string_view clientFileName) {
  const auto& project = state.project;
  const auto& dir = state.settings.localModeDir;
  // Every path is appended straight to `dir`, and part Q takes `dir` rather than clientDir: with
  // "\Storage Card\" and package "PKG" the report option is -r"\Storage Card\PKG.txt".
  return "\"" + dir + std::string(clientFileName) + "\"" + " -l -r\"" + dir + project.packageName +
         ".txt\"" + " -d\"" + dir + "\"" + " " + parts.a + " " + parts.c + " " + parts.o + " " +
         parts.v + " -y" + std::to_string(project.maxRetries) + " -z" +
         std::to_string(project.retryDelay) + " " + ClientDirOption(state, dir) +
         LoaderSettingsOption(state) + project.customOptions;
}

std::vector<CopyStep> LocalModeCopyList(BuilderState& state) {
  auto& project = state.project;
  const auto& settings = state.settings;
  const auto& out = project.outputFolder;
  std::vector<CopyStep> steps;
  project.hasGarImage = 0;
  if (settings.installImages != 0) {
    for (const auto& row : project.rows) {
      const auto name = SplitPath(row.imagePath).NameAndExtension();
      if (platform::desktop::EndsWithNoCase(name, ".gar")) project.hasGarImage = 1;
      steps.push_back(
          {ResolveImagePath(state, row.imagePath), out + name, "Copying image: " + name});
    }
  }
  const auto client = SplitPath(settings.utilityPath).NameAndExtension();
  steps.push_back({settings.utilityPath, out + client, "Copying Utility: " + client});
  if (!settings.libraryPath.empty()) {
    const auto library = SplitPath(settings.libraryPath).NameAndExtension();
    steps.push_back({settings.libraryPath, out + library, "Copying Library: " + library});
  }
  if (!settings.uldrSettingsPath.empty()) {
    steps.push_back(
        {settings.uldrSettingsPath, out + "ULDRSETTINGS.CFG", "Copying ULDRSETTINGS.CFG"});
  }
  // Read after the image loop, so zlibce.dll is added only when that loop saw a ".gar" image, and
  // it comes last.
  if (project.hasGarImage != 0) {
    steps.push_back({state.programFolder + "zlibce.dll", out + "zlibce.dll", "Copying zlibce.dll"});
  }
  return steps;
}

std::int32_t WriteLocalModeLayout(BuilderState& state, const OptionParts& parts) {
  // Checked before anything is written, as the name becomes the shortcut's file name.
  if (!IsValidPackageName(state.project.packageName)) {
    state.SetError(state.project.packageName);
    return kStatusInvalidPackageName;
  }
  const std::string shortcut = state.project.outputFolder + state.project.packageName + ".lnk";
  // Changes the stored setting, and must come before BuildLocalModeCommand, which appends file
  // names directly after the folder.
  platform::desktop::AppendSeparator(state.settings.localModeDir, '\\');
  const auto client = SplitPath(state.settings.utilityPath).NameAndExtension();
  const std::string command = BuildLocalModeCommand(state, parts, client);
  // The shortcut holds the command's length in decimal, "#", then the command: a 42-character
  // command is written after "42#".
  if (!WriteWholeFile(shortcut, std::to_string(command.size()) + "#" + command)) {
    state.SetError(shortcut);
    return kStatusShortcutOpen;
  }
  // Copies run in list order; files copied before a failure stay in the output folder.
  for (const auto& step : LocalModeCopyList(state)) {
    if (const auto status = CopyOne(state, step); status != 0) return status;
  }
  return kStatusOk;
}

}  // namespace builder::core
