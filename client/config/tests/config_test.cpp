/*
 * Tests LoadConfig end to end on a simulated terminal. Each test merges registry text and writes
 * response files, then calls Load and checks the returned code, the ClientState fields and the
 * trace. A parameterised table maps registry text, command line and response file to the expected
 * result code. Further tests cover how the download folder is joined, how the server address comes
 * from DHCP option 66 or is completed from the terminal's own subnet, how a GAR archive is moved
 * first, how the flash library is staged, and that the password stays out of the trace.
 */
#include "client/config/config.h"

#include <gtest/gtest.h>

#include "client/config/password.h"
#include "client/config/tests/config_fixture.h"
#include "platform/device/terminal/text.h"

namespace client::core {
namespace {

using testing::kAgent;
using testing::TerminalFixture;
namespace terminal = platform::device::terminal;

// Value lines after this header go into the agent key; a line of the form "NAME"=- deletes that
// value.
std::string Agent(const std::string& values) { return std::string(kAgent) + values; }

// A string value whose text holds a line break, in the form the registry
// file keeps it.
std::string WithLineBreak(const char* name) {
  return Agent(std::string("\"") + name + "\"=hex(1):61,00,0d,00,0a,00,62,00,00,00\n");
}

// Builds a response file with a first line ";test" and then each given line ending in CRLF, so
// Entries({}) gives a file with no entry lines.
std::string Entries(std::initializer_list<const char*> lines) {
  std::string text = ";test\r\n";
  for (const char* line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

struct ResultCase {
  const char* name;
  std::string registry;  // merged into the default terminal's registry
  std::wstring command_line;
  std::string response;  // written to \windows\PKG.txt when not empty
  int result;
};

class LoadConfigResultTest : public TerminalFixture,
                             public ::testing::WithParamInterface<ResultCase> {};

// Each case merges its registry text into the fresh default terminal before loading, so an empty
// registry string tests the default settings.
TEST_P(LoadConfigResultTest, ReturnsItsCode) {
  MergeRegistry(GetParam().registry);
  // An empty response keeps the file SetUp wrote, with its one nk.bin entry.
  if (!GetParam().response.empty()) {
    WriteFile(L"\\windows\\PKG.txt", GetParam().response);
  }
  // The trace is printed only on failure and shows what LoadConfig logged on the way to its code.
  EXPECT_EQ(Load(GetParam().command_line), GetParam().result) << trace_.Joined();
}

// Removing Drivers\Active\02 leaves the terminal without its WLAN adapter, which
// DhcpWithoutWlanAdapter and CompletionWithoutAdapter need.
const std::string kNoAdapter = "[-HKEY_LOCAL_MACHINE\\Drivers\\Active\\02]\n";
// IGNORESERVER "0" makes the server come from DHCP option 66 of the NETWLAN1 adapter instead of
// SERVERIP; the empty DhcpOptions key lets each case add, bend or leave out that option, and every
// case built on it fails with kErrNoServerAddress.
const std::string kDhcp = Agent("\"IGNORESERVER\"=\"0\"\n") +
                          "[HKEY_LOCAL_MACHINE\\Comm\\NETWLAN1\\Parms\\TcpIp\\DhcpOptions]\n";

// Worked limits: a SERVERIP of 49 characters passes and 50 fails, an FTPUSER of 30 fails, and one
// command-line entry plus 20 file entries are too many; types 16, 17 and 99 pass while 18, 98, 100
// and -1 fail; a type 7 entry must come first or follow only a type 5 entry unless -j is given; an
// empty SERVERIP passes at this step; local mode (-l) succeeds with the agent key gone.
INSTANTIATE_TEST_SUITE_P(
    Codes, LoadConfigResultTest,
    ::testing::Values(
        ResultCase{"Ok", "", L"-pPKG", "", kOk},
        ResultCase{"Syntax", "", L"-pPKG -x", "", kErrSyntax},
        ResultCase{"NoAgentKey", "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\VELTRAK]\n", L"-pPKG", "",
                   kErrAgentSettings},
        ResultCase{"NoServerIp", Agent("\"SERVERIP\"=-\n"), L"-pPKG", "", kErrAgentSettings},
        ResultCase{"ServerIpOverItsBuffer",
                   Agent("\"SERVERIP\"=\"" + std::string(50, 'h') + "\"\n"), L"-pPKG", "",
                   kErrAgentSettings},
        ResultCase{"ServerIpFillsItsBuffer",
                   Agent("\"SERVERIP\"=\"" + std::string(49, 'h') + "\"\n"), L"-pPKG", "", kOk},
        ResultCase{"EmptyServerIpPassesHere", Agent("\"SERVERIP\"=\"\"\n"), L"-pPKG", "", kOk},
        ResultCase{"NoPackageDir", Agent("\"PACKAGEDIR\"=-\n"), L"-pPKG", "", kErrAgentSettings},
        ResultCase{"NoFtpUser", Agent("\"FTPUSER\"=-\n"), L"-pPKG", "", kErrAgentSettings},
        ResultCase{"NoFtpPassword", Agent("\"FTPPASSWORD\"=-\n"), L"-pPKG", "", kErrAgentSettings},
        ResultCase{"NoTftp", Agent("\"TFTP\"=-\n"), L"-pPKG", "", kErrAgentSettings},
        ResultCase{"FtpUserOverItsBuffer", Agent("\"FTPUSER\"=\"" + std::string(30, 'u') + "\"\n"),
                   L"-pPKG", "", kErrAgentSettings},
        ResultCase{"LineBreakInServerIp", WithLineBreak("SERVERIP"), L"-pPKG", "",
                   kErrAgentSettings},
        ResultCase{"LineBreakInPackageDir", WithLineBreak("PACKAGEDIR"), L"-pPKG", "",
                   kErrAgentSettings},
        ResultCase{"LineBreakInFtpUser", WithLineBreak("FTPUSER"), L"-pPKG", "", kErrAgentSettings},
        ResultCase{"LineBreakInPassword", WithLineBreak("FTPPASSWORD"), L"-pPKG", "",
                   kErrAgentSettings},
        ResultCase{"ScrambledPasswordNotHex", Agent("\"FTPPASSWORD\"=\"\x07zz\"\n"), L"-pPKG", "",
                   kErrAgentSettings},
        ResultCase{"ServerFolderTooLong",
                   Agent("\"PACKAGEDIR\"=\"/" + std::string(190, 'd') + "\"\n"), L"-p123456789", "",
                   kErrAgentSettings},
        ResultCase{"OptionalValuesMayBeMissing",
                   Agent("\"PASSIVEMODE\"=-\n\"FTPPORT\"=-\n\"FTPS\"=-\n\"VERIFYSERVER\"=-\n"),
                   L"-pPKG", "", kOk},
        ResultCase{"NoResponseFile", "", L"-pOTHER", "", kErrResponseOpen},
        ResultCase{"ResponseSyntax", "", L"-pPKG", Entries({"-t0 -fa -s1 -x"}), kErrResponseSyntax},
        ResultCase{
            "TooManyEntries", "", L"-pPKG -fcmd.bin -s1 -t0",
            Entries({"-t0 -fa -s1", "-t0 -fa -s1", "-t0 -fa -s1", "-t0 -fa -s1", "-t0 -fa -s1",
                     "-t0 -fa -s1", "-t0 -fa -s1", "-t0 -fa -s1", "-t0 -fa -s1", "-t0 -fa -s1",
                     "-t0 -fa -s1", "-t0 -fa -s1", "-t0 -fa -s1", "-t0 -fa -s1", "-t0 -fa -s1",
                     "-t0 -fa -s1", "-t0 -fa -s1", "-t0 -fa -s1", "-t0 -fa -s1", "-t0 -fa -s1"}),
            kErrTooManyEntries},
        ResultCase{"DhcpWithoutWlanAdapter", kDhcp + "\"66\"=hex:42,03,61,62,63\n" + kNoAdapter,
                   L"-pPKG", "", kErrNoServerAddress},
        ResultCase{"DhcpOptionOfTwoBytes", kDhcp + "\"66\"=hex:42,00\n", L"-pPKG", "",
                   kErrNoServerAddress},
        ResultCase{"DhcpOptionMissing", kDhcp, L"-pPKG", "", kErrNoServerAddress},
        ResultCase{
            "DhcpOptionOverItsBuffer",
            kDhcp + "\"66\"=hex:42,13,61,61,61,61,61,61,61,61,61,61,61,61,61,61,61,61,61,61,61\n",
            L"-pPKG", "", kErrNoServerAddress},
        ResultCase{"DhcpOptionWithLineBreak", kDhcp + "\"66\"=hex:42,03,61,0d,0a\n", L"-pPKG", "",
                   kErrNoServerAddress},
        ResultCase{"IgnoreServerOneUsesServerIp", Agent("\"IGNORESERVER\"=\"1\"\n") + kNoAdapter,
                   L"-pPKG", "", kOk},
        ResultCase{"FourDots", Agent("\"SERVERIP\"=\"....\"\n"), L"-pPKG", "", kErrNoServerAddress},
        ResultCase{"CompletionWithoutAdapter", Agent("\"SERVERIP\"=\".5\"\n") + kNoAdapter,
                   L"-pPKG", "", kErrNoServerAddress},
        ResultCase{"CompletionBeyondAByte", Agent("\"SERVERIP\"=\".300\"\n"), L"-pPKG", "",
                   kErrNoServerAddress},
        ResultCase{"CompletionNotANumber", Agent("\"SERVERIP\"=\".5x\"\n"), L"-pPKG", "",
                   kErrNoServerAddress},
        ResultCase{"EmptyName", "", L"-pPKG", Entries({"-t0 -s5"}), kErrBadEntry},
        ResultCase{"SizeZero", "", L"-pPKG", Entries({"-t0 -fa.bin"}), kErrBadEntry},
        ResultCase{"NegativeSize", "", L"-pPKG", Entries({"-t0 -fa.bin -s-5"}), kErrBadEntry},
        ResultCase{"Type18", "", L"-pPKG", Entries({"-t18 -fa.bin -s5"}), kErrBadEntry},
        ResultCase{"Type98", "", L"-pPKG", Entries({"-t98 -fa.bin -s5"}), kErrBadEntry},
        ResultCase{"Type100", "", L"-pPKG", Entries({"-t100 -fa.bin -s5"}), kErrBadEntry},
        ResultCase{"NegativeType", "", L"-pPKG", Entries({"-t-1 -fa.bin -s5"}), kErrBadEntry},
        ResultCase{"UnsetTypeOfCommandLineEntry", "", L"-pPKG -fa.bin -s5", Entries({}),
                   kErrBadEntry},
        ResultCase{"Types16And17And99Pass", "", L"-pPKG",
                   Entries({"-t16 -fa -s5", "-t17 -fb -s5", "-t99 -fc -s5"}), kOk},
        ResultCase{"TableAfterOs", "", L"-pPKG", Entries({"-t0 -fa -s5", "-t7 -fb -s5"}),
                   kErrPartitionTablePlace},
        ResultCase{"TableAfterApplication", "", L"-pPKG", Entries({"-t5 -fa -s5", "-t7 -fb -s5"}),
                   kOk},
        ResultCase{"TableFirst", "", L"-pPKG", Entries({"-t7 -fb -s5", "-t0 -fa -s5"}), kOk},
        ResultCase{"TableThird", "", L"-pPKG",
                   Entries({"-t5 -fa -s5", "-t0 -fc -s5", "-t7 -fb -s5"}), kErrPartitionTablePlace},
        ResultCase{"TableAnywhereWithJ", "", L"-pPKG -j", Entries({"-t0 -fa -s5", "-t7 -fb -s5"}),
                   kOk},
        ResultCase{"ServerPathTooLong", "", L"-pPKG -d/" + std::wstring(190, L'd'),
                   Entries({"-t0 -f0123456789.bin -s5"}), kErrBadEntry},
        ResultCase{"DevicePathTooLong", "", L"-pPKG -q\\" + std::wstring(190, L'q'),
                   Entries({"-t99 -f0123456789.bin -s5"}), kErrBadEntry},
        ResultCase{"LocalModeNeedsNoAgentKey", "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\VELTRAK]\n",
                   L"-l -r\\windows\\PKG.txt", "", kOk}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// FTPPORT "2121x" reads as 2121, so the number ends at the first non-digit; VERIFYSERVER "7" is
// kept as 7 rather than turned into a flag; SOFTKEY1 is read as a DWORD.
TEST_F(TerminalFixture, ReadsTheAgentsSettings) {
  MergeRegistry(
      Agent("\"FTPPORT\"=\"2121x\"\n\"FTPS\"=\"1\"\n\"VERIFYSERVER\"=\"7\"\n\"SOFTKEY1\"=dword:"
            "00000070\n"));
  ASSERT_EQ(Load(L"-pPKG"), kOk) << trace_.Joined();
  EXPECT_TRUE(state_.networkMode);
  // The address, folders, user and password below are not merged here, so they are what the
  // default terminal holds.
  EXPECT_EQ(state_.serverAddress, L"127.0.0.1");
  EXPECT_EQ(state_.packageDir, L"/packages");
  // downloadDir joins PACKAGEDIR and the -p package name with the folder's own separator.
  EXPECT_EQ(state_.downloadDir, L"/packages/PKG");
  EXPECT_EQ(state_.ftpUser, L"anonymous");
  EXPECT_EQ(state_.ftpPassword.reveal(), L"terminal@");
  EXPECT_EQ(state_.useTftp, 0);
  EXPECT_EQ(state_.passiveMode, 1);
  EXPECT_EQ(state_.ftpPort, 2121);
  EXPECT_EQ(state_.useFtps, 1);
  EXPECT_EQ(state_.verifyServer, 7);
  EXPECT_EQ(state_.softKey1, 0x70u);
  // SOFTKEY2 and the enter key are not set in the registry, so 124 and 13 are what the load gives
  // without them.
  EXPECT_EQ(state_.softKey2, 124u);
  EXPECT_EQ(state_.enterKey, 13u);
  // Taken from the one entry of the SetUp response file: size 1234, type 0.
  EXPECT_EQ(state_.bufferSize, 1234u);
  EXPECT_EQ(state_.bufferType, 0);
}

// The server's certificate is checked unless the agent says VERIFYSERVER 0.
TEST_F(TerminalFixture, ChecksTheServerUnlessVerifyServerIsZero) {
  // The same state_ is loaded twice: first with VERIFYSERVER absent, which gives 1, then with it
  // set to "0".
  ASSERT_EQ(Load(L"-pPKG"), kOk) << trace_.Joined();
  EXPECT_EQ(state_.verifyServer, 1) << "VERIFYSERVER absent";
  MergeRegistry(Agent("\"VERIFYSERVER\"=\"0\"\n"));
  ASSERT_EQ(Load(L"-pPKG"), kOk) << trace_.Joined();
  EXPECT_EQ(state_.verifyServer, 0);
}

// package_dir is registry-file text, so each doubled backslash stands for one backslash in the
// stored value.
struct FolderCase {
  const char* name;
  const char* package_dir;
  std::wstring command_line;
  std::wstring download_dir;
};

class DownloadDirTest : public TerminalFixture, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(DownloadDirTest, JoinsThePackageFolder) {
  MergeRegistry(Agent(std::string("\"PACKAGEDIR\"=\"") + GetParam().package_dir + "\"\n"));
  ASSERT_EQ(Load(GetParam().command_line), kOk) << trace_.Joined();
  EXPECT_EQ(state_.downloadDir, GetParam().download_dir);
}

// A trailing separator is not doubled, a backslash folder is joined with a backslash, an empty
// folder gives the bare package name, and -d replaces the joined path entirely.
INSTANTIATE_TEST_SUITE_P(
    Folders, DownloadDirTest,
    ::testing::Values(FolderCase{"Slash", "/pkgs", L"-pPKG", L"/pkgs/PKG"},
                      FolderCase{"SlashEnded", "/pkgs/", L"-pPKG", L"/pkgs/PKG"},
                      FolderCase{"Backslash", "\\\\pkgs", L"-pPKG", L"\\pkgs\\PKG"},
                      FolderCase{"BackslashEnded", "\\\\pkgs\\\\", L"-pPKG", L"\\pkgs\\PKG"},
                      FolderCase{"Empty", "", L"-pPKG", L"PKG"},
                      FolderCase{"OptionDWins", "/pkgs", L"-pPKG -d/other", L"/other"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// With SERVERIP deleted and IGNORESERVER "0", the only source of the address is option 66 under
// the NETWLAN1 adapter's DhcpOptions key.
TEST_F(TerminalFixture, TakesTheServerFromDhcpOption66) {
  MergeRegistry(Agent("\"IGNORESERVER\"=\"0\"\n\"SERVERIP\"=-\n") +
                "[HKEY_LOCAL_MACHINE\\Comm\\NETWLAN1\\Parms\\TcpIp\\DhcpOptions]\n"
                "\"66\"=hex:42,08,31,30,2e,31,2e,32,2e,35\n");
  ASSERT_EQ(Load(L"-pPKG"), kOk) << trace_.Joined();
  EXPECT_EQ(state_.serverAddress, L"10.1.2.5");
}

TEST_F(TerminalFixture, FindsTheWlanAdapterPastOtherDrivers) {
  // A wired adapter is listed first; only the three WLAN miniports count.
  MergeRegistry(
      "[-HKEY_LOCAL_MACHINE\\Drivers\\Active\\02]\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\5]\n\"Key\"=\"Drivers\\\\BuiltIn\\\\Wired\"\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Wired]\n\"Prefix\"=\"NDS\"\n\"Miniport\"=\"ETHER\"\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\07]\n\"Key\"=\"Drivers\\\\BuiltIn\\\\Radio\"\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Radio]\n\"Prefix\"=\"NDS\"\n\"Miniport\"="
      "\"RXACE\"\n");
  std::wstring adapter;
  // Active key 02, which holds the terminal's own adapter, is removed first, so the lookup has to
  // pass key 5, whose miniport ETHER is not a WLAN name, before it reaches key 07.
  ASSERT_TRUE(LocateRfNetwork(device_->registry(), &adapter));
  EXPECT_EQ(adapter, L"RXACE");
  // Merging into the same driver key overwrites only Miniport and leaves Prefix at NDS, so the
  // failure comes from the lowercase name alone.
  MergeRegistry("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Radio]\n\"Miniport\"=\"rxace\"\n");
  EXPECT_FALSE(LocateRfNetwork(device_->registry(), &adapter));  // the names are exact
}

struct CompletionCase {
  const char* name;
  const char* ip;
  const char* mask;
  const char* value;
  std::wstring address;
};

class CompletionTest : public TerminalFixture,
                       public ::testing::WithParamInterface<CompletionCase> {};

// DhcpIPAddress and DhcpSubnetMask give the terminal's own address on the NETWLAN1 adapter; a
// SERVERIP that starts with a dot supplies only the trailing parts of the server's address.
TEST_P(CompletionTest, CompletesFromTheOwnSubnet) {
  MergeRegistry(
      std::string("[HKEY_LOCAL_MACHINE\\Comm\\NETWLAN1\\Parms\\TcpIp]\n\"DhcpIPAddress\"=\"") +
      GetParam().ip + "\"\n\"DhcpSubnetMask\"=\"" + GetParam().mask + "\"\n" +
      Agent(std::string("\"SERVERIP\"=\"") + GetParam().value + "\"\n"));
  ASSERT_EQ(Load(L"-pPKG"), kOk) << trace_.Joined();
  EXPECT_EQ(state_.serverAddress, GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, CompletionTest,
    ::testing::Values(CompletionCase{"OnePart", "10.1.2.33", "255.255.255.0", ".5", L"10.1.2.5"},
                      CompletionCase{"TwoParts", "10.1.7.33", "255.255.0.0", ".1.5", L"10.1.1.5"},
                      CompletionCase{"ThreeParts", "10.9.7.33", "255.0.0.0", ".2.1.5", L"10.2.1.5"},
                      CompletionCase{"HostBitsOverlapMask", "192.168.4.20", "255.255.255.0", ".1.5",
                                     L"192.168.5.5"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Local mode passes with the agent key deleted and re-created holding only SOFTKEY2: serverAddress
// stays empty, -d is used as written with its final backslash, SOFTKEY1 falls back to 123 and
// SOFTKEY2 comes from the registry.
TEST_F(TerminalFixture, LocalModeReadsNoServerSettingsButTheSoftKeys) {
  MergeRegistry("[-HKEY_LOCAL_MACHINE\\SOFTWARE\\VELTRAK]\n" +
                Agent("\"SOFTKEY2\"=dword:00000071\n"));
  ASSERT_EQ(Load(L"-l -d\\Storage\\ -r\\windows\\PKG.txt"), kOk) << trace_.Joined();
  EXPECT_FALSE(state_.networkMode);
  EXPECT_TRUE(state_.serverAddress.empty());
  EXPECT_EQ(state_.downloadDir, L"\\Storage\\");
  EXPECT_EQ(state_.softKey1, 123u);
  EXPECT_EQ(state_.softKey2, 0x71u);
}

// Apps.GAR is the first entry whose extension is gar in any case, so it moves to the front while
// the others keep their order; the later more.gar stays where it is.
TEST_F(TerminalFixture, MovesTheGarArchiveFirst) {
  WriteFile(L"\\windows\\PKG.txt",
            Entries({"-t0 -fnk.bin -s300", "-t2 -flogo.hex -s50", "-t4 -fplat.bin -s700",
                     "-t5 -fApps.GAR -s9000", "-t5 -fmore.gar -s10"}));
  ASSERT_EQ(Load(L"-pPKG"), kOk) << trace_.Joined();
  ASSERT_EQ(state_.entryCount, 5u);
  std::vector<std::wstring> names;
  for (std::size_t i = 0; i < state_.entryCount; ++i) {
    names.push_back(state_.entries[i].name);
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Apps.GAR", L"nk.bin", L"logo.hex", L"plat.bin",
                                              L"more.gar"}));
  // The moved archive's size goes to garSize; bufferSize 700 and type 4 match the largest of the
  // remaining entries (300, 50, 700, 10).
  EXPECT_EQ(state_.garSize, 9000u);
  EXPECT_EQ(state_.bufferSize, 700u);
  EXPECT_EQ(state_.bufferType, 4);
}

// In apps.new.gar the extension runs from the first dot, giving new.gar, so nothing moves, garSize
// stays 0 and the 9000-byte type 5 entry sets the buffer.
TEST_F(TerminalFixture, AnExtensionIsTakenFromTheFirstDot) {
  WriteFile(L"\\windows\\PKG.txt", Entries({"-t0 -fnk.bin -s300", "-t5 -fapps.new.gar -s9000"}));
  ASSERT_EQ(Load(L"-pPKG"), kOk) << trace_.Joined();
  EXPECT_EQ(state_.entries[0].name, L"nk.bin");
  EXPECT_EQ(state_.garSize, 0u);
  EXPECT_EQ(state_.bufferSize, 9000u);
  EXPECT_EQ(state_.bufferType, 5);
}

// With the archive as the only entry, no other entry is left to size the buffer, so it stays 0.
TEST_F(TerminalFixture, APackageOfOnlyAGarArchiveNeedsNoBuffer) {
  WriteFile(L"\\windows\\PKG.txt", Entries({"-t5 -fapps.gar -s9000"}));
  ASSERT_EQ(Load(L"-pPKG"), kOk) << trace_.Joined();
  EXPECT_EQ(state_.garSize, 9000u);
  EXPECT_EQ(state_.bufferSize, 0u);
}

class LibraryStagingTest : public TerminalFixture {
 protected:
  std::string Staged() {
    return device_->files().ReadFile(L"\\Windows\\RomScribe.dll").value_or("<none>");
  }
};

// A library left in \Temp is moved into \Windows when the load succeeds; the second load fails on
// its missing response file yet still stages a file named in another case, so staging does not
// wait for success and the name match ignores case.
TEST_F(LibraryStagingTest, NetworkModeStagesTheDeliveredLibraryEvenAfterAnError) {
  WriteFile(L"\\Temp\\RomScribe.dll", "delivered");
  ASSERT_EQ(Load(L"-pPKG"), kOk);
  EXPECT_EQ(Staged(), "delivered");
  EXPECT_FALSE(device_->files().Exists(L"\\Temp\\RomScribe.dll"));

  WriteFile(L"\\Temp\\romscribe.DLL", "second");
  EXPECT_EQ(Load(L"-pMISSING"), kErrResponseOpen);
  EXPECT_EQ(Staged(), "second");
}

// A folder at the side copy's path makes the copy fail; the load returns kErrLibraryCopy rather
// than the missing response file's code, and \Windows keeps the library the default terminal
// holds.
TEST_F(LibraryStagingTest, AFailedCopyKeepsTheOldLibrary) {
  WriteFile(L"\\Temp\\RomScribe.dll", "delivered");
  // Something in the way of the side copy makes the copy fail.
  ASSERT_TRUE(device_->files().CreateDirectory(L"\\Windows\\RomScribe.dll.new\\busy"));
  EXPECT_EQ(Load(L"-pMISSING"), kErrLibraryCopy);
  EXPECT_EQ(Staged(), "ROMLIFT flash library placeholder\n");
}

// In local mode the library comes from the -d folder and is copied rather than moved.
TEST_F(LibraryStagingTest, LocalModeTakesTheLibraryFromTheDownloadFolder) {
  ASSERT_TRUE(device_->files().CreateDirectory(L"\\Storage Card"));
  WriteFile(L"\\Storage Card\\RomScribe.dll", "from card");
  WriteFile(L"\\Storage Card\\PKG.txt", "-t0 -fnk.bin -s5\r\n");
  // Without the final separator the library is not found, as on the device.
  ASSERT_EQ(Load(L"-l -d\"\\Storage Card\" -r\"\\Storage Card\\PKG.txt\""), kOk);
  EXPECT_EQ(Staged(), "ROMLIFT flash library placeholder\n");
  // After an error the library in place is left alone rather than deleted.
  EXPECT_EQ(Load(L"-l -d\"\\Storage Card\\\" -r\"\\Storage Card\\none.txt\""), kErrResponseOpen);
  EXPECT_EQ(Staged(), "ROMLIFT flash library placeholder\n");
  ASSERT_EQ(Load(L"-l -d\"\\Storage Card\\\" -r\"\\Storage Card\\PKG.txt\""), kOk);
  EXPECT_EQ(Staged(), "from card");
  EXPECT_TRUE(
      device_->files().Exists(L"\\Storage Card\\RomScribe.dll"));  // local media are not emptied
}

// Reopening registry.reg from the terminal folder, rather than reading the live registry, shows
// that the cleared SkipCopy and SkipMerge values were saved, even though the parse failed at -x
// after -u.
TEST_F(TerminalFixture, OptionUReEnablesCopyAndMergeEvenWhenParsingFails) {
  EXPECT_EQ(Load(L"-u -x"), kErrSyntax);
  std::string error;
  auto saved = terminal::Registry::Open(folder_ / "registry.reg", &error);
  ASSERT_TRUE(saved) << error;
  EXPECT_EQ(saved->QueryDword(L"HKLM\\Drivers\\BuiltIn\\COPYFILES", L"SkipCopy"), 0u);
  EXPECT_EQ(saved->QueryDword(L"HKLM\\Drivers\\BuiltIn\\REGMERGE", L"SkipMerge"), 0u);
}

// The password is stored scrambled in the registry, then loaded and unscrambled; the trace may
// show the settings but neither the clear password nor the stored text from its second character
// on.
TEST_F(TerminalFixture, AScrambledPasswordIsUnscrambledAndNeverTraced) {
  std::wstring stored = ScramblePassword(L"s3cr3t-pw", 0x47);
  ASSERT_TRUE(device_->registry().SetString(std::wstring(kAgentKey), L"FTPPASSWORD", stored));
  ASSERT_EQ(Load(L"-pPKG"), kOk);
  EXPECT_EQ(state_.ftpPassword.reveal(), L"s3cr3t-pw");
  std::string trace = trace_.Joined();
  EXPECT_NE(trace.find("anonymous"), std::string::npos);  // the trace does show the settings
  EXPECT_EQ(trace.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(trace.find(terminal::ToUtf8(stored.substr(1))), std::string::npos);
}

TEST_F(TerminalFixture, ConfigurationPreparesTheDeviceOnlyOnSuccess) {
  int prepared = 0;
  // This environment passes no trace and a callback that counts how often LoadConfig prepares the
  // device.
  ConfigEnvironment environment{device_->files(), device_->registry(), nullptr,
                                [&prepared] { ++prepared; }};
  EXPECT_EQ(LoadConfig(L"-pMISSING", environment, state_, targets::kReference), kErrResponseOpen);
  EXPECT_EQ(prepared, 0);
  EXPECT_EQ(LoadConfig(L"-pPKG", environment, state_, targets::kReference), kOk);
  EXPECT_EQ(prepared, 1);
}

// The -c and -y3 of the first load do not carry over: closeApplications is back at its default of
// true, retries are back at 0, and the single entry comes from the SetUp response file.
TEST_F(TerminalFixture, EveryProcessStartsFromTheDefaults) {
  ASSERT_EQ(Load(L"-pPKG -c -y3"), kOk);
  ASSERT_EQ(Load(L"-pPKG"), kOk);
  EXPECT_TRUE(state_.closeApplications);
  EXPECT_EQ(state_.retryCount, 0);
  EXPECT_EQ(state_.entryCount, 1u);
}

}  // namespace
}  // namespace client::core
