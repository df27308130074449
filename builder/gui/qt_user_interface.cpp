/*
 * Implements core::UserInterface with Qt message boxes and QFileDialog choosers. Each box or
 * chooser is parented to Owner(), which is the active modal dialog or else the main window, and
 * each chooser opens in StartFolder(). The core's "Name (*.a;*.b)" filters are rewritten into Qt's
 * blank-separated form. The choosers are held in unique_ptr, so each is deleted when its function
 * returns.
 */
#include "builder/gui/qt_user_interface.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

namespace builder::gui {

// Cuts the name at its first '(' and rebuilds the pattern list with blanks. For "Images
// (*.bin;*.img)" with "*.bin;*.img", the result is "Images (*.bin *.img)"; a name with no '(' is
// kept whole.
QString QtNameFilter(const std::string& name, const std::string& patterns) {
  QString label = Q(name);
  const qsizetype open = label.indexOf('(');
  if (open >= 0) label.truncate(open);
  QString spaced = Q(patterns);
  spaced.replace(';', ' ');
  return label.trimmed() + " (" + spaced + ")";
}

QWidget* QtUserInterface::Owner() const {
  // The modal widget comes first, so a box raised from inside a dialog stays over that dialog
  // rather than over the main window.
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return parent_;
}

QString QtUserInterface::StartFolder() const {
  // The project's folder is used only while it is set and still exists; otherwise the process's
  // current directory is used.
  if (state_ != nullptr && !state_->project.projectFolder.empty() &&
      QDir(Q(state_->project.projectFolder)).exists()) {
    return Q(state_->project.projectFolder);
  }
  return QDir::currentPath();
}

void QtUserInterface::ShowWarning(std::string_view caption, std::string_view text) {
  QMessageBox box(QMessageBox::Warning, Q(caption), Q(text), QMessageBox::Ok, Owner());
  box.setObjectName("MessageBox");
  box.exec();
}

core::UserInterface::Answer QtUserInterface::AskYesNoCancel(std::string_view caption,
                                                            std::string_view text) {
  QMessageBox box(QMessageBox::NoIcon, Q(caption), Q(text),
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, Owner());
  box.setObjectName("QuestionBox");
  // Any result other than Yes or No, for instance from closing the box, counts as Cancel.
  switch (box.exec()) {
    case QMessageBox::Yes:
      return Answer::kYes;
    case QMessageBox::No:
      return Answer::kNo;
    default:
      return Answer::kCancel;
  }
}

namespace {

QFileDialog* MakeDialog(QWidget* owner, const QString& title, const QStringList& filters,
                        const QString& folder) {
  // The caller owns the dialog; each caller here holds it in a unique_ptr.
  auto* dialog = new QFileDialog(owner, title);
  dialog->setObjectName("FileDialog");
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setOption(QFileDialog::ReadOnly, false);
  if (!filters.isEmpty()) dialog->setNameFilters(filters);
  dialog->setDirectory(folder);
  return dialog;
}

core::FileDialogs::Result RunProjectDialog(QWidget* owner, const QString& folder,
                                           const core::FileDialogRequest& request, bool save,
                                           std::string& path) {
  std::unique_ptr<QFileDialog> dialog(MakeDialog(
      owner, Q(request.title), {QtNameFilter(request.filterName, request.pattern)}, folder));
  dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  // The overwrite question is switched off only when the request asks for that, and only for
  // saving.
  if (save && !request.confirmOverwrite) dialog->setOption(QFileDialog::DontConfirmOverwrite);
  if (!request.suggestedName.empty()) dialog->selectFile(Q(request.suggestedName));
  // A rejected dialog and an accepted one with no file both count as cancelled, and path is then
  // left untouched.
  if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
    return core::FileDialogs::Result::kCancelled;
  }
  path = S(dialog->selectedFiles().front());
  return core::FileDialogs::Result::kChosen;
}

}  // namespace

core::FileDialogs::Result QtUserInterface::ChooseOpen(const core::FileDialogRequest& request,
                                                      std::string& path) {
  return RunProjectDialog(Owner(), StartFolder(), request, false, path);
}

core::FileDialogs::Result QtUserInterface::ChooseSave(const core::FileDialogRequest& request,
                                                      std::string& path) {
  return RunProjectDialog(Owner(), StartFolder(), request, true, path);
}

bool QtUserInterface::ChooseFiles(const core::ChooserRequest& request,
                                  std::vector<std::string>& paths) {
  QStringList filters;
  for (const auto& [name, patterns] : request.filters) filters << QtNameFilter(name, patterns);
  std::unique_ptr<QFileDialog> dialog(
      MakeDialog(Owner(), Q(request.title), filters, StartFolder()));
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  if (dialog->exec() != QDialog::Accepted) return false;
  // paths is cleared only after acceptance, so a cancel leaves the caller's list as it was; an
  // accepted dialog with no files still returns false.
  paths.clear();
  for (const QString& file : dialog->selectedFiles()) paths.push_back(S(file));
  return !paths.empty();
}

bool QtUserInterface::ChooseFolder(std::string_view title, std::string& path) {
  std::unique_ptr<QFileDialog> dialog(MakeDialog(Owner(), Q(title), {}, StartFolder()));
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return false;
  path = S(dialog->selectedFiles().front());
  return true;
}

}  // namespace builder::gui
