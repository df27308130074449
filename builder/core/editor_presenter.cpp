/*
 * Keeps the project editor's rules apart from any window. The editor copies the project's texts
 * and check boxes into fields_ and writes them back only in CommitFields. Rows, device selection
 * and the `modified` flag live directly in the shared state. Rows stay sorted by their partition
 * type's catalogue order: insertion picks the place, and moves only swap rows of equal order.
 * EnableProjectControls drops the selection whenever row buttons are disabled, and
 * ApplyDeviceListRule lets the device be changed only while the project has no rows.
 */
#include "builder/core/editor_presenter.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "builder/core/catalogue.h"
#include "builder/core/status.h"
#include "builder/core/text_fields.h"
#include "platform/desktop/paths.h"

namespace builder::core {

namespace {

using platform::desktop::EndsWithNoCase;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::desktop::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool IsGar(std::string_view path) { return EndsWithNoCase(path, ".gar"); }

// A path's folder and file names, in order; the drive ("C:") is the first.
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(current);
  return parts;
}

bool SameComponent(const std::string& a, const std::string& b, bool isDrive) {
  return isDrive ? platform::desktop::EqualsNoCase(a, b) : a == b;
}

}  // namespace

void ProjectEditor::Open() {
  auto& project = state_.project;
  // With an empty catalogue the project's device index and name are left as loaded.
  if (!state_.devices.empty()) {
    if (project.deviceName.empty()) {
      project.deviceIndex = 0;
      project.deviceName = state_.devices[0].name;
    } else {
      // The stored name only has to be a case-insensitive prefix of a catalogue name: "abc"
      // matches "ABC-1". When nothing matches, index 0 is used and the stored name is kept.
      project.deviceIndex = 0;
      for (std::size_t i = 0; i < state_.devices.size(); ++i) {
        if (StartsWithNoCase(state_.devices[i].name, project.deviceName)) {
          project.deviceIndex = static_cast<std::int32_t>(i);
          // The device type's rules (Corvane, client folder) go by the name
          // the editor shows, which is also the one a save writes.
          project.deviceName = state_.devices[i].name;
          break;
        }
      }
    }
  }
  project.hasGarImage = std::any_of(project.rows.begin(), project.rows.end(),
                                    [](const PartitionRow& row) { return IsGar(row.imagePath); });
  fields_.packageName = project.packageName;
  fields_.customOptions = project.customOptions;
  fields_.maxRetries = std::to_string(project.maxRetries);
  fields_.retryDelay = std::to_string(project.retryDelay);
  fields_.clearAltStorage = project.clearAltStorage != 0;
  fields_.closeApps = project.closeApps != 0;
  fields_.clearPersistStorage = project.clearPersistStorage != 0;
  fields_.useAltStorage = project.useAltStorage != 0;
  selectedRow_ = -1;
  EnableProjectControls(project.deviceIndex != 0, false);
  ApplyDeviceListRule();
  // Cleared last, after the fields were filled from the project, so that merely opening a project
  // is not counted as an edit.
  project.modified = 0;
}

std::vector<std::string> ProjectEditor::DeviceNames() const {
  std::vector<std::string> names;
  for (const auto& device : state_.devices) names.push_back(device.name);
  return names;
}

void ProjectEditor::SelectDevice(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= state_.devices.size()) return;
  // Once rows exist the device can no longer be changed, matching ApplyDeviceListRule.
  if (!state_.project.rows.empty()) return;  // rows always belong to the current type
  state_.project.deviceIndex = index;
  state_.project.deviceName =
      Cut(state_.devices[static_cast<std::size_t>(index)].name, kDeviceNameMax);
  state_.project.modified = 1;
  // Index 0, the first catalogue entry, leaves the fields disabled.
  EnableProjectControls(index != 0, false);
}

