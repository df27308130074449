/*
 * Presents the builder's dialogs and main window over the shared BuilderState. The generate
 * dialog's fields are filled from the state, and the dialogs' Accept methods cut each entry to its
 * limit, store it in the settings or project and refuse at the first required entry left empty.
 * MainPresenter owns the project editor and the APD dialog presenter, sets File menu entries by
 * whether a project is open, and runs opening, saving, closing and the build commands. Commands
 * that read the project commit the editor's fields first, and long work runs through
 * RunWaitOperation behind the view's wait dialog.
 */
#include "builder/core/main_presenter.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "builder/core/archive_build.h"
#include "builder/core/catalogue.h"
#include "builder/core/deploy.h"
#include "builder/core/descriptor.h"
#include "builder/core/gar_writer.h"
#include "builder/core/generation.h"
#include "builder/core/package_file.h"
#include "builder/core/recent_lists.h"
#include "common/whole_file.h"
#include "platform/desktop/paths.h"

namespace builder::core {

namespace {

using platform::desktop::SplitPath;

// Truncates instead of refusing, so an over-long entry is kept shortened; text of at most `size`
// characters passes unchanged.
std::string Cut(std::string text, std::size_t size) {
  if (text.size() > size) text.resize(size);
  return text;
}

const char* const kProjectFilter = "ROMLIFT Project File (*.rlp)";
const char* const kProjectPattern = "*.rlp";

}  // namespace

// ---- GENDLG and GENLOCALDLG ----------------------------------------------

GenerateFields GenerateDialogPresenter::Initial() {
  // Both run before any value is read below, so what they set in the state shows in the fields.
  FindDeviceTools(state_);
  SetOutputFolder(state_);
  const auto& settings = state_.settings;
  const std::string& device = state_.project.deviceName;
  GenerateFields fields;
  fields.caption = localMode_ ? "Generating Local Mode for Package " + state_.project.packageName
                              : std::string("Generate Package");
  // Local mode offers no output folder, so the user has to give one; Accept refuses it empty.
  fields.outputFolder = localMode_ ? "" : state_.project.outputFolder;
  fields.utilityPath = settings.utilityPath;
  fields.libraryPath = settings.libraryPath;
  fields.libraryEnabled = !settings.libraryPath.empty();
  // Corvane and 415 devices get an editable "\temp"; 6161, CE6 and newer devices a fixed "\temp";
  // all others "\windows". Only Corvane devices enable the loader settings file.
  if (IsCorvaneDevice(device) || Is415Device(device)) {
    fields.clientDir = "\\temp";
    fields.clientDirEditable = true;
  } else if (Is6161Device(device) || IsCe6Device(device) || IsNewerDevice(device)) {
    fields.clientDir = "\\temp";
  } else {
    fields.clientDir = "\\windows";
  }
  fields.localModeDir = "\\Storage Card";
  fields.uldrSettingsPath = settings.uldrSettingsPath;
  fields.uldrEnabled = IsCorvaneDevice(device);
  return fields;
}

bool GenerateDialogPresenter::Accept(const GenerateFields& fields) {
  auto& settings = state_.settings;
  auto& project = state_.project;
  auto refuse = [&](const char* text) {
    ShowInformationError(state_, text);
    return false;
  };
  // Package-file mode stores images, version and client directory; local mode stores the
  // local-mode directory and whether images are copied. In both, the library is required only when
  // one was found.
  if (!localMode_) {
    settings.includeImages = fields.includeImages ? 1 : 0;
    // Each entry is stored before it is checked, so a refusal leaves it and the entries before it
    // in the state.
    settings.utilityPath = Cut(fields.utilityPath, kPathMax);
    if (settings.utilityPath.empty()) return refuse("ROMLIFT Utility required");
    settings.version = Cut(fields.version, kVersionMax);
    if (settings.version.empty()) return refuse("Please enter a version.");
    settings.libraryPath = Cut(fields.libraryPath, kPathMax);
    if (settings.libraryPath.empty() && settings.libraryFound != 0) {
      return refuse("ROMLIFT DLL required");
    }
    project.outputFolder = Cut(fields.outputFolder, kPathMax);
    if (project.outputFolder.empty()) return refuse("Output Directory required");
    settings.clientDir = Cut(fields.clientDir, kPathMax);
    if (settings.clientDir.empty()) return refuse("Client Directory required");
  } else {
    settings.utilityPath = Cut(fields.utilityPath, kPathMax);
    if (settings.utilityPath.empty()) return refuse("ROMLIFT Utility required");
    project.outputFolder = Cut(fields.outputFolder, kPathMax);
    if (project.outputFolder.empty()) return refuse("Output Directory required");
    settings.libraryPath = Cut(fields.libraryPath, kPathMax);
    if (settings.libraryPath.empty() && settings.libraryFound != 0) {
      return refuse("ROMLIFT DLL required");
    }
    settings.localModeDir = Cut(fields.localModeDir, kPathMax);
    if (settings.localModeDir.empty()) return refuse("Local Mode Directory required");
    settings.installImages = fields.copyImages ? 1 : 0;
  }
  // Folders of this desktop take "/" when they name none of their own.
  platform::desktop::AppendSeparator(project.outputFolder, '/');
  // Stored in both modes without a check; left empty, LoaderSettingsOption adds no "-4 ".
  settings.uldrSettingsPath = Cut(fields.uldrSettingsPath, kPathMax);
  editor_.CommitFields();
  // Recorded only after every check passed, so a refused dialog keeps the earlier mode.
  settings.localMode = localMode_ ? 1 : 0;
  return true;
}

// ---- INSAPDDLG ------------------------------------------------------------

std::string InstallDialogPresenter::Caption() const {
  return "Installing Package " + state_.project.packageName + " version " + state_.settings.version;
}

std::vector<std::string> InstallDialogPresenter::RecentServers() const {
  std::vector<std::string> servers;
  // Sessions without a server are skipped, so list positions do not match recentSessions;
  // SelectRecent counts the same way.
  for (const auto& session : state_.recentSessions) {
    if (!session.serverAddress.empty()) servers.push_back(session.serverAddress);
  }
  return servers;
}

void InstallDialogPresenter::SelectRecent(int index, InstallFields& fields) {
  // Only sessions with a server are counted: with sessions A, one without a server, then B, index
  // 1 fills from B. An index past the end changes nothing.
  int seen = 0;
  for (const auto& session : state_.recentSessions) {
    if (session.serverAddress.empty()) continue;
    if (seen++ != index) continue;
    fields.server = session.serverAddress;
    fields.user = session.user;
    fields.password = session.password;
    fields.packageDir = session.packageDir;
    // The save-password box starts ticked only when a password was stored.
    fields.savePassword = !session.password.empty();
    filledBySelection_ = true;
    return;
  }
}

void InstallDialogPresenter::ServerTextEdited(InstallFields& fields) {
  // Only the first edit after a selection clears the filled-in login and folder, so a chosen
  // server's credentials do not stay paired with another address; later edits change nothing until
  // the next selection.
  if (!filledBySelection_) return;
  filledBySelection_ = false;
  fields.user.clear();
  fields.password.clear();
  fields.packageDir.clear();
}

bool InstallDialogPresenter::Accept(const InstallFields& fields) {
  auto& settings = state_.settings;
  auto refuse = [&](const char* text) {
    ShowInformationError(state_, text);
    return false;
  };
  settings.serverAddress = Cut(fields.server, kServerTextMax);
  if (settings.serverAddress.empty()) return refuse("Please enter a server IP address.");
  settings.ftpUser = Cut(fields.user, kServerTextMax);
  if (settings.ftpUser.empty()) return refuse("Please enter an FTP user.");
  settings.ftpPassword = Cut(fields.password, kServerTextMax);
  if (settings.ftpPassword.empty()) return refuse("Please enter an FTP password.");
  settings.serverPackageDir = Cut(fields.packageDir, kPathMax);
  if (settings.serverPackageDir.empty()) {
    return refuse("Please enter a Server Package Directory.");
  }
  settings.installImages = fields.installImages ? 1 : 0;
  // The password goes into the recent session only when the user asked to save it; the settings
  // keep it either way.
  AddRecentSession(state_, settings.serverAddress, settings.ftpUser,
                   fields.savePassword ? settings.ftpPassword : std::string(),
                   settings.serverPackageDir, true);
  return true;
}

// ---- GenAPDDlg --------------------------------------------------------------

std::string ApdDialogPresenter::Caption() const {
  return "Generating APD for Package " + state_.project.packageName + " version " +
         state_.settings.version;
}

bool ApdDialogPresenter::Accept(const std::string& serverPackageDir) {
  const std::string folder = Cut(serverPackageDir, kPathMax);
  if (folder.empty()) {
    ShowInformationError(state_, "Please enter a Server Package Directory.");
    return false;
  }
  state_.settings.serverPackageDir = folder;
  // Runs after the folder is stored and before the descriptor is written to
  // <outputFolder><packageName>.apd.
  ComputeServerPaths(state_);
  const std::string path = state_.project.outputFolder + state_.project.packageName + ".apd";
  const std::int32_t status = WriteDescriptor(state_, state_.package, path);
  // A failed write shows its status text and returns false, as an empty folder does.
  if (status != 0) {
    ShowErrorBox(state_, FormatStatusText(state_, status));
    return false;
  }
  return true;
}

// ---- GARDLG and ARCDLG ----------------------------------------------------

ChooserRequest ArchiveDialogPresenter::CarImageRequest() const {
  ChooserRequest request;
  request.title = "Specify File";
  request.filters.emplace_back("CAR Files (*.car)", "*.car");
  return request;
}

bool ArchiveDialogPresenter::Accept(const std::string& first, const std::string& second) {
  // Both entries are cut to 259 characters. A GAR build needs both filled; a CAR build checks its
  // pair through CheckCarInput.
  std::string input = Cut(first, 259);
  std::string output = Cut(second, 259);
  std::int32_t status = 0;
  if (gar_) {
    if (input.empty() || output.empty()) status = kStatusFolderRequired;
  } else {
    status = CheckCarInput(input, output);
  }
  if (status != 0) {
    ShowErrorBox(state_, FormatStatusText(state_, status));
    return false;
  }
  if (gar_) {
    // The GAR archive's path is derived from both entries, while the CAR build takes the output
    // entry as given.
    const std::string archive = GarArchivePath(input, output);
    status =
        RunWaitOperation(state_, wait_, [&] { return core::BuildGar(state_, input, archive); });
  } else {
    status = RunWaitOperation(state_, wait_, [&] { return core::BuildCar(state_, input, output); });
  }
  // A failed build returns false just as bad input does.
  return status == 0;
}

// ---- The main window ------------------------------------------------------

MainPresenter::MainPresenter(BuilderState& state, UserInterface& ui, MainView& view)
    : state_(state), ui_(ui), view_(view) {
  // The state's messages go to this interface through a raw pointer, so ui_ must outlive any
  // report the state makes.
  state_.messages = &ui_;
}

FileMenuState MainPresenter::UpdateFileMenu() const {
  FileMenuState menu;
  // One project at a time: New, Open and Recent are off while a project is open, and the project
  // commands are on. Save also needs a project path, so an untitled project goes through Save As.
  const bool open = EditorOpen();
  menu.newProject = !open;
  menu.open = !open;
  menu.recent = !open;
  menu.save = open && !state_.project.projectPath.empty();
  menu.saveAs = open;
  menu.close = open;
  menu.generate = open;
  menu.generateLocal = open;
  menu.generateApd = open;
  menu.install = open;
  // The archive is built from folders, not from the project, so the rule
  // is the same with and without one.
  menu.gar = CanBuildGar(state_);
  return menu;
}

void MainPresenter::ShowProject() {
  editor_ = std::make_unique<ProjectEditor>(state_);
  editor_->Open();
  view_.ShowEditor(*editor_);
}

void MainPresenter::CloseProject() {
  // The APD dialog is closed and its presenter destroyed before the editor goes.
  view_.CloseApdDialog();
  apd_.reset();
  view_.CloseEditor();
  editor_.reset();
  // Closing a project that came from the command line, or one closed for Exit, ends the program.
  if (exitRequested_ || state_.commandLineProject != 0) Exit();
}

void MainPresenter::OpenCommandLineProject() {
  // An open editor or an empty path skips it. The editor opens even when reading fails, after the
  // error box, and the path joins the recent list either way.
  if (EditorOpen() || state_.project.projectPath.empty()) return;
  const std::int32_t status = ReadProject(state_);
  UpdateRecentProjects(state_, state_.project.projectPath, true);
  view_.RecentProjectsChanged();
  SetOutputFolder(state_);
  if (status != 0) ShowErrorBox(state_, FormatStatusText(state_, status));
  ShowProject();
  state_.commandLineProject = 1;
}

void MainPresenter::NewProject() {
  if (EditorOpen()) return;
  if (!view_.RunNewProjectDialog()) return;
  // The typed name is kept here because the project is reset below to a fresh one that keeps only
  // the output folder.
  const std::string typedName = state_.project.packageName;

  Project fresh;
  fresh.outputFolder = state_.project.outputFolder;
  state_.project = fresh;
  state_.settings.version.clear();

  FileDialogRequest request;
  request.title = "Create ROMLIFT Project As";
  request.filterName = kProjectFilter;
  request.pattern = kProjectPattern;
  request.suggestedName = typedName + ".rlp";
  request.confirmOverwrite = true;
  std::string path;
  if (ui_.ChooseSave(request, path) != FileDialogs::Result::kChosen || path.empty()) return;
  // A name without an extension gets ".rlp": "proj" becomes "proj.rlp", while "proj.txt" stays as
  // chosen.
  if (SplitPath(path).extension.empty()) path += ".rlp";
  if (path.size() > kPathMax) {
    ShowInformationError(state_, "Unable to save project.");
    return;
  }
  // The file's base name becomes the package name, so it passes the same
  // rule as a name typed anywhere else.
  const std::string name = SplitPath(path).name;
  if (!IsValidNewProjectName(name)) {
    ShowInformationError(state_, "Please enter a package name.");
    return;
  }
  // The new project starts as an empty file, put in place whole.
  if (!common::WriteWholeFile(path, "", 0, nullptr)) {
    ShowInformationError(state_, "Unable to save project.");
    return;
  }
  state_.project.projectPath = path;
  state_.project.packageName = name;
  SetOutputFolder(state_);
  state_.project.projectFolder = SplitPath(path).DriveAndFolder();
  ShowProject();
}

void MainPresenter::Open() {
  if (EditorOpen()) return;
  const std::int32_t status = OpenProject(state_, ui_);
  // A status of -1 returns at once: no recent-list refresh and no editor.
  if (status == -1) return;
  view_.RecentProjectsChanged();
  if (status != 0) ShowErrorBox(state_, FormatStatusText(state_, status));
  ShowProject();
}

void MainPresenter::OpenRecent(std::size_t index) {
  if (EditorOpen() || index >= state_.recentProjects.size()) return;
  const std::string path = state_.recentProjects[index];
  if (path.empty()) return;
  std::error_code error;
  // A recent project must be a regular file that is readable and writable; otherwise it is dropped
  // from the recent list and nothing opens.
  const bool usable =
      std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), R_OK | W_OK) == 0;
  if (!usable) {
    UpdateRecentProjects(state_, path, false);
    state_.project.projectPath.clear();
    view_.RecentProjectsChanged();
    return;
  }
  state_.project.projectPath = path;
  SetOutputFolder(state_);
  const std::int32_t status = ReadProject(state_);
  if (status != 0) ShowErrorBox(state_, FormatStatusText(state_, status));
  ShowProject();
}

