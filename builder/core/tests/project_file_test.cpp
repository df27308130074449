/*
 * Checks reading and writing of .rlp project files, the package-name rule, the open and save-as
 * flows and how the output folder is derived. Most tests share a fixture that loads a two-section
 * device catalogue into a BuilderState, sends its messages to a RecordingSink and points the
 * project at Pkg1.rlp inside a fresh scratch folder. Writes are compared byte for byte, then read
 * back into a second state that shares only the device list. The dialog-driven tests replace the
 * file dialogs with ScriptedDialogs, which records each request and returns a scripted path and
 * result.
 */
#include "builder/core/project_file.h"

#include <gtest/gtest.h>

#include <string>

#include "builder/core/catalogue.h"
#include "builder/core/tests/test_support.h"

namespace builder::core {
namespace {

using testing::ReadText;
using testing::RecordingSink;
using testing::ScratchFolder;
using testing::WriteText;

// The catalogue gives KT61 device index 1, which the round-trip and unsafe-name tests expect,
// while index 0 is what an unknown or refused device reads as.
class ProjectFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ScratchFolder();
    WriteText(folder_ / "rlm.ini", "[KT61]\nOS=0,10,0,bin\nSplash=2,30,0,bmp;hex\n[Corvane]\n");
    ASSERT_EQ(LoadCatalogue(state_, folder_ / "rlm.ini"), 3);
    // Messages go to the sink, so save errors can be counted and read back instead of being shown.
    state_.messages = &sink_;
    // Every read and write in these tests goes to this file unless a test points the project
    // somewhere else.
    state_.project.projectPath = (folder_ / "Pkg1.rlp").string();
  }
  std::filesystem::path folder_;
  BuilderState state_;
  RecordingSink sink_;
};

TEST_F(ProjectFileTest, WritesTheExactLinesAndReadsThemBack) {
  auto& p = state_.project;
  p.packageName = "Pkg1";
  // Lower case on purpose: the Device line written below reads KT61, not this spelling.
  p.deviceName = "kt61";
  p.deviceIndex = 1;
  p.customOptions = "-e60 -3";
  p.clearAltStorage = 1;
  p.clearPersistStorage = 0;
  p.useAltStorage = 1;
  p.closeApps = 0;
  p.verifyDevice = 1;  // read but never written
  p.maxRetries = -1;
  p.retryDelay = 25;
  // Row order is kept, two rows may share a type, and each key gets its row position in
  // parentheses counting from 0: Splash(0), OS(1), OS(2).
  p.rows = {{"Splash", "img/logo.bmp"}, {"OS", "/abs/nk.bin"}, {"OS", "second os.bin"}};
  p.modified = 1;
  ASSERT_EQ(WriteProject(state_), 0);
  EXPECT_EQ(p.modified, 0);
  // Lines end in CR LF and the keys come in this fixed order.
  EXPECT_EQ(ReadText(p.projectPath),
            "[Package]\r\n"
            "Name = Pkg1\r\n"
            "Device = KT61\r\n"
            "CustomOptions = -e60 -3\r\n"
            "ClearAltStorage = 1\r\n"
            "ClearPersistStorage = 0\r\n"
            "UseAltStorage = 1\r\n"
            "CloseApps = 0\r\n"
            "MaxRetries = -1\r\n"
            "RetryDelay = 25\r\n"
            "[Partitions]\r\n"
            "Splash(0) = img/logo.bmp\r\n"
            "OS(1) = /abs/nk.bin\r\n"
            "OS(2) = second os.bin\r\n");

  // The fresh state shares only the device list, so everything else must come from the file;
  // without the devices, Device = KT61 would read as an unknown device.
  BuilderState again;
  again.devices = state_.devices;
  again.project.projectPath = p.projectPath;
  ASSERT_EQ(ReadProject(again), 0);
  const auto& q = again.project;
  EXPECT_EQ(q.packageName, "Pkg1");
  EXPECT_EQ(q.deviceName, "KT61");
  EXPECT_EQ(q.deviceIndex, 1);
  EXPECT_EQ(q.customOptions, "-e60 -3");
  EXPECT_EQ(q.clearAltStorage, 1);
  EXPECT_EQ(q.useAltStorage, 1);
  EXPECT_EQ(q.closeApps, 0);
  EXPECT_EQ(q.verifyDevice, 0) << "VerifyDevice does not survive a save";
  EXPECT_EQ(q.maxRetries, -1);
  EXPECT_EQ(q.retryDelay, 25);
  ASSERT_EQ(q.rowCount(), 3);
  EXPECT_EQ(q.rows[0].typeName, "Splash");
  EXPECT_EQ(q.rows[0].imagePath, "img/logo.bmp");
  EXPECT_EQ(q.rows[2].typeName, "OS");
  EXPECT_EQ(q.rows[2].imagePath, "second os.bin");
  // projectFolder is projectPath's folder with a trailing slash. ResolveImagePath joins a relative
  // row onto it, leaves an absolute path as it is and turns backslashes into slashes.
  EXPECT_EQ(q.projectFolder, folder_.string() + "/");
  EXPECT_EQ(ResolveImagePath(again, q.rows[0].imagePath), folder_.string() + "/img/logo.bmp");
  EXPECT_EQ(ResolveImagePath(again, q.rows[1].imagePath), "/abs/nk.bin");
  EXPECT_EQ(ResolveImagePath(again, "img\\nk.bin"), folder_.string() + "/img/nk.bin");
}