void ProjectEditor::EditText(EditorText which, std::string text) {
  switch (which) {
    case EditorText::kPackageName:
      fields_.packageName = std::move(text);
      break;
    case EditorText::kCustomOptions:
      fields_.customOptions = std::move(text);
      break;
    case EditorText::kMaxRetries:
      fields_.maxRetries = std::move(text);
      break;
    case EditorText::kRetryDelay:
      fields_.retryDelay = std::move(text);
      break;
  }
  state_.project.modified = 1;
}

void ProjectEditor::SetCheck(EditorCheck which, bool checked) {
  bool* field = nullptr;
  switch (which) {
    case EditorCheck::kClearAltStorage:
      field = &fields_.clearAltStorage;
      break;
    case EditorCheck::kCloseApps:
      field = &fields_.closeApps;
      break;
    case EditorCheck::kClearPersistStorage:
      field = &fields_.clearPersistStorage;
      break;
    case EditorCheck::kUseAltStorage:
      field = &fields_.useAltStorage;
      break;
  }
  // A person's tick is an edit like a typed one: closing must not lose it
  // without a question.
  if (*field != checked) state_.project.modified = 1;
  *field = checked;
}

void ProjectEditor::CommitFields() {
  auto& project = state_.project;
  project.packageName = Cut(fields_.packageName, kPackageNameMax);
  project.customOptions = Cut(fields_.customOptions, kPathMax);
  // The two numbers are cut to 19 characters before they are read as decimals: "42" becomes 42.
  project.maxRetries = ReadDecimal(Cut(fields_.maxRetries, 19));
  project.retryDelay = ReadDecimal(Cut(fields_.retryDelay, 19));
  project.clearAltStorage = fields_.clearAltStorage ? 1 : 0;
  project.closeApps = fields_.closeApps ? 1 : 0;
  project.clearPersistStorage = fields_.clearPersistStorage ? 1 : 0;
  project.useAltStorage = fields_.useAltStorage ? 1 : 0;
}

void ProjectEditor::SelectRow(int row) {
  // Both a negative row and a row past the end become no selection.
  if (row >= state_.project.rowCount()) row = -1;
  selectedRow_ = row < 0 ? -1 : row;
  EnableProjectControls(true, selectedRow_ >= 0);
}

void ProjectEditor::ListLostFocus(bool toRowButton) {
  if (!toRowButton) EnableProjectControls(true, false);
}

void ProjectEditor::EnableProjectControls(bool fields, bool rowButtons) {
  controls_.fields = fields;
  controls_.rowButtons = rowButtons;
  // Clear Persistent Storage is enabled only when the other fields are, and only for a device
  // whose name IsCorvaneDevice accepts.
  controls_.clearPersist = fields && IsCorvaneDevice(state_.project.deviceName);
  // Disabling the row buttons also drops the selection, so each row operation below ends with
  // nothing selected.
  if (!rowButtons) selectedRow_ = -1;
}

const PartitionType* ProjectEditor::TypeOfRow(int row) const {
  return FindPartitionType(state_, state_.project.rows[static_cast<std::size_t>(row)].typeName);
}

bool ProjectEditor::AddPartitionRow(const std::string& typeName, const std::string& imagePath) {
  auto& rows = state_.project.rows;
  const PartitionType* type = FindPartitionType(state_, typeName);
  // An unknown type or a full table adds nothing. This method does not set `modified`; AcceptImage
  // does that.
  if (type == nullptr || rows.size() >= kMaxRows) return false;
  std::size_t position = rows.size();
  // The new row goes before the first row whose type has a greater order, after any rows of equal
  // order. With orders 1, 3, 3, 5 a new order-3 row lands at position 3, before the 5. Rows whose
  // type is not in the catalogue never stop the scan.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PartitionType* other = FindPartitionType(state_, rows[i].typeName);
    if (other != nullptr && other->order > type->order) {
      position = i;
      break;
    }
  }
  rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(position),
              PartitionRow{typeName, Cut(imagePath, kPathMax)});
  // Adding can only set the flag, never clear it, so it is not recomputed here.
  if (IsGar(imagePath)) state_.project.hasGarImage = 1;
  ApplyDeviceListRule();
  return true;
}