void MainPresenter::Save() {
  if (!EditorOpen() || state_.project.projectPath.empty()) return;
  // Fields are committed first so the file gets what the editor shows.
  editor_->CommitFields();
  WriteProject(state_);
}

void MainPresenter::SaveAs() {
  if (!EditorOpen()) return;
  editor_->CommitFields();
  SaveProjectAs(state_, ui_);
  view_.RecentProjectsChanged();
}

bool MainPresenter::SaveForQuestion() {
  editor_->CommitFields();
  if (!state_.project.projectPath.empty()) {
    WriteProject(state_);
  } else {
    SaveProjectAs(state_, ui_);
    view_.RecentProjectsChanged();
  }
  // Saved only when the write went through; a failed write or a cancelled
  // Save As leaves the project modified.
  return state_.project.modified == 0;
}

void MainPresenter::CloseRequest() {
  // Ignored while a wait dialog is up, so no close runs during a waiting operation.
  if (state_.waitDialog.load() != nullptr) return;
  if (!EditorOpen()) {
    view_.Quit();
    return;
  }
  // An unmodified project closes without asking; answering No closes it without saving.
  if (state_.project.modified != 0) {
    const auto answer = ui_.AskYesNoCancel(kSaveQuestionCaption, kSaveQuestion);
    if (answer == UserInterface::Answer::kCancel ||
        (answer == UserInterface::Answer::kYes && !SaveForQuestion())) {
      // The project stays open, and an Exit that led here is forgotten,
      // so a later Close closes only the project.
      exitRequested_ = false;
      return;
    }
  }
  CloseProject();
}

