// The shared public test cabinets: what the reader supports must come out
// byte for byte as cabextract gives it; damaged and hostile ones must be
// refused or extracted inside the target, never crash, hang or escape.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cabinet/cabinet.h"
#include "cabinet/tests/support.h"

namespace cabinet::testing {
namespace {
namespace fs = std::filesystem;

class FixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FixtureDir();
    if (dir_.empty()) {
      GTEST_SKIP() << "shared/fixtures/cab is not beside this checkout: no public cabinets to read";
    }
    if (FindOnPath("cabextract").empty()) {
      GTEST_SKIP() << "cabextract is not installed (Debian package cabextract)";
    }
  }
  fs::path dir_;
};

// Some public cabinets of only empty files carry an empty data block whose
// folder counts none, and are refused for that.  Their names are still
// worth reading: the same cabinet with its folder counting that block.
Bytes CountingItsEmptyBlock(Bytes cabinet) {
  auto u16 = [&](std::size_t at) { return cabinet.at(at) | cabinet.at(at + 1) << 8; };
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16;
  };
  EXPECT_EQ(u16(26), 1) << "one folder";
  EXPECT_EQ(u16(30) & 4, 0) << "no reserve fields";
  EXPECT_EQ(u16(40), 0) << "the folder counts no block";
  EXPECT_EQ(u32(36) + 8, cabinet.size()) << "an 8-byte block header ends the file";
  EXPECT_EQ(u32(cabinet.size() - 8) | u32(cabinet.size() - 4), 0u) << "an empty block";
  cabinet.at(40) = 1;
  return cabinet;
}

struct Supported {
  const char* fixture;
  std::vector<std::wstring> members;  // stored or LZX: must equal the peer's bytes
  std::vector<std::wstring> other;    // MSZIP or Quantum: a clear refusal
};

TEST_F(FixtureTest, SupportedFilesEqualThePeersBytes) {
  const Supported cases[] = {
      {"large-files-cab.cab", {L"large-files.cab"}, {}},
      {"mixed.cab", {L"lzx.txt"}, {L"mszip.txt", L"qtm.txt"}},
      {"mszip_lzx_qtm.cab", {L"lzx.txt"}, {L"mszip.txt", L"qtm.txt"}},
      {"normal_2files_2folders.cab", {L"lzx1.txt", L"lzx2.txt"}, {L"mszip1.txt", L"mszip2.txt"}},
      {"simple.cab", {L"hello.c", L"welcome.c"}, {}},
      {"normal_2files_1folder.cab", {L"hello.c", L"welcome.c"}, {}},
      {"dir.cab", {L"plain.c", L"1\\2\\3\\4.c"}, {}},
      {"reserve_---.cab", {L"test1.txt", L"test2.txt"}, {}},
      {"reserve_--D.cab", {L"test1.txt", L"test2.txt"}, {}},
      {"reserve_-F-.cab", {L"test1.txt", L"test2.txt"}, {}},
      {"reserve_-FD.cab", {L"test1.txt", L"test2.txt"}, {}},
      {"case-ascii.cab",
       {L"ascii\\upper\\ABCDEFGHIJKLMNOPQRSTUVWXYZ", L"ascii\\lower\\abcdefghijklmnopqrstuvwxyz"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    Device device;
    CabinetReader reader(device.system());
    CabHandle cab = nullptr;
    Bytes bytes = ReadHostFile(dir_ / c.fixture);
    if (c.fixture == std::string("case-ascii.cab")) bytes = CountingItsEmptyBlock(bytes);
    ASSERT_EQ(reader.CabOpen(device.Stage("x.cab", bytes), &cab), kCabOk);
    auto names = ListNames(reader, cab);
    EXPECT_EQ(names.size(), c.members.size() + c.other.size());
    for (const auto& member : c.members) {
      SCOPED_TRACE(std::string(member.begin(), member.end()));
      auto expected = PeerExtract(dir_ / c.fixture, member);
      ASSERT_TRUE(expected.has_value());
      ASSERT_EQ(InstallMember(device, reader, cab, member), kCabOk);
      auto got = device.Read(L"\\application\\" + member);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->size(), expected->size());
      EXPECT_TRUE(*got == *expected);
    }
    for (const auto& member : c.other) {
      EXPECT_EQ(InstallMember(device, reader, cab, member), kCabUnsupportedCompression);
      EXPECT_FALSE(device.files().Exists(L"\\application\\" + member));
    }
    EXPECT_EQ(reader.CabClose(cab), kCabOk);
  }
}

// UTF-8 names (attribute 0x80) come out as the peer names them.
TEST_F(FixtureTest, Utf8NamesAreDecoded) {
  Device device;
  CabinetReader reader(device.system());
  CabHandle cab = nullptr;
  ASSERT_EQ(
      reader.CabOpen(
          device.Stage("x.cab", CountingItsEmptyBlock(ReadHostFile(dir_ / "case-utf8.cab"))), &cab),
      kCabOk);
  auto names = ListNames(reader, cab);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0],
            L"latin1\\upper\\\u00C0\u00C1\u00C2\u00C3\u00C4\u00C5\u00C6\u00C7\u00C8\u00C9"
            L"\u00CA\u00CB\u00CC\u00CD\u00CE\u00CF\u00D0\u00D1\u00D2\u00D3\u00D4\u00D5"
            L"\u00D6\u00D8\u00D9\u00DA\u00DB\u00DC\u00DD\u00DE");
  for (const auto& name : names) {
    EXPECT_EQ(InstallMember(device, reader, cab, name), kCabOk);
    EXPECT_TRUE(device.files().Exists(L"\\application\\" + name));
  }
}

