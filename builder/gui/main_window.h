// The main window "ROMLIFT Package Builder" with its File and Help menus,
// and the project editor (MAINDLG) as its central widget while a project
// is open.  Being the central widget, the editor moves with the window.
#pragma once

#include <QAction>
#include <QGridLayout>
#include <QGroupBox>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QStackedWidget>
#include <QTreeWidget>
#include <memory>

#include "builder/core/main_presenter.h"
#include "builder/gui/dialogs.h"
#include "builder/gui/qt_user_interface.h"

namespace builder::gui {

// MAINDLG: package name, device type, options and the partition list.
class EditorWidget : public QWidget {
 public:
  EditorWidget(core::ProjectEditor& editor, core::UserInterface& ui, QWidget* parent);
  ~EditorWidget() override;

  // Shows the presenter's rows, fields and enabled controls.
  void Refresh();

 private:
  // The constructor's steps: the fields, top to bottom, then what each
  // control tells the editor.
  QGridLayout* MakeNameAndDevice();
  QGroupBox* MakeOptions();
  QGroupBox* MakePartitions();
  void ConnectFields();
  void ConnectPartitionList();
  void ApplyControls();
  void RunAddFile(core::AddFileMode mode);

  core::ProjectEditor& editor_;
  core::UserInterface& ui_;
  QLineEdit* name_;
  QComboBox* device_;
  QCheckBox* clearAlt_;
  QCheckBox* closeApps_;
  QCheckBox* clearPersist_;
  QCheckBox* useAlt_;
  QLineEdit* retries_;
  QLineEdit* delay_;
  QLineEdit* options_;
  QTreeWidget* list_;
  QPushButton* add_;
  QPushButton* properties_;
  QPushButton* remove_;
  QPushButton* up_;
  QPushButton* down_;
  QMetaObject::Connection focusWatch_;
};

class MainWindow : public QMainWindow, public core::MainView {
 public:
  // `endLoopOnQuit`: the program's window ends the event loop when it
  // quits; a test's window only records it.
  MainWindow(core::BuilderState& state, bool endLoopOnQuit);
  ~MainWindow() override;

  core::MainPresenter& Presenter() { return *presenter_; }
  bool QuitRequested() const { return quitRequested_; }
  EditorWidget* Editor() const { return editorWidget_; }
  WaitDlg* WaitDialogWidget() const { return wait_; }

  // core::MainView
  void ShowEditor(core::ProjectEditor& editor) override;
  void CloseEditor() override;
  void Quit() override;
  void RecentProjectsChanged() override;
  void SetEditorEnabled(bool enabled) override;
  bool RunNewProjectDialog() override;
  bool RunGenerateDialog(core::GenerateDialogPresenter& dialog) override;
  bool RunInstallDialog(core::InstallDialogPresenter& dialog) override;
  bool RunArchiveDialog(core::ArchiveDialogPresenter& dialog) override;
  void ShowApdDialog(core::ApdDialogPresenter& dialog) override;
  void CloseApdDialog() override;
  void ShowAbout(const std::string& version) override;
  void ShowStatus(const std::string& text) override;
  core::WaitDialog& Wait() override { return wait_->Wait(); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildMenu();
  void UpdateFileMenu();
  QAction* AddCommand(QMenu* menu, const char* text, const char* id,
                      void (core::MainPresenter::*command)());

  core::BuilderState& state_;
  bool endLoopOnQuit_;
  bool quitRequested_ = false;
  QtUserInterface ui_;
  QStackedWidget* stack_;
  QWidget* background_;
  EditorWidget* editorWidget_ = nullptr;
  QPointer<ApdDialog> apd_;
  WaitDlg* wait_;
  QMenu* fileMenu_ = nullptr;
  QAction* firstSeparator_ = nullptr;
  QAction* secondSeparator_ = nullptr;
  std::vector<QAction*> recentActions_;
  std::unique_ptr<core::MainPresenter> presenter_;
};

// The builder's GUI from start to end: recent lists read, the window shown
// (with the command line's project open), the event loop, the recent lists
// written.  Returns the program's exit code.
int RunGui(core::BuilderState& state);

// Whether a window can be shown: a display, or a Qt platform chosen
// explicitly (offscreen, for instance).
bool DisplayAvailable();

// Messages before the window exists ("Unable to open rlm.ini"): a box when
// a window can be shown, otherwise standard error.
class StartupMessages : public core::MessageSink {
 public:
  void ShowWarning(std::string_view caption, std::string_view text) override;
};

}  // namespace builder::gui