void MainPresenter::Exit() {
  // The flag makes CloseProject call Exit again once the project is closed; that second
  // CloseRequest, with no editor left open, quits the view.
  exitRequested_ = true;
  CloseRequest();
}

void MainPresenter::Generate(bool localMode) {
  if (!EditorOpen()) return;
  // The editor stays disabled for the whole command; every path below reaches the re-enable at the
  // end.
  view_.SetEditorEnabled(false);
  editor_->CommitFields();
  const std::string& name = state_.project.packageName;
  std::int32_t status = 0;
  // Checked in order: empty name, a name IsValidPackageName refuses (reported with the name), then
  // no device type chosen (index 0).
  if (name.empty()) {
    status = kStatusPackageNameRequired;
  } else if (!IsValidPackageName(name)) {
    state_.SetError(name);
    status = kStatusInvalidPackageName;
  } else if (state_.project.deviceIndex == 0) {
    status = kStatusDeviceTypeRequired;
  }
  if (status != 0) {
    ShowErrorBox(state_, FormatStatusText(state_, status));
  } else {
    GenerateDialogPresenter dialog(state_, *editor_, localMode);
    if (view_.RunGenerateDialog(dialog)) {
      RunWaitOperation(state_, view_.Wait(), [this] { return GeneratePackage(state_); });
      // An empty warning clears the status line, so an old warning does not outlive a clean build.
      view_.ShowStatus(state_.generationWarning.empty() ? ""
                                                        : "Warning: " + state_.generationWarning);
    }
  }
  view_.SetEditorEnabled(true);
}

