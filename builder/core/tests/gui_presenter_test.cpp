// The rules of the builder's window, exercised without one: the project
// editor's rows and controls, the dialogs' OK checks with their texts, the
// File menu, the save question and the project commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "builder/core/catalogue.h"
#include "builder/core/editor_presenter.h"
#include "builder/core/main_presenter.h"
#include "builder/core/package_file.h"
#include "builder/core/project_file.h"
#include "builder/core/tests/test_support.h"

namespace builder::core {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::WriteText;

// Orders: Boot 1, Splash 2, OS and OS2 3 (OS may be used several times),
// File 7 (no extension list).
constexpr const char* kCatalogue =
    "[Dev]\n"
    "Boot = 1,1,0,bin\n"
    "Splash = 2,2,0,bmp\n"
    "OS = 0,3,1,bin;nb0\n"
    "OS2 = 9,3,0,bin\n"
    "File = 99,7,1,\n"
    "[Corvane]\n"
    "OS = 0,1,0,bin\n"
    "[6161X]\n"
    "OS = 0,1,0,bin\n"
    "[KT1200]\n"
    "OS = 0,1,0,bin\n";

// Boxes, questions and choosers answered from a script.
class ScriptedUi : public UserInterface {
 public:
  // Keeps each warning as a caption and text pair in call order, so a test can check the exact
  // caption and the exact text separately; LastBox reads only the text of the newest pair.
  void ShowWarning(std::string_view caption, std::string_view text) override {
    boxes.emplace_back(std::string(caption), std::string(text));
  }
  // Records each question as "caption: text" so one string comparison checks both, then answers
  // with the oldest scripted answer; a question with no answer queued fails the test and answers
  // Cancel, which leaves an open project open.
  Answer AskYesNoCancel(std::string_view caption, std::string_view text) override {
    questions.push_back(std::string(caption) + ": " + std::string(text));
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected question";
      return Answer::kCancel;
    }
    const Answer answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // Keeps every open request so tests can check its title and suggested name; an empty openPath
  // stands for the user cancelling the chooser.
  Result ChooseOpen(const FileDialogRequest& request, std::string& path) override {
    requests.push_back(request);
    if (openPath.empty()) return Result::kCancelled;
    path = openPath;
    return Result::kChosen;
  }
  // Works like ChooseOpen but reads savePath; the new-project tests read the request this records
  // for its title and suggested file name.
  Result ChooseSave(const FileDialogRequest& request, std::string& path) override {
    requests.push_back(request);
    if (savePath.empty()) return Result::kCancelled;
    path = savePath;
    return Result::kChosen;
  }
  // Hands back the scripted file list, and an empty list reports the chooser as cancelled; titles
  // are kept in call order.
  bool ChooseFiles(const ChooserRequest& request, std::vector<std::string>& paths) override {
    chooserTitles.push_back(request.title);
    paths = files;
    return !files.empty();
  }
  // An empty folder reports the chooser as cancelled; the prompt text is ignored.
  bool ChooseFolder(std::string_view, std::string& path) override {
    path = folder;
    return !folder.empty();
  }

  // Caption and text of each warning, in the order shown.
  std::vector<std::pair<std::string, std::string>> boxes;
  std::vector<std::string> questions;
  // Consumed front first, one answer per question; whatever is left after a test was never asked
  // for.
  std::deque<Answer> answers;
  std::vector<FileDialogRequest> requests;
  std::vector<std::string> chooserTitles;
  // An empty string in any of these three makes the matching chooser report a cancel.
  std::string openPath, savePath, folder;
  std::vector<std::string> files;
};

// Records each window call by name in calls, so tests can check the last call or count calls;
// dialogs run through the optional callbacks below and count as cancelled when no callback is set.
class FakeView : public MainView {
 public:
  void ShowEditor(ProjectEditor&) override { calls.push_back("ShowEditor"); }
  void CloseEditor() override { calls.push_back("CloseEditor"); }
  void Quit() override { calls.push_back("Quit"); }
  void RecentProjectsChanged() override {}
  void SetEditorEnabled(bool) override {}
  // The new-project dialog is not recorded in calls; its result comes from the newProject
  // callback, or false without one.
  bool RunNewProjectDialog() override { return newProject ? newProject() : false; }
  // The generate dialog is recorded first and then answered by the callback, which may change the
  // dialog's state before it returns.
  bool RunGenerateDialog(GenerateDialogPresenter& dialog) override {
    calls.push_back("GenerateDialog");
    return generate ? generate(dialog) : false;
  }
  bool RunInstallDialog(InstallDialogPresenter&) override {
    calls.push_back("InstallDialog");
    return install ? install() : false;
  }
  // The archive dialog is only recorded and always reports cancel, so a test sees that the dialog
  // opened but no build starts.
  bool RunArchiveDialog(ArchiveDialogPresenter&) override {
    calls.push_back("ArchiveDialog");
    return false;
  }
  void ShowApdDialog(ApdDialogPresenter&) override { calls.push_back("ShowApd"); }
  void CloseApdDialog() override { calls.push_back("CloseApd"); }
  // The version is appended to the recorded name, so a test compares a single string such as
  // "About 2.09".
  void ShowAbout(const std::string& version) override { calls.push_back("About " + version); }
  // Only the latest status text is kept; each call overwrites the previous one.
  void ShowStatus(const std::string& text) override { status = text; }
  // The main presenter gets this headless wait dialog, so nothing here needs a real window.
  WaitDialog& Wait() override { return wait; }

  std::vector<std::string> calls;
  std::string status;
  std::function<bool()> newProject;
  std::function<bool(GenerateDialogPresenter&)> generate;
  std::function<bool()> install;
  HeadlessWaitDialog wait;
};

// Shared fixture: a scratch folder holding the catalogue, a program folder, and a state whose
// messages go to the scripted UI.
class PresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ScratchFolder();
    WriteText(folder_ / "rlm.ini", kCatalogue);
    // The rest of the fixture and every test depend on this catalogue; setup stops unless the
    // loader returns more than 1.
    ASSERT_GT(LoadCatalogue(state_, folder_ / "rlm.ini"), 1);
    fs::create_directories(folder_ / "program");
    // The program folder ends in a separator; the File menu test later writes the two zlib DLLs
    // here to turn the GAR command on.
    state_.programFolder = (folder_ / "program").string() + "/";
    // Routes the state's warnings to the scripted UI, so boxes and LastBox see them.
    state_.messages = &ui_;
  }

  // A project of device type Dev with rows of the given types.
  void UseDevice(const std::string& name, const std::vector<std::string>& types = {}) {
    // The name is stored as given and the index is looked up in the loaded catalogue; in
    // DeviceTest, "Dev" comes out as index 1 because index 0 is UNDEFINED.
    state_.project.deviceName = name;
    state_.project.deviceIndex = FindDeviceIndex(state_, name);
    // Rows are named img0.bin, img1.bin and so on by position, so the image list shows where each
    // row ended up after a move.
    for (std::size_t i = 0; i < types.size(); ++i) {
      state_.project.rows.push_back({types[i], "img" + std::to_string(i) + ".bin"});
    }
  }

  // Row type names in list order; insertion tests compare this against the expected order.
  std::vector<std::string> RowTypes() const {
    std::vector<std::string> types;
    for (const auto& row : state_.project.rows) types.push_back(row.typeName);
    return types;
  }
  // Image paths in list order; since UseDevice gives each row its own name, this identifies rows
  // in move tests.
  std::vector<std::string> RowImages() const {
    std::vector<std::string> images;
    for (const auto& row : state_.project.rows) images.push_back(row.imagePath);
    return images;
  }

  // An empty string when no box was shown, so an expected "" means no warning appeared.
  std::string LastBox() const { return ui_.boxes.empty() ? "" : ui_.boxes.back().second; }

  fs::path folder_;
  BuilderState state_;
  ScriptedUi ui_;
};

