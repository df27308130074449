/*
 * Checks how BuilderState becomes an option string, a client launch line and a local-mode layout.
 * BuildOptionParts feeds BuildOptionString, BuildLaunchLine and the local-mode calls alike. The
 * expected strings show each option in a fixed slot, so an absent option still leaves its spaces.
 * Once the measured length passes 100, the launch line points to an @ command file in the output
 * folder. WriteLocalModeLayout writes a length-prefixed shortcut and copies the client, the
 * library and, on request, the images beside it.
 */
#include "builder/core/launch_line.h"

#include <gtest/gtest.h>

#include <string>

#include "builder/core/tests/test_support.h"
#include "builder/core/wait.h"

namespace builder::core {
namespace {

using testing::ReadText;
using testing::ScratchFolder;
using testing::WriteText;

// Baseline for every test: with these values alone the option string is the 20-character "-pPkg1
// -y5 -z10 ", where the run of spaces between -pPkg1 and -y5 holds the empty slots.
void SetDefaults(BuilderState& state, const char* device = "KT1200") {
  state.project.packageName = "Pkg1";
  state.project.deviceName = device;
  state.settings.clientDir = "\\windows";
}

struct OptionCase {
  const char* name;
  void (*setUp)(BuilderState&);
  const char* expected;
};

class OptionStringTest : public ::testing::TestWithParam<OptionCase> {};

// Each case changes a few fields after the defaults, so any difference from the Defaults string
// comes from those fields alone.
TEST_P(OptionStringTest, PartsKeepTheirSlots) {
  BuilderState state;
  SetDefaults(state);
  GetParam().setUp(state);
  EXPECT_EQ(BuildOptionString(state, BuildOptionParts(state)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Options, OptionStringTest,
                         ::testing::Values(OptionCase{"Defaults", [](BuilderState&) {},
                                                      "-pPkg1     -y5 -z10 "},
                                           OptionCase{"ClearAltAndKeepApps",
                                                      [](BuilderState& s) {
                                                        // Together these two fields fill three slots between
                                                        // -p and -y without moving -y5 or -z10.
                                                        s.project.clearAltStorage = 1;
                                                        s.project.closeApps = 0;
                                                      },
                                                      "-pPkg1 -a -kPkg1 -c   -y5 -z10 "},
                                           OptionCase{"PersistAndVerify",
                                                      [](BuilderState& s) {
                                                        s.project.clearPersistStorage = 1;
                                                        s.project.verifyDevice = 1;
                                                        // A negative retry count goes through as written,
                                                        // giving -y-1 in its slot.
                                                        s.project.maxRetries = -1;
                                                        s.project.retryDelay = 3;
                                                      },
                                                      "-pPkg1   -o -vKT1200 -y-1 -z3 "},
                                           OptionCase{"CorvaneTakesClientDirAsTyped",
                                                      [](BuilderState& s) {
                                                        // The lowercase device name still adds -q, with the
                                                        // client directory quoted and its leading backslash
                                                        // kept.
                                                        s.project.deviceName = "corvane";
                                                        s.settings.clientDir = "\\temp";
                                                      },
                                                      "-pPkg1     -y5 -z10 -q\"\\temp\" "},
                                           OptionCase{"Ce6TakesClientDir",
                                                      [](BuilderState& s) {
                                                        s.project.deviceName = "KT5300_CE6";
                                                        s.settings.clientDir = "\\temp";
                                                      },
                                                      "-pPkg1     -y5 -z10 -q\"\\temp\" "},
                                           OptionCase{"LoaderSettingsBeforeCustomOptions",
                                                      [](BuilderState& s) {
                                                        // A loader settings path adds -4 after -z10, and
                                                        // custom options follow it last, with no trailing
                                                        // space.
                                                        s.settings.uldrSettingsPath =
                                                            "/cfg/ULDR.cfg";
                                                        s.project.customOptions = "-e60";
                                                      },
                                                      "-pPkg1     -y5 -z10 -4 -e60"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

struct LengthCase {
  const char* name;
  std::size_t customLength;  // the default option string has 20 characters
  bool commandFile;
  std::size_t lineLength;
};

class LaunchLineLengthTest : public ::testing::TestWithParam<LengthCase> {};

// L = length("windows") + length("rlift-f") + length(options) + 4.
TEST_P(LaunchLineLengthTest, UpToOneHundredStaysOnTheLine) {
  BuilderState state;
  SetDefaults(state);
  state.project.outputFolder = ScratchFolder().string() + "/";
  state.project.customOptions = std::string(GetParam().customLength, 'x');
  const auto options = BuildOptionString(state, BuildOptionParts(state));
  // Ties the formula to the real option string: 7 is the length of both "windows" and "rlift-f",
  // so 7 + 7 + 4 = 18, and the options are 20 plus the custom length; changing the default slots
  // breaks this first.
  ASSERT_EQ(7 + 7 + options.size() + 4, 18 + 20 + GetParam().customLength);
  const auto line = BuildLaunchLine(state, BuildOptionParts(state), "rlift-f");
  EXPECT_EQ(line.usesCommandFile, GetParam().commandFile);
  // The text is one shorter than L: for L99, 61 custom characters give options of 81, and the line
  // is 17 + 81 = 98.
  EXPECT_EQ(line.text.size(), GetParam().lineLength);
  if (line.usesCommandFile) {
    // With a command file the line is always this 35-character text, however long the options are.
    EXPECT_EQ(line.text, "\\windows\\rlift-f @\\windows\\Pkg1.cmd");
    EXPECT_EQ(line.commandFilePath, state.project.outputFolder + "Pkg1.cmd");
    // The command file gets exactly the option string, with no line end, so the client reads the
    // same options it would get on the line.
    EXPECT_EQ(ReadText(line.commandFilePath), options) << "exactly the options, no line end";
  } else {
    EXPECT_EQ(line.text, "\\windows\\rlift-f " + options);
    EXPECT_FALSE(std::filesystem::exists(state.project.outputFolder + "Pkg1.cmd"));
  }
}

// The cut lies between 100 and 101: at L100 the options still stay on the line.
INSTANTIATE_TEST_SUITE_P(Lengths, LaunchLineLengthTest,
                         ::testing::Values(LengthCase{"L99", 61, false, 98},
                                           LengthCase{"L100", 62, false, 99},
                                           LengthCase{"L101", 63, true, 35}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(LaunchLine, The6161DevicesRunTheClientFromTheirClientDirectory) {
  BuilderState state;
  // For this 6161X device the client folder comes from clientDir without its leading backslash,
  // and both the launch path and the command-file reference use it.
  SetDefaults(state, "6161X");
  state.settings.clientDir = "\\temp";
  state.project.outputFolder = ScratchFolder().string() + "/";
  EXPECT_EQ(ClientFolder(state), "temp");
  EXPECT_EQ(BuildLaunchLine(state, BuildOptionParts(state), "rlift-f").text,
            "\\temp\\rlift-f -pPkg1     -y5 -z10 ");
  // 80 custom characters push the measured length past 100 even with the shorter "temp" folder, so
  // the command file takes over.
  state.project.customOptions = std::string(80, 'x');
  EXPECT_EQ(BuildLaunchLine(state, BuildOptionParts(state), "rlift-f").text,
            "\\temp\\rlift-f @\\temp\\Pkg1.cmd");
  state.project.deviceName = "KT1200";
  // Another device name brings the folder back to windows while clientDir is still \temp.
  EXPECT_EQ(ClientFolder(state), "windows");
}

TEST(LaunchLine, CommandFileIsWrittenBehindTheWaitText) {
  BuilderState state;
  SetDefaults(state);
  state.project.outputFolder = ScratchFolder().string() + "/";
  state.project.customOptions = std::string(90, 'x');
  HeadlessWaitDialog dialog;
  // The only status line is the command-file step, so writing the command file is reported through
  // the wait dialog that RunWaitOperation drives.
  RunWaitOperation(state, dialog, [&] {
    BuildLaunchLine(state, BuildOptionParts(state), "rlift-f");
    return std::int32_t{0};
  });
  EXPECT_EQ(dialog.StatusLines(), std::vector<std::string>{"Building command file"});
}

class LocalModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ScratchFolder();
    // The capitalised Corvane still gets -q in the shortcut below, as the lowercase corvane does
    // in the option cases.
    SetDefaults(state_, "Corvane");
    state_.programFolder = (folder_ / "prog").string() + "/";
    state_.project.projectFolder = (folder_ / "proj").string() + "/";
    state_.project.outputFolder = (folder_ / "out").string() + "/";
    std::filesystem::create_directories(folder_ / "out");
    state_.settings.localModeDir = "\\Storage Card";
    state_.settings.utilityPath = (folder_ / "prog" / "rlift-f.exe").string();
    state_.settings.libraryPath = (folder_ / "prog" / "RomScribe.dll").string();
    WriteText(state_.settings.utilityPath, "client");
    WriteText(state_.settings.libraryPath, "library");
    WriteText(folder_ / "prog" / "zlibce.dll", "zlib");
    WriteText(folder_ / "proj" / "nk.bin", "os image");
    WriteText(folder_ / "proj" / "apps.GAR", "archive");
    // The second row's .GAR image is what hasGarImage reflects after an installing layout.
    state_.project.rows = {{"OS", "nk.bin"}, {"Apps", "apps.GAR"}};
  }
  std::filesystem::path folder_;
  BuilderState state_;
};

TEST_F(LocalModeTest, ShortcutNamesTheClientResponseFileAndFolder) {
  state_.settings.installImages = 1;
  ASSERT_EQ(WriteLocalModeLayout(state_, BuildOptionParts(state_)), 0);
  // In local mode -pPkg1 gives way to -l, a response file after -r and a folder after -d, all
  // under localModeDir with a backslash added; the later slots keep their spaces.
  const std::string command =
      "\"\\Storage Card\\rlift-f.exe\" -l -r\"\\Storage Card\\Pkg1.txt\" -d\"\\Storage Card\\\""
      "     -y5 -z10 -q\"\\Storage Card\\\" ";
  // The shortcut holds the command's length in decimal, a # and then the command itself.
  EXPECT_EQ(ReadText(folder_ / "out" / "Pkg1.lnk"), std::to_string(command.size()) + "#" + command);
  // With installImages set, every row's image and zlibce.dll are copied next to the client and
  // library.
  for (const char* file : {"rlift-f.exe", "RomScribe.dll", "nk.bin", "apps.GAR", "zlibce.dll"}) {
    EXPECT_TRUE(std::filesystem::exists(folder_ / "out" / file)) << file;
  }
  EXPECT_EQ(ReadText(folder_ / "out" / "nk.bin"), "os image");
  EXPECT_EQ(state_.project.hasGarImage, 1);
}

TEST_F(LocalModeTest, ShortcutLengthPrefixCountsTheCommand) {
  state_.project.deviceName = "KT1200";  // no -q
  state_.settings.localModeDir = "\\SD\\";
  // The command is measured first without custom options, then padded so the final command is
  // exactly 93 characters.
  const auto command = BuildLocalModeCommand(state_, BuildOptionParts(state_), "rlift-f.exe");
  // Pad with custom options to a 93-character command.
  state_.project.customOptions = std::string(93 - command.size(), 'c');
  ASSERT_EQ(WriteLocalModeLayout(state_, BuildOptionParts(state_)), 0);
  EXPECT_EQ(ReadText(folder_ / "out" / "Pkg1.lnk").substr(0, 3), "93#");
  // 96 = two digits of "93", one "#" and the 93-character command.
  EXPECT_EQ(ReadText(folder_ / "out" / "Pkg1.lnk").size(), 96u);
}

TEST_F(LocalModeTest, WithoutCopyImagesNoImagesAndNoZlib) {
  state_.settings.uldrSettingsPath = (folder_ / "prog" / "uldr.cfg").string();
  WriteText(state_.settings.uldrSettingsPath, "cfg");
  // Without installImages the list holds only the client, the library and the loader settings,
  // which are copied under the name ULDRSETTINGS.CFG.
  const auto steps = LocalModeCopyList(state_);
  std::vector<std::string> texts;
  for (const auto& step : steps) texts.push_back(step.waitText);
  EXPECT_EQ(texts, (std::vector<std::string>{"Copying Utility: rlift-f.exe",
                                             "Copying Library: RomScribe.dll",
                                             "Copying ULDRSETTINGS.CFG"}));
  EXPECT_EQ(steps[2].target, state_.project.outputFolder + "ULDRSETTINGS.CFG");
  EXPECT_EQ(state_.project.hasGarImage, 0);
  ASSERT_EQ(WriteLocalModeLayout(state_, BuildOptionParts(state_)), 0);
  // The loader settings path adds -4 to the shortcut's command as well.
  EXPECT_NE(ReadText(folder_ / "out" / "Pkg1.lnk").find("-4 "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "out" / "zlibce.dll"));
}

TEST_F(LocalModeTest, FailuresAreReportedNotSilentlyLeftIncomplete) {
  // A missing output folder fails when the shortcut is opened, and the error text names that
  // shortcut path.
  state_.project.outputFolder = (folder_ / "missing").string() + "/";
  EXPECT_EQ(WriteLocalModeLayout(state_, BuildOptionParts(state_)), kStatusShortcutOpen);
  EXPECT_EQ(state_.lastErrorText, state_.project.outputFolder + "Pkg1.lnk");

  state_.project.outputFolder = (folder_ / "out").string() + "/";
  state_.settings.installImages = 1;
  // With images copied, a missing row image fails with kStatusOpenFailed, and the error text gives
  // its path under the project folder.
  state_.project.rows[1].imagePath = "gone.gar";
  EXPECT_EQ(WriteLocalModeLayout(state_, BuildOptionParts(state_)), kStatusOpenFailed);
  EXPECT_EQ(state_.lastErrorText, state_.project.projectFolder + "gone.gar");
}

TEST_F(LocalModeTest, UnsafePackageNameWritesNothing) {
  // A package name with .. parts is refused before anything is written, so the output folder stays
  // empty.
  state_.project.packageName = "../../Pkg1";
  EXPECT_EQ(WriteLocalModeLayout(state_, BuildOptionParts(state_)), kStatusInvalidPackageName);
  EXPECT_TRUE(std::filesystem::is_empty(folder_ / "out"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "Pkg1.lnk"));
}

TEST_F(LocalModeTest, AnImageAlreadyInTheOutputFolderIsLeftIntact) {
  state_.settings.installImages = 1;
  // Output and project folder are the same here, so each image is copied onto itself; it must
  // still read "os image" afterwards.
  state_.project.outputFolder = state_.project.projectFolder;
  ASSERT_EQ(WriteLocalModeLayout(state_, BuildOptionParts(state_)), 0);
  EXPECT_EQ(ReadText(folder_ / "proj" / "nk.bin"), "os image");
}

}  // namespace
}  // namespace builder::core
