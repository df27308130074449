/*
 * Builds each of the builder's dialogs in code from grid rows (label, edit, optional "..." button)
 * and an OK/Cancel row, with object names set to control numbers. Each OK click hands the
 * controls' text to a presenter or editor, and the dialog accepts only when that call returns
 * true; Cancel always rejects. Browse buttons go through the UserInterface choosers and change an
 * edit only when the user chose something. WaitDlg is both the Qt dialog and the ThreadedWait
 * view: worker calls are queued onto the dialog's thread, and its reject refuses to close while
 * the worker runs.
 */
#include "builder/gui/dialogs.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QVBoxLayout>

namespace builder::gui {

namespace {

// Sets the object name and returns the same pointer, so a widget can be created, named and stored
// in one expression.
template <typename Widget>
Widget* Named(Widget* widget, const char* name) {
  widget->setObjectName(name);
  return widget;
}

// Parented to `parent`, so Qt deletes the button along with its dialog.
QPushButton* Button(const char* text, const char* id, QWidget* parent) {
  return Named(new QPushButton(text, parent), id);
}

// A row "Label  [edit] [...]" of a grid; the "..." button only when `browseId`.
QLineEdit* PathRow(QGridLayout* grid, int row, const char* label, const char* editId,
                   const char* browseId, QPushButton** browse, QWidget* parent) {
  // Column 0 takes the label, 1 the edit and 2 the optional button; the label is owned by `parent`
  // but not kept anywhere.
  grid->addWidget(new QLabel(label, parent), row, 0);
  auto* edit = Named(new QLineEdit(parent), editId);
  edit->setMinimumWidth(280);
  grid->addWidget(edit, row, 1);
  // With a null `browseId` no button is made and `*browse` keeps what it held, so a caller reusing
  // one pointer must use it right after a row that has a button.
  if (browseId != nullptr) {
    auto* button = Button("...", browseId, parent);
    button->setFixedWidth(32);
    grid->addWidget(button, row, 2);
    if (browse != nullptr) *browse = button;
  }
  return edit;
}

// Only Cancel is wired here, to reject; OK comes back through `ok` so that each dialog connects it
// to its own check before accepting.
QHBoxLayout* OkCancel(QDialog* dialog, const char* okId, const char* cancelId, QPushButton** ok) {
  auto* row = new QHBoxLayout;
  row->addStretch();
  auto* okButton = Button("OK", okId, dialog);
  // As the default button, OK is also pressed by Enter, which runs the same check as a click.
  okButton->setDefault(true);
  auto* cancel = Button("Cancel", cancelId, dialog);
  row->addWidget(okButton);
  row->addWidget(cancel);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  *ok = okButton;
  return row;
}

// A "..." button that fills `edit` from a folder chooser.
void BrowseFolder(QPushButton* button, QLineEdit* edit, core::UserInterface& ui) {
  // The edit is the connection's context object, so the connection ends when the edit is
  // destroyed; `ui` is captured by reference and must outlive the dialog. A cancelled chooser
  // leaves the text alone.
  QObject::connect(button, &QPushButton::clicked, edit, [edit, &ui] {
    std::string path;
    if (ui.ChooseFolder("Select Folder", path)) edit->setText(Q(path));
  });
}

// A "..." button that fills `edit` from a file chooser.
void BrowseFile(QPushButton* button, QLineEdit* edit, core::UserInterface& ui,
                core::ChooserRequest request) {
  // `request` is copied into the closure, so the caller's value need not live on; the first chosen
  // path fills the edit.
  QObject::connect(button, &QPushButton::clicked, edit, [edit, &ui, request] {
    std::vector<std::string> paths;
    if (ui.ChooseFiles(request, paths)) edit->setText(Q(paths.front()));
  });
}

// A chooser request with one filter, e.g. ("CFG Files (*.cfg)", "*.cfg") gives the title "Select
// File" and that single filter pair.
core::ChooserRequest FileRequest(const char* filterName, const char* pattern) {
  core::ChooserRequest request;
  request.title = "Select File";
  request.filters.emplace_back(filterName, pattern);
  return request;
}

}  // namespace

// ---- NEWPROJDLG ---------------------------------------------------------------

NewProjectDialog::NewProjectDialog(core::BuilderState& state, QWidget* parent)
    : QDialog(parent), state_(state) {
  setObjectName("NEWPROJDLG");
  setWindowTitle("New ROMLIFT Package");
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  name_ = PathRow(grid, 0, "Package Name", "1162", nullptr, nullptr, this);
  // The length limit stops typing past the package name size; AcceptNewProjectName still decides
  // on OK whether the name is taken.
  name_->setMaxLength(static_cast<int>(core::kPackageNameMax));
  name_->clear();
  layout->addLayout(grid);
  QPushButton* ok = nullptr;
  layout->addLayout(OkCancel(this, "1120", "1121", &ok));
  // When AcceptNewProjectName returns false the dialog stays open and the user can change the
  // name.
  connect(ok, &QPushButton::clicked, this, [this] {
    if (core::AcceptNewProjectName(state_, S(name_->text()))) accept();
  });
}

// ---- ADDFILEDLG ---------------------------------------------------------------

AddFileDialog::AddFileDialog(core::ProjectEditor& editor, core::UserInterface& ui,
                             core::AddFileMode mode, QWidget* parent)
    : QDialog(parent), editor_(editor) {
  setObjectName("ADDFILEDLG");
  setWindowTitle("Add Image File");
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel("Partition Type", this), 0, 0);
  type_ = Named(new QComboBox(this), "1052");
  for (const auto& name : editor.OfferedTypes(mode)) type_->addItem(Q(name));
  // With no offered types the combo box has no current item (-1), and currentText() is then empty.
  type_->setCurrentIndex(type_->count() > 0 ? 0 : -1);
  // The type can be chosen only when adding; in other modes the combo box is shown but locked.
  type_->setEnabled(mode == core::AddFileMode::kAdd);
  grid->addWidget(type_, 0, 1);
  QPushButton* browse = nullptr;
  // Row 1 has a browse button, which `browse` receives for the connection below.
  path_ = PathRow(grid, 1, "Image File", "1030", "1032", &browse, this);
  path_->setText(Q(editor.InitialImagePath(mode)));
  layout->addLayout(grid);
  QPushButton* ok = nullptr;
  layout->addLayout(OkCancel(this, "1034", "1035", &ok));

