// What the package builder writes, the client understands: the response
// file, the launch line (short and through a command file) and the local-mode
// shortcut, written by the builder's own code and read by LoadConfig on a
// simulated terminal.
#include <gtest/gtest.h>

#include <fstream>

#include "builder/core/catalogue.h"
#include "builder/core/launch_line.h"
#include "builder/core/response_file.h"
#include "client/config/command_line.h"
#include "client/config/response_file.h"
#include "client/config/tests/config_fixture.h"
#include "platform/device/terminal/text.h"

namespace client::core {
namespace {

namespace builder = ::builder::core;
namespace terminal = platform::device::terminal;
using terminal::testing::ReadHostFile;

// Runs the package builder's own writers on the host and loads their output with the client's
// configuration reader on a simulated terminal. state_builder_ holds the builder's input, and
// state_ receives what the client parsed.
class BuilderRoundTripTest : public testing::TerminalFixture {
 protected:
  void SetUp() override {
    TerminalFixture::SetUp();
    // The builder writes its response file, command file and shortcut here. The tests then copy
    // those files onto the simulated device.
    out_ = temp_.path() / "out";
    std::filesystem::create_directories(out_);
    state_builder_.project.packageName = "Pkg1";
    state_builder_.project.deviceName = "KT1200";
    state_builder_.project.outputFolder = out_.string() + "/";
    // The client folder matches where the tests place the response file: \windows\Pkg1.txt.
    state_builder_.settings.clientDir = "\\windows";
  }

  // Writes `size` bytes of 'i' to a host file named `name` and returns its path. That size is what
  // the response file records for the entry, for example 1234 for nk.bin.
  std::string Image(const char* name, std::size_t size) {
    auto path = temp_.path() / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'i');
    return path.string();
  }

  // The builder's response file for an OS image, a splash image and an
  // application archive listed last.
  std::string WriteResponseFile() {
    // Written on the host under the output folder. The returned text is what the tests copy to the
    // device.
    auto path = out_ / "Pkg1.txt";
    builder::ResponseFileWriter writer;
    EXPECT_EQ(writer.Create(state_builder_, path.string()), 0);
    writer.WriteHeader(state_builder_.project.deviceName);
    EXPECT_EQ(writer.WritePartition(state_builder_, "OS", 0, Image("nk.bin", 1234)), 0);
    EXPECT_EQ(writer.WritePartition(state_builder_, "Splash", 2, Image("logo.hex", 5678)), 0);
    EXPECT_EQ(writer.WritePartition(state_builder_, "Apps", 5, Image("apps.gar", 300)), 0);
    EXPECT_EQ(writer.Close(state_builder_), 0);
    return ReadHostFile(path);
  }

  // Checks the three entries from WriteResponseFile. The type-5 archive apps.gar comes first
  // although it was written last. garSize is its 300 bytes, and bufferSize comes out as 5678, the
  // splash image's size, not the OS image's 1234.
  void ExpectEntries() {
    ASSERT_EQ(state_.entryCount, 3u);
    EXPECT_EQ(state_.entries[0].name, L"apps.gar");  // the archive goes first
    EXPECT_EQ(state_.entries[0].type, 5);
    EXPECT_EQ(state_.entries[1].name, L"nk.bin");
    EXPECT_EQ(state_.entries[1].size, 1234);
    EXPECT_EQ(state_.entries[2].name, L"logo.hex");
    EXPECT_EQ(state_.entries[2].type, 2);
    EXPECT_EQ(state_.garSize, 300u);
    EXPECT_EQ(state_.bufferSize, 5678u);
  }

  // The agent starts "\windows\rlift-f <options>"; the client gets the options.
  static std::wstring OptionsOf(const std::string& launch_line) {
    // Everything after the first blank is the option text. A line without a blank gives empty
    // options.
    auto blank = launch_line.find(' ');
    return terminal::FromUtf8(blank == std::string::npos ? "" : launch_line.substr(blank + 1));
  }

