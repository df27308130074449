#include "builder/rlm/batch.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <iostream>

#include "builder/core/archive_build.h"
#include "builder/core/catalogue.h"
#include "builder/core/deploy.h"
#include "builder/core/descriptor.h"
#include "builder/core/generation.h"
#include "builder/core/package_file.h"
#include "builder/core/project_file.h"
#include "builder/core/recent_lists.h"
#include "builder/core/status.h"
#include "builder/core/text_fields.h"
#include "platform/desktop/ftp_session.h"
#include "platform/desktop/paths.h"
#include "platform/desktop/registry_store.h"

namespace builder::rlm {

namespace {

using core::BuilderState;
using core::Cut;
using core::ReadDecimal;
using platform::desktop::SplitPath;

std::string ProgramFolder() {
  platform::desktop::RegistryStore store(platform::desktop::RegistryStore::DefaultPath());
  if (store.Load()) {
    if (auto folder = core::ReadProgramFolder(store); !folder.empty()) return folder;
  }
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "";
  std::string folder = self.parent_path().string();
  platform::desktop::AppendSeparator(folder, '/');
  return folder;
}

// Batch exit codes that have no status text of their own.
const char* BatchCodeText(std::int32_t code) {
  switch (code) {
    case core::kStatusNotRlp:
      return "the project file (-N) must end in .rlp";
    case core::kStatusInstallCredentials:
      return "install (-I) needs the server (-S), user (-U) and password (-P)";
    case core::kStatusMissingValue:
      return "a switch is missing its value";
    case core::kStatusBadSwitch:
      return "unknown switch, stray argument, bad -W specification, or no -G, -D or -I";
    default:
      return nullptr;
  }
}

}  // namespace

std::optional<std::string> JoinArguments(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) {
    if (argument.find('"') != std::string::npos) return std::nullopt;
    if (!text.empty()) text += ' ';
    const bool needsQuotes = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
    if (!needsQuotes) {
      text += argument;
    } else if (argument.size() > 2 && argument[0] == '-') {
      text += argument.substr(0, 2) + '"' + argument.substr(2) + '"';
    } else {
      text += '"' + argument + '"';
    }
  }
  return text;
}

std::string NextToken(std::string_view text, std::size_t& position, bool& end) {
  while (position < text.size() && (text[position] == ' ' || text[position] == '\t')) ++position;
  if (position >= text.size()) {
    end = true;
    return "";
  }
  const bool quoted = text[position] == '"';
  if (quoted) ++position;
  const std::size_t start = position;
  const std::size_t stop = quoted ? text.find('"', start) : text.find_first_of(" \t", start);
  if (stop == std::string_view::npos) {
    position = text.size();
    end = true;
    return std::string(text.substr(start));
  }
  position = stop + 1;
  return std::string(text.substr(start, stop - start));
}

