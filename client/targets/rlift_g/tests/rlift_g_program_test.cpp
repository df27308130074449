// rlift-g as a process on a simulated CE 7 terminal, from the launch lines
// its users write: -# 3 and -# 4 name the cradle and scanner updaters, which
// are programs stored on the terminal (here small scripts that record the
// command line they get and end with a given code).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/text.h"

namespace client::targets {
namespace {

namespace terminal = platform::device::terminal;
using terminal::testing::ReadHostFile;

// ac is passed to the simulated terminal's power status. cradle_command and scanner_command are
// what each updater script recorded, or "-" when it never ran. shown lists status lines that must
// appear in this relative order, with others allowed in between.
struct LaunchCase {
  const char* name;
  std::string groups = {};  // the -# groups of the launch line
  std::uint32_t ac = 1;
  int exit_code = 0;
  std::string config_error = {};    // the box, when the configuration fails
  std::string cradle_command = {};  // what the cradle updater got ("-" when not started)
  std::string scanner_command = {};
  std::vector<std::string> shown = {};  // status lines that must appear, in order
};

void PrintTo(const LaunchCase& c, std::ostream* out) { *out << c.name; }

class RliftGProgramTest : public ::testing::TestWithParam<LaunchCase> {
 protected:
  // The terminal reports OS major 7 so the profile's SevenOrLater rule lets the build run. The
  // package PKG.txt names one type-4 image, plat.bin, whose 900 bytes match its -s value.
  void SetUp() override {
    folder_ = temp_.path() / "terminal";
    terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
    profile.os_major = 7;
    profile.ac_line_status = GetParam().ac;
    std::string error;
    ASSERT_TRUE(terminal::Terminal::Create(folder_, profile, &error)) << error;
    device_ = terminal::Terminal::Open(folder_, &error);
    ASSERT_TRUE(device_) << error;
    ASSERT_TRUE(device_->files().CreateDirectory(L"\\Storage Card"));
    ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\plat.bin", std::string(900, 'p')));
    ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\PKG.txt", "-t4 -fplat.bin -s900\r\n"));
    // Argument files as the package brings them: 10 bytes, blanks and
    // quotes included, no line end.
    ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\cradle.txt", "-p \"a b\"!"));
    ASSERT_TRUE(device_->files().WriteFile(L"\\Storage Card\\scan.txt", "-fw s.bin"));
    // Only the cradle script exits non-zero, so only the cradle can bring the "Exit Code | 5"
    // screen.
    Updater(L"\\Storage Card\\cradle.exe", "cradle.got", 5);
    Updater(L"\\Storage Card\\scanner.exe", "scanner.got", 0);
  }

  // A program that writes its one argument to a host file and ends.
  void Updater(const std::wstring& device_path, const std::string& record, int code) {
    // The script records only $1. The expected commands contain blanks and quotes, so they match
    // only when the terminal hands the whole command line over as one argument.
    const std::string script = "#!/bin/sh\nprintf '%s' \"$1\" > '" +
                               (temp_.path() / record).string() + "'\nexit " +
                               std::to_string(code) + "\n";
    ASSERT_TRUE(device_->files().WriteFile(device_path, script));
    auto host = device_->files().Resolve(device_path);
    ASSERT_TRUE(host);
    // The owner's execute bit lets the host run the script when the terminal starts it.
    std::filesystem::permissions(*host, std::filesystem::perms::owner_all);
  }

  // "-" stands for an updater that was never started, since only a started script writes its
  // record file.
  std::string Got(const std::string& record) const {
    return std::filesystem::exists(temp_.path() / record) ? ReadHostFile(temp_.path() / record)
                                                          : "-";
  }

  terminal::testing::TempFolder temp_;
  std::filesystem::path folder_;
  std::unique_ptr<terminal::Terminal> device_;
};