// ---- The partition list -------------------------------------------------------

struct InsertCase {
  // Label used to name the generated test case.
  const char* name;
  // Types of the rows that exist before the insertion, in list order.
  std::vector<std::string> rows;
  std::string added;
  std::vector<std::string> expected;
};

// Each InsertCase runs once against a fresh fixture.
class InsertionTest : public PresenterTest, public ::testing::WithParamInterface<InsertCase> {};

// The new row is placed by catalogue order, not at the end. For example, with Boot(1), OS(3),
// OS(3), adding Splash(2) puts it after Boot and before the first OS.
TEST_P(InsertionTest, RowLandsInCatalogueOrder) {
  UseDevice("Dev", GetParam().rows);
  ProjectEditor editor(state_);
  editor.Open();
  EXPECT_TRUE(editor.AddPartitionRow(GetParam().added, "new.bin"));
  EXPECT_EQ(RowTypes(), GetParam().expected);
}

// OS2 shares order 3 with OS, so it goes after the last 3 and before File(7); an empty list takes
// the row as its only entry; the row of the uncatalogued type "Ghost" stays at the front and Boot
// goes in after it.
INSTANTIATE_TEST_SUITE_P(
    Orders, InsertionTest,
    ::testing::Values(
        InsertCase{"OrderTwoBetweenOneAndThrees",
                   {"Boot", "OS", "OS"},
                   "Splash",
                   {"Boot", "Splash", "OS", "OS"}},
        InsertCase{"AnotherThreeAfterTheThrees",
                   {"Boot", "OS", "OS", "File"},
                   "OS2",
                   {"Boot", "OS", "OS", "OS2", "File"}},
        InsertCase{"LowestFirst", {"Splash", "OS"}, "Boot", {"Boot", "Splash", "OS"}},
        InsertCase{"EmptyList", {}, "OS", {"OS"}},
        InsertCase{"UnknownRowsArePassedOver", {"Ghost", "OS"}, "Boot", {"Ghost", "Boot", "OS"}}),
    [](const auto& param_info) { return param_info.param.name; });

// An uncatalogued type is refused outright. The thirty OS rows all succeed because OS may repeat,
// and the thirty-first is refused, leaving the count at 30.
TEST_F(PresenterTest, RowsRefusedOfUnknownTypeAndBeyondThirty) {
  UseDevice("Dev");
  ProjectEditor editor(state_);
  editor.Open();
  EXPECT_FALSE(editor.AddPartitionRow("Ghost", "x.bin"));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(editor.AddPartitionRow("OS", "os.bin"));
  EXPECT_FALSE(editor.AddPartitionRow("OS", "one-too-many.bin"));
  EXPECT_EQ(state_.project.rowCount(), 30);
}

struct MoveCase {
  // Label used to name the generated test case.
  const char* name;
  std::vector<std::string> rows;
  // Index of the row selected before the move.
  int selected;
  bool up;
  // Whether the move is expected to happen.
  bool moves;
};

class MoveTest : public PresenterTest, public ::testing::WithParamInterface<MoveCase> {};

// A row moves only when its neighbour in that direction has the same catalogue order. Whether or
// not it moved, the test expects no selection afterwards and the project marked modified.
TEST_P(MoveTest, MovesOnlyWithinOneOrder) {
  const auto& c = GetParam();
  UseDevice("Dev", c.rows);
  ProjectEditor editor(state_);
  editor.Open();
  const auto before = RowImages();
  editor.SelectRow(c.selected);
  const bool moved = c.up ? editor.MoveRowUp() : editor.MoveRowDown();
  EXPECT_EQ(moved, c.moves);
  auto expected = before;
  // The expected list swaps the selected entry with its neighbour; for example, selected 1 moving
  // up swaps entries 0 and 1.
  if (c.moves) std::swap(expected[c.selected], expected[c.selected + (c.up ? -1 : 1)]);
  EXPECT_EQ(RowImages(), expected);
  EXPECT_EQ(editor.SelectedRow(), -1) << "no row stays selected after a move";
  EXPECT_EQ(state_.project.modified, 1);
}

// Boot(1) and Splash(2) differ in order, so both directions are refused; OS and OS2 share order 3
// and swap; the ends of the list have no neighbour; a row of an uncatalogued type never moves.
INSTANTIATE_TEST_SUITE_P(
    Moves, MoveTest,
    ::testing::Values(MoveCase{"UpAcrossOrdersRefused", {"Boot", "Splash"}, 1, true, false},
                      MoveCase{"UpWithinOrderSwaps", {"OS", "OS"}, 1, true, true},
                      MoveCase{"UpBetweenEqualOrderTypesSwaps", {"OS", "OS2"}, 1, true, true},
                      MoveCase{"DownAcrossOrdersRefused", {"Splash", "OS"}, 0, false, false},
                      MoveCase{"DownWithinOrderSwaps", {"Boot", "OS", "OS2"}, 1, false, true},
                      MoveCase{"FirstRowUpRefused", {"OS", "OS"}, 0, true, false},
                      MoveCase{"LastRowDownRefused", {"OS", "OS"}, 1, false, false},
                      MoveCase{"UnknownTypeNotMoved", {"OS", "Ghost"}, 1, true, false}),
    [](const auto& param_info) { return param_info.param.name; });