std::int32_t ParseCommandLine(BuilderState& state, std::string_view text, Requests& requests) {
  auto& project = state.project;
  auto& settings = state.settings;
  std::size_t position = 0;
  bool end = false;
  while (!end) {
    while (position < text.size() && (text[position] == ' ' || text[position] == '\t')) {
      ++position;
    }
    if (position >= text.size()) break;
    if (text[position] != '-') {
      if (requests.switches > 0) return core::kStatusBadSwitch;
      // The desktop window's project: taken, and parsing ends here.
      const auto token = NextToken(text, position, end);
      if (platform::desktop::EqualsNoCase(SplitPath(token).extension, ".rlp")) {
        project.projectPath = Cut(token, core::kPathMax);
      }
      break;
    }
    ++requests.switches;
    const char letter =
        position + 1 < text.size()
            ? static_cast<char>(std::toupper(static_cast<unsigned char>(text[position + 1])))
            : '\0';
    position += 2;
    switch (letter) {
      case 'B':
        settings.includeImages = 1;
        continue;
      case 'D':
        requests.descriptor = true;
        continue;
      case 'G':
        requests.generate = true;
        continue;
      case 'M':
        settings.localMode = 1;
        continue;
      case 'C':
      case 'F':
      case 'I':
      case 'J':
      case 'K':
      case 'L':
      case 'N':
      case 'O':
      case 'P':
      case 'S':
      case 'T':
      case 'U':
      case 'V':
      case 'W':
        break;
      default:
        return core::kStatusBadSwitch;
    }
    position = std::min(position, text.size());
    const std::string value = NextToken(text, position, end);
    if (value.empty()) return core::kStatusMissingValue;
    switch (letter) {
      case 'C':
        settings.clientDir = Cut(value, core::kPathMax);
        break;
      case 'F':
        settings.serverPackageDir = Cut(value, core::kPathMax);
        break;
      case 'I':
        settings.installImages = ReadDecimal(value);
        requests.install = true;
        break;
      case 'J':
        requests.packageName = Cut(value, core::kPackageNameMax);
        break;
      case 'K':
        settings.localModeDir = Cut(value, core::kPathMax);
        break;
      case 'L':
        requests.libraryPath = Cut(value, core::kPathMax);
        break;
      case 'N':
        if (!platform::desktop::EqualsNoCase(SplitPath(value).extension, ".rlp")) {
          return core::kStatusNotRlp;
        }
        project.projectPath = Cut(value, core::kPathMax);
        requests.projectGiven = true;
        core::SetOutputFolder(state);
        break;
      case 'O':
        requests.utilityPath = Cut(value, core::kPathMax);
        break;
      case 'P':
        settings.ftpPassword = Cut(value, core::kServerTextMax);
        break;
      case 'S':
        settings.serverAddress = Cut(value, core::kServerTextMax);
        break;
      case 'T':
        settings.uldrSettingsPath = Cut(value, core::kPathMax);
        break;
      case 'U':
        settings.ftpUser = Cut(value, core::kServerTextMax);
        break;
      case 'V':
        settings.version = Cut(value, core::kVersionMax);
        break;
      case 'W':
        if (const auto status = core::BuildArchiveBatch(state, value);
            status != 0 && requests.archiveStatus == 0) {
          requests.archiveStatus = status;
        }
        break;
      default:
        break;
    }
  }
  return core::kStatusOk;
}