// Cabinets the reader must refuse at open, each for a reason of its own.
TEST_F(FixtureTest, DamagedCabinetsAreRefusedAtOpen) {
  const char* refused[] = {
      "bad_folderindex.cab",  // a file in a folder that does not exist
      "bad_nofiles.cab",
      "bad_nofolders.cab",
      "bad_signature.cab",
      "cve-2014-9556-qtm-infinite-loop.cab",
      "cve-2014-9732-folders-segfault.cab",  // a file beyond its folder's data
      "cve-2015-4470-mszip-over-read.cab",   // version 129.3
      "cve-2015-4471-lzx-under-read.cab",    // cabinet size beyond the file
      "cve-2017-11423-fname-overread.cab",   // name runs off the end
      "filename-read-violation-2.cab",
      "filename-read-violation-3.cab",
      "filename-read-violation-4.cab",
      "hidden-file-bad-folderid.cab",
      "hidden-file-beyond-eof.cab",
      "multi_basic_pt1.cab",
      "multi_basic_pt3.cab",
      "multi_basic_pt5.cab",
      "split-1.cab",
      "split-3.cab",
      "split-5.cab",
      "partial_nodata.cab",
      "partial_nofiles.cab",
      "partial_nofolder.cab",
      "partial_shortextheader.cab",
      "partial_shortfile1.cab",
      "partial_shortfile2.cab",
      "partial_shortfolder.cab",
      "partial_shortheader.cab",
      "partial_str_nofname.cab",
      "partial_str_shortfname.cab",
      "search_basic.cab",
      // header reserve whose two leading sizes do not fit in it
      "reserve_H--.cab",
      "reserve_HFD.cab",
      // a folder that counts no data block (the last three hold only empty
      // files, and are read below through a copy that counts their block)
      "hidden-files.cab",
      "case-ascii.cab",
      "case-utf8.cab",
      "dirwalk-vulns.cab",
  };
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    Device device;
    CabinetReader reader(device.system());
    CabHandle cab = reinterpret_cast<CabHandle>(&device);
    EXPECT_EQ(reader.CabOpen(device.Stage("x.cab", ReadHostFile(dir_ / name)), &cab), kCabFail);
    EXPECT_EQ(cab, nullptr);
  }
}