  // activated and textEdited fire only on user action, so the initial path set from code is not
  // reported as an edit.
  connect(type_, &QComboBox::activated, this, [this] { editor_.NoteAddFileEdit(); });
  connect(path_, &QLineEdit::textEdited, this, [this] { editor_.NoteAddFileEdit(); });
  connect(browse, &QPushButton::clicked, this, [this, &ui] {
    std::vector<std::string> paths;
    // The chooser's filter comes from the type selected now; a cancelled chooser changes nothing.
    if (!ui.ChooseFiles(editor_.ImageFileRequest(S(type_->currentText())), paths)) return;
    path_->setText(Q(editor_.ShortenImagePath(paths.front())));
    // Reported by hand, because setText above does not emit textEdited.
    editor_.NoteAddFileEdit();
  });
  // `mode` is captured by value; AcceptImage gets the type text and the path and decides whether
  // the dialog closes.
  connect(ok, &QPushButton::clicked, this, [this, mode] {
    if (editor_.AcceptImage(mode, S(type_->currentText()), S(path_->text()))) accept();
  });
}

// ---- GENDLG and GENLOCALDLG -------------------------------------------------

GenerateDialog::GenerateDialog(core::GenerateDialogPresenter& presenter, core::UserInterface& ui,
                               QWidget* parent)
    : QDialog(parent), presenter_(presenter), initial_(presenter.Initial()) {
  // LocalMode picks one of two layouts: the version and client rows only in the normal dialog, the
  // local mode folder row only in the local one. Pointers of rows not made stay null, and Read
  // checks them.
  const bool local = presenter.LocalMode();
  setObjectName(local ? "GENLOCALDLG" : "GENDLG");
  setWindowTitle(Q(initial_.caption));
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  // `row` counts up as rows are added, so neither layout leaves a gap; e.g. the output row lands
  // on row 1 normally and on row 0 in local mode.
  int row = 0;
  QPushButton* browse = nullptr;
  if (!local) {
    version_ = PathRow(grid, row++, "Version", "1105", nullptr, nullptr, this);
    version_->setMaxLength(static_cast<int>(core::kVersionMax));
  }
  // `browse` now holds this row's button, so BrowseFolder must be wired before the next PathRow
  // overwrites it.
  output_ = PathRow(grid, row++, "Output Directory", "1109", "1101", &browse, this);
  output_->setText(Q(initial_.outputFolder));
  BrowseFolder(browse, output_, ui);
  utility_ = PathRow(grid, row++, "ROMLIFT Utility", "1104", "1106", &browse, this);
  utility_->setText(Q(initial_.utilityPath));
  BrowseFile(browse, utility_, ui, FileRequest("Executable Files (*.exe)", "*.exe"));
  library_ = PathRow(grid, row++, "ROMLIFT DLL", "1160", "1161", &browse, this);
  library_->setText(Q(initial_.libraryPath));
  // The edit and its button are enabled or disabled together, as the initial fields say.
  library_->setEnabled(initial_.libraryEnabled);
  browse->setEnabled(initial_.libraryEnabled);
  BrowseFile(browse, library_, ui, FileRequest("Library Files (*.dll)", "*.dll"));
  if (!local) {
    client_ = PathRow(grid, row++, "Client Directory", "1110", nullptr, nullptr, this);
    client_->setText(Q(initial_.clientDir));
    // A read-only edit still shows its text, and Read still copies it back.
    client_->setReadOnly(!initial_.clientDirEditable);
  } else {
    localDir_ = PathRow(grid, row++, "Local Mode Directory", "1156", nullptr, nullptr, this);
    localDir_->setText(Q(initial_.localModeDir));
  }
  uldr_ = PathRow(grid, row++, "ULDR SETTINGS", "1158", "1159", &browse, this);
  uldr_->setText(Q(initial_.uldrSettingsPath));
  uldr_->setEnabled(initial_.uldrEnabled);
  browse->setEnabled(initial_.uldrEnabled);
  BrowseFile(browse, uldr_, ui, FileRequest("CFG Files (*.cfg)", "*.cfg"));
  // One checkbox whose text, control number and initial value all depend on the mode.
  images_ = Named(new QCheckBox(local ? "Copy Image Files" : "Include Images", this),
                  local ? "1139" : "1140");
  images_->setChecked(local ? initial_.copyImages : initial_.includeImages);
  grid->addWidget(images_, row++, 1);
  layout->addLayout(grid);
  QPushButton* ok = nullptr;
  layout->addLayout(OkCancel(this, local ? "1135" : "1122", local ? "1136" : "1123", &ok));
  // Accept gets every field at once, and the dialog closes only when it returns true.
  connect(ok, &QPushButton::clicked, this, [this] {
    if (presenter_.Accept(Read())) accept();
  });
}