// With Boot and OS present, Add offers every type except Boot: OS is offered again because it may
// repeat, and unused types are offered. Properties on a selected row offers only that row's type
// and starts from that row's image.
TEST_F(PresenterTest, SingleUseTypesAreOfferedOnce) {
  UseDevice("Dev", {"Boot", "OS"});
  ProjectEditor editor(state_);
  editor.Open();
  EXPECT_EQ(editor.OfferedTypes(AddFileMode::kAdd),
            (std::vector<std::string>{"Splash", "OS", "OS2", "File"}));
  editor.SelectRow(1);
  EXPECT_EQ(editor.OfferedTypes(AddFileMode::kProperties), std::vector<std::string>{"OS"});
  EXPECT_EQ(editor.InitialImagePath(AddFileMode::kProperties), "img1.bin");
}

// The device list is disabled while any row exists. The row buttons need a selection. Removing the
// last row enables the list again and leaves nothing selected, so a second remove returns false.
TEST_F(PresenterTest, RemovingTheLastRowEnablesTheDeviceList) {
  UseDevice("Dev", {"OS"});
  ProjectEditor editor(state_);
  editor.Open();
  EXPECT_FALSE(editor.Controls().deviceList);
  editor.SelectRow(0);
  EXPECT_TRUE(editor.Controls().rowButtons);
  EXPECT_TRUE(editor.RemovePartitionRow());
  EXPECT_TRUE(editor.Controls().deviceList);
  EXPECT_FALSE(editor.Controls().rowButtons);
  EXPECT_FALSE(editor.RemovePartitionRow()) << "nothing selected";
}

// The archive flag is worked out again from all remaining rows after each change. The extension
// test ignores case, since both ".GAR" and ".gar" count. Replacing the last archive image with a
// .bin clears the flag.
TEST_F(PresenterTest, ArchiveFlagFollowsTheRows) {
  UseDevice("Dev");
  ProjectEditor editor(state_);
  editor.Open();
  editor.AddPartitionRow("OS", "a.GAR");
  editor.AddPartitionRow("OS", "b.gar");
  EXPECT_EQ(state_.project.hasGarImage, 1);
  editor.SelectRow(0);
  editor.RemovePartitionRow();
  EXPECT_EQ(state_.project.hasGarImage, 1) << "the other archive is still a row";
  editor.SelectRow(0);
  editor.ReplaceRowImage("c.bin");
  EXPECT_EQ(state_.project.hasGarImage, 0);
}

// With true, which the test treats as focus moving to a row button, the selection stays so the
// button can act on it. With false the selection is dropped and the row buttons turn off.
TEST_F(PresenterTest, ListLosingFocusDropsTheSelectionUnlessToARowButton) {
  UseDevice("Dev", {"OS", "OS"});
  ProjectEditor editor(state_);
  editor.Open();
  editor.SelectRow(1);
  editor.ListLostFocus(true);
  EXPECT_EQ(editor.SelectedRow(), 1);
  editor.ListLostFocus(false);
  EXPECT_EQ(editor.SelectedRow(), -1);
  EXPECT_FALSE(editor.Controls().rowButtons);
}

// ---- Device list, UNDEFINED and Corvane -------------------------------------------

struct DeviceCase {
  // Label used to name the generated test case.
  const char* name;
  // Device name stored in the project before the editor opens.
  std::string projectDevice;
  // Expected index in the device list, where 0 is UNDEFINED.
  int index;
  bool fields;
  // Whether the clear-persist control should be enabled for this device.
  bool clearPersist;
};

class DeviceTest : public PresenterTest, public ::testing::WithParamInterface<DeviceCase> {};

// No rows are added here, so the device list is always enabled. UNDEFINED always heads the names,
// so a missing or unknown device selects index 0 with the fields disabled.
TEST_P(DeviceTest, OpeningSelectsTheDeviceAndEnablesItsControls) {
  const auto& c = GetParam();
  state_.project.deviceName = c.projectDevice;
  ProjectEditor editor(state_);
  editor.Open();
  EXPECT_EQ(editor.SelectedDevice(), c.index);
  EXPECT_EQ(editor.Controls().fields, c.fields);
  EXPECT_EQ(editor.Controls().clearPersist, c.clearPersist);
  EXPECT_TRUE(editor.Controls().deviceList);
  EXPECT_EQ(editor.DeviceNames().front(), "UNDEFINED");
}

// "cOrv" picks index 2 because the name is matched as a prefix that ignores case. Of these cases,
// only that device enables the clear-persist control.
INSTANTIATE_TEST_SUITE_P(Devices, DeviceTest,
                         ::testing::Values(DeviceCase{"NoDevice", "", 0, false, false},
                                           DeviceCase{"Dev", "Dev", 1, true, false},
                                           DeviceCase{"PrefixWithoutCase", "cOrv", 2, true, true},
                                           DeviceCase{"Unknown", "Nothing", 0, false, false}),
                         [](const auto& param_info) { return param_info.param.name; });

// Choosing a real device stores its catalogue name in the project and marks it modified. Choosing
// index 0 turns off both the fields and the clear-persist control.
TEST_F(PresenterTest, ChoosingUndefinedDisablesEveryField) {
  ProjectEditor editor(state_);
  editor.Open();
  editor.SelectDevice(2);  // Corvane
  EXPECT_TRUE(editor.Controls().fields);
  EXPECT_TRUE(editor.Controls().clearPersist);
  EXPECT_EQ(state_.project.deviceName, "Corvane");
  EXPECT_EQ(state_.project.modified, 1);
  editor.SelectDevice(0);
  EXPECT_FALSE(editor.Controls().fields);
  EXPECT_FALSE(editor.Controls().clearPersist);
}

// The project already has a row, so the device change is ignored and the name stays "Dev".
TEST_F(PresenterTest, DeviceCannotChangeUnderRows) {
  UseDevice("Dev", {"OS"});
  ProjectEditor editor(state_);
  editor.Open();
  editor.SelectDevice(2);
  EXPECT_EQ(state_.project.deviceName, "Dev");
}

// Setting a check to the value it already holds leaves modified at 0, and a real change sets it.
// The retries text "7x" is read as 7 from its leading digits, and after CommitFields both changes
// are in the project.
TEST_F(PresenterTest, ACheckBoxThatChangesIsAChangeLikeTyping) {
  UseDevice("Dev");
  state_.project.closeApps = 1;
  ProjectEditor editor(state_);
  editor.Open();
  editor.SetCheck(EditorCheck::kCloseApps, true);  // as it was
  EXPECT_EQ(state_.project.modified, 0);
  editor.SetCheck(EditorCheck::kCloseApps, false);
  EXPECT_EQ(state_.project.modified, 1);
  editor.EditText(EditorText::kMaxRetries, "7x");
  editor.CommitFields();
  EXPECT_EQ(state_.project.maxRetries, 7);
  EXPECT_EQ(state_.project.closeApps, 0);
}

// ---- ADDFILEDLG -----------------------------------------------------------------------