// The reader's own fixtures (written by make_fixtures.py beside them): a
// folder of 0 data blocks makes a cabinet unacceptable, wherever it stands
// and even when its files are empty; the same files with their block in
// place open and extract.
TEST(OwnFixtures, AFolderWithoutDataBlocksIsRefused) {
  const fs::path dir =
      fs::path(std::getenv("ROMLIFT_SOURCE_DIR")) / "cabinet" / "tests" / "fixtures";
  const struct {
    const char* fixture;
    bool opens;
  } cases[] = {{"one-stored-block.cab", true},
               {"folder-without-blocks.cab", false},
               {"second-folder-without-blocks.cab", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    Device device;
    CabinetReader reader(device.system());
    CabHandle cab = reinterpret_cast<CabHandle>(&device);
    const HRESULT opened =
        reader.CabOpen(device.Stage("x.cab", ReadHostFile(dir / c.fixture)), &cab);
    if (!c.opens) {
      EXPECT_EQ(opened, kCabFail);
      EXPECT_EQ(cab, nullptr);
      EXPECT_FALSE(device.files().Exists(L"\\application\\a.txt"));
      continue;
    }
    ASSERT_EQ(opened, kCabOk);
    const auto names = ListNames(reader, cab);
    ASSERT_EQ(names, (std::vector<std::wstring>{L"a.txt", L"b.txt"}));
    for (const auto& name : names) EXPECT_EQ(InstallMember(device, reader, cab, name), kCabOk);
    EXPECT_EQ(device.Read(L"\\application\\a.txt"), "hello\n");
    EXPECT_EQ(device.Read(L"\\application\\b.txt"), "");
    EXPECT_EQ(reader.CabClose(cab), kCabOk);
  }
}

// LZX data that cannot be decoded is a data error, and leaves no file.
TEST_F(FixtureTest, DamagedLzxDataIsADataError) {
  for (const char* name : {"lzx-main-tree-no-lengths.cab", "lzx-premature-matches.cab"}) {
    SCOPED_TRACE(name);
    Device device;
    CabinetReader reader(device.system());
    CabHandle cab = nullptr;
    ASSERT_EQ(reader.CabOpen(device.Stage("x.cab", ReadHostFile(dir_ / name)), &cab), kCabOk);
    EXPECT_EQ(InstallMember(device, reader, cab, L"file.txt"), kCabDataError);
    EXPECT_FALSE(device.files().Exists(L"\\application\\file.txt"));
    EXPECT_FALSE(PeerExtract(dir_ / name, L"file.txt").has_value()) << "the peer decodes it";
  }
}

// Every name of the directory-walk cabinet that could leave the target is
// refused before any folder is made; the rest land inside it.
TEST_F(FixtureTest, NamesThatWouldLeaveTheTargetAreRefused) {
  Device device;
  CabinetReader reader(device.system());
  CabHandle cab = nullptr;
  ASSERT_EQ(
      reader.CabOpen(
          device.Stage("x.cab", CountingItsEmptyBlock(ReadHostFile(dir_ / "dirwalk-vulns.cab"))),
          &cab),
      kCabOk);
  auto names = ListNames(reader, cab);
  ASSERT_EQ(names.size(), 29u);
  // Entries 0-13 climb with "/", "\\" and ".." in plain ASCII; 14-23 hide
  // "/" in overlong UTF-8 forms, which are no separators; 24-28 hide a NUL
  // before a real "/../..".
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const bool climbs = i < 14 || i >= 24;
    EXPECT_EQ(CabNameStaysInside(names[i]), !climbs);
    // Straight to CabExtract as well: it refuses on its own.
    EXPECT_EQ(reader.CabExtract(cab, names[i].c_str(), L"\\application"),
              climbs ? kCabFail : kCabOk);
    EXPECT_EQ(InstallMember(device, reader, cab, names[i]), climbs ? kCabFail : kCabOk);
  }
  EXPECT_EQ(device.FilesOutsideTarget(), std::vector<fs::path>{});
}

// Every fixture, whatever it holds: open, list, extract everything.  Only
// the target folder may gain files; the sanitizer build checks the rest.
TEST_F(FixtureTest, EveryFixtureIsReadSafely) {
  int opened = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().extension() != ".cab") {
      continue;
    }
    SCOPED_TRACE(entry.path().filename().string());
    Device device;
    CabinetReader reader(device.system());
    CabHandle cab = nullptr;
    if (reader.CabOpen(device.Stage("x.cab", ReadHostFile(entry.path())), &cab) != kCabOk) {
      continue;
    }
    ++opened;
    auto names = ListNames(reader, cab);
    // Forwards, then backwards (each step back decodes its folder again).
    for (const auto& name : names) {
      InstallMember(device, reader, cab, name);
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      InstallMember(device, reader, cab, *it);
    }
    EXPECT_EQ(reader.CabClose(cab), kCabOk);
    EXPECT_EQ(device.FilesOutsideTarget(), std::vector<fs::path>{});
  }
  // Many of them open: the loop must have reached extraction, not only
  // refusals.
  EXPECT_GT(opened, 15);
}

}  // namespace
}  // namespace cabinet::testing
