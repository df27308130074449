// rlift-f as a process: a local-mode package of a GAR archive, with a -9
// pattern and the system-configuration library on the terminal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/device/terminal/system_config.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace client::core {
namespace {

namespace fs = std::filesystem;
namespace terminal = platform::device::terminal;
using terminal::testing::ReadHostFile;

// Builds a GAR with the repository's writer script, runs rlift-f in local mode on it, then checks
// the installed files, what the -9 pattern deleted, and the order of the events the terminal
// logged.
TEST(RliftFPreparationTest, LocalGarPackageInstallsAndTheTerminalIsPreparedAndRestored) {
  terminal::testing::TempFolder temp;
  fs::path folder = temp.path() / "terminal";
  std::string error;
  ASSERT_TRUE(terminal::Terminal::Create(folder, terminal::DeviceProfile::Default(), &error))
      << error;
  auto device = terminal::Terminal::Open(folder, &error);
  ASSERT_TRUE(device) << error;
  const auto& files = device->files();

  fs::path source = temp.path() / "source";
  fs::create_directories(source / "bin");
  // 150000 bytes whose values change with their position, so a dropped, doubled or shifted block
  // in the installed copy fails the comparison after the run.
  std::string program(150000, '\0');
  for (std::size_t i = 0; i < program.size(); ++i) {
    program[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  std::ofstream(source / "bin" / "app.exe", std::ios::binary) << program;
  std::ofstream(source / "readme.txt", std::ios::binary) << "hello\r\n";
  ASSERT_TRUE(files.CreateDirectory(L"\\Storage Card"));
  // Resolve gives the host path of the terminal file, so the writer script on the host can put the
  // archive where rlift-f looks for it.
  fs::path archive = *files.Resolve(L"\\Storage Card\\apps.gar");
  std::string script =
      std::string(std::getenv("ROMLIFT_SOURCE_DIR")) + "/client/job/tests/gar_writer.py";
  // The writer script takes the source folder and the archive path, each single-quoted for the
  // shell; a nonzero exit from the script stops the test here.
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + script + "' '" + source.string() + "' '" +
                         archive.string() + "'")
                            .c_str()),
            0);
  ASSERT_TRUE(files.WriteFile(L"\\Storage Card\\zlibce.dll", "library"));
  // The response line names apps.gar and states its size as read from the archive the script just
  // wrote, so the stated and real sizes agree.
  ASSERT_TRUE(
      files.WriteFile(L"\\Storage Card\\PKG.txt",
                      "-t5 -fapps.gar -s" + std::to_string(fs::file_size(archive)) + "\r\n"));
  // old.exe must be gone after the install, and of the two files in \Temp only the one that
  // matches *.log may go.
  ASSERT_TRUE(files.WriteFile(L"\\Application\\old.exe", "old"));
  ASSERT_TRUE(files.WriteFile(L"\\Temp\\a.log", "log"));
  ASSERT_TRUE(files.WriteFile(L"\\Temp\\keep.txt", "keep"));
  // The last argument is the 0x3 that the events below expect to be written back before the exit.
  ASSERT_TRUE(terminal::SystemConfigStandIn::Install(files, true, true, 0x3));

  // ROMLIFT_TERMINAL points rlift-f at this terminal folder; each option is single-quoted so the
  // blank in Storage Card, the backslashes and the * reach it unchanged, and stdout and stderr
  // share one file that is printed when the exit status is not 0.
  std::string command =
      "ROMLIFT_TERMINAL='" + folder.string() + "' '" RLIFT_F_PATH "'" +
      " -l -pPKG '-d\\Storage Card' '-r\\Storage Card\\PKG.txt' '-9\\Temp\\*.log'" + " >'" +
      (temp.path() / "out").string() + "' 2>&1";
  int status = std::system(command.c_str());
  // A run ended by a signal fails here instead of being read as an exit code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadHostFile(temp.path() / "out");