bool ProjectEditor::ReplaceRowImage(const std::string& imagePath) {
  if (selectedRow_ < 0) return false;
  state_.project.rows[static_cast<std::size_t>(selectedRow_)].imagePath = Cut(imagePath, kPathMax);
  // From the rows themselves, so that one of two archives replaced leaves
  // the flag set for the other.
  state_.project.hasGarImage =
      std::any_of(state_.project.rows.begin(), state_.project.rows.end(),
                  [](const PartitionRow& row) { return IsGar(row.imagePath); });
  return true;
}

bool ProjectEditor::RemovePartitionRow() {
  // The project is marked as changed even when no row was selected and nothing is removed.
  state_.project.modified = 1;
  auto& rows = state_.project.rows;
  bool removed = false;
  if (selectedRow_ >= 0 && selectedRow_ < state_.project.rowCount()) {
    rows.erase(rows.begin() + selectedRow_);
    state_.project.hasGarImage = std::any_of(
        rows.begin(), rows.end(), [](const PartitionRow& row) { return IsGar(row.imagePath); });
    removed = true;
  }
  EnableProjectControls(true, false);
  ApplyDeviceListRule();
  return removed;
}

bool ProjectEditor::MoveRowUp() {
  state_.project.modified = 1;
  const int row = selectedRow_;
  bool moved = false;
  if (row > 0 && row < state_.project.rowCount()) {
    const PartitionType* above = TypeOfRow(row - 1);
    const PartitionType* selected = TypeOfRow(row);
    // Because rows are sorted, this holds only for equal orders. A row can move only among rows of
    // its own type order, never across a catalogue boundary.
    if (above != nullptr && selected != nullptr && above->order >= selected->order) {
      std::swap(state_.project.rows[static_cast<std::size_t>(row)],
                state_.project.rows[static_cast<std::size_t>(row - 1)]);
      moved = true;
    }
  }
  EnableProjectControls(true, false);
  return moved;
}

bool ProjectEditor::MoveRowDown() {
  state_.project.modified = 1;
  const int row = selectedRow_;
  bool moved = false;
  if (row >= 0 && row + 1 < state_.project.rowCount()) {
    const PartitionType* below = TypeOfRow(row + 1);
    const PartitionType* selected = TypeOfRow(row);
    if (below != nullptr && selected != nullptr && below->order <= selected->order) {
      std::swap(state_.project.rows[static_cast<std::size_t>(row)],
                state_.project.rows[static_cast<std::size_t>(row + 1)]);
      moved = true;
    }
  }
  EnableProjectControls(true, false);
  return moved;
}

std::vector<std::string> ProjectEditor::OfferedTypes(AddFileMode mode) const {
  std::vector<std::string> names;
  const auto& project = state_.project;
  // Properties mode offers just the selected row's type, so a row's type cannot be changed; with
  // no selection the list is empty.
  if (mode == AddFileMode::kProperties) {
    if (selectedRow_ >= 0)
      names.push_back(project.rows[static_cast<std::size_t>(selectedRow_)].typeName);
    return names;
  }
  // A device index outside the catalogue offers no types.
  if (project.deviceIndex < 0 ||
      static_cast<std::size_t>(project.deviceIndex) >= state_.devices.size()) {
    return names;
  }
  for (const auto& type : state_.devices[static_cast<std::size_t>(project.deviceIndex)].types) {
    const bool present =
        std::any_of(project.rows.begin(), project.rows.end(),
                    [&](const PartitionRow& row) { return row.typeName == type.name; });
    // A type whose `multiple` is 0 is offered only while no row uses it.
    if (type.multiple == 0 && present) continue;
    names.push_back(type.name);
  }
  return names;
}

std::string ProjectEditor::InitialImagePath(AddFileMode mode) const {
  if (mode == AddFileMode::kProperties && selectedRow_ >= 0) {
    return state_.project.rows[static_cast<std::size_t>(selectedRow_)].imagePath;
  }
  return "";
}