TEST_F(ProjectFileTest, ReaderDefaultsLimitsAndKeys) {
  std::string partitions;
  // Forty OS lines whose keys count down from 39 while the file names count up, so the order of
  // the kept rows shows whether the keys or the file order decide.
  for (int i = 0; i < 40; ++i)
    partitions += "OS(" + std::to_string(39 - i) + ") = f" + std::to_string(i) + ".bin\r\n";
  // A lower-case section and key, a 36-character name, an unknown device and a number with blanks,
  // a sign and a trailing letter all go through the reader.
  WriteText(state_.project.projectPath,
            "[package]\r\n"
            "name = ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\r\n"
            "Device = NoSuchDevice\r\n"
            "VerifyDevice = 1\r\n"
            "MaxRetries =   +7x\r\n"
            "[Partitions]\r\n"
            "NoParen = bare.bin\r\n" +
                partitions);
  ASSERT_EQ(ReadProject(state_), 0);
  const auto& p = state_.project;
  EXPECT_EQ(p.packageName, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123") << "cut to 30 characters";
  EXPECT_EQ(p.deviceName, "NoSuchDevice");
  EXPECT_EQ(p.deviceIndex, 0) << "unknown devices fall back to UNDEFINED";
  EXPECT_EQ(p.verifyDevice, 1);
  // "  +7x" reads as 7: leading blanks and the plus sign are accepted and the trailing x is
  // ignored.
  EXPECT_EQ(p.maxRetries, 7);
  EXPECT_EQ(p.closeApps, 0) << "a missing key reads 0, unlike a new project";
  EXPECT_EQ(p.retryDelay, 0);
  EXPECT_EQ(p.useAltStorage, 0);
  // 41 partition lines are offered but only the first 30 are kept, and a key without parentheses
  // becomes the whole type name.
  ASSERT_EQ(p.rowCount(), 30);
  EXPECT_EQ(p.rows[0].typeName, "NoParen");
  EXPECT_EQ(p.rows[1].typeName, "OS");
  EXPECT_EQ(p.rows[1].imagePath, "f0.bin") << "file order, not the numbers in the keys";
  // Row 29 is the 29th OS line, i = 28, because row 0 holds NoParen.
  EXPECT_EQ(p.rows[29].imagePath, "f28.bin");
}

TEST_F(ProjectFileTest, MissingFileIsAnEmptyProject) {
  state_.project.packageName = "Old";
  state_.project.rows = {{"OS", "x"}};
  state_.project.projectPath = (folder_ / "missing.rlp").string();
  // A missing file still returns 0 and resets the project, so the old name and row are gone and no
  // message is shown.
  EXPECT_EQ(ReadProject(state_), 0);
  EXPECT_EQ(state_.project.packageName, "");
  EXPECT_EQ(state_.project.rowCount(), 0);
  EXPECT_TRUE(sink_.shown.empty());
}

// One row of the package-name table: a readable test name, the candidate name, and whether it must
// be accepted.
struct NameCase {
  const char* name;
  const char* packageName;
  bool valid;
};

class PackageNameTest : public ::testing::TestWithParam<NameCase> {};

// SetPackageName and IsValidPackageName must agree. A refused name leaves the earlier name in
// place and puts the rejected text in lastErrorText.
TEST_P(PackageNameTest, OnlySafeNamesEnter) {
  BuilderState state;
  state.project.packageName = "Before";
  const auto status = SetPackageName(state, GetParam().packageName);
  EXPECT_EQ(IsValidPackageName(GetParam().packageName), GetParam().valid);
  if (GetParam().valid) {
    EXPECT_EQ(status, 0);
    EXPECT_EQ(state.project.packageName, GetParam().packageName);
  } else {
    EXPECT_EQ(status, kStatusInvalidPackageName);
    EXPECT_EQ(state.project.packageName, "Before");
    EXPECT_EQ(state.lastErrorText, GetParam().packageName);
  }
}

// Thirty characters pass and thirty-one fail, and dots, dashes and underscores pass. An empty
// name, "..", slashes, a backslash, a blank, a leading dash, a quote, percent signs and a
// non-ASCII byte all fail. The last argument turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Names, PackageNameTest,
    ::testing::Values(
        NameCase{"Plain", "Pkg1", true}, NameCase{"DotsDashesUnderscores", "_os-2.09_final", true},
        NameCase{"Thirty", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", true},
        NameCase{"ThirtyOne", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", false},
        NameCase{"Empty", "", false}, NameCase{"ParentFolder", "..", false},
        NameCase{"Traversal", "../../etc/x", false}, NameCase{"Backslash", "a\\b", false},
        NameCase{"Blank", "My Pkg", false}, NameCase{"OptionInjection", "x -u", false},
        NameCase{"LeadingDash", "-u", false}, NameCase{"Quote", "a\"b", false},
        NameCase{"Percent", "%default_dir%", false}, NameCase{"HighByte", "caf\xE9", false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(ProjectFileTest, UnsafeNameInAProjectFileIsRefusedButTheRestIsRead) {
  WriteText(
      state_.project.projectPath,
      "[Package]\r\nName = ../../x -u\r\nDevice = KT61\r\n[Partitions]\r\nOS(0) = nk.bin\r\n");
  // A refused name makes ReadProject return kStatusInvalidPackageName, yet the device and the
  // partition row are still read, and the name is left empty rather than kept.
  EXPECT_EQ(ReadProject(state_), kStatusInvalidPackageName);
  EXPECT_EQ(state_.project.packageName, "");
  EXPECT_EQ(state_.lastErrorText, "../../x -u");
  EXPECT_EQ(state_.project.deviceIndex, 1);
  EXPECT_EQ(state_.project.rowCount(), 1);
}

TEST_F(ProjectFileTest, UnsafeDeviceNameReadsAsNoDeviceType) {
  // Each pass rewrites the same file. An unsafe device name is not an error: the status stays 0,
  // but the name reads empty and the index 0.
  for (const char* device : {"../KT61", "KT61 -u", "KT\"61", "..", "a/b"}) {
    WriteText(state_.project.projectPath, std::string("[Package]\r\nName = P\r\nDevice = ") +
                                              device + "\r\nVerifyDevice = 1\r\n");
    EXPECT_EQ(ReadProject(state_), 0);
    EXPECT_EQ(state_.project.deviceName, "") << device;
    EXPECT_EQ(state_.project.deviceIndex, 0) << device;
  }
}

TEST_F(ProjectFileTest, SaveThatCannotCreateReportsAndStaysModified) {
  // None of the folders on this path exist and the save does not create them, so the write must
  // fail.
  state_.project.projectPath = (folder_ / "no" / "such" / "folder" / "P.rlp").string();
  state_.project.modified = 1;
  EXPECT_EQ(WriteProject(state_), -1);
  EXPECT_EQ(state_.project.modified, 1);
  ASSERT_EQ(sink_.shown.size(), 1u);
  EXPECT_EQ(sink_.shown[0].first, "ROMLIFT Package Information Error");
  EXPECT_EQ(sink_.shown[0].second, "Unable to save project.");
}

TEST_F(ProjectFileTest, SaveThatCannotWriteReportsKeepsTheOldFileAndStaysModified) {
  WriteText(state_.project.projectPath, "[Package]\r\nName = Old\r\n");
  state_.project.packageName = "New";
  state_.project.customOptions = std::string(255, 'o');
  state_.project.modified = 1;
  // The child may write 100 bytes per file: the project needs more.
  const int result = testing::RunWithFileSizeLimit(
      100,
      [](void* state) { return WriteProject(*static_cast<BuilderState*>(state)) == -1 ? 0 : 1; },
      &state_);
  EXPECT_EQ(result, 0) << "WriteProject did not report the short write";
  // The old file must be untouched, so a failed save cannot have truncated it in place.
  EXPECT_EQ(ReadText(state_.project.projectPath), "[Package]\r\nName = Old\r\n");
  std::size_t leftovers = 0;
  // Counts names with text after ".rlp.", the shape a side file next to Pkg1.rlp would have.
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    leftovers += entry.path().filename().string().find(".rlp.") != std::string::npos;
  }
  EXPECT_EQ(leftovers, 0u) << "temporary file left behind";
}

TEST_F(ProjectFileTest, TextsWithLineBreaksAreNotSaved) {
  state_.project.packageName = "Pkg";
  // An image path holding CR LF would add a [Package] section and a Name line when read back, so
  // the save is refused before any file exists.
  state_.project.rows = {{"OS", "nk.bin\r\n[Package]\r\nName = Evil"}};
  state_.project.modified = 1;
  EXPECT_EQ(WriteProject(state_), -1);
  EXPECT_EQ(state_.project.modified, 1);
  EXPECT_FALSE(std::filesystem::exists(state_.project.projectPath));
}

// Stands in for the file dialogs: both calls record the request, hand back the scripted answer as
// the chosen path and return the scripted result.
class ScriptedDialogs : public FileDialogs {
 public:
  Result ChooseOpen(const FileDialogRequest& request, std::string& path) override {
    return Answer(request, path);
  }
  Result ChooseSave(const FileDialogRequest& request, std::string& path) override {
    return Answer(request, path);
  }
  Result result = Result::kChosen;
  std::string answer;
  std::vector<FileDialogRequest> asked;

 private:
  Result Answer(const FileDialogRequest& request, std::string& path) {
    asked.push_back(request);
    path = answer;
    return result;
  }
};

TEST_F(ProjectFileTest, OpenReadsTheChosenFileAndPutsItFirstInTheRecentList) {
  WriteText(folder_ / "sub" / "Other.rlp", "[Package]\r\nName = Other\r\nDevice = KT61\r\n");
  // The second entry names the same file in other letter case. Opening treats it as a duplicate,
  // so it is dropped, and /x/a.rlp moves up behind the new first entry.
  state_.recentProjects = {"/x/a.rlp", (folder_ / "sub" / "OTHER.RLP").string(), "", "", ""};
  ScriptedDialogs dialogs;
  dialogs.answer = (folder_ / "sub" / "Other.rlp").string();
  ASSERT_EQ(OpenProject(state_, dialogs), 0);
  EXPECT_EQ(dialogs.asked[0].title, "Open ROMLIFT Project File");
  EXPECT_EQ(dialogs.asked[0].filterName, "ROMLIFT Project File (*.rlp)");
  EXPECT_TRUE(dialogs.asked[0].mustExist);
  EXPECT_EQ(state_.project.packageName, "Other");
  // The output folder follows the opened file's folder, with a trailing slash.
  EXPECT_EQ(state_.project.outputFolder, (folder_ / "sub").string() + "/");
  EXPECT_EQ(state_.recentProjects[0], dialogs.answer);
  EXPECT_EQ(state_.recentProjects[1], "/x/a.rlp");
  EXPECT_EQ(state_.recentProjects[2], "");

  // A cancelled open returns -1 and clears projectPath.
  dialogs.result = FileDialogs::Result::kCancelled;
  EXPECT_EQ(OpenProject(state_, dialogs), -1);
  EXPECT_EQ(state_.project.projectPath, "");
}

TEST_F(ProjectFileTest, SaveAsOffersTheNameAndKeepsTheOutputFolder) {
  state_.project.packageName = "Pkg1";
  state_.project.outputFolder = "/kept/";
  state_.project.modified = 1;
  ScriptedDialogs dialogs;
  dialogs.answer = (folder_ / "saved" / "Copy.rlp").string();
  // The save does not create folders, so the target folder is made first.
  std::filesystem::create_directories(folder_ / "saved");
  ASSERT_EQ(SaveProjectAs(state_, dialogs), 0);
  EXPECT_EQ(dialogs.asked[0].title, "Save ROMLIFT Project As");
  // The suggested file name is the package name plus .rlp.
  EXPECT_EQ(dialogs.asked[0].suggestedName, "Pkg1.rlp");
  EXPECT_TRUE(dialogs.asked[0].confirmOverwrite);
  EXPECT_TRUE(std::filesystem::exists(dialogs.answer));
  // The project folder follows the new path, while the output folder keeps the value it had before
  // the save.
  EXPECT_EQ(state_.project.projectFolder, (folder_ / "saved").string() + "/");
  EXPECT_EQ(state_.project.outputFolder, "/kept/");
  EXPECT_EQ(state_.recentProjects[0], dialogs.answer);
  EXPECT_EQ(state_.project.modified, 0);

  // A failed dialog counts as a failed save: it returns -1, the project stays modified and one
  // message is shown, since the successful save above added none.
  dialogs.result = FileDialogs::Result::kFailed;
  state_.project.modified = 1;
  EXPECT_EQ(SaveProjectAs(state_, dialogs), -1);
  EXPECT_EQ(state_.project.modified, 1);
  ASSERT_EQ(sink_.shown.size(), 1u);
  EXPECT_EQ(sink_.shown[0].second, "Unable to save project.");
}

// SetOutputFolder keeps projectPath up to and including the last slash or backslash, so both
// separator styles work and a bare file name gives an empty folder.
TEST(OutputFolder, IsTheProjectsFolderWithSeparator) {
  BuilderState state;
  state.project.projectPath = "/home/u/proj/P.rlp";
  SetOutputFolder(state);
  EXPECT_EQ(state.project.outputFolder, "/home/u/proj/");
  state.project.projectPath = "C:\\proj\\P.rlp";
  SetOutputFolder(state);
  EXPECT_EQ(state.project.outputFolder, "C:\\proj\\");
  state.project.projectPath = "P.rlp";
  SetOutputFolder(state);
  EXPECT_EQ(state.project.outputFolder, "");
}

}  // namespace
}  // namespace builder::core
