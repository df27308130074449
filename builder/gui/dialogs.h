// The builder's dialogs as Qt widgets.  They hold no rules: each fills its
// controls from its presenter and hands the user's input back to it.  Every
// control's object name is its control number, so tests and screenshots
// address controls by the numbers the dialogs are known by.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "builder/core/editor_presenter.h"
#include "builder/core/main_presenter.h"
#include "builder/core/wait_thread.h"
#include "builder/gui/qt_user_interface.h"

namespace builder::gui {

// NEWPROJDLG "New ROMLIFT Package".
class NewProjectDialog : public QDialog {
 public:
  NewProjectDialog(core::BuilderState& state, QWidget* parent);

 private:
  core::BuilderState& state_;
  QLineEdit* name_;
};

// ADDFILEDLG "Add Image File", for a new row or the selected row's image.
class AddFileDialog : public QDialog {
 public:
  AddFileDialog(core::ProjectEditor& editor, core::UserInterface& ui, core::AddFileMode mode,
                QWidget* parent);

 private:
  core::ProjectEditor& editor_;
  QComboBox* type_;
  QLineEdit* path_;
};

// GENDLG "Generate Package" and GENLOCALDLG "Generate Local Mode".
class GenerateDialog : public QDialog {
 public:
  GenerateDialog(core::GenerateDialogPresenter& presenter, core::UserInterface& ui,
                 QWidget* parent);

 private:
  core::GenerateFields Read() const;

  core::GenerateDialogPresenter& presenter_;
  core::GenerateFields initial_;
  QLineEdit* version_ = nullptr;
  QLineEdit* output_ = nullptr;
  QLineEdit* utility_ = nullptr;
  QLineEdit* library_ = nullptr;
  QLineEdit* client_ = nullptr;
  QLineEdit* localDir_ = nullptr;
  QLineEdit* uldr_ = nullptr;
  QCheckBox* images_ = nullptr;
};

// INSAPDDLG "Install Package".
class InstallDialog : public QDialog {
 public:
  InstallDialog(core::InstallDialogPresenter& presenter, QWidget* parent);

 private:
  core::InstallFields Read() const;
  void Show(const core::InstallFields& fields);

  core::InstallDialogPresenter& presenter_;
  QComboBox* server_;
  QLineEdit* user_;
  QLineEdit* password_;
  QLineEdit* folder_;
  QCheckBox* savePassword_;
  QCheckBox* images_;
};

// GenAPDDlg "Generate APD", modeless.
class ApdDialog : public QDialog {
 public:
  ApdDialog(core::ApdDialogPresenter& presenter, QWidget* parent);
};

// GARDLG "Build GAR File" and ARCDLG "Build Application Image".
class ArchiveDialog : public QDialog {
 public:
  ArchiveDialog(core::ArchiveDialogPresenter& presenter, core::UserInterface& ui, QWidget* parent);
};

// ABOUTBOX "About ROMLIFT Package Builder".
class AboutBox : public QDialog {
 public:
  AboutBox(const std::string& version, QWidget* parent);
};

// WAITDLG: "Please Wait ... " over the current step's text (1151) while a
// worker runs.  The user cannot close it (Esc, its close box) until the
// worker has finished and been joined.
class WaitDlg : public QDialog, private core::ThreadedWait::View {
 public:
  explicit WaitDlg(QWidget* parent);
  core::WaitDialog& Wait() { return wait_; }
  bool WorkerRunning() const { return wait_.Running(); }
  void reject() override;

 private:
  void RunModalLoop() override;
  void ShowStatus(const std::string& text) override;
  void CloseModal() override;

  QLabel* status_;
  core::ThreadedWait wait_;
};

}  // namespace builder::gui