ChooserRequest ProjectEditor::ImageFileRequest(std::string_view typeName) const {
  ChooserRequest request;
  request.title = "Select File";
  // The name is cut to 49 characters before the catalogue lookup.
  const PartitionType* type = FindPartitionType(state_, Cut(std::string(typeName), 49));
  if (type != nullptr && !type->extensions.empty()) {
    std::string patterns;
    std::size_t start = 0;
    // The extensions are split at ';' and empty pieces are skipped, so "bin;;nb0" gives
    // "*.bin;*.nb0". After the last piece `start` passes the end and the loop stops.
    while (start <= type->extensions.size()) {
      std::size_t stop = type->extensions.find(';', start);
      if (stop == std::string::npos) stop = type->extensions.size();
      if (stop > start) {
        if (!patterns.empty()) patterns += ';';
        patterns += "*." + type->extensions.substr(start, stop - start);
      }
      start = stop + 1;
    }
    if (!patterns.empty()) request.filters.emplace_back("Image Files (" + patterns + ")", patterns);
  }
  request.filters.emplace_back("All Files (*.*)", "*.*");
  return request;
}

std::string ProjectEditor::ShortenImagePath(std::string_view chosenPath) const {
  const std::string& folder = state_.project.projectFolder;
  if (folder.empty()) return std::string(chosenPath);
  auto base = Components(folder);
  while (!base.empty() && base.back().empty()) base.pop_back();  // the trailing separator
  const auto file = Components(chosenPath);
  // The chosen path must lie strictly below the folder, so the folder itself or a shorter path is
  // returned unchanged.
  if (base.empty() || file.size() <= base.size()) return std::string(chosenPath);
  for (std::size_t i = 0; i < base.size(); ++i) {
    // Only a two-character first part ending in ':' is compared without regard to case. Every
    // other folder name must match exactly: with folder "C:\proj", "c:\proj\img\a.bin" becomes
    // "img\a.bin", while "C:\Proj\a.bin" stays whole.
    const bool isDrive = i == 0 && base[i].size() == 2 && base[i][1] == ':';
    if (!SameComponent(base[i], file[i], isDrive)) return std::string(chosenPath);
  }
  // The remainder is joined with '/' if the chosen path used it anywhere, otherwise with '\'.
  const char separator = chosenPath.find('/') != std::string_view::npos ? '/' : '\\';
  std::string rest;
  for (std::size_t i = base.size(); i < file.size(); ++i) {
    if (!rest.empty()) rest += separator;
    rest += file[i];
  }
  return rest;
}

bool ProjectEditor::AcceptImage(AddFileMode mode, const std::string& typeName,
                                const std::string& imagePath) {
  // The path is cut to kPathMax before the empty check, and the cut path is what gets stored.
  const std::string path = Cut(imagePath, kPathMax);
  if (path.empty()) {
    ShowInformationError(state_, "Please enter an image file.");
    return false;
  }
  // The project is marked as changed before the row operation, whatever that operation returns.
  state_.project.modified = 1;
  if (mode == AddFileMode::kAdd) {
    AddPartitionRow(typeName, path);
  } else {
    ReplaceRowImage(path);
  }
  EnableProjectControls(true, false);
  return true;
}

bool IsValidNewProjectName(std::string_view name) {
  return IsValidPackageName(name) && name.find('.') == std::string_view::npos;
}

bool AcceptNewProjectName(BuilderState& state, std::string_view name) {
  // An overlong name is cut to kPackageNameMax and then checked, rather than refused.
  if (name.size() > kPackageNameMax) name = name.substr(0, kPackageNameMax);
  if (!IsValidNewProjectName(name)) {
    ShowInformationError(state, "Please enter a package name.");
    return false;
  }
  state.project.packageName = std::string(name);
  return true;
}

}  // namespace builder::core
