// The builder's main window without its window: the File menu's enabling
// rules, New, Open, the recent projects, Save, Save As, Close and Exit with
// the save question, and the commands that run behind dialogs and the wait
// dialog.  The dialogs' own rules (initial fields, OK checks in order, the
// texts) are the small presenters below, which a view fills its widgets from
// and hands the user's input back to.  Everything reaches the user through
// UserInterface, which the GUI implements with real boxes and choosers and
// tests script.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builder/core/builder_state.h"
#include "builder/core/editor_presenter.h"
#include "builder/core/project_file.h"
#include "builder/core/status.h"
#include "builder/core/wait.h"

namespace builder::core {

inline constexpr const char* kBuilderVersionText = "2.09";
inline constexpr const char* kSaveQuestion = "Save Changes?";
inline constexpr const char* kSaveQuestionCaption = "Project has been modified";

// Boxes, the save question and the choosers.  OpenProject and SaveProjectAs
// use the FileDialogs half.
class UserInterface : public MessageSink, public FileDialogs {
 public:
  enum class Answer { kYes, kNo, kCancel };
  virtual Answer AskYesNoCancel(std::string_view caption, std::string_view text) = 0;
  // false when cancelled; `paths` holds one path unless `request.multiple`.
  virtual bool ChooseFiles(const ChooserRequest& request, std::vector<std::string>& paths) = 0;
  virtual bool ChooseFolder(std::string_view title, std::string& path) = 0;
};

// ---- Dialog presenters ---------------------------------------------------

// GENDLG ("Generate Package") and GENLOCALDLG ("Generate Local Mode").
struct GenerateFields {
  std::string caption;
  std::string version;          // 1105 (GENDLG)
  std::string outputFolder;     // 1109
  std::string utilityPath;      // 1104
  std::string libraryPath;      // 1160
  bool libraryEnabled = false;  // 1160 and 1161
  std::string clientDir;        // 1110 (GENDLG)
  bool clientDirEditable = false;
  std::string localModeDir;      // 1156 (GENLOCALDLG)
  std::string uldrSettingsPath;  // 1158
  bool uldrEnabled = false;      // 1158 and 1159
  bool includeImages = false;    // 1140 (GENDLG)
  bool copyImages = true;        // 1139 (GENLOCALDLG)
};

class GenerateDialogPresenter {
 public:
  GenerateDialogPresenter(BuilderState& state, ProjectEditor& editor, bool localMode)
      : state_(state), editor_(editor), localMode_(localMode) {}
  bool LocalMode() const { return localMode_; }
  // Runs the device-tools lookup and sets the output folder, then the
  // fields as the dialog opens with them.
  GenerateFields Initial();
  // OK: the checks in their order; false after the first failing check's
  // box.  true when the settings were taken and the dialog may close.
  bool Accept(const GenerateFields& fields);

 private:
  BuilderState& state_;
  ProjectEditor& editor_;
  bool localMode_;
};

// INSAPDDLG ("Install Package").
struct InstallFields {
  std::string server;         // 1112
  std::string user;           // 1113
  std::string password;       // 1114, masked
  std::string packageDir;     // 1115
  bool savePassword = false;  // 1118
  bool installImages = true;  // 1119
};

class InstallDialogPresenter {
 public:
  explicit InstallDialogPresenter(BuilderState& state) : state_(state) {}
  std::string Caption() const;
  // The recent servers offered in the combo box, in list order.
  std::vector<std::string> RecentServers() const;
  // A recent server chosen: its user, password and folder fill the fields.
  void SelectRecent(int index, InstallFields& fields);
  // The combo box's text edited: the fields filled by the last selection
  // are cleared, once per selection.
  void ServerTextEdited(InstallFields& fields);
  bool Accept(const InstallFields& fields);

 private:
  BuilderState& state_;
  bool filledBySelection_ = false;
};

// GenAPDDlg ("Generate APD"), modeless.
class ApdDialogPresenter {
 public:
  explicit ApdDialogPresenter(BuilderState& state) : state_(state) {}
  std::string Caption() const;
  // OK: false while the dialog stays open (an empty folder, a failed write).
  bool Accept(const std::string& serverPackageDir);