struct ShortenCase {
  // Label used to name the generated test case.
  const char* name;
  std::string projectFolder;
  std::string chosen;
  std::string expected;
};

class ShortenTest : public PresenterTest, public ::testing::WithParamInterface<ShortenCase> {};

// The editor is not opened here; shortening reads only the project folder.
TEST_P(ShortenTest, ImagePathBelowTheProjectFolder) {
  state_.project.projectFolder = GetParam().projectFolder;
  ProjectEditor editor(state_);
  EXPECT_EQ(editor.ShortenImagePath(GetParam().chosen), GetParam().expected);
}

// A path is shortened only when it begins with the whole project folder, separator included, so
// "/work/proj2/" stays whole. Slash-separated folders compare with case; the drive letter in
// "C:\\" and "c:\\" matches without case. An empty project folder shortens nothing.
INSTANTIATE_TEST_SUITE_P(
    Paths, ShortenTest,
    ::testing::Values(
        ShortenCase{"ProjectFolder", "/work/proj/", "/work/proj/nk.bin", "nk.bin"},
        ShortenCase{"SubFolder", "/work/proj/", "/work/proj/img/os/nk.bin", "img/os/nk.bin"},
        ShortenCase{"SiblingSharingThePrefix", "/work/proj/", "/work/proj2/nk.bin",
                    "/work/proj2/nk.bin"},
        ShortenCase{"Sibling", "/work/proj/", "/work/other/nk.bin", "/work/other/nk.bin"},
        ShortenCase{"Elsewhere", "/work/proj/", "/srv/nk.bin", "/srv/nk.bin"},
        ShortenCase{"FolderOfOtherCase", "/work/proj/", "/work/Proj/nk.bin", "/work/Proj/nk.bin"},
        ShortenCase{"DriveLetterWithoutCase", "C:\\proj\\", "c:\\proj\\img\\nk.bin", "img\\nk.bin"},
        ShortenCase{"OtherDrive", "C:\\proj\\", "D:\\proj\\nk.bin", "D:\\proj\\nk.bin"},
        ShortenCase{"NoProjectFolder", "", "/work/proj/nk.bin", "/work/proj/nk.bin"}),
    [](const auto& param_info) { return param_info.param.name; });

// The filter is built from the type's extension list: "bin;nb0" becomes "*.bin;*.nb0" followed by
// an all-files entry. File has an empty list, so it gets only "*.*".
TEST_F(PresenterTest, ImageFilterFromTheTypesExtensions) {
  UseDevice("Dev");
  ProjectEditor editor(state_);
  const auto os = editor.ImageFileRequest("OS");
  EXPECT_EQ(os.title, "Select File");
  ASSERT_EQ(os.filters.size(), 2u);
  EXPECT_EQ(os.filters[0].first, "Image Files (*.bin;*.nb0)");
  EXPECT_EQ(os.filters[0].second, "*.bin;*.nb0");
  EXPECT_EQ(os.filters[1].first, "All Files (*.*)");
  const auto file = editor.ImageFileRequest("File");
  ASSERT_EQ(file.filters.size(), 1u);
  EXPECT_EQ(file.filters[0].second, "*.*");
}

// An empty path is refused with one box and no row added. The same call with a path then adds the
// row and marks the project modified.
TEST_F(PresenterTest, AddFileOkNeedsAPath) {
  UseDevice("Dev");
  ProjectEditor editor(state_);
  editor.Open();
  EXPECT_FALSE(editor.AcceptImage(AddFileMode::kAdd, "OS", ""));
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].first, "ROMLIFT Package Information Error");
  EXPECT_EQ(ui_.boxes[0].second, "Please enter an image file.");
  EXPECT_EQ(state_.project.rowCount(), 0);
  EXPECT_TRUE(editor.AcceptImage(AddFileMode::kAdd, "OS", "nk.bin"));
  EXPECT_EQ(RowImages(), std::vector<std::string>{"nk.bin"});
  EXPECT_EQ(state_.project.modified, 1);
}

// ---- NEWPROJDLG ----------------------------------------------------------------------

TEST_F(PresenterTest, NewProjectNames) {
  // The accepted names use only ASCII letters, digits, underscore and hyphen. Each refused name is
  // empty or adds one other character: a dot, a space, a slash, a symbol, non-ASCII bytes, a tab
  // or braces.
  const std::pair<std::string, bool> cases[] = {
      {"Pkg_1-a", true},    {"OS2", true},  {"", false},     {"my.pkg", false},
      {"two words", false}, {"a/b", false}, {"a\\b", false}, {"a&b", false},
      {"a*b", false},       {"a?b", false}, {"a`b", false},  {"caf\xc3\xa9", false},
      {"tab\there", false}, {"{x}", false}};
  // Old boxes are cleared on each pass, so LastBox shows only the message for this name.
  for (const auto& [name, valid] : cases) {
    ui_.boxes.clear();
    EXPECT_EQ(AcceptNewProjectName(state_, name), valid) << name;
    if (!valid) {
      EXPECT_EQ(LastBox(), "Please enter a package name.") << name;
    }
  }
}

// ---- Dialog OK checks ----------------------------------------------------------------

struct CheckCase {
  const char* name;
  // Runs after the defaults are filled in and can clear fields or change the settings before
  // Accept.
  std::function<void(GenerateFields&, BuilderState&)> change;
  std::string expected;  // "" when OK passes
};

class GenerateOkTest : public PresenterTest, public ::testing::WithParamInterface<CheckCase> {};

// Every required field is filled in first, so each case's change alone decides which check fails.
// On success the output folder gains a trailing "/", the version moves into the settings and local
// mode is stored as 0.
TEST_P(GenerateOkTest, ChecksInOrder) {
  UseDevice("Dev");
  ProjectEditor editor(state_);
  editor.Open();
  GenerateDialogPresenter dialog(state_, editor, false);
  GenerateFields fields = dialog.Initial();
  fields.utilityPath = "/tools/rlift.exe";
  fields.version = "1.0";
  fields.outputFolder = "/out";
  fields.libraryPath = "/tools/RomScribe.dll";
  GetParam().change(fields, state_);
  const bool accepted = dialog.Accept(fields);
  EXPECT_EQ(accepted, GetParam().expected.empty());
  EXPECT_EQ(LastBox(), GetParam().expected);
  if (accepted) {
    EXPECT_EQ(state_.project.outputFolder, "/out/");
    EXPECT_EQ(state_.settings.version, "1.0");
    EXPECT_EQ(state_.settings.localMode, 0);
  }
}

