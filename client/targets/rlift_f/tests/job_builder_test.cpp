// The whole local-mode road on one simulated terminal: the package builder
// writes the response file and the local-mode layout, the user copies it to
// the storage card, the shell starts rlift-f with the shortcut's command,
// and the client applies every partition, unpacks the application archive,
// completes the job with the agent and reboots.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "builder/core/launch_line.h"
#include "builder/core/response_file.h"
#include "common/flash_update.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/text.h"

namespace client::core {
namespace {

namespace builder = ::builder::core;
namespace terminal = platform::device::terminal;
using terminal::testing::ReadHostFile;

// Makes deterministic test bytes: byte i is seed + 13*i + (i >> 9), truncated to char, so with
// seed 'o' (0x6F) byte 1 is 0x7C, and the i >> 9 term adds one more every 512 bytes so later
// blocks differ from earlier ones.
std::string Pattern(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(seed + i * 13 + (i >> 9));
  }
  return bytes;
}

// Hashes `bytes` as a one-entry buffer table ended by a null entry inside a flash update request,
// so the result can be compared with the sha256= field of the driver's update events; it yields an
// empty string when HashRequestImage gives no value.
std::string Sha256(std::string bytes) {
  common::LARGE_BUFFER_ENTRY table[2] = {{bytes.data(), static_cast<std::uint32_t>(bytes.size())},
                                         {nullptr, 0}};
  common::LARGE_BUFFER_INFO info{static_cast<std::uint32_t>(bytes.size()), table};
  common::FLASH_UPDATE_REQUEST request{0, 0, 0, &info};
  return terminal::HashRequestImage(request).value_or("");
}

// Each test gets a fresh simulated terminal created and opened under its own temp folder, plus out
// (the builder's output) and prog (the builder's program folder); SetUp's ASSERTs stop the test if
// the terminal cannot be made.
class LocalModeInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = temp_.path() / "out";
    std::filesystem::create_directories(out_);
    std::filesystem::create_directories(temp_.path() / "prog");
    folder_ = temp_.path() / "terminal";
    std::string error;
    ASSERT_TRUE(terminal::Terminal::Create(folder_, terminal::DeviceProfile::Default(), &error))
        << error;
    device_ = terminal::Terminal::Open(folder_, &error);
    ASSERT_TRUE(device_) << error;
  }

  // Writes `bytes` to a host file named `name` in the temp folder and returns its path, for images
  // as well as the utility and library the builder puts into the layout.
  std::string Image(const std::string& name, const std::string& bytes) {
    auto path = temp_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  // An application archive of a small tree, written as the builder writes one.
  std::string Archive() {
    auto source = temp_.path() / "apps";
    // The bin folder must exist before bin/tool.exe from archive_files_ can be written.
    std::filesystem::create_directories(source / "bin");
    for (const auto& [name, bytes] : archive_files_) {
      std::ofstream(source / name, std::ios::binary) << bytes;
    }
    auto archive = temp_.path() / "apps.gar";
    std::string script =
        std::string(std::getenv("ROMLIFT_SOURCE_DIR")) + "/client/job/tests/gar_writer.py";
    std::string command =
        "/usr/bin/python3 '" + script + "' '" + source.string() + "' '" + archive.string() + "'";
    // The archive comes from an external Python writer run on the tree; a nonzero exit fails the
    // test but the path is still returned.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return archive.string();
  }

  // `options` is pasted into the shell command unquoted, so the caller must quote it; returns the
  // client's exit code, or -1 when it did not exit normally, and keeps its combined stdout and
  // stderr in output_.
  int RunClient(const std::string& options) {
    std::string command = "ROMLIFT_TERMINAL='" + folder_.string() +
                          "' ROMLIFT_MODULE_PATH='\\Storage Card\\rlift-f.exe' '" RLIFT_F_PATH
                          "' " +
                          options + " >'" + (temp_.path() / "out.txt").string() + "' 2>&1";
    int status = std::system(command.c_str());
    output_ = ReadHostFile(temp_.path() / "out.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  terminal::testing::TempFolder temp_;
  std::filesystem::path out_;
  std::filesystem::path folder_;
  std::unique_ptr<terminal::Terminal> device_;
  // The files the archive carries, checked one by one under \Application after the install.
  std::map<std::string, std::string> archive_files_ = {{"bin/tool.exe", Pattern(70000, 't')},
                                                       {"readme.txt", "read me\r\n"}};
  std::string output_;
};

TEST_F(LocalModeInstallTest, BuilderPackageFromTheStorageCardIsInstalled) {
  const std::string os = Pattern(150000, 'o');
  const std::string splash = Pattern(4096, 's');
  const std::string platform_image = Pattern(777, 'p');
  builder::BuilderState state;
  state.project.packageName = "Pkg1";
  state.project.deviceName = "Corvane";
  state.project.outputFolder = out_.string() + "/";
  state.programFolder = (temp_.path() / "prog").string() + "/";
  state.settings.clientDir = "\\windows";
  state.settings.localModeDir = "\\Storage Card";
  state.settings.installImages = 1;
  // The builder takes these two host files into the layout; the library's text is what
  // \Windows\RomScribe.dll must hold at the end.
  state.settings.utilityPath = Image("rlift-f.exe", "client");
  state.settings.libraryPath = Image("RomScribe.dll", "library from the card");
  std::ofstream(temp_.path() / "prog" / "zlibce.dll") << "zlib";
  struct Row {
    const char* type_name;
    std::int32_t type;
    std::string path;
  } rows[] = {{"OS", 0, Image("nk.bin", os)},
              {"Splash", 2, Image("logo.hex", splash)},
              {"Apps", 5, Archive()},
              {"Platform", 4, Image("plat.bin", platform_image)}};
  builder::ResponseFileWriter writer;
  ASSERT_EQ(writer.Create(state, (out_ / "Pkg1.txt").string()), 0);
  writer.WriteHeader(state.project.deviceName);
  for (const auto& row : rows) {
    ASSERT_EQ(writer.WritePartition(state, row.type_name, row.type, row.path), 0);
    state.project.rows.push_back({"row", row.path});
  }
  ASSERT_EQ(writer.Close(state), 0);
  // Writes the local-mode layout into out_, including Pkg1.lnk, whose command is read below.
  ASSERT_EQ(builder::WriteLocalModeLayout(state, builder::BuildOptionParts(state)), 0);

  // The user copies the layout onto the card; the OS image asks for a warm
  // boot at the end.
  ASSERT_TRUE(device_->files().CreateDirectory(L"\\Storage Card"));
  // Every file of the layout goes flat into \Storage Card under its own file name.
  for (const auto& file : std::filesystem::directory_iterator(out_)) {
    ASSERT_TRUE(device_->files().WriteFile(
        L"\\Storage Card\\" + terminal::FromUtf8(file.path().filename().string()),
        ReadHostFile(file.path())));
  }
  // What the terminal held before: an application the archive replaces,
  // and the agent's records of the packages it installed.
  for (const wchar_t* folder :
       {L"\\Application", L"\\Application\\veltrak", L"\\Application\\veltrak\\pkg"}) {
    device_->files().CreateDirectory(folder);
  }
  ASSERT_TRUE(device_->files().WriteFile(L"\\Application\\old.exe", "old"));
  ASSERT_TRUE(device_->files().WriteFile(L"\\Application\\veltrak\\pkg\\Other.apd", "record"));
  // The driver's answer for mask 1, the OS update, asks for a warm boot at the end, which later
  // shows up as the event "reboot warm requested".
  terminal::DriverScript script;
  script.action_by_mask[1] = common::kActionWarmBootAtEnd;
  ASSERT_TRUE(device_->SaveDriverScript(script));

  std::string shortcut = ReadHostFile(out_ / "Pkg1.lnk");
  // The shortcut's command is whatever follows its first '#'.
  std::string command = shortcut.substr(shortcut.find('#') + 1);
  // 28 characters: the quoted path "\Storage Card\rlift-f.exe" (27 with both quotes) and one
  // space.
  ASSERT_EQ(command.substr(0, 28), "\"\\Storage Card\\rlift-f.exe\" ");
  std::string options;
  // Each ' becomes '\'' so the whole option text, wrapped in single quotes, reaches the client as
  // one shell word; e.g. it's turns into it'\''s.
  for (char c : command.substr(28)) {  // single-quoted for the shell, words kept
    options += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  EXPECT_EQ(RunClient("'" + options + "'"), 0) << output_;

  // Every partition reached the driver in the job's order, the archive went
  // first (it is not flashed), and the agent's call came just before the
  // last one.
  std::vector<terminal::Event> updates;
  // Event positions; zero stays when the event never appeared, which makes the ordering checks
  // below fail.
  std::uint64_t agent = 0;
  std::uint64_t reboot = 0;
  std::uint64_t exit_event = 0;
  for (const auto& event : device_->events().ReadAll()) {
    if (event.source == "rsx1" && event.text.rfind("update ", 0) == 0) {
      updates.push_back(event);
    } else if (event.source == "agent") {
      agent = event.position;
    } else if (event.source == "rsx1" && event.text == "reboot warm requested") {
      reboot = event.position;
    } else if (event.source == "rlift" && event.text == "exit 0") {
      exit_event = event.position;
    }
  }
  // Only three updates are expected because the Apps archive is unpacked rather than flashed; the
  // mask and types values are those the driver logs for OS, Splash and Platform, in that order.
  struct Expected {
    const char* mask;
    int types;
    const std::string* bytes;
  } expected[] = {
      {"0x00000001", 5, &os}, {"0x00000004", 2, &splash}, {"0x00000010", 7, &platform_image}};
  ASSERT_EQ(updates.size(), 3u) << output_;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(updates[i].text, std::string("update mask=") + expected[i].mask +
                                   " types=" + std::to_string(expected[i].types) +
                                   " size=" + std::to_string(expected[i].bytes->size()) +
                                   " sha256=" + Sha256(*expected[i].bytes) + " status=0");
  }
  // The agent's call falls between the second and third updates, the warm reboot follows the last
  // update, and the exit event follows the reboot.
  EXPECT_GT(agent, updates[1].position);
  EXPECT_LT(agent, updates[2].position);
  EXPECT_GT(reboot, updates[2].position);
  EXPECT_GT(exit_event, reboot);

  for (const auto& [name, bytes] : archive_files_) {
    std::wstring path = L"\\Application\\" + terminal::FromUtf8(name);
    // Archive names use '/', terminal paths use '\'.
    std::replace(path.begin(), path.end(), L'/', L'\\');
    EXPECT_EQ(device_->files().ReadFile(path), bytes) << name;
  }
  EXPECT_EQ(device_->files().ReadFile(L"\\Windows\\RomScribe.dll"), "library from the card");
  EXPECT_FALSE(device_->files().Exists(L"\\Application\\old.exe")) << "the folder was cleared";
  EXPECT_EQ(device_->files().ReadFile(L"\\Application\\veltrak\\pkg\\Other.apd"), "record")
      << "the agent keeps its records";
}

}  // namespace
}  // namespace client::core
