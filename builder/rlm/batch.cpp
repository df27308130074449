#include "builder/rlm/batch.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>

#include "builder/core/archive_build.h"
#include "builder/core/catalogue.h"
#include "builder/core/deploy.h"
#include "builder/core/descriptor.h"
#include "builder/core/gar_writer.h"
#include "builder/core/generation.h"
#include "builder/core/package_file.h"
#include "builder/core/project_file.h"
#include "builder/core/recent_lists.h"
#include "builder/core/status.h"
#include "builder/core/text_fields.h"
#include "common/ftp_reply.h"
#include "platform/desktop/ftp_session.h"
#include "platform/desktop/paths.h"
#include "platform/desktop/registry_store.h"

namespace builder::rlm {

namespace {

using core::BuilderState;
using core::Cut;
using platform::desktop::SplitPath;

// The program folder: ProgDir in the settings, else the folder rlm is in.
// False, with `error` naming the file and the cause, when the settings file
// exists but cannot be read: a folder or a file past its largest size is a
// mistake to show, not a reason to look elsewhere.
bool ProgramFolder(std::string* folder, std::string* error) {
  platform::desktop::RegistryStore store(platform::desktop::RegistryStore::DefaultPath());
  if (!store.Load(error)) return false;
  if (*folder = core::ReadProgramFolder(store); !folder->empty()) return true;
  std::error_code ignored;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ignored);
  if (ignored) return true;
  *folder = self.parent_path().string();
  platform::desktop::AppendSeparator(*folder, '/');
  return true;
}

// Batch exit codes that have no status text of their own; what parsing did
// not accept is said instead when it is known.
const char* BatchCodeText(std::int32_t code) {
  switch (code) {
    case core::kStatusNotRlp:
      return "the project file (-N) must end in .rlp";
    case core::kStatusInstallCredentials:
      return "install (-I) needs the server (-S), user (-U) and password (-P)";
    case core::kStatusMissingValue:
      return "a switch is missing its value";
    case core::kStatusBadSwitch:
      return "a switch or argument was not accepted";
    default:
      return nullptr;
  }
}

// What the second number of an FTP status says.  Below 100 it is libcurl's
// error number, from 100 on the FTP server's reply code; the texts are for
// the numbers users meet.
std::string FtpNumberMeaning(long number) {
  namespace ftp_reply = common::ftp_reply;
  struct Meaning {
    long number;
    const char* text;
  };
  static constexpr Meaning kLibcurl[] = {
      {2, "libcurl cannot be loaded or set up"},   {3, "the server address is not understood"},
      {6, "the server's name cannot be resolved"}, {7, "nothing answers at that address and port"},
      {8, "the server's reply is not understood"}, {9, "the server refused access to the folder"},
      {25, "the server refused the upload"},       {28, "the server did not answer in time"},
      {55, "the connection broke while sending"},  {56, "the connection broke while receiving"},
      {67, "the server refused the login"},
  };
  static constexpr Meaning kReplies[] = {
      {421, "the server is closing the connection"},
      {ftp_reply::kCannotOpenDataConnection, "the server cannot open the data connection"},
      {426, "the data connection was closed"},
      {ftp_reply::kFileBusy, "the file is busy or unavailable"},
      {451, "the server failed on its side"},
      {452, "the server has no room"},
      {530, "not logged in: user or password refused"},
      {ftp_reply::kFileUnavailable, "no such file or folder, or no permission"},
      {552, "the server has no room for this user"},
      {553, "the server does not allow that name"},
  };
  const bool reply = number >= 100;
  std::string text = "[" + std::to_string(number) + "] is " +
                     (reply ? "the server's reply code" : "libcurl's error number");
  for (const auto& meaning :
       reply ? std::span<const Meaning>(kReplies) : std::span<const Meaning>(kLibcurl)) {
    if (meaning.number == number) return text + ": " + meaning.text;
  }
  return text;
}

// The switches, shown after a switch that was not understood.
constexpr const char kUsage[] =
    "usage: rlm [SWITCHES]   (without switches: the window)\n"
    "  -N project.rlp      the project\n"
    "  -G                  generate the package (needs -V)\n"
    "  -V version          the package's version\n"
    "  -D                  write the package descriptor (.apd)\n"
    "  -I 0|1              install the package on an FTP server (1: the rows' images too)\n"
    "  -S host[:port]      the FTP server    -U user    -P password\n"
    "  -F folder           the package folder on the server\n"
    "  -C folder           the client's folder on the terminal, for example '\\Temp'\n"
    "  -M                  local mode (storage card)    -K folder  its folder on the terminal\n"
    "  -B                  include the images in the package\n"
    "  -J name             the package's name instead of the project's\n"
    "  -O file             the client    -L file  the flash library    -T file  loader "
    "settings\n"
    "  -W kind;in;out      build an application archive: G (GAR of a folder) or C (CAR)\n";

// What went wrong with an application archive (123), with the file named.
std::string ArchiveCulprit(const BuilderState& state, char kind) {
  if (kind == 'C' || kind == 'c') {
    const std::string& tool = state.lastErrorText;
    if (::access(tool.c_str(), X_OK) != 0) {
      return "cannot start " + tool + ": " + std::strerror(errno);
    }
    return tool + " ended with exit code " + std::to_string(state.lastErrorCode);
  }
  const char* what = "cannot be built";
  switch (state.lastErrorCode) {
    case core::kGarCannotCreate:
      what = "cannot be created or opened";
      break;
    case core::kGarNoMemory:
    case core::kGarNoOutputMemory:
      what = "no memory to compress it";
      break;
    case core::kGarReadFailed:
      what = "cannot be read whole";
      break;
    case core::kGarWriteFailed:
      what = "cannot be written (a full disk?)";
      break;
    case core::kGarNoFolder:
      what = "is no folder that can be listed";
      break;
    default:
      break;
  }
  return state.lastErrorText + ": " + what;
}

// Why generation failed when the project's device type is not one of the
// catalogue's: the first row's type or the client is missing, but the
// Device line is what to mend.
std::string DeviceCulprit(const BuilderState& state) {
  const std::string catalogue = state.programFolder + "rlm.ini";
  if (state.project.deviceName.empty()) {
    return "the project names no device type (its Device = line is empty or missing); it must "
           "name a device type of " +
           catalogue;
  }
  return "the project's Device = " + state.project.deviceName + " is no device type of " +
         catalogue;
}

// Generation without the device type's client: where it was looked for.
// Code 1 (the local-mode copy) names the folder in its own text.
std::string ClientCulprit(BuilderState& state, std::int32_t status) {
  const std::string folder =
      state.programFolder + "ROMLIFT Utilities/" + state.project.deviceName + "/RomLiftUtility";
  const std::string missing = "no client (a .exe file) of device type " + state.project.deviceName +
                              " in the program folder";
  if (status == core::kStatusOpenFailed) {
    state.SetError(folder);
    return missing;
  }
  return missing + ": " + folder;
}

// Generation that could not open the client, the flash library or the
// loader settings: which of them, and why; empty for any other failure.
std::string ComponentCulprit(const BuilderState& state, const Requests& requests,
                             std::int32_t status) {
  if (status != core::kStatusUtilityOpen && status != core::kStatusUldrSettings) return "";
  const std::string& path = state.lastErrorText;
  const auto& settings = state.settings;
  std::string what;
  if (path.empty()) {
    return "";
  } else if (status == core::kStatusUldrSettings && path == settings.uldrSettingsPath) {
    what = "the loader settings (-T) ";
  } else if (path == settings.utilityPath) {
    what = requests.utilityPath ? "the client (-O) " : "the client ";
  } else if (path == settings.libraryPath) {
    what = requests.libraryPath ? "the flash library (-L) " : "the flash library ";
  } else {
    return "";
  }
  std::error_code error;
  const auto kind = std::filesystem::status(path, error);
  std::string why = "it cannot be read";
  if (error) {
    why = error.message();
  } else if (!std::filesystem::exists(kind)) {
    why = std::strerror(ENOENT);
  } else if (std::filesystem::is_directory(kind)) {
    why = "it is a folder";
  } else if (::access(path.c_str(), R_OK) != 0) {
    why = std::strerror(errno);
  }
  return "cannot open " + what + path + ": " + why;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where parsing stands: an argument, and a place within it.
class ArgumentCursor {
 public:
  explicit ArgumentCursor(const std::vector<std::string>& arguments) : arguments_(arguments) {}

  // Skips blanks up to the next text, across the ends of arguments.  An
  // empty (or all-blank) argument is a token of its own: `emptyArgument`
  // is set and the cursor stands at it.
  bool SkipBlanks(bool& emptyArgument) {
    emptyArgument = false;
    while (index_ < arguments_.size()) {
      const std::string& argument = arguments_[index_];
      const bool fresh = offset_ == 0;
      while (offset_ < argument.size() && IsBlank(argument[offset_])) ++offset_;
      if (offset_ < argument.size()) return true;
      if (fresh) {
        emptyArgument = true;
        return true;
      }
      NextArgument();
    }
    return false;
  }

  const std::string& Argument() const { return arguments_[index_]; }
  std::size_t Offset() const { return offset_; }
  std::string Rest() const { return Argument().substr(std::min(offset_, Argument().size())); }
  void Advance(std::size_t count) { offset_ = std::min(offset_ + count, Argument().size()); }
  void NextArgument() {
    ++index_;
    offset_ = 0;
  }

  // The value behind a switch letter (the cursor stands behind the letter):
  // empty when none was given.
  std::string TakeValue() {
    const std::string& argument = Argument();
    while (offset_ < argument.size() && IsBlank(argument[offset_])) ++offset_;
    if (offset_ < argument.size()) {
      if (argument[offset_] == '"') {
        const std::size_t close = argument.find('"', offset_ + 1);
        if (close == std::string::npos) {
          std::string value = argument.substr(offset_ + 1);
          NextArgument();
          return value;
        }
        std::string value = argument.substr(offset_ + 1, close - offset_ - 1);
        offset_ = close + 1;
        return value;
      }
      std::string value = argument.substr(offset_);
      NextArgument();
      return value;
    }
    NextArgument();
    if (index_ >= arguments_.size()) return "";
    std::string value = arguments_[index_];
    NextArgument();
    return value;
  }

 private:
  const std::vector<std::string>& arguments_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

// Switches without a value: true when `letter` is one, with its effect
// applied.
bool ApplyFlag(BuilderState& state, Requests& requests, char letter) {
  switch (letter) {
    case 'B':
      state.settings.includeImages = 1;
      return true;
    case 'D':
      requests.descriptor = true;
      return true;
    case 'G':
      requests.generate = true;
      return true;
    case 'M':
      state.settings.localMode = 1;
      return true;
    default:
      return false;
  }
}

// What a value of a switch is, for the refusal of one longer than its field.
enum class ValueKind {
  kPath,    // a file or folder: "path too long"
  kText,    // said with its value
  kSecret,  // said without its value
};

// Switches whose value is a setting kept as given.
struct SettingSwitch {
  char letter;
  std::string core::PackageSettings::*field;
  std::size_t size;
  const char* what;
  ValueKind kind;
};
constexpr SettingSwitch kSettingSwitches[] = {
    {'F', &core::PackageSettings::serverPackageDir, core::kPathMax,
     "the package folder on the server", ValueKind::kPath},
    {'P', &core::PackageSettings::ftpPassword, core::kServerTextMax, "the password",
     ValueKind::kSecret},
    {'S', &core::PackageSettings::serverAddress, core::kServerTextMax, "the server",
     ValueKind::kText},
    {'T', &core::PackageSettings::uldrSettingsPath, core::kPathMax, "the loader settings file",
     ValueKind::kPath},
    {'U', &core::PackageSettings::ftpUser, core::kServerTextMax, "the user", ValueKind::kText},
    {'V', &core::PackageSettings::version, core::kVersionMax, "the package's version",
     ValueKind::kText},
};

// Switches whose value replaces, once the project is read, what the project
// or the catalogue gives.
struct OverrideSwitch {
  char letter;
  std::optional<std::string> Requests::*field;
  std::size_t size;
  const char* what;
  ValueKind kind;
};
constexpr OverrideSwitch kOverrideSwitches[] = {
    {'J', &Requests::packageName, core::kPackageNameMax, "the package's name", ValueKind::kText},
    {'L', &Requests::libraryPath, core::kPathMax, "the flash library", ValueKind::kPath},
    {'O', &Requests::utilityPath, core::kPathMax, "the client", ValueKind::kPath},
};

// A value longer than its field is refused, naming the field's width: cut,
// a path would name another file and a version or a name another package.
std::int32_t RefuseTooLong(Requests& requests, const std::string& switchText, const char* what,
                           ValueKind kind, std::size_t size, const std::string& value) {
  const std::string count = std::to_string(value.size());
  const std::string most = std::to_string(size);
  std::string& culprit = requests.culprit;
  switch (kind) {
    case ValueKind::kPath:
      culprit = "path too long: " + std::string(what) + " (" + switchText + ") has " + count +
                " characters, at most " + most + ": " + value;
      break;
    case ValueKind::kText:
      culprit = std::string(what) + " (" + switchText + ") holds at most " + most +
                " characters, not " + count + ": " + value;
      break;
    case ValueKind::kSecret:
      culprit = std::string(what) + " (" + switchText + ") holds at most " + most +
                " characters, not " + count;
      break;
  }
  return core::kStatusBadSwitch;
}

// The switches with a value that needs more than storing: -C and -K, -I,
// -N and -W.
constexpr char kOtherValueSwitches[] = {'C', 'K', 'I', 'N', 'W'};

bool TakesValue(char letter) {
  return std::any_of(std::begin(kSettingSwitches), std::end(kSettingSwitches),
                     [&](const SettingSwitch& s) { return s.letter == letter; }) ||
         std::any_of(std::begin(kOverrideSwitches), std::end(kOverrideSwitches),
                     [&](const OverrideSwitch& s) { return s.letter == letter; }) ||
         std::find(std::begin(kOtherValueSwitches), std::end(kOtherValueSwitches), letter) !=
             std::end(kOtherValueSwitches);
}

// -C and -K: both are terminal folders, written in double quotes on the
// client's command line: a quote in them would end the folder early and
// hand the rest to the client as options.
std::int32_t ApplyTerminalFolder(BuilderState& state, Requests& requests, char letter,
                                 const std::string& switchText, const std::string& value) {
  if (value.find('"') != std::string::npos) {
    requests.culprit = switchText + " names a terminal folder, which cannot hold a \": " + value;
    return core::kStatusBadSwitch;
  }
  if (value.size() > core::kPathMax) {
    return RefuseTooLong(requests, switchText, "the terminal folder", ValueKind::kPath,
                         core::kPathMax, value);
  }
  (letter == 'C' ? state.settings.clientDir : state.settings.localModeDir) = value;
  return core::kStatusOk;
}

std::int32_t ApplyProject(BuilderState& state, Requests& requests, const std::string& switchText,
                          const std::string& value) {
  if (!platform::desktop::EqualsNoCase(SplitPath(value).extension, ".rlp")) {
    requests.culprit = "the project file (" + switchText + ") must end in .rlp: " + value;
    return core::kStatusNotRlp;
  }
  if (value.size() > core::kPathMax) {
    return RefuseTooLong(requests, switchText, "the project file", ValueKind::kPath, core::kPathMax,
                         value);
  }
  state.project.projectPath = value;
  requests.projectGiven = true;
  core::SetOutputFolder(state);
  return core::kStatusOk;
}

// -W builds its archive at once; the first that fails is remembered.
void BuildArchive(BuilderState& state, Requests& requests, const std::string& switchText,
                  const std::string& value) {
  const auto status = core::BuildArchiveBatch(state, value);
  if (status == 0 || requests.archiveStatus != 0) return;
  requests.archiveStatus = status;
  if (status == core::kStatusBadSwitch) {
    requests.culprit =
        "archive specification (" + switchText + ") is not kind;input;output: " + value;
  } else if (status == core::kStatusArchiveFailed) {
    requests.culprit = ArchiveCulprit(state, value.front());
  }
}

// Applies the value of a switch that takes one; 0, or the status that ends
// parsing.
std::int32_t ApplyValue(BuilderState& state, Requests& requests, char letter,
                        const std::string& switchText, const std::string& value) {
  for (const auto& setting : kSettingSwitches) {
    if (setting.letter != letter) continue;
    if (value.size() > setting.size) {
      return RefuseTooLong(requests, switchText, setting.what, setting.kind, setting.size, value);
    }
    state.settings.*setting.field = value;
    return core::kStatusOk;
  }
  for (const auto& override_switch : kOverrideSwitches) {
    if (override_switch.letter != letter) continue;
    if (value.size() > override_switch.size) {
      return RefuseTooLong(requests, switchText, override_switch.what, override_switch.kind,
                           override_switch.size, value);
    }
    requests.*override_switch.field = value;
    return core::kStatusOk;
  }
  switch (letter) {
    case 'C':
    case 'K':
      return ApplyTerminalFolder(state, requests, letter, switchText, value);
    case 'I':
      // 0: the package alone, 1: its images too; anything else is a
      // mistake, not a 0.
      if (value != "0" && value != "1") {
        requests.culprit = "install (" + switchText + ") takes 0 or 1, not " + value;
        return core::kStatusBadSwitch;
      }
      state.settings.installImages = value == "1" ? 1 : 0;
      requests.install = true;
      return core::kStatusOk;
    case 'N':
      return ApplyProject(state, requests, switchText, value);
    case 'W':
      BuildArchive(state, requests, switchText, value);
      return core::kStatusOk;
    default:
      return core::kStatusOk;
  }
}

// An argument that is not a switch: before any switch, the desktop
// window's project, as the argument stands, and parsing ends; after one, a
// mistake.
std::int32_t ApplyBareArgument(BuilderState& state, Requests& requests, const std::string& token) {
  if (requests.switches > 0) {
    requests.culprit = "argument that is neither a switch nor a switch's value: \"" + token + "\"";
    return core::kStatusBadSwitch;
  }
  if (platform::desktop::EqualsNoCase(SplitPath(token).extension, ".rlp")) {
    state.project.projectPath = Cut(token, core::kPathMax);
  }
  return core::kStatusOk;
}

// The switch's letter in upper case ("-x" gives 'X'), or '\0' for a lone "-".
char SwitchLetter(const std::string& switchText) {
  return switchText.size() == 2
             ? static_cast<char>(std::toupper(static_cast<unsigned char>(switchText[1])))
             : '\0';
}

// Paths given on the command line are read from the project's folder, as
// the project's own image paths are.
void ResolveCommandLinePaths(BuilderState& state, const Requests& requests) {
  for (std::string* path : {requests.utilityPath ? &state.settings.utilityPath : nullptr,
                            requests.libraryPath ? &state.settings.libraryPath : nullptr,
                            &state.settings.uldrSettingsPath}) {
    if (path != nullptr && !path->empty()) *path = core::ResolveImagePath(state, *path);
  }
}

// What the batch run says beside a failed operation's code: the device or
// client that could not be read, the project file, the server; |detail| is
// left as it is for any other failure.
void ExplainFailure(BuilderState& state, const Requests& requests, std::int32_t status,
                    bool projectReadable, std::string& detail) {
  if (requests.generate && state.project.deviceIndex == 0 &&
      (status == core::kStatusUnknownPartitionType || status == core::kStatusUtilityOpen)) {
    detail = DeviceCulprit(state);
  } else if (requests.generate && state.settings.utilityPath.empty() &&
             (status == core::kStatusUtilityOpen || status == core::kStatusOpenFailed)) {
    detail = ClientCulprit(state, status);
  } else if (const std::string component = ComponentCulprit(state, requests, status);
             !component.empty()) {
    detail = component;
  } else if (status == core::kStatusPackageNameRequired && !projectReadable) {
    detail = "the project file cannot be read: " + state.project.projectPath;
  } else if (status == core::kStatusPackageNameRequired && !requests.packageName) {
    detail = "the project file has no Name = line (nor -J): " + state.project.projectPath;
  } else if (status == core::kStatusFtpConnect || status == core::kStatusFtpOpen ||
             status == core::kStatusGetDir) {
    const auto endpoint = platform::desktop::ParseFtpServer(state.settings.serverAddress);
    detail = endpoint ? "server " + endpoint->host + ":" + std::to_string(endpoint->port)
                      : "server address not understood: " + state.settings.serverAddress;
    detail += "; " + FtpNumberMeaning(state.lastErrorCode);
  } else if (status == core::kStatusCreateDirectory || status == core::kStatusFtpPutFile) {
    detail = FtpNumberMeaning(state.lastErrorCode);
  }
}

}  // namespace

std::int32_t ParseCommandLine(BuilderState& state, const std::vector<std::string>& arguments,
                              Requests& requests) {
  ArgumentCursor cursor(arguments);
  bool emptyArgument = false;
  while (cursor.SkipBlanks(emptyArgument)) {
    if (emptyArgument || cursor.Argument()[cursor.Offset()] != '-')
      return ApplyBareArgument(state, requests, cursor.Rest());
    ++requests.switches;
    const std::string switchText = cursor.Rest().substr(0, 2);
    const char letter = SwitchLetter(switchText);
    cursor.Advance(2);
    if (ApplyFlag(state, requests, letter)) continue;
    if (!TakesValue(letter)) {
      requests.culprit = "unknown switch: " + switchText;
      return core::kStatusBadSwitch;
    }
    const std::string value = cursor.TakeValue();
    if (value.empty()) {
      requests.culprit = "switch without its value: " + switchText;
      return core::kStatusMissingValue;
    }
    if (const auto status = ApplyValue(state, requests, letter, switchText, value); status != 0)
      return status;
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
  std::error_code notFolder;
  const bool projectReadable = ::access(project.projectPath.c_str(), R_OK) == 0 &&
                               !std::filesystem::is_directory(project.projectPath, notFolder);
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
  ResolveCommandLinePaths(state, requests);
  const std::string packagePath = project.outputFolder + project.packageName + ".apf";
  const std::string descriptorPath = project.outputFolder + project.packageName + ".apd";

  if (!requests.generate && !requests.descriptor && !requests.install) {
    if (detail != nullptr) *detail = "a project (-N) but no operation: give -G, -D or -I";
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
  if (detail != nullptr) ExplainFailure(state, requests, status, projectReadable, *detail);
  return status;
}

int Main(const std::vector<std::string>& arguments, const GuiStart& gui) {
  BuilderState state;
  state.messages = gui.startupMessages;
  if (std::string error; !ProgramFolder(&state.programFolder, &error)) {
    state.SetError(error);
    std::cerr << "rlm: " << core::FormatStatusText(state, core::kStatusReadFailed)
              << " (rlm's settings file; " << platform::desktop::RegistryStore::kPathVariable
              << " names another)\n";
    return core::kStatusReadFailed;
  }
  const std::string catalogue =
      (state.programFolder.empty() ? std::string("./") : state.programFolder) + "rlm.ini";
  if (core::LoadCatalogue(state, catalogue) == 0) {
    core::ShowInformationError(state, "Unable to open rlm.ini");
    // The catalogue's place depends on the settings and on where rlm was
    // started from: say which file was looked for.
    std::fprintf(stderr,
                 "rlm: [%d] Unable to open rlm.ini - no catalogue %s (rlm reads rlm.ini from its "
                 "program folder: ProgDir in its settings, else the folder rlm is in)\n",
                 core::kStatusNoCatalogue, catalogue.c_str());
    return core::kStatusNoCatalogue;
  }

  Requests requests;
  const std::int32_t parseStatus = ParseCommandLine(state, arguments, requests);
  state.messages = nullptr;
  if (requests.switches == 0 && parseStatus == 0 && gui.run) return gui.run(state);
  if (requests.switches == 0 && parseStatus == 0) {
    std::cerr << "rlm: the desktop window is not built yet; run rlm with switches "
                 "(for example -N project.rlp -G -V 1.0) for batch mode\n";
    return kExitNoGui;
  }
  std::string detail = requests.culprit;
  const std::int32_t status = RunBatch(state, requests, parseStatus, &detail);
  for (const std::string* warning : {&state.generationWarning, &state.packageWarning})
    if (!warning->empty()) std::cerr << "rlm: warning: " << *warning << '\n';
  if (status != 0) {
    if (const char* text_of_code = BatchCodeText(status)) {
      std::cerr << "rlm: [" << status << "] " << (detail.empty() ? text_of_code : detail) << '\n';
      if (status == core::kStatusBadSwitch && parseStatus != 0) std::cerr << kUsage;
    } else {
      std::cerr << "rlm: " << core::FormatStatusText(state, status)
                << (detail.empty() ? "" : " - " + detail) << '\n';
    }
  }
  if (!state.deployLockLeft.empty())
    std::cerr << "rlm: " << core::DeployLockLeftNote(state.deployLockLeft) << '\n';
  return status;
}

}  // namespace builder::rlm