core::GenerateFields GenerateDialog::Read() const {
  // Starts from the initial fields, so fields with no control here (such as the caption and
  // enabled flags) pass through unchanged.
  core::GenerateFields fields = initial_;
  if (version_ != nullptr) fields.version = S(version_->text());
  fields.outputFolder = S(output_->text());
  fields.utilityPath = S(utility_->text());
  fields.libraryPath = S(library_->text());
  if (client_ != nullptr) fields.clientDir = S(client_->text());
  if (localDir_ != nullptr) fields.localModeDir = S(localDir_->text());
  fields.uldrSettingsPath = S(uldr_->text());
  // Both fields take the one checkbox's state, since the dialog shows only one of them in either
  // mode.
  fields.includeImages = images_->isChecked();
  fields.copyImages = images_->isChecked();
  return fields;
}

// ---- INSAPDDLG ------------------------------------------------------------------

InstallDialog::InstallDialog(core::InstallDialogPresenter& presenter, QWidget* parent)
    : QDialog(parent), presenter_(presenter) {
  setObjectName("INSAPDDLG");
  setWindowTitle(Q(presenter.Caption()));
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel("Server IP Address", this), 0, 0);
  server_ = Named(new QComboBox(this), "1112");
  // Editable, so the user may type an address that is not in the recent list.
  server_->setEditable(true);
  for (const auto& address : presenter.RecentServers()) server_->addItem(Q(address));
  // No entry is preselected and the edit text is emptied, so the dialog opens blank even with
  // recent servers.
  server_->setCurrentIndex(-1);
  server_->setEditText("");
  grid->addWidget(server_, 0, 1);
  user_ = PathRow(grid, 1, "Server FTP User", "1113", nullptr, nullptr, this);
  password_ = PathRow(grid, 2, "Server FTP Password", "1114", nullptr, nullptr, this);
  // Password echo only hides the typed text; Read still gets it as plain text.
  password_->setEchoMode(QLineEdit::Password);
  folder_ = PathRow(grid, 3, "Server Package Directory", "1115", nullptr, nullptr, this);
  savePassword_ = Named(new QCheckBox("Save Password", this), "1118");
  images_ = Named(new QCheckBox("Install Images", this), "1119");
  images_->setChecked(true);
  grid->addWidget(savePassword_, 4, 1);
  grid->addWidget(images_, 5, 1);
  layout->addLayout(grid);
  QPushButton* ok = nullptr;
  layout->addLayout(OkCancel(this, "1116", "1117", &ok));

  // Picking a recent server hands the index and the current fields to the presenter, which may
  // change them; Show then writes user, password, folder and the save flag back, leaving the
  // server text and Install Images as they are.
  connect(server_, &QComboBox::activated, this, [this](int index) {
    core::InstallFields fields = Read();
    presenter_.SelectRecent(index, fields);
    Show(fields);
  });
  // Typing in the server box lets the presenter refill the other fields in the same way.
  connect(server_->lineEdit(), &QLineEdit::textEdited, this, [this] {
    core::InstallFields fields = Read();
    presenter_.ServerTextEdited(fields);
    Show(fields);
  });
  connect(ok, &QPushButton::clicked, this, [this] {
    if (presenter_.Accept(Read())) accept();
  });
}