// The checks run in this order: utility, version, DLL (only when the library is found), output,
// client. Each case clears a later field as well, to show that the earlier check's message wins.
INSTANTIATE_TEST_SUITE_P(
    Checks, GenerateOkTest,
    ::testing::Values(CheckCase{"AllGiven", [](GenerateFields&, BuilderState&) {}, ""},
                      CheckCase{"EverythingEmptyNamesTheUtilityFirst",
                                [](GenerateFields& f, BuilderState& s) {
                                  f = GenerateFields{};
                                  s.settings.libraryFound = 1;
                                },
                                "ROMLIFT Utility required"},
                      CheckCase{"Version",
                                [](GenerateFields& f, BuilderState&) { f.version.clear(); },
                                "Please enter a version."},
                      CheckCase{"LibraryWhenFound",
                                [](GenerateFields& f, BuilderState& s) {
                                  f.libraryPath.clear();
                                  f.outputFolder.clear();
                                  s.settings.libraryFound = 1;
                                },
                                "ROMLIFT DLL required"},
                      CheckCase{"LibraryNotNeeded",
                                [](GenerateFields& f, BuilderState& s) {
                                  f.libraryPath.clear();
                                  s.settings.libraryFound = 0;
                                },
                                ""},
                      CheckCase{"Output",
                                [](GenerateFields& f, BuilderState&) {
                                  f.outputFolder.clear();
                                  f.clientDir.clear();
                                },
                                "Output Directory required"},
                      CheckCase{"Client",
                                [](GenerateFields& f, BuilderState&) { f.clientDir.clear(); },
                                "Client Directory required"}),
    [](const auto& param_info) { return param_info.param.name; });

// Same check table, run against the dialog in local mode.
class LocalOkTest : public PresenterTest, public ::testing::WithParamInterface<CheckCase> {};

// Local mode starts with no output folder, the default local directory and image copying on. Here
// the order is utility, output, DLL, then the local mode directory.
TEST_P(LocalOkTest, ChecksInOrder) {
  UseDevice("Dev");
  ProjectEditor editor(state_);
  editor.Open();
  GenerateDialogPresenter dialog(state_, editor, true);
  GenerateFields fields = dialog.Initial();
  EXPECT_EQ(fields.outputFolder, "");
  EXPECT_EQ(fields.localModeDir, "\\Storage Card");
  EXPECT_TRUE(fields.copyImages);
  fields.utilityPath = "/tools/rlift.exe";
  fields.outputFolder = "/out";
  fields.libraryPath = "/tools/RomScribe.dll";
  GetParam().change(fields, state_);
  EXPECT_EQ(dialog.Accept(fields), GetParam().expected.empty());
  EXPECT_EQ(LastBox(), GetParam().expected);
}

// Again, each case clears a later field too, so the expected message proves which check runs
// first.
INSTANTIATE_TEST_SUITE_P(
    Checks, LocalOkTest,
    ::testing::Values(CheckCase{"AllGiven", [](GenerateFields&, BuilderState&) {}, ""},
                      CheckCase{"UtilityBeforeOutput",
                                [](GenerateFields& f, BuilderState&) {
                                  f.utilityPath.clear();
                                  f.outputFolder.clear();
                                },
                                "ROMLIFT Utility required"},
                      CheckCase{"OutputBeforeLibrary",
                                [](GenerateFields& f, BuilderState& s) {
                                  f.outputFolder.clear();
                                  f.libraryPath.clear();
                                  s.settings.libraryFound = 1;
                                },
                                "Output Directory required"},
                      CheckCase{"Library",
                                [](GenerateFields& f, BuilderState& s) {
                                  f.libraryPath.clear();
                                  f.localModeDir.clear();
                                  s.settings.libraryFound = 1;
                                },
                                "ROMLIFT DLL required"},
                      CheckCase{"LocalModeDirectory",
                                [](GenerateFields& f, BuilderState&) { f.localModeDir.clear(); },
                                "Local Mode Directory required"}),
    [](const auto& param_info) { return param_info.param.name; });

// The Initial client directory, its editability and the ULDR option depend on the device type; of
// the three devices listed, only the first allows editing and the ULDR option.
TEST_F(PresenterTest, GenerateDialogClientDirectoryPerDeviceType) {
  const struct {
    const char* device;
    const char* clientDir;
    bool editable;
    bool uldr;
  } cases[] = {{"Corvane", "\\temp", true, true},
               {"6161X", "\\temp", false, false},
               {"KT1200", "\\windows", false, false}};
  for (const auto& c : cases) {
    // A fresh project on each pass, so the previous device and rows don't carry over into
    // UseDevice.
    state_.project = Project{};
    UseDevice(c.device);
    ProjectEditor editor(state_);
    editor.Open();
    GenerateDialogPresenter dialog(state_, editor, false);
    const auto fields = dialog.Initial();
    EXPECT_EQ(fields.clientDir, c.clientDir) << c.device;
    EXPECT_EQ(fields.clientDirEditable, c.editable) << c.device;
    EXPECT_EQ(fields.uldrEnabled, c.uldr) << c.device;
    EXPECT_EQ(fields.caption, "Generate Package");
  }
}

