// The project file ".rlp" (an 8-bit INI text with [Package] and
// [Partitions]), the checks on what enters a project, and the output folder
// derived from the project's path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "builder/core/builder_state.h"

namespace builder::core {

// A package name flows into desktop paths, server paths, device paths and
// the client's command line, so it is limited to what is safe in all of
// them: 1 to 30 characters of letters, digits, "_", "-" and ".", starting
// with a letter, a digit or "_".
bool IsValidPackageName(std::string_view name);

// Takes a package name from any outside source (dialog, -J, project file):
// 0 and the name set, or kStatusInvalidPackageName with the refused text in
// `lastErrorText` and the name left as it was.
std::int32_t SetPackageName(BuilderState& state, std::string_view name);

// Reads `projectPath` into the project.  A missing or unreadable file gives
// the defaults of a read (see the Parts' table) and no rows, and returns 0.
// A package name that IsValidPackageName refuses is not taken: the name
// stays empty and the result is kStatusInvalidPackageName with the refused
// text in `lastErrorText`; everything else is read.  A device name that
// IsSafeDeviceName refuses reads as empty (no device type chosen).
std::int32_t ReadProject(BuilderState& state);

// Writes the project to `projectPath` through a temporary file in the same
// folder that replaces the old file only once every byte is on disk.  0, or
// -1 after the warning "Unable to save project." when the file cannot be
// created or written (or a text holds a line break, which would change the
// file's meaning); `modified` is then left as it was.
std::int32_t WriteProject(BuilderState& state);

// What a file dialog is asked for; the GUI shows one, tests answer directly.
struct FileDialogRequest {
  std::string title;
  std::string filterName;  // "ROMLIFT Project File (*.rlp)"
  std::string pattern;     // "*.rlp"
  std::string suggestedName;
  bool mustExist = false;
  bool confirmOverwrite = false;
};

class FileDialogs {
 public:
  enum class Result { kChosen, kCancelled, kFailed };
  virtual ~FileDialogs() = default;
  virtual Result ChooseOpen(const FileDialogRequest& request, std::string& path) = 0;
  virtual Result ChooseSave(const FileDialogRequest& request, std::string& path) = 0;
};

// File > Open: 0 when a project was chosen and read (ReadProject's status
// otherwise), -1 when the dialog was cancelled.  The chosen file goes to
// the top of the recent projects and sets the output folder.
std::int32_t OpenProject(BuilderState& state, FileDialogs& dialogs);

// File > Save As: offers the package name + ".rlp"; the chosen path becomes
// the project's and goes to the top of the recent projects; the output
// folder stays where it was.  0 when saved or cancelled, -1 when the dialog
// failed or the file could not be written (the user has been told).
std::int32_t SaveProjectAs(BuilderState& state, FileDialogs& dialogs);

// `outputFolder` := drive and folder of `projectPath`, with a separator.
void SetOutputFolder(BuilderState& state);

// An image path of the project as a path the desktop can open: relative
// paths are taken from the project's folder, with "\" read as "/".
std::string ResolveImagePath(const BuilderState& state, std::string_view imagePath);

}  // namespace builder::core
