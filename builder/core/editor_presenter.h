// The project editor (MAINDLG) without its window: the fields of the open
// project, the partition rows kept in the catalogue's order, which controls
// are enabled, change tracking, and the rules of the "Add Image File"
// (ADDFILEDLG) and "New ROMLIFT Package" (NEWPROJDLG) dialogs.  A view shows
// what this holds and reports the user's actions to it; every rule lives
// here so that it can be exercised without a display.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/core/builder_state.h"
#include "builder/core/project_file.h"

namespace builder::core {

// What MAINDLG's fields hold while the project is edited; copied into the
// project by CommitFields before a save or a generation.
struct EditorFields {
  std::string packageName;           // 1002
  std::string customOptions;         // 1128
  std::string maxRetries;            // 1129
  std::string retryDelay;            // 1130
  bool clearAltStorage = false;      // 1125
  bool closeApps = false;            // 1126
  bool clearPersistStorage = false;  // 1131
  bool useAltStorage = false;        // 1127
};

enum class EditorText { kPackageName, kCustomOptions, kMaxRetries, kRetryDelay };
enum class EditorCheck { kClearAltStorage, kCloseApps, kClearPersistStorage, kUseAltStorage };

// Enabled state of MAINDLG's controls.
struct EditorControls {
  bool fields = false;        // Add, the check boxes and the edits
  bool rowButtons = false;    // Properties, Remove, Move Up, Move Down
  bool clearPersist = false;  // Clear Persistent Storage: Corvane only
  bool deviceList = false;    // only while the project has no rows
};

enum class AddFileMode { kAdd, kProperties };

// A file or folder chooser as the presenters ask for it; the GUI shows one,
// tests answer it.  Each filter is a name shown to the user ("BMP Files
// (*.bmp)") and its patterns joined by ";" ("*.bmp").
struct ChooserRequest {
  std::string title;
  std::vector<std::pair<std::string, std::string>> filters;
  std::string suggestedName;
  bool multiple = false;
  bool confirmOverwrite = false;
};

class ProjectEditor {
 public:
  explicit ProjectEditor(BuilderState& state) : state_(state) {}

  // The dialog's initialisation: device selection, fields from the project,
  // the GAR flag, the enabled controls; `modified` := 0.
  void Open();

  const EditorFields& Fields() const { return fields_; }
  const EditorControls& Controls() const { return controls_; }
  const std::vector<PartitionRow>& Rows() const { return state_.project.rows; }
  // -1 when no row is selected.
  int SelectedRow() const { return selectedRow_; }

  // Every catalogue entry, "UNDEFINED" first.
  std::vector<std::string> DeviceNames() const;
  int SelectedDevice() const { return state_.project.deviceIndex; }
  void SelectDevice(int index);

  // A text typed by the user counts as a change; a check box alone does not.
  void EditText(EditorText which, std::string text);
  void SetCheck(EditorCheck which, bool checked);
  // The fields into the project record: package name (at most 30
  // characters), options, and the two numbers read as decimals.
  void CommitFields();

  void SelectRow(int row);
  // The list lost the focus; `toRowButton` when it went to Remove, Move Up,
  // Move Down or Properties, which act on the selection.
  void ListLostFocus(bool toRowButton);

  // The editor's row operations.  Each returns whether it changed a row.
  bool AddPartitionRow(const std::string& typeName, const std::string& imagePath);
  bool ReplaceRowImage(const std::string& imagePath);
  bool RemovePartitionRow();
  bool MoveRowUp();
  bool MoveRowDown();
  void EnableProjectControls(bool fields, bool rowButtons);

  // ADDFILEDLG: the partition types offered, in catalogue order.
  std::vector<std::string> OfferedTypes(AddFileMode mode) const;
  // The image path shown when the dialog opens ("" in Add mode).
  std::string InitialImagePath(AddFileMode mode) const;
  // The "..." file dialog for a partition type: "Image Files (*.bin;*.nb0)"
  // from the type's extension list, always followed by "All Files (*.*)".
  ChooserRequest ImageFileRequest(std::string_view typeName) const;
  // A chosen image below the project folder as the part below it; any
  // other path unchanged.  Folders are compared by whole names.
  std::string ShortenImagePath(std::string_view chosenPath) const;
  // A selection or text change inside ADDFILEDLG counts as a change.
  void NoteAddFileEdit() { state_.project.modified = 1; }
  // OK: false after "Please enter an image file." for an empty path;
  // otherwise the row is added or its image replaced.
  bool AcceptImage(AddFileMode mode, const std::string& typeName, const std::string& imagePath);

 private:
  const PartitionType* TypeOfRow(int row) const;
  void ApplyDeviceListRule() { controls_.deviceList = state_.project.rows.empty(); }

  BuilderState& state_;
  EditorFields fields_;
  EditorControls controls_;
  int selectedRow_ = -1;
};

// NEWPROJDLG's rule: a name of 1 to 30 characters that is a valid package
// name and holds no full stop (the name becomes the project file's base
// name, whose extension the full stop would start).
bool IsValidNewProjectName(std::string_view name);

// NEWPROJDLG's OK: false after "Please enter a package name." when the name
// is refused.
bool AcceptNewProjectName(BuilderState& state, std::string_view name);

}  // namespace builder::core