core::InstallFields InstallDialog::Read() const {
  core::InstallFields fields;
  // For an editable combo box currentText is the edit's text, so a typed address counts as well as
  // a picked one.
  fields.server = S(server_->currentText());
  fields.user = S(user_->text());
  fields.password = S(password_->text());
  fields.packageDir = S(folder_->text());
  fields.savePassword = savePassword_->isChecked();
  fields.installImages = images_->isChecked();
  return fields;
}

void InstallDialog::Show(const core::InstallFields& fields) {
  user_->setText(Q(fields.user));
  password_->setText(Q(fields.password));
  folder_->setText(Q(fields.packageDir));
  savePassword_->setChecked(fields.savePassword);
}

// ---- GenAPDDlg ------------------------------------------------------------------

ApdDialog::ApdDialog(core::ApdDialogPresenter& presenter, QWidget* parent) : QDialog(parent) {
  setObjectName("GenAPDDlg");
  setWindowTitle(Q(presenter.Caption()));
  // Modeless: the dialog does not block the other windows while shown.
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  auto* folder = PathRow(grid, 0, "Server Package Directory", "1131", nullptr, nullptr, this);
  layout->addLayout(grid);
  QPushButton* ok = nullptr;
  layout->addLayout(OkCancel(this, "1132", "1133", &ok));
  // `presenter` is captured by reference, as the class keeps no member for it, so it must outlive
  // the dialog.
  connect(ok, &QPushButton::clicked, this, [this, &presenter, folder] {
    if (presenter.Accept(S(folder->text()))) accept();
  });
}

// ---- GARDLG and ARCDLG ------------------------------------------------------------