  std::filesystem::path out_;
  builder::BuilderState state_builder_;
};

TEST_F(BuilderRoundTripTest, ShortLaunchLine) {
  WriteFile(L"\\windows\\Pkg1.txt", WriteResponseFile());
  // With alternate storage cleared, the client removes other packages but keeps Pkg1 itself.
  state_builder_.project.clearAltStorage = 1;
  state_builder_.project.closeApps = 0;
  auto line = builder::BuildLaunchLine(state_builder_, builder::BuildOptionParts(state_builder_),
                                       "rlift-f");
  // The short form puts every option on the line itself, so no command file is written to the
  // device.
  ASSERT_FALSE(line.usesCommandFile);
  ASSERT_EQ(Load(OptionsOf(line.text)), kOk) << line.text << "\n" << trace_.Joined();
  EXPECT_EQ(state_.packageName, L"Pkg1");
  EXPECT_TRUE(state_.removeOtherPackages);
  EXPECT_EQ(state_.keepList, std::vector<std::wstring>{L"Pkg1"});
  EXPECT_FALSE(state_.closeApplications);
  // maxRetries and retryDelay are left as the builder state starts them, and the client receives 5
  // retries 10 seconds apart.
  EXPECT_EQ(state_.retryCount, 5);
  EXPECT_EQ(state_.retryDelaySeconds, 10);
  EXPECT_EQ(state_.downloadDir, L"/packages/Pkg1");
  ExpectEntries();
}

// An agent starts the client with the launch line's options as one
// argument, blanks and all, as rlift-f then receives them.
TEST_F(BuilderRoundTripTest, EveryDeviceTypesLaunchLineAsOneArgument) {
  const auto catalogue =
      std::filesystem::path(std::getenv("ROMLIFT_SOURCE_DIR")) / "builder/sample/rlm.ini";
  // At least one device must come from the sample catalogue, or the loop below would check
  // nothing.
  ASSERT_GT(builder::LoadCatalogue(state_builder_, catalogue), 0);
  WriteFile(L"\\windows\\Pkg1.txt", WriteResponseFile());
  state_builder_.project.maxRetries = 3;
  state_builder_.project.retryDelay = 7;
  // Starts at index 1, so devices[0] is not tried.
  for (std::size_t i = 1; i < state_builder_.devices.size(); ++i) {
    const std::string device = state_builder_.devices[i].name;
    SCOPED_TRACE(device);
    state_builder_.project.deviceName = device;
    auto line = builder::BuildLaunchLine(state_builder_, builder::BuildOptionParts(state_builder_),
                                         "rlift-f");
    // Lines too long for the short form point at a command file. It is copied to
    // \windows\Pkg1.cmd, where the client reads it.
    if (line.usesCommandFile) {
      WriteFile(L"\\windows\\Pkg1.cmd", ReadHostFile(line.commandFilePath));
    }
    const std::string options = terminal::ToUtf8(OptionsOf(line.text));
    // Reset for each device so that values parsed for one device cannot satisfy the checks for the
    // next.
    state_ = ClientState{};
    // JoinArguments wraps the whole option text as a single argument, blanks included.
    ASSERT_EQ(Load(JoinArguments({options})), kOk) << "[" << options << "]\n" << trace_.Joined();
    EXPECT_EQ(state_.packageName, L"Pkg1");
    EXPECT_EQ(state_.retryCount, 3);
    EXPECT_EQ(state_.retryDelaySeconds, 7);
    EXPECT_TRUE(state_.closeApplications);
    EXPECT_TRUE(state_.networkMode);
    ExpectEntries();
  }
}

// An image whose name holds blanks reaches the client whole: the builder
// writes it quoted and the client's reader takes the quoted name.
TEST_F(BuilderRoundTripTest, ImageNameWithBlanks) {
  auto path = out_ / "Pkg1.txt";
  builder::ResponseFileWriter writer;
  ASSERT_EQ(writer.Create(state_builder_, path.string()), 0);
  writer.WriteHeader(state_builder_.project.deviceName);
  ASSERT_EQ(writer.WritePartition(state_builder_, "OS", 0, Image("n k.bin", 103)), 0);
  ASSERT_EQ(writer.WritePartition(state_builder_, "Splash", 2, Image("my logo 2.hex", 7)), 0);
  ASSERT_EQ(writer.Close(state_builder_), 0);
  // Parses the response text directly, without a launch line. With no archive, the entries keep
  // the written order.
  ASSERT_EQ(ReadResponseText(ReadHostFile(path), state_), kOk) << ReadHostFile(path);
  ASSERT_EQ(state_.entryCount, 2u);
  EXPECT_EQ(state_.entries[0].name, L"n k.bin");
  EXPECT_EQ(state_.entries[0].size, 103);
  EXPECT_EQ(state_.entries[1].name, L"my logo 2.hex");
  EXPECT_EQ(state_.entries[1].type, 2);
  EXPECT_EQ(state_.entries[1].size, 7);
}

TEST_F(BuilderRoundTripTest, LaunchLineThroughACommandFile) {
  WriteFile(L"\\windows\\Pkg1.txt", WriteResponseFile());
  state_builder_.project.verifyDevice = 1;
  // -1 passes through unchanged as retryCount.
  state_builder_.project.maxRetries = -1;
  // The custom options make the line long enough to need a command file. The two -9 patterns, one
  // quoted because of its blanks, arrive in deleteList in order and without quotes.
  state_builder_.project.customOptions =
      "-e60 -9\\Temp\\*.log -9\"\\My Documents\\*.tmp\" -#\"0 x y\" -3 -6 -w";
  auto line = builder::BuildLaunchLine(state_builder_, builder::BuildOptionParts(state_builder_),
                                       "rlift-f");
  ASSERT_TRUE(line.usesCommandFile);
  WriteFile(L"\\windows\\Pkg1.cmd", ReadHostFile(line.commandFilePath));
  ASSERT_EQ(Load(OptionsOf(line.text)), kOk) << line.text << "\n" << trace_.Joined();
  EXPECT_EQ(state_.packageName, L"Pkg1");
  EXPECT_TRUE(state_.coldBootOption);  // -v with the device name
  EXPECT_EQ(state_.retryCount, -1);
  EXPECT_EQ(state_.keepAwakeSeconds, 60);
  EXPECT_EQ(state_.deleteList,
            (std::vector<std::wstring>{L"\\Temp\\*.log", L"\\My Documents\\*.tmp"}));
  EXPECT_TRUE(state_.clearAttributes);
  EXPECT_FALSE(state_.resumeTransfers);
  EXPECT_TRUE(state_.keepApplicationFolder);
  EXPECT_TRUE(state_.deleteOwnDescriptor);
  ExpectEntries();
}

TEST_F(BuilderRoundTripTest, LocalModeShortcutFromAStorageCard) {
  // Only the response file in out_ is needed here. Its text is not used.
  WriteResponseFile();
  state_builder_.project.deviceName = "Corvane";  // its client also takes -q
  state_builder_.programFolder = (temp_.path() / "prog").string() + "/";
  state_builder_.settings.localModeDir = "\\Storage Card";
  state_builder_.settings.installImages = 1;
  state_builder_.settings.utilityPath = Image("rlift-f.exe", 10);
  state_builder_.settings.libraryPath = (temp_.path() / "RomScribe.dll").string();
  std::ofstream(state_builder_.settings.libraryPath) << "library from the card";
  std::filesystem::create_directories(temp_.path() / "prog");
  // zlibce.dll is placed in the builder's program folder, next to the other files the layout
  // writer gathers.
  std::ofstream(temp_.path() / "prog" / "zlibce.dll") << "zlib";
  for (const char* name : {"nk.bin", "logo.hex", "apps.gar"}) {
    state_builder_.project.rows.push_back({"row", (temp_.path() / name).string()});
  }
  ASSERT_EQ(
      builder::WriteLocalModeLayout(state_builder_, builder::BuildOptionParts(state_builder_)), 0);

  // The user copies the output folder onto the card.
  ASSERT_TRUE(device_->files().CreateDirectory(L"\\Storage Card"));
  // Copies every file of the output folder onto \Storage Card, flat, keeping each file's name.
  for (const auto& file : std::filesystem::directory_iterator(out_)) {
    WriteFile(L"\\Storage Card\\" + terminal::FromUtf8(file.path().filename().string()),
              ReadHostFile(file.path()));
  }
  // The shell runs "%d#%s": the quoted client path, then its options.
  std::string shortcut = ReadHostFile(out_ / "Pkg1.lnk");
  // The shortcut is "<length>#<command>". The next assertion rebuilds it from the command's size
  // to check the prefix.
  std::string command = shortcut.substr(shortcut.find('#') + 1);
  ASSERT_EQ(std::to_string(command.size()) + "#" + command, shortcut);
  // 28 characters: the 27 of the quoted client path plus the blank that separates it from the
  // options.
  ASSERT_EQ(command.substr(0, 28), "\"\\Storage Card\\rlift-f.exe\" ");
  ASSERT_EQ(Load(terminal::FromUtf8(command.substr(28))), kOk) << command << "\n"
                                                               << trace_.Joined();
  // The card layout loads in local mode. The download, response and archive paths all point at the
  // card's root.
  EXPECT_FALSE(state_.networkMode);
  EXPECT_EQ(state_.downloadDir, L"\\Storage Card\\");
  EXPECT_EQ(state_.responseFile, L"\\Storage Card\\Pkg1.txt");
  EXPECT_EQ(state_.garDir, L"\\Storage Card\\");
  ExpectEntries();
  // After loading, the library written to the card is found in \Windows with the same content.
  EXPECT_EQ(device_->files().ReadFile(L"\\Windows\\RomScribe.dll"), "library from the card");
}

}  // namespace
}  // namespace client::core