// The caption is built from the package name and the settings version. Recent servers are listed
// in slot order.
TEST_F(PresenterTest, InstallDialogChecksAndRecentSessions) {
  state_.project.packageName = "Pkg";
  state_.settings.version = "2.0";
  state_.recentSessions[0] = {"10.0.0.1", "alice", "secret", "/pkgs"};
  state_.recentSessions[1] = {"10.0.0.2", "bob", "", "/b"};
  InstallDialogPresenter dialog(state_);
  EXPECT_EQ(dialog.Caption(), "Installing Package Pkg version 2.0");
  EXPECT_EQ(dialog.RecentServers(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

  InstallFields fields;
  // Each step fills one more field, and the refusal names the next empty field in order: server,
  // user, password, package directory.
  const std::pair<std::function<void(InstallFields&)>, std::string> steps[] = {
      {[](InstallFields&) {}, "Please enter a server IP address."},
      {[](InstallFields& f) { f.server = "127.0.0.1"; }, "Please enter an FTP user."},
      {[](InstallFields& f) { f.user = "u"; }, "Please enter an FTP password."},
      {[](InstallFields& f) { f.password = "p"; }, "Please enter a Server Package Directory."}};
  for (const auto& [change, text] : steps) {
    change(fields);
    EXPECT_FALSE(dialog.Accept(fields));
    EXPECT_EQ(LastBox(), text);
  }

  // Choosing a recent entry copies its fields. Save Password is checked only when that entry has a
  // stored password.
  dialog.SelectRecent(1, fields);
  EXPECT_EQ(fields.user, "bob");
  EXPECT_FALSE(fields.savePassword) << "no password was stored for bob";
  dialog.SelectRecent(0, fields);
  EXPECT_EQ(fields.password, "secret");
  EXPECT_TRUE(fields.savePassword);
  // Editing the server text after a selection clears the user and package directory once; a second
  // edit keeps what was typed since.
  dialog.ServerTextEdited(fields);
  EXPECT_EQ(fields.user, "");
  EXPECT_EQ(fields.packageDir, "");
  fields.user = "carol";
  dialog.ServerTextEdited(fields);
  EXPECT_EQ(fields.user, "carol") << "cleared once per selection";

  // Accept stores the password in the settings and puts this server at the front of the recent
  // sessions. Since both flags are false, no password is kept in that entry and images are not
  // installed.
  fields = {"10.0.0.9", "carol", "pw", "/c", false, false};
  EXPECT_TRUE(dialog.Accept(fields));
  EXPECT_EQ(state_.settings.ftpPassword, "pw");
  EXPECT_EQ(state_.settings.installImages, 0);
  EXPECT_EQ(state_.recentSessions[0].serverAddress, "10.0.0.9");
  EXPECT_EQ(state_.recentSessions[0].password, "") << "Save Password was not checked";
}

// The GAR dialog needs its second argument. The CAR dialog checks the folder, then the image, then
// the ".car" extension. No refusal writes to the wait dialog.
TEST_F(PresenterTest, ArchiveAndApdDialogInputs) {
  HeadlessWaitDialog wait;
  ArchiveDialogPresenter gar(state_, wait, true);
  EXPECT_FALSE(gar.Accept("/src", ""));
  EXPECT_EQ(ui_.boxes.back(), std::make_pair(std::string("ROMLIFT Package Builder Error"),
                                             std::string("[120] Folder required")));
  ArchiveDialogPresenter car(state_, wait, false);
  EXPECT_FALSE(car.Accept("", "x.car"));
  EXPECT_EQ(LastBox(), "[120] Folder required");
  EXPECT_FALSE(car.Accept("/root", ""));
  EXPECT_EQ(LastBox(), "[121] Image required");
  EXPECT_FALSE(car.Accept("/root", "x.zip"));
  EXPECT_EQ(LastBox(), "[122] Image must have .car extension");
  EXPECT_TRUE(wait.StatusLines().empty()) << "no build started";

  state_.project.packageName = "Pkg";
  state_.settings.version = "1";
  // The APD caption comes from the package name and version; an empty directory is refused.
  ApdDialogPresenter apd(state_);
  EXPECT_EQ(apd.Caption(), "Generating APD for Package Pkg version 1");
  EXPECT_FALSE(apd.Accept(""));
  EXPECT_EQ(LastBox(), "Please enter a Server Package Directory.");
}

// Builds a real archive from a source folder with one file; the output is named after the source
// folder's last part, so "MyApp" gives "MyApp.gar", and no warning appears.
TEST_F(PresenterTest, GarBuildThroughItsDialogRunsBehindTheWaitDialog) {
  fs::create_directories(folder_ / "src" / "MyApp" / "bin");
  WriteText(folder_ / "src" / "MyApp" / "bin" / "a.exe", "program");
  fs::create_directories(folder_ / "out");
  HeadlessWaitDialog wait;
  ArchiveDialogPresenter gar(state_, wait, true);
  EXPECT_TRUE(gar.Accept((folder_ / "src" / "MyApp").string(), (folder_ / "out").string()));
  EXPECT_TRUE(fs::exists(folder_ / "out" / "MyApp.gar"));
  EXPECT_TRUE(ui_.boxes.empty());
}

// ---- The main window -------------------------------------------------------------------

class MainTest : public PresenterTest {
 protected:
  // The presenter is created after the base SetUp, so the state it holds already has the catalogue
  // and the program folder.
  void SetUp() override {
    PresenterTest::SetUp();
    presenter_ = std::make_unique<MainPresenter>(state_, ui_, view_);
  }

  // A project file on disk with one row, opened as a recent project.
  std::string OpenSavedProject(const std::string& name = "Saved") {
    // Writes a CRLF project file with one OS row, puts it in recent slot 0 and opens it through
    // OpenRecent, as picking it from the menu would.
    const auto path = (folder_ / (name + ".rlp")).string();
    WriteText(path, "[Package]\r\nName = " + name +
                        "\r\nDevice = Dev\r\n[Partitions]\r\nOS(0) = nk.bin\r\n");
    state_.recentProjects[0] = path;
    presenter_->OpenRecent(0);
    EXPECT_TRUE(presenter_->EditorOpen());
    return path;
  }

  // True only when the view's most recent call was Quit.
  bool Quit() const { return !view_.calls.empty() && view_.calls.back() == "Quit"; }

  FakeView view_;
  std::unique_ptr<MainPresenter> presenter_;
};

// Without a project, only the project-opening commands, exit, convert and CAR are on. With a
// project open that flips. GAR follows its own rule either way, and BuildGar shows no dialog while
// GAR is off.
TEST_F(MainTest, FileMenuWithAndWithoutAProject) {
  FileMenuState menu = presenter_->UpdateFileMenu();
  EXPECT_TRUE(menu.newProject && menu.open && menu.recent && menu.exit);
  EXPECT_FALSE(menu.save || menu.saveAs || menu.close || menu.generate || menu.generateLocal ||
               menu.generateApd || menu.install);
  EXPECT_TRUE(menu.convertBmp && menu.car);
  EXPECT_FALSE(menu.gar) << "no zlib in the program folder";

  OpenSavedProject();
  menu = presenter_->UpdateFileMenu();
  EXPECT_FALSE(menu.newProject || menu.open || menu.recent);
  EXPECT_TRUE(menu.save && menu.saveAs && menu.close && menu.generate && menu.generateLocal &&
              menu.generateApd && menu.install);
  EXPECT_FALSE(menu.gar) << "the GAR rule holds with a project open too";
  presenter_->BuildGar();
  EXPECT_TRUE(view_.calls.back() != "ArchiveDialog");

  // GAR needs both zlib1.dll and zlibce.dll in the program folder; one of them alone is not
  // enough.
  WriteText(folder_ / "program" / "zlib1.dll", "z");
  EXPECT_FALSE(presenter_->UpdateFileMenu().gar) << "zlibce.dll still missing";
  WriteText(folder_ / "program" / "zlibce.dll", "z");
  EXPECT_TRUE(presenter_->UpdateFileMenu().gar);
  presenter_->BuildGar();
  EXPECT_EQ(view_.calls.back(), "ArchiveDialog");
}

// Six opens into a five-slot list push the first one out, newest first. Reopening p3 moves it to
// the top without duplicating it, giving p3, p5, p4, p2, p1.
TEST_F(MainTest, RecentProjectsOrderAndADeletedOneIsDropped) {
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    paths.push_back((folder_ / ("p" + std::to_string(i) + ".rlp")).string());
    WriteText(paths.back(), "[Package]\r\nName = P\r\n");
    ui_.openPath = paths.back();
    presenter_->Open();
    presenter_->Close();
  }
  // The sixth pushed the first out; most recent first.
  EXPECT_EQ(state_.recentProjects[0], paths[5]);
  EXPECT_EQ(state_.recentProjects[4], paths[1]);
  ui_.openPath = paths[3];
  presenter_->Open();
  presenter_->Close();
  EXPECT_EQ(state_.recentProjects[0], paths[3]);
  EXPECT_EQ(state_.recentProjects[1], paths[5]) << "moved to the top without a duplicate";

  // With p5 deleted, OpenRecent(1) opens nothing and drops the entry without a message. Later
  // entries move up to give p3, p4, p2, p1 and an empty slot.
  fs::remove(paths[5]);
  presenter_->OpenRecent(1);
  EXPECT_FALSE(presenter_->EditorOpen());
  EXPECT_EQ(state_.recentProjects[1], paths[4]);
  EXPECT_EQ(state_.recentProjects[4], "");
  EXPECT_TRUE(ui_.boxes.empty()) << "dropped without a message";
  // Opening slot 0 leaves the order as it was.
  presenter_->OpenRecent(0);
  EXPECT_TRUE(presenter_->EditorOpen());
  EXPECT_EQ(state_.recentProjects[0], paths[3]) << "opening a recent entry keeps the order";
}

// Yes saves and closes, No closes without saving, and Cancel keeps the project open. None of the
// answers quits the program.
TEST_F(MainTest, SaveQuestionAnswers) {
  const struct {
    const char* name;
    UserInterface::Answer answer;
    bool closes;
    bool saved;
  } cases[] = {{"Yes", UserInterface::Answer::kYes, true, true},
               {"No", UserInterface::Answer::kNo, true, false},
               {"Cancel", UserInterface::Answer::kCancel, false, false}};
  for (const auto& c : cases) {
    const auto path = OpenSavedProject(c.name);
    // Changing the name marks the project modified, so Close asks the question.
    presenter_->Editor()->EditText(EditorText::kPackageName, "Changed");
    ui_.answers.push_back(c.answer);
    presenter_->Close();
    EXPECT_EQ(ui_.questions.back(), "Project has been modified: Save Changes?");
    EXPECT_EQ(!presenter_->EditorOpen(), c.closes) << c.name;
    EXPECT_EQ(testing::ReadText(path).find("Name = Changed") != std::string::npos, c.saved)
        << c.name;
    EXPECT_FALSE(Quit()) << c.name;
    // After Cancel the project is still open, so it is closed with No before the next case opens
    // another.
    if (presenter_->EditorOpen()) {
      ui_.answers.push_back(UserInterface::Answer::kNo);
      presenter_->Close();
    }
  }
}

// An unmodified project closes without asking anything.
TEST_F(MainTest, UnmodifiedProjectClosesWithoutAQuestion) {
  OpenSavedProject();
  presenter_->Close();
  EXPECT_FALSE(presenter_->EditorOpen());
  EXPECT_TRUE(ui_.questions.empty());
}

// A checkbox change marks the project modified just like typing. Cancel keeps the project open
// after exactly one question.
TEST_F(MainTest, ACheckBoxChangeIsNotClosedAwayWithoutAQuestion) {
  OpenSavedProject();
  const bool closeApps = state_.project.closeApps != 0;
  presenter_->Editor()->SetCheck(EditorCheck::kCloseApps, !closeApps);
  ui_.answers.push_back(UserInterface::Answer::kCancel);
  presenter_->Close();
  EXPECT_TRUE(presenter_->EditorOpen());
  EXPECT_EQ(ui_.questions.size(), 1u);
}

TEST_F(MainTest, YesWhoseSaveFailsKeepsTheProjectOpen) {
  // Save As cancelled.
  ui_.openPath = "";
  // Starts from an empty project; the dialog callback accepts and the save chooser names
  // Fresh.rlp, so New opens an editor.
  state_.project = Project{};
  view_.newProject = [] { return true; };
  ui_.savePath = (folder_ / "Fresh.rlp").string();
  presenter_->NewProject();
  ASSERT_TRUE(presenter_->EditorOpen());
  // With the path cleared, saving needs Save As. The empty savePath then cancels it, so Yes cannot
  // save.
  state_.project.projectPath.clear();  // as if never named
  presenter_->Editor()->EditText(EditorText::kCustomOptions, "-x");
  ui_.savePath.clear();
  ui_.answers.push_back(UserInterface::Answer::kYes);
  presenter_->Exit();
  EXPECT_TRUE(presenter_->EditorOpen()) << "Save As was cancelled";
  EXPECT_FALSE(Quit());

  // The write fails: a folder stands where the file should go.
  state_.project.projectPath = folder_.string();
  ui_.answers.push_back(UserInterface::Answer::kYes);
  presenter_->Close();
  EXPECT_TRUE(presenter_->EditorOpen());
  EXPECT_EQ(LastBox(), "Unable to save project.");

  // The cancelled Exit was forgotten: this Close ends only the project.
  ui_.answers.push_back(UserInterface::Answer::kNo);
  presenter_->Close();
  EXPECT_FALSE(presenter_->EditorOpen());
  EXPECT_FALSE(Quit());
}

// No discards the change, closes the project and then quits, because Exit asked for it.
TEST_F(MainTest, ExitAnsweredNoClosesAndEnds) {
  OpenSavedProject();
  presenter_->Editor()->EditText(EditorText::kPackageName, "X");
  ui_.answers.push_back(UserInterface::Answer::kNo);
  presenter_->Exit();
  EXPECT_FALSE(presenter_->EditorOpen());
  EXPECT_TRUE(Quit());
}

// A project given on the command line goes into the recent list and is loaded from its file;
// closing it quits the program.
TEST_F(MainTest, CommandLineProjectCloseEndsTheProgram) {
  const auto path = (folder_ / "Cmd.rlp").string();
  WriteText(path, "[Package]\r\nName = Cmd\r\nDevice = Dev\r\n");
  state_.project.projectPath = path;
  presenter_->OpenCommandLineProject();
  ASSERT_TRUE(presenter_->EditorOpen());
  EXPECT_EQ(state_.recentProjects[0], path);
  EXPECT_EQ(state_.project.packageName, "Cmd");
  presenter_->Close();
  EXPECT_TRUE(Quit());
}

// Close does nothing while the state points to a wait dialog. After the pointer is cleared it
// closes the project, and a Close with no project open quits.
TEST_F(MainTest, CloseIgnoredWhileTheWaitDialogIsShown) {
  OpenSavedProject();
  HeadlessWaitDialog wait;
  state_.waitDialog.store(&wait);
  presenter_->Close();
  EXPECT_TRUE(presenter_->EditorOpen());
  state_.waitDialog.store(nullptr);
  presenter_->Close();
  EXPECT_FALSE(presenter_->EditorOpen());
  presenter_->Close();
  EXPECT_TRUE(Quit());
}

// The chooser suggests the typed name plus ".rlp". A chosen file name with a space fails the name
// check and creates no file.
TEST_F(MainTest, NewProjectOffersTheTypedNameAndChecksTheFileName) {
  view_.newProject = [this] { return AcceptNewProjectName(state_, "Typed"); };
  ui_.savePath = (folder_ / "bad name").string();
  presenter_->NewProject();
  ASSERT_FALSE(ui_.requests.empty());
  EXPECT_EQ(ui_.requests.back().title, "Create ROMLIFT Project As");
  EXPECT_EQ(ui_.requests.back().suggestedName, "Typed.rlp");
  EXPECT_FALSE(presenter_->EditorOpen());
  EXPECT_EQ(LastBox(), "Please enter a package name.");
  EXPECT_FALSE(fs::exists(folder_ / "bad name.rlp"));

  // "Good" gets ".rlp" added, and the existing file of that name is cut to zero bytes. The package
  // name comes from the file name, and the recent list stays empty.
  WriteText(folder_ / "Good.rlp", "old contents");
  ui_.savePath = (folder_ / "Good").string();
  presenter_->NewProject();
  ASSERT_TRUE(presenter_->EditorOpen());
  EXPECT_EQ(state_.project.packageName, "Good");
  EXPECT_EQ(state_.project.projectPath, (folder_ / "Good.rlp").string());
  EXPECT_EQ(fs::file_size(folder_ / "Good.rlp"), 0u) << "created empty";
  EXPECT_TRUE(presenter_->UpdateFileMenu().save) << "a new project has its file name";
  EXPECT_EQ(state_.recentProjects[0], "") << "New alone does not enter the recent list";
}

// Generate checks for a package name and then for a device (index 0 is UNDEFINED) before opening
// its dialog, so no dialog call is recorded.
TEST_F(MainTest, GenerateRefusesWithoutNameOrDevice) {
  OpenSavedProject();
  presenter_->Editor()->EditText(EditorText::kPackageName, "");
  presenter_->GenerateApf();
  EXPECT_EQ(LastBox(), "[101] Package Name required");
  presenter_->Editor()->EditText(EditorText::kPackageName, "Pkg");
  state_.project.deviceIndex = 0;
  presenter_->GenerateApf();
  EXPECT_EQ(LastBox(), "[112] Device Type required");
  EXPECT_EQ(std::count(view_.calls.begin(), view_.calls.end(), "GenerateDialog"), 0);
}

// Install looks for the output folder plus the package name plus ".apf". Since nothing was
// generated, the open fails with the "[1]" box and the install dialog never opens.
TEST_F(MainTest, InstallBeforeAnyGenerationShowsCodeOne) {
  OpenSavedProject();
  presenter_->InstallApf();
  const std::string apf = state_.project.outputFolder + "Saved.apf";
  EXPECT_EQ(ui_.boxes.back(), std::make_pair(std::string("ROMLIFT Package Builder Error"),
                                             "[1] Could not open file - " + apf));
  EXPECT_EQ(std::count(view_.calls.begin(), view_.calls.end(), "InstallDialog"), 0);
}

// The package check speaks in the window as in the batch: a package legal
// but likely not meant is deployed with its warning in the status bar, one
// a terminal would refuse ends in the error box before any connection.
TEST_F(MainTest, InstallShowsThePackageChecksWarningAndRefusal) {
  // A package written from an empty record, where 0 means the write succeeded, gives Install a
  // file to check.
  const std::string project = OpenSavedProject();
  ASSERT_EQ(WritePackageFile(state_, PackageRecord{}, state_.project.outputFolder + "Saved.apf"),
            0);
  // Stands in for the dialog's OK: port 1 on the local address has no listener, and leaving the
  // package directory empty with image upload off are the two settings the warnings name.
  view_.install = [this] {
    state_.settings.serverAddress = "127.0.0.1:1";  // nothing answers
    state_.settings.ftpUser = "user";
    state_.settings.ftpPassword = "password";
    state_.settings.serverPackageDir.clear();
    state_.settings.installImages = 0;
    return true;
  };
  presenter_->InstallApf();
  EXPECT_NE(view_.status.find("Warning: no package folder on the server (-F)"), std::string::npos)
      << view_.status;
  EXPECT_NE(view_.status.find("the rows' images are not uploaded (-I 0)"), std::string::npos)
      << view_.status;
  // rfind with position 0 tests that the box text starts with this prefix.
  EXPECT_EQ(ui_.boxes.back().second.rfind("[5] FTP connect error", 0), 0u)
      << ui_.boxes.back().second;

  view_.status.clear();
  presenter_->Close();
  // A project with the section misspelt "[Partition]" is refused by the package check with its
  // "[142]" box before any connection is made, and the status bar stays empty.
  WriteText(project,
            "[Package]\r\nName = Saved\r\nDevice = Dev\r\n[Partition]\r\nOS(0) = nk.bin\r\n");
  state_.recentProjects[0] = project;
  presenter_->OpenRecent(0);
  ASSERT_TRUE(presenter_->EditorOpen());
  presenter_->InstallApf();
  EXPECT_EQ(ui_.boxes.back().second,
            "[142] Unknown project section - [Partition] in " + project +
                " is no section of a project: the sections are [Package] and [Partitions]");
  EXPECT_EQ(view_.status, "");
}

TEST_F(MainTest, ApdDialogExistsOnceAndClosesWithItsProject) {
  OpenSavedProject();
  PackageRecord record;
  record.headerName = "Saved";
  record.headerVersion = "3.1";
  // A package file to read: the generator's writer on a record of no
  // components is enough for the command.
  ASSERT_EQ(WritePackageFile(state_, record, state_.project.outputFolder + "Saved.apf"), 0);
  // Each command shows the dialog, so two shows are recorded. The header version read from the
  // package replaces the settings version. Closing the project closes the dialog once.
  presenter_->GenerateApd();
  presenter_->GenerateApd();
  EXPECT_EQ(std::count(view_.calls.begin(), view_.calls.end(), "ShowApd"), 2);
  EXPECT_EQ(state_.settings.version, "3.1");
  presenter_->Close();
  EXPECT_EQ(std::count(view_.calls.begin(), view_.calls.end(), "CloseApd"), 1);
}

// About hands the program version to the view, which records it as part of the call name.
TEST_F(MainTest, AboutShowsTheVersion) {
  presenter_->About();
  EXPECT_EQ(view_.calls.back(), "About 2.09");
}

}  // namespace
}  // namespace builder::core