ArchiveDialog::ArchiveDialog(core::ArchiveDialogPresenter& presenter, core::UserInterface& ui,
                             QWidget* parent)
    : QDialog(parent) {
  // Gar() picks between two layouts of the same shape; only the second row differs, a folder
  // chooser for GAR and otherwise a file chooser with the presenter's image request.
  const bool gar = presenter.Gar();
  setObjectName(gar ? "GARDLG" : "ARCDLG");
  setWindowTitle(gar ? "Build GAR File" : "Build Application Image");
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  QPushButton* browse = nullptr;
  QLineEdit* first = nullptr;
  QLineEdit* second = nullptr;
  if (gar) {
    first = PathRow(grid, 0, "Source Folder", "1163", "1164", &browse, this);
    BrowseFolder(browse, first, ui);
    second = PathRow(grid, 1, "Destination Folder", "1165", "1166", &browse, this);
    BrowseFolder(browse, second, ui);
  } else {
    first = PathRow(grid, 0, "Root Folder", "1152", "1153", &browse, this);
    BrowseFolder(browse, first, ui);
    second = PathRow(grid, 1, "Image File", "1154", "1155", &browse, this);
    BrowseFile(browse, second, ui, presenter.CarImageRequest());
  }
  layout->addLayout(grid);
  QPushButton* ok = nullptr;
  layout->addLayout(OkCancel(this, "1", "2", &ok));
  // `first` and `second` are pointers to edits this dialog owns; the presenter, captured by
  // reference, must outlive it.
  connect(ok, &QPushButton::clicked, this, [this, &presenter, first, second] {
    if (presenter.Accept(S(first->text()), S(second->text()))) accept();
  });
}

// ---- ABOUTBOX ---------------------------------------------------------------------

AboutBox::AboutBox(const std::string& version, QWidget* parent) : QDialog(parent) {
  setObjectName("ABOUTBOX");
  setWindowTitle("About ROMLIFT Package Builder");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("ROMLIFT Package Builder", this));
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("Version", this));
  // The version sits in its own named label, so it can be addressed apart from the fixed text.
  row->addWidget(Named(new QLabel(Q(version), this), "1073"));
  row->addStretch();
  layout->addLayout(row);
  auto* ok = Button("OK", "1036", this);
  ok->setDefault(true);
  layout->addWidget(ok, 0, Qt::AlignRight);
  // OK accepts directly, as there is nothing to check.
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

// ---- WAITDLG ----------------------------------------------------------------------

WaitDlg::WaitDlg(QWidget* parent)
    : QDialog(parent),
      status_(Named(new QLabel(this), "1151")),
      wait_(static_cast<core::ThreadedWait::View&>(*this), [this](std::function<void()> task) {
        // A queued invokeMethod runs each task later on the dialog's thread, in the order posted,
        // as ThreadedWait requires. status_ is declared before wait_, so the label exists before
        // wait_ is built around this view.
        QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
      }) {
  setObjectName("WAITDLG");
  // CustomizeWindowHint with no title hints turns off the default title bar hints.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* please = new QLabel("Please Wait ... ", this);
  please->setAlignment(Qt::AlignCenter);
  QFont big = please->font();
  big.setPointSize(12);
  please->setFont(big);
  status_->setAlignment(Qt::AlignCenter);
  status_->setMinimumWidth(260);
  layout->addWidget(please);
  layout->addWidget(status_);
}

// MayClose turns true only once End's queued closure has joined the worker; that closure then
// closes through CloseModal, so the normal end never comes through here.
void WaitDlg::reject() {
  // Esc and the close box: refused while the worker runs, so the caller
  // never reads a status the worker has not written yet.
  if (wait_.MayClose()) QDialog::reject();
}

void WaitDlg::RunModalLoop() {
  // Cleared so that a new run does not open showing the last step of the previous one.
  status_->clear();
  // exec's nested event loop also runs the tasks queued by the post function, until CloseModal
  // calls done.
  exec();
}

void WaitDlg::ShowStatus(const std::string& text) { status_->setText(Q(text)); }

// done ends exec directly; End's closure has set running to false before calling this.
void WaitDlg::CloseModal() { done(QDialog::Accepted); }

}  // namespace builder::gui