  // Compared with == inside EXPECT_TRUE, so a mismatch does not print two 150000-byte strings.
  EXPECT_TRUE(files.ReadFile(L"\\Application\\bin\\app.exe") == program);
  EXPECT_EQ(files.ReadFile(L"\\Application\\readme.txt"), "hello\r\n");
  // The file written to \Application before the run is gone, so the install replaced the folder's
  // contents instead of adding to them.
  EXPECT_FALSE(files.Exists(L"\\Application\\old.exe"));
  // Only the file matching the -9 pattern is deleted; keep.txt, in the same folder, stays.
  EXPECT_FALSE(files.Exists(L"\\Temp\\a.log"));
  EXPECT_TRUE(files.Exists(L"\\Temp\\keep.txt"));

  std::string events = ReadHostFile(folder / "events.log");
  // Each lookup gives the first position of a text; npos compares above every found position, so
  // the two anchors are asserted present before the order checks use them.
  auto at = [&](const std::string& text) { return events.find(text); };
  ASSERT_NE(at("sysconfig word 0x00000001"), std::string::npos) << events;
  // Expected order: word 0x00000001, display orientation 0, the deletion status for the pattern,
  // word 0x00000003, then exit 0.
  EXPECT_LT(at("sysconfig word 0x00000001"), at("display orientation 0"));
  EXPECT_LT(at("display orientation 0"), at("rlift status Deleting files | \\Temp\\*.log"));
  ASSERT_NE(at("sysconfig word 0x00000003"), std::string::npos) << events;
  EXPECT_LT(at("rlift status Deleting files"), at("sysconfig word 0x00000003"));
  EXPECT_LT(at("sysconfig word 0x00000003"), at("rlift exit 0"));
}

// A GAR record as the builder writes it: the name, the size it states, and
// the data as one zlib stream flushed but not finished.
std::string GarRecord(const std::string& name, std::uint32_t stated, const std::string& packed) {
  // The layout is the name length (2 bytes), the name, the stated size (4), the packed size (4),
  // then the packed bytes, with every number written lowest byte first; for \Application\new.txt,
  // 20 characters long, the length field is 0x14 0x00.
  std::string out;
  auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(static_cast<std::uint32_t>(name.size()), 2);
  out += name;
  put(stated, 4);
  put(static_cast<std::uint32_t>(packed.size()), 4);
  return out + packed;
}

// One deflate call at level 6 with Z_SYNC_FLUSH and no Z_FINISH, so the stream stops at a flush
// point with no final block; the buffer is deflateBound plus 64 bytes so that single call has room
// for all output, and the resize keeps only the bytes written.
std::string Deflated(const std::string& data) {
  z_stream stream{};
  deflateInit(&stream, 6);
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_SYNC_FLUSH);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return out;
}

// One case: name becomes the test's suffix, and bytes builds the whole archive.
struct HostileArchive {
  const char* name;
  std::string (*bytes)();
};

class RliftFHostileArchiveTest : public ::testing::TestWithParam<HostileArchive> {};