std::int32_t RunBatch(BuilderState& state, const Requests& requests, std::int32_t parseStatus,
                      std::string* detail) {
  if (parseStatus != 0) return parseStatus;
  // A failed -W archive ends the run: a package made now could carry an
  // older archive, or none.
  if (requests.archiveStatus != 0) return requests.archiveStatus;
  if (!requests.projectGiven) return core::kStatusOk;

  auto& project = state.project;
  auto& settings = state.settings;
  // A missing project file is no error of its own: the project is empty and
  // the operations fail with their codes.  A package name the file may not
  // carry reads as empty; its refusal is what the operations then report.
  const bool projectReadable = ::access(project.projectPath.c_str(), R_OK) == 0;
  const std::int32_t readStatus = core::ReadProject(state);
  const std::string refusedName = readStatus != 0 ? state.lastErrorText : std::string();
  if (requests.packageName) {
    if (const auto status = core::SetPackageName(state, *requests.packageName); status != 0) {
      return status;
    }
  }
  core::SetOutputFolder(state);
  if (requests.utilityPath) settings.utilityPath = *requests.utilityPath;
  if (requests.libraryPath) settings.libraryPath = *requests.libraryPath;
  // Paths given on the command line are read from the project's folder, as
  // the project's own image paths are.
  for (std::string* path : {requests.utilityPath ? &settings.utilityPath : nullptr,
                            requests.libraryPath ? &settings.libraryPath : nullptr,
                            &settings.uldrSettingsPath}) {
    if (path != nullptr && !path->empty()) *path = core::ResolveImagePath(state, *path);
  }
  const std::string packagePath = project.outputFolder + project.packageName + ".apf";
  const std::string descriptorPath = project.outputFolder + project.packageName + ".apd";

  if (!requests.generate && !requests.descriptor && !requests.install) {
    return core::kStatusBadSwitch;
  }
  // Without a name there is no package of this project to read: the
  // output folder's ".apf" is nobody's.
  const auto noPackage = [&]() {
    if (!refusedName.empty()) {
      state.SetError(refusedName);
      return static_cast<std::int32_t>(core::kStatusInvalidPackageName);
    }
    state.SetError(projectReadable ? packagePath : project.projectPath);
    return static_cast<std::int32_t>(core::kStatusOpenFailed);
  };
  std::int32_t status = core::kStatusOk;
  if (requests.generate) {
    if (settings.version.empty()) {
      status = core::kStatusVersionRequired;
    } else if (project.packageName.empty() && !refusedName.empty()) {
      status = noPackage();
    } else {
      status = core::GeneratePackage(state);
    }
  }
  if (requests.descriptor && status == 0) {
    status = project.packageName.empty() ? noPackage()
                                         : core::ReadPackageFile(state, state.package, packagePath);
    if (status == 0) {
      core::ComputeServerPaths(state);
      status = core::WriteDescriptor(state, state.package, descriptorPath);
    }
  }
  if (requests.install && status == 0) {
    if (settings.serverAddress.empty() || settings.ftpUser.empty() ||
        settings.ftpPassword.empty()) {
      return core::kStatusInstallCredentials;
    }
    status = project.packageName.empty() ? noPackage()
                                         : core::ReadPackageFile(state, state.package, packagePath);
    if (status == 0) status = core::InstallPackage(state);
  }
  if (detail != nullptr) {
    if (status == core::kStatusPackageNameRequired && !projectReadable) {
      *detail = "the project file cannot be read: " + project.projectPath;
    } else if (status == core::kStatusFtpConnect || status == core::kStatusFtpOpen ||
               status == core::kStatusGetDir) {
      const auto endpoint = platform::desktop::ParseFtpServer(settings.serverAddress);
      *detail = endpoint ? "server " + endpoint->host + ":" + std::to_string(endpoint->port)
                         : "server address not understood: " + settings.serverAddress;
    }
  }
  return status;
}

int Main(const std::vector<std::string>& arguments, const GuiStart& gui) {
  BuilderState state;
  state.messages = gui.startupMessages;
  state.programFolder = ProgramFolder();
  const std::string catalogue =
      (state.programFolder.empty() ? std::string("./") : state.programFolder) + "rlm.ini";
  if (core::LoadCatalogue(state, catalogue) == 0) {
    core::ShowInformationError(state, "Unable to open rlm.ini");
    // The catalogue's place depends on the settings and on where rlm was
    // started from: say which file was looked for.
    std::fprintf(stderr, "rlm: no catalogue %s (rlm reads rlm.ini from its program folder: ProgDir in its "
                 "settings, else the folder rlm is in)\n", catalogue.c_str());
    return core::kStatusNoCatalogue;
  }

  Requests requests;
  const auto text = JoinArguments(arguments);
  const std::int32_t parseStatus =
      text ? ParseCommandLine(state, *text, requests) : core::kStatusBadSwitch;
  state.messages = nullptr;
  if (requests.switches == 0 && parseStatus == 0 && gui.run) return gui.run(state);
  if (requests.switches == 0 && parseStatus == 0) {
    std::cerr << "rlm: the desktop window is not built yet; run rlm with switches "
                 "(for example -N project.rlp -G -V 1.0) for batch mode\n";
    return kExitNoGui;
  }
  std::string detail;
  const std::int32_t status = RunBatch(state, requests, parseStatus, &detail);
  if (status != 0) {
    if (const char* text_of_code = BatchCodeText(status)) {
      std::cerr << "rlm: [" << status << "] " << text_of_code << '\n';
    } else {
      std::cerr << "rlm: " << core::FormatStatusText(state, status)
                << (detail.empty() ? "" : " - " + detail) << '\n';
    }
  }
  return status;
}

}  // namespace builder::rlm