 private:
  BuilderState& state_;
};

// GARDLG ("Build GAR File") and ARCDLG ("Build Application Image"): the
// build runs behind the wait dialog from OK.
class ArchiveDialogPresenter {
 public:
  ArchiveDialogPresenter(BuilderState& state, WaitDialog& wait, bool gar)
      : state_(state), wait_(wait), gar_(gar) {}
  bool Gar() const { return gar_; }
  ChooserRequest CarImageRequest() const;
  // OK with the two fields (source and destination folder, or root folder
  // and image file): false while the dialog stays open.
  bool Accept(const std::string& first, const std::string& second);

 private:
  BuilderState& state_;
  WaitDialog& wait_;
  bool gar_;
};

// ---- The main window -----------------------------------------------------

struct FileMenuState {
  bool newProject = false;
  bool open = false;
  bool recent = false;
  bool save = false;
  bool saveAs = false;
  bool close = false;
  bool generate = false;
  bool generateLocal = false;
  bool generateApd = false;
  bool install = false;
  bool gar = false;
  bool convertBmp = true;
  bool car = true;
  bool exit = true;
};

// What the main window's view does on the presenter's behalf.  The Run*
// calls show a modal dialog over the presenter handed in and return true
// when it ended with OK.
class MainView {
 public:
  virtual ~MainView() = default;
  virtual void ShowEditor(ProjectEditor& editor) = 0;
  virtual void CloseEditor() = 0;
  virtual void Quit() = 0;
  virtual void RecentProjectsChanged() = 0;
  virtual void SetEditorEnabled(bool enabled) = 0;
  // NEWPROJDLG; on OK the accepted name is in the project's `packageName`.
  virtual bool RunNewProjectDialog() = 0;
  virtual bool RunGenerateDialog(GenerateDialogPresenter& dialog) = 0;
  virtual bool RunInstallDialog(InstallDialogPresenter& dialog) = 0;
  virtual bool RunArchiveDialog(ArchiveDialogPresenter& dialog) = 0;
  // The modeless GenAPDDlg: shown, or brought to the front when it is open.
  virtual void ShowApdDialog(ApdDialogPresenter& dialog) = 0;
  virtual void CloseApdDialog() = 0;
  virtual void ShowAbout(const std::string& version) = 0;
  // The window's status line: what the last command warns of, or nothing.
  virtual void ShowStatus(const std::string& text) = 0;
  virtual WaitDialog& Wait() = 0;
};

class MainPresenter {
 public:
  MainPresenter(BuilderState& state, UserInterface& ui, MainView& view);

  bool EditorOpen() const { return editor_ != nullptr; }
  ProjectEditor* Editor() { return editor_.get(); }
  FileMenuState UpdateFileMenu() const;

  // A project named on the command line: read, put first in the recent
  // projects, and opened so that closing it ends the program.
  void OpenCommandLineProject();

  void NewProject();
  void Open();
  void OpenRecent(std::size_t index);
  void Save();
  void SaveAs();
  void GenerateApf() { Generate(false); }
  void GenerateLocalMode() { Generate(true); }
  void InstallApf();
  void GenerateApd();
  void ConvertBmp();
  void BuildGar() { BuildArchive(true); }
  void BuildCar() { BuildArchive(false); }
  void Close() { CloseRequest(); }
  void Exit();
  void About() { view_.ShowAbout(kBuilderVersionText); }

  // The main window's close request (its close box, Close, Exit).
  void CloseRequest();

 private:
  void ShowProject();
  void CloseProject();
  void Generate(bool localMode);
  void BuildArchive(bool gar);
  bool ReadPackageForCommand();
  bool SaveForQuestion();

  BuilderState& state_;
  UserInterface& ui_;
  MainView& view_;
  std::unique_ptr<ProjectEditor> editor_;
  std::unique_ptr<ApdDialogPresenter> apd_;
  bool exitRequested_ = false;
};

}  // namespace builder::core