// An archive that cannot be installed whole is refused before the
// applications folder is cleared: the terminal keeps its applications, and
// the run fails as any archive failure does.
TEST_P(RliftFHostileArchiveTest, LeavesTheApplicationsFolderAsItWas) {
  terminal::testing::TempFolder temp;
  fs::path folder = temp.path() / "terminal";
  std::string error;
  ASSERT_TRUE(terminal::Terminal::Create(folder, terminal::DeviceProfile::Default(), &error))
      << error;
  auto device = terminal::Terminal::Open(folder, &error);
  ASSERT_TRUE(device) << error;
  const auto& files = device->files();
  const std::string archive = GetParam().bytes();
  ASSERT_TRUE(files.CreateDirectory(L"\\Storage Card"));
  ASSERT_TRUE(files.WriteFile(L"\\Storage Card\\apps.gar", archive));
  ASSERT_TRUE(files.WriteFile(L"\\Storage Card\\zlibce.dll", "library"));
  // The response line states the archive's exact byte count, so only the archive's content differs
  // from a good one.
  ASSERT_TRUE(files.WriteFile(L"\\Storage Card\\PKG.txt",
                              "-t5 -fapps.gar -s" + std::to_string(archive.size()) + "\r\n"));
  // Applications already installed, which the refused run must leave as they are: a file in a
  // subfolder and one at the top.
  ASSERT_TRUE(files.CreateDirectory(L"\\Application\\bin"));
  ASSERT_TRUE(files.WriteFile(L"\\Application\\bin\\old.exe", "old program"));
  ASSERT_TRUE(files.WriteFile(L"\\Application\\old.ini", "old settings"));
  // Lists the names at the terminal's root; the list from before the run must equal the one from
  // after it.
  auto top_level = [&] {
    std::vector<std::wstring> names;
    for (const auto& found : files.FindFiles(L"\\*.*")) names.push_back(found.name);
    return names;
  };
  const auto top_before = top_level();

  std::string command = "ROMLIFT_TERMINAL='" + folder.string() + "' '" RLIFT_F_PATH "'" +
                        " -l -pPKG '-d\\Storage Card' '-r\\Storage Card\\PKG.txt'" + " >'" +
                        (temp.path() / "out").string() + "' 2>&1";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  const std::string events = ReadHostFile(folder / "events.log");
  // The screen shows archive error -923, and the run ends with exit code -915.
  EXPECT_NE(events.find("ERROR UPDATING | [-923]"), std::string::npos) << events;
  EXPECT_NE(events.find("rlift exit -915"), std::string::npos) << events;
  EXPECT_EQ(files.ReadFile(L"\\Application\\bin\\old.exe"), "old program");
  EXPECT_EQ(files.ReadFile(L"\\Application\\old.ini"), "old settings");
  std::vector<std::wstring> held;
  for (const auto& found : files.FindFiles(L"\\Application\\*.*")) held.push_back(found.name);
  std::sort(held.begin(), held.end());
  // Sorted so the comparison does not depend on the order FindFiles lists names in; veltrak, not
  // written by this test, is the only other entry allowed.
  EXPECT_EQ(held, (std::vector<std::wstring>{L"bin", L"old.ini", L"veltrak"}));
  EXPECT_EQ(top_level(), top_before) << "nothing the install wrote beside the folder is left";
}

// Each case is named by its name field through the last lambda, e.g.
// Archives/RliftFHostileArchiveTest.LeavesTheApplicationsFolderAsItWas/StreamCorruptedHalfWay.
INSTANTIATE_TEST_SUITE_P(
    Archives, RliftFHostileArchiveTest,
    ::testing::Values(
        HostileArchive{"RecordStatingFourGigabytesForSixBytes",
                       [] {
                         // The first record is whole, stating 5 bytes for fresh; the second states
                         // 0xFFFFFFFF bytes for six bytes of data.
                         return GarRecord("\\Application\\new.txt", 5, Deflated("fresh")) +
                                GarRecord("\\Application\\6", 0xFFFFFFFFu, Deflated("abcdef"));
                       }},
        HostileArchive{"DamagedStreamInTheLastRecord",
                       [] {
                         // 5000 x characters plus tail make 5004 bytes, the size the record
                         // states.
                         std::string packed = Deflated(std::string(5000, 'x') + "tail");
                         packed[0] = '\0';  // no longer a zlib header
                         return GarRecord("\\Application\\new.txt", 5, Deflated("fresh")) +
                                GarRecord("\\Application\\bin\\new.exe", 5004, packed);
                       }},
        HostileArchive{"StreamCorruptedHalfWay",
                       [] {
                         // 20000 numbers, each i*7919 % 10007 followed by a blank; for i = 2 that
                         // is 15838 % 10007 = 5831.
                         std::string data;
                         for (int i = 0; i < 20000; ++i)
                           data += std::to_string(i * 7919 % 10007) + ' ';
                         std::string packed = Deflated(data);
                         // Sixteen bytes from the middle of the packed stream become 0xFF; the
                         // stated size still equals the data's size, so only the stream is
                         // damaged.
                         for (std::size_t i = packed.size() / 2; i < packed.size() / 2 + 16; ++i)
                           packed[i] = '\xFF';
                         return GarRecord("\\Application\\bin\\new.exe",
                                          static_cast<std::uint32_t>(data.size()), packed);
                       }}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::core
