// rlift-f as a process: a local-mode package of a GAR archive, with a -9
// pattern and the system-configuration library on the terminal.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/device/terminal/system_config.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace client::core {
namespace {

namespace fs = std::filesystem;
namespace terminal = platform::device::terminal;
using terminal::testing::ReadHostFile;

TEST(RliftFPreparationTest, LocalGarPackageInstallsAndTheTerminalIsPreparedAndRestored) {
  terminal::testing::TempFolder temp;
  fs::path folder = temp.path() / "terminal";
  std::string error;
  ASSERT_TRUE(terminal::Terminal::Create(folder, terminal::DeviceProfile::Default(), &error)) << error;
  auto device = terminal::Terminal::Open(folder, &error);
  ASSERT_TRUE(device) << error;
  const auto& files = device->files();

  fs::path source = temp.path() / "source";
  fs::create_directories(source / "bin");
  std::string program(150000, '\0');
  for (std::size_t i = 0; i < program.size(); ++i) {
    program[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  std::ofstream(source / "bin" / "app.exe", std::ios::binary) << program;
  std::ofstream(source / "readme.txt", std::ios::binary) << "hello\r\n";
  ASSERT_TRUE(files.CreateDirectory(L"\\Storage Card"));
  fs::path archive = *files.Resolve(L"\\Storage Card\\apps.gar");
  std::string script = std::string(std::getenv("ROMLIFT_SOURCE_DIR")) + "/client/job/tests/gar_writer.py";
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + script + "' '" + source.string() + "' '" + archive.string() + "'").c_str()), 0);
  ASSERT_TRUE(files.WriteFile(L"\\Storage Card\\zlibce.dll", "library"));
  ASSERT_TRUE(files.WriteFile(L"\\Storage Card\\PKG.txt",
                              "-t5 -fapps.gar -s" + std::to_string(fs::file_size(archive)) + "\r\n"));
  ASSERT_TRUE(files.WriteFile(L"\\Application\\old.exe", "old"));
  ASSERT_TRUE(files.WriteFile(L"\\Temp\\a.log", "log"));
  ASSERT_TRUE(files.WriteFile(L"\\Temp\\keep.txt", "keep"));
  ASSERT_TRUE(terminal::SystemConfigStandIn::Install(files, true, true, 0x3));

  std::string command = "ROMLIFT_TERMINAL='" + folder.string() + "' '" RLIFT_F_PATH "'" +
                        " -l -pPKG '-d\\Storage Card' '-r\\Storage Card\\PKG.txt' '-9\\Temp\\*.log'" +
                        " >'" + (temp.path() / "out").string() + "' 2>&1";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadHostFile(temp.path() / "out");

  EXPECT_TRUE(files.ReadFile(L"\\Application\\bin\\app.exe") == program);
  EXPECT_EQ(files.ReadFile(L"\\Application\\readme.txt"), "hello\r\n");
  EXPECT_FALSE(files.Exists(L"\\Application\\old.exe"));
  EXPECT_FALSE(files.Exists(L"\\Temp\\a.log"));
  EXPECT_TRUE(files.Exists(L"\\Temp\\keep.txt"));

  std::string events = ReadHostFile(folder / "events.log");
  auto at = [&](const std::string& text) { return events.find(text); };
  ASSERT_NE(at("sysconfig word 0x00000001"), std::string::npos) << events;
  EXPECT_LT(at("sysconfig word 0x00000001"), at("display orientation 0"));
  EXPECT_LT(at("display orientation 0"), at("rlift status Deleting files | \\Temp\\*.log"));
  ASSERT_NE(at("sysconfig word 0x00000003"), std::string::npos) << events;
  EXPECT_LT(at("rlift status Deleting files"), at("sysconfig word 0x00000003"));
  EXPECT_LT(at("sysconfig word 0x00000003"), at("rlift exit 0"));
}

}  // namespace
}  // namespace client::core
