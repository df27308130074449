/*
 * Checks and builds the builder's two archive kinds, either called directly or through a batch
 * switch. For a CAR archive, the input check settles the image name and a folder walk must find a
 * readable, non-empty regular file. A tool in the program folder then writes the archive aside,
 * and the result replaces the target only after the tool succeeds. GAR archives go through
 * BuildGar, and CanBuildGar reports whether two zlib libraries can be read in the program folder.
 * Each failure records the path involved on BuilderState before a status is returned.
 */
#include "builder/core/archive_build.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "builder/core/gar_writer.h"
#include "builder/core/status.h"
#include "builder/core/wait.h"
#include "common/whole_file.h"
#include "platform/desktop/paths.h"
#include "platform/desktop/process.h"

namespace builder::core {

namespace {

// The walk returns this when it reaches an acceptable file. BuildCar treats this value, not
// kStatusOk, as CheckCarFolder's go-ahead.
constexpr std::int32_t kFolderAccepted = 1;
// Nothing in this folder decided the check; the walk goes on.
constexpr std::int32_t kUndecided = 0;

// Decides on the first entry in byte order that is not a dot-named folder. A folder is walked and
// its result returned, so later siblings are never examined; a file must be regular, openable and
// non-empty. `folder` must end in '/', because names are appended to it directly.
std::int32_t WalkCarFolder(BuilderState& state, const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  // Sorting makes the result independent of readdir's order. With "a/" and "b.bin", for example,
  // "a" is walked and "b.bin" is ignored.
  std::sort(names.begin(), names.end());
  bool counted = false;
  for (const auto& name : names) {
    const std::string path = folder + name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      // A dangling link or an entry that vanished: it cannot be opened.
      if (name == "." || name == "..") continue;
      state.SetError(path);
      return kStatusInvalidFile;
    }
    if (S_ISDIR(info.st_mode)) {
      // Skips ".", ".." and hidden folders; files whose names start with a dot are still checked.
      if (name.front() == '.') continue;
      counted = true;
      return WalkCarFolder(state, path + "/");
    }
    counted = true;
    // A pipe, socket or device is no file a cabinet can carry, and opening
    // a pipe for reading would wait for a writer that never comes.
    if (!S_ISREG(info.st_mode)) {
      state.SetError(path);
      return kStatusInvalidFile;
    }
    // O_NONBLOCK keeps the open from blocking. The file is opened only to show it can be read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      state.SetError(path);
      return kStatusInvalidFile;
    }
    struct stat opened {};
    const bool sized = ::fstat(fd, &opened) == 0;
    ::close(fd);
    if (!sized) {
      state.SetError(path);
      return kStatusInvalidFile;
    }
    if (opened.st_size == 0) {
      state.SetError(path);
      return kStatusEmptyFile;
    }
    return kFolderAccepted;
  }
  // Reached when the folder is empty or holds only dot-named folders.
  if (!counted) {
    state.SetError(folder);
    return kStatusEmptyFolder;
  }
  return kUndecided;
}

}  // namespace

bool CanBuildGar(const BuilderState& state) {
  std::string folder = state.programFolder;
  platform::desktop::AppendSeparator(folder, '/');
  // Both files must open for reading; the first one that fails makes the answer false.
  for (const char* name : {"zlib1.dll", "zlibce.dll"}) {
    const int fd = ::open((folder + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

// The folder is checked before the image. imageFile may be rewritten: "rom" becomes "rom.car",
// "rom.CAR" passes unchanged because the comparison ignores case, and "rom.zip" gives
// kStatusNotCar.
std::int32_t CheckCarInput(const std::string& rootFolder, std::string& imageFile) {
  if (rootFolder.empty()) return kStatusFolderRequired;
  if (imageFile.empty()) return kStatusImageRequired;
  const auto extension = platform::desktop::SplitPath(imageFile).extension;
  if (extension.empty()) {
    imageFile += ".car";
  } else if (!platform::desktop::EqualsNoCase(extension, ".car")) {
    return kStatusNotCar;
  }
  return kStatusOk;
}

std::int32_t CheckCarFolder(BuilderState& state, const std::string& folder) {
  std::string root = folder;
  platform::desktop::AppendSeparator(root, '/');
  const auto result = WalkCarFolder(state, root);
  return result == kUndecided ? kStatusEmptyFolder : result;
}

std::int32_t BuildCar(BuilderState& state, const std::string& rootFolder,
                      const std::string& imageFile) {
  std::string programFolder = state.programFolder;
  platform::desktop::AppendSeparator(programFolder, '/');
  const std::string tool = programFolder + kCarTool;
  SetWaitStatus(state, "Generating Image");
  if (const auto check = CheckCarFolder(state, rootFolder); check != kFolderAccepted) {
    return check;
  }
  // The tool writes aside; only a whole archive replaces an earlier one.
  common::WholeFile archive;
  if (!archive.Begin(imageFile)) {
    state.SetError(imageFile, archive.errno_value());
    return kStatusArchiveFailed;
  }
  const auto result = platform::desktop::RunHidden({tool, rootFolder, archive.written_path()});
  if (result.exitCode != 0) {
    // A failure to start the tool is reported in preference to its exit code.
    state.SetError(tool, result.startError != 0 ? result.startError : result.exitCode);
    return kStatusArchiveFailed;
  }
  if (!archive.Commit()) {
    state.SetError(imageFile, archive.errno_value());
    return kStatusArchiveFailed;
  }
  return kStatusOk;
}

// The specification is a kind letter, ';', the input, ';', then the output. Only the first ';'
// after the input splits, so "c;/src;a;b.car" gives the output "a;b.car". A shorter specification,
// or one without the second ';', gives kStatusBadSwitch.
std::int32_t BuildArchiveBatch(BuilderState& state, std::string_view specification) {
  if (specification.size() < 2 || specification[1] != ';') return kStatusBadSwitch;
  const auto rest = specification.substr(2);
  const auto split = rest.find(';');
  if (split == std::string_view::npos) return kStatusBadSwitch;
  const std::string input(rest.substr(0, split));
  const std::string output(rest.substr(split + 1));
  switch (specification[0]) {
    case 'C':
    case 'c':
      if (input.empty()) return kStatusFolderRequired;
      if (output.empty()) return kStatusImageRequired;
      return BuildCar(state, input, output);
    case 'G':
    case 'g': {
      if (input.empty() || output.empty()) return kStatusFolderRequired;
      const auto status = BuildGar(state, input, GarArchivePath(input, output));
      if (status == kStatusOk) return kStatusOk;
      // The GAR builder's own status is kept in lastErrorCode, while the caller sees only
      // kStatusArchiveFailed.
      state.lastErrorCode = status;
      return kStatusArchiveFailed;
    }
    default:
      return kStatusBadSwitch;
  }
}

}  // namespace builder::core