TEST_P(RliftGProgramTest, UpdatersFromTheLaunchLine) {
  const LaunchCase& c = GetParam();
  // ROMLIFT_TERMINAL points the built program at the simulated terminal folder. The launch line
  // gives -r the package file, -d and -q the storage folder with its trailing backslash, and then
  // the case's -# groups.
  const std::string command =
      "ROMLIFT_TERMINAL='" + folder_.string() +
      "' '" RLIFT_G_PATH
      "' -l '-r\\Storage Card\\PKG.txt' '-d\\Storage Card\\' '-q\\Storage Card\\' " +
      c.groups + " >'" + (temp_.path() / "out").string() + "' 2>&1";
  std::system(command.c_str());
  const std::string output = ReadHostFile(temp_.path() / "out");
  // The code stays 1 when the program logged no "exit" event, so a crash or a missing log fails
  // the comparison.
  int code = 1;
  std::vector<std::string> shown;
  // Only events from the "rlift" source count. "exit N" gives the program's result, and "status
  // ..." gives each screen as "line1 | line2".
  for (const auto& event : device_->events().ReadAll()) {
    if (event.source == "rlift" && event.text.starts_with("exit ")) {
      code = std::stoi(event.text.substr(5));
    } else if (event.source == "rlift" && event.text.starts_with("status ")) {
      shown.push_back(event.text.substr(7));
    }
  }
  EXPECT_EQ(code, c.exit_code) << output;
  if (!c.config_error.empty()) {
    EXPECT_NE(output.find(c.config_error), std::string::npos) << output;
  }
  EXPECT_EQ(Got("cradle.got"), c.cradle_command);
  EXPECT_EQ(Got("scanner.got"), c.scanner_command);
  // Each search starts where the last match was found, so the listed lines must appear in order.
  // Once one is missing, at is end and every later line fails as well.
  auto at = shown.begin();
  for (const std::string& line : c.shown) {
    at = std::find(at, shown.end(), line);
    EXPECT_NE(at, shown.end()) << "\"" << line << "\" in order\n" << output;
  }
}

// A later -#3 replaces an earlier one, and extra blanks between the words are accepted. With only
// the cradle named, an empty "Executing  | " screen still follows. A number 2, or a word of 64
// characters or more, stops the configuration with "Config error [-909]" and exit code -1, before
// any updater runs.
INSTANTIATE_TEST_SUITE_P(
    LaunchLines, RliftGProgramTest,
    ::testing::Values(
        LaunchCase{
            .name = "BothUpdatersOnAc",
            .groups = "'-#\"3 cradle.exe cradle.txt\"' '-#\"4 scanner.exe scan.txt\"'",
            .cradle_command = "-p \"a b\"!",
            .scanner_command = "-fw s.bin",
            .shown = {"Updating PLATFORM | ", "Performing | Executables", "Executing  | cradle.exe",
                      "Updating Cradle | Please wait", "Completed | cradle.exe", "Exit Code | 5",
                      "Updating Scanner | Please wait", "Completed | scanner.exe",
                      "Performing Executables | "}},
        LaunchCase{.name = "BlanksBetweenTheWordsAndALaterGroupReplaces",
                   .groups = "'-#\"3 old.exe old.txt\"' '-#\"3   cradle.exe    cradle.txt\"'",
                   .cradle_command = "-p \"a b\"!",
                   .scanner_command = "-",
                   .shown = {"Updating Cradle | Please wait", "Exit Code | 5", "Executing  | ",
                             "Performing Executables | "}},
        LaunchCase{.name = "OnBatteryOnlyTheScanner",
                   .groups = "'-#\"3 cradle.exe cradle.txt\"' '-#\"4 scanner.exe scan.txt\"'",
                   .ac = 0,
                   .cradle_command = "-",
                   .scanner_command = "-fw s.bin",
                   .shown = {"Performing | Executables", "Executing  | scanner.exe",
                             "Performing Executables | "}},
        LaunchCase{.name = "NoGroupsStillShowTheStep",
                   .cradle_command = "-",
                   .scanner_command = "-",
                   .shown = {"Executing  | ", "Performing Executables | "}},
        LaunchCase{.name = "NumberTwoIsASyntaxError",
                   .groups = "'-#\"2 cradle.exe cradle.txt\"'",
                   .exit_code = -1,
                   .config_error = "Config error [-909]",
                   .cradle_command = "-",
                   .scanner_command = "-"},
        LaunchCase{.name = "WordOverSixtyThreeCharactersIsASyntaxError",
                   .groups = "'-#\"4 " + std::string(64, 'u') + ".exe scan.txt\"'",
                   .exit_code = -1,
                   .config_error = "Config error [-909]",
                   .cradle_command = "-",
                   .scanner_command = "-"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::targets