bool MainPresenter::ReadPackageForCommand() {
  editor_->CommitFields();
  // Reads <outputFolder><packageName>.apf; its header version becomes the version shown in the
  // install and APD captions.
  const std::string path = state_.project.outputFolder + state_.project.packageName + ".apf";
  const std::int32_t status = ReadPackageFile(state_, state_.package, path);
  if (status != 0) {
    ShowErrorBox(state_, FormatStatusText(state_, status));
    return false;
  }
  state_.settings.version = state_.package.headerVersion;
  return true;
}

void MainPresenter::InstallApf() {
  if (!EditorOpen()) return;
  view_.SetEditorEnabled(false);
  if (ReadPackageForCommand()) {
    InstallDialogPresenter dialog(state_);
    if (view_.RunInstallDialog(dialog)) {
      RunWaitOperation(state_, view_.Wait(), [this] { return InstallPackage(state_); });
      view_.ShowStatus(state_.packageWarning.empty() ? "" : "Warning: " + state_.packageWarning);
      // A deploy lock left behind is reported after the status line.
      if (!state_.deployLockLeft.empty())
        ShowInformationError(state_, DeployLockLeftNote(state_.deployLockLeft));
    }
  }
  view_.SetEditorEnabled(true);
}

void MainPresenter::GenerateApd() {
  if (!EditorOpen() || !ReadPackageForCommand()) return;
  // The presenter is made once and reused until CloseProject destroys it.
  if (!apd_) apd_ = std::make_unique<ApdDialogPresenter>(state_);
  view_.ShowApdDialog(*apd_);
}

void MainPresenter::ConvertBmp() {
  ChooserRequest request;
  request.title = "Convert BMP Files";
  request.filters.emplace_back("BMP Files (*.bmp)", "*.bmp");
  request.multiple = true;
  std::vector<std::string> paths;
  // A cancelled chooser or an empty selection does nothing.
  if (!ui_.ChooseFiles(request, paths) || paths.empty()) return;
  RunWaitOperation(state_, view_.Wait(), [&] { return ConvertBitmaps(state_, paths); });
}

void MainPresenter::BuildArchive(bool gar) {
  // GAR building is refused when CanBuildGar says no, matching its menu entry; CAR building has no
  // such check.
  if (gar && !CanBuildGar(state_)) return;
  view_.SetEditorEnabled(false);
  ArchiveDialogPresenter dialog(state_, view_.Wait(), gar);
  view_.RunArchiveDialog(dialog);
  view_.SetEditorEnabled(true);
}

}  // namespace builder::core
