#include "client/job/gar_extract.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "client/config/tests/config_fixture.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/text.h"

namespace client::core {
namespace {

namespace fs = std::filesystem;
using platform::device::terminal::kAttributeReadOnly;
using platform::device::terminal::testing::ReadHostFile;

// Builds archives record by record, as the builder writes them unless a
// case asks for a fault.
class GarBytes {
 public:
  static std::string Deflate(std::string_view data, int flush = Z_FULL_FLUSH) {
    z_stream stream{};
    EXPECT_EQ(deflateInit(&stream, 6), Z_OK);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int status = deflate(&stream, flush);
    EXPECT_TRUE(status == Z_OK || status == Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
  }

  GarBytes& Header(std::string_view name, std::uint32_t size, std::uint32_t compressed) {
    U16(static_cast<std::uint16_t>(name.size()));
    bytes_ += name;
    U32(size);
    U32(compressed);
    return *this;
  }
  GarBytes& File(std::string_view name, std::string_view data) {
    std::string packed = Deflate(data);
    Header(name, static_cast<std::uint32_t>(data.size()),
           static_cast<std::uint32_t>(packed.size()));
    bytes_ += packed;
    return *this;
  }
  GarBytes& Raw(std::string_view raw) {
    bytes_ += raw;
    return *this;
  }
  GarBytes& U16(std::uint16_t value) {
    bytes_.push_back(static_cast<char>(value & 0xFF));
    bytes_.push_back(static_cast<char>(value >> 8));
    return *this;
  }
  GarBytes& U32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

std::string Pattern(std::size_t size, bool random) {
  std::string data(size, '\0');
  std::mt19937 generator(static_cast<unsigned>(size));
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = random ? static_cast<char>(generator() & 0xFF) : static_cast<char>("ROMLIFT"[i % 7]);
  }
  return data;
}

class GarTest : public testing::TerminalFixture {
 protected:
  void SetUp() override {
    TerminalFixture::SetUp();
    ASSERT_TRUE(files().CreateDirectory(L"\\Temp"));
    WriteFile(L"\\Temp\\zlibce.dll", "library");
  }
  const platform::device::terminal::FileSystem& files() { return device_->files(); }
  GarEnvironment Environment() { return GarEnvironment{files(), &trace_}; }
  int Install(const GarBytes& archive) {
    WriteFile(L"\\Temp\\app.gar", archive.bytes());
    return InstallGar(Environment(), L"\\Temp\\app.gar", L"\\Temp\\");
  }
  // The terminal's storage is as large as the host's disk, unless a test
  // says otherwise: a record that states 4 GiB is then refused for what it
  // inflates to, not for the room it asks.
  int Check(const GarBytes& archive) {
    WriteFile(L"\\Temp\\app.gar", archive.bytes());
    GarEnvironment environment = Environment();
    environment.free_space = [](const platform::device::terminal::FileSystem&, std::wstring_view) {
      return std::optional<std::uint64_t>(std::uint64_t{1} << 40);
    };
    return CheckGar(environment, L"\\Temp\\app.gar", L"\\Temp\\");
  }
  // Stages the archive beside "\Application", with room as Check has.
  int Stage(const GarBytes& archive, std::uint64_t room = std::uint64_t{1} << 40) {
    WriteFile(L"\\Temp\\app.gar", archive.bytes());
    GarEnvironment environment = Environment();
    environment.free_space = [room](const platform::device::terminal::FileSystem&,
                                    std::wstring_view) {
      return std::optional<std::uint64_t>(room);
    };
    return StageGar(environment, L"\\Temp\\app.gar", L"\\Temp\\");
  }
  // Every file and folder of the terminal's file system but the archive,
  // with each file's bytes: what a step must leave as it was.
  std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(files().root())) {
      std::string name = entry.path().lexically_relative(files().root()).generic_string();
      if (name == "Temp/app.gar") continue;
      tree[name] = entry.is_directory() ? "folder" : ReadHostFile(entry.path());
    }
    return tree;
  }
  std::optional<std::string> Read(std::wstring_view path) { return files().ReadFile(path); }
  // A new terminal holds only the agent's package folder there.
  bool ApplicationIsEmpty() {
    auto found = files().FindFiles(L"\\Application\\*.*");
    return found.size() == 1 && found[0].name == L"veltrak";
  }
};

TEST_F(GarTest, EmptyArchiveInstallsNothingAndSucceeds) {
  EXPECT_EQ(Install(GarBytes()), kGarOk);
  EXPECT_TRUE(ApplicationIsEmpty());
}

TEST_F(GarTest, FolderRecordsAndNestedNamesCreateTheirFolders) {
  GarBytes archive;
  archive.Header("\\Application\\Data\\", 0, 0).File("\\Application\\a\\b\\c.txt", "abc");
  EXPECT_EQ(Install(archive), kGarOk);
  EXPECT_TRUE(files().IsDirectory(L"\\Application\\Data"));
  EXPECT_TRUE(files().IsDirectory(L"\\Application\\a\\b"));
  EXPECT_EQ(Read(L"\\Application\\a\\b\\c.txt"), "abc");
}

TEST_F(GarTest, ReplacesAnExistingFile) {
  ASSERT_TRUE(files().CreateDirectory(L"\\Application"));
  WriteFile(L"\\Application\\x.ini", "an older and longer text");
  EXPECT_EQ(Install(GarBytes().File("\\Application\\X.INI", "new")), kGarOk);
  EXPECT_EQ(Read(L"\\Application\\x.ini"), "new");
}

// Sizes around the 64 KB output piece, in data that packs well (many output
// pieces from one input piece) and data that does not (input and output run
// out together).
struct SizeCase {
  const char* name;
  std::size_t size;
  bool random;
};

class GarSizeTest : public GarTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(GarSizeTest, ExtractsEveryByte) {
  std::string data = Pattern(GetParam().size, GetParam().random);
  EXPECT_EQ(Install(GarBytes().File("\\Application\\f.bin", data)), kGarOk) << trace_.Joined();
  auto written = Read(L"\\Application\\f.bin");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), data.size());
  EXPECT_TRUE(*written == data);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, GarSizeTest,
    ::testing::Values(SizeCase{"Empty", 0, false}, SizeCase{"OneByte", 1, true},
                      SizeCase{"PieceLessOne", 65535, true}, SizeCase{"OnePiece", 65536, true},
                      SizeCase{"OnePiecePacked", 65536, false}, SizeCase{"TwoPieces", 131072, true},
                      SizeCase{"ThreePiecesPacked", 196608, false},
                      SizeCase{"ThreePiecesAndOne", 196609, true},
                      SizeCase{"ManyPiecesPacked", 1048576, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// One archive of many records, one after another in one folder, then in
// another, then back, of sizes on both sides of the read piece (so records
// start part-way through one), installed through a library that can reset
// its stream between records and through one that cannot: every file
// lands whole, and an existing file under another case is replaced.
struct LibraryCase {
  const char* name;
  bool has_reset;
};

class GarLibraryTest : public GarTest, public ::testing::WithParamInterface<LibraryCase> {};

TEST_P(GarLibraryTest, EveryRecordOfAManyFileArchiveLandsWhole) {
  ASSERT_TRUE(files().CreateDirectory(L"\\Application\\Data"));
  WriteFile(L"\\Application\\Data\\file7.txt", "an older text under another case");
  std::map<std::wstring, std::string> expected;
  GarBytes archive;
  auto add = [&](const std::string& name, std::string data) {
    archive.File(name, data);
    expected[platform::device::terminal::FromUtf8(name)] = std::move(data);
  };
  for (int i = 0; i < 40; ++i) {
    add("\\Application\\DATA\\File" + std::to_string(i) + ".txt",
        Pattern(static_cast<std::size_t>(i) * 97, false));
  }
  add("\\Application\\Bin\\big.bin", Pattern(150000, true));
  add("\\Application\\Bin\\packed.bin", Pattern(300000, false));
  for (int i = 40; i < 45; ++i) {
    add("\\Application\\Data\\File" + std::to_string(i) + ".txt",
        Pattern(static_cast<std::size_t>(i), true));
  }
  WriteFile(L"\\Temp\\app.gar", archive.bytes());
  GarEnvironment environment = Environment();
  const bool has_reset = GetParam().has_reset;
  int resets = 0;
  static int* reset_count = nullptr;
  reset_count = &resets;
  environment.loader = [has_reset](const auto&, std::wstring_view) {
    InflateEntryPoints library{&::inflateInit_, &::inflate, &::inflateEnd};
    if (has_reset) {
      library.reset = [](z_streamp stream) {
        ++*reset_count;
        return ::inflateReset(stream);
      };
    }
    return std::optional<InflateEntryPoints>(library);
  };
  ASSERT_EQ(InstallGar(environment, L"\\Temp\\app.gar", L"\\Temp\\"), kGarOk) << trace_.Joined();
  for (const auto& [name, data] : expected) {
    SCOPED_TRACE(platform::device::terminal::ToUtf8(name));
    auto written = Read(name);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->size(), data.size());
    EXPECT_TRUE(*written == data);
  }
  // One folder under two cases stays one folder; the old file was replaced
  // rather than joined by a second one.
  EXPECT_EQ(files().FindFiles(L"\\Application\\*.*").size(), 3u);  // Bin, Data, veltrak
  EXPECT_EQ(files().FindFiles(L"\\Application\\data\\*.*").size(), 45u);
  EXPECT_EQ(resets, has_reset ? static_cast<int>(expected.size()) - 1 : 0);
  reset_count = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Libraries, GarLibraryTest,
                         ::testing::Values(LibraryCase{"WithReset", true},
                                           LibraryCase{"WithoutReset", false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A stream whose last code is a match running across the end of an output
// piece: inflate has then used up all input while output is still pending,
// and only draining the output piece until it comes back with room gets
// the rest.  (A sync flush without its four marker bytes ends just there.)
TEST_F(GarTest, PendingOutputAfterTheLastInputIsNotLost) {
  std::string data(65536 + 1, 'a');
  std::string packed = GarBytes::Deflate(data, Z_SYNC_FLUSH);
  ASSERT_EQ(packed.substr(packed.size() - 4), std::string("\x00\x00\xff\xff", 4));
  packed.resize(packed.size() - 4);
  GarBytes archive;
  archive
      .Header("\\Application\\f.txt", static_cast<std::uint32_t>(data.size()),
              static_cast<std::uint32_t>(packed.size()))
      .Raw(packed);
  EXPECT_EQ(Install(archive), kGarOk) << trace_.Joined();
  EXPECT_EQ(Read(L"\\Application\\f.txt"), data);
}

// Every way an archive can be wrong, with the code the job's trace shows.
struct FaultCase {
  const char* name;
  GarBytes archive;
  int expected;
};

GarBytes NamedFile(std::string_view name) { return GarBytes().File(name, "data"); }

GarBytes CutAfter(std::size_t keep) {
  std::string whole = GarBytes().File("\\Application\\a.txt", Pattern(5000, true)).bytes();
  return GarBytes().Raw(whole.substr(0, keep));
}

std::vector<FaultCase> FaultCases() {
  std::string data = Pattern(1000, false);
  std::string finished = GarBytes::Deflate(data, Z_FINISH);
  std::string packed = GarBytes::Deflate(data);
  std::string corrupt = packed;
  corrupt[0] = 0x00;  // not a zlib header
  std::string huge = GarBytes::Deflate(Pattern(200000, false));
  return {
      {"LeavesApplicationForWindows", NamedFile("\\Windows\\evil.exe"), kGarCannotCreate},
      {"ClimbsOutOfApplication", NamedFile("\\Application\\..\\Windows\\evil.exe"),
       kGarCannotCreate},
      {"ClimbsOutOfTheTerminal", NamedFile("\\Application\\..\\..\\..\\..\\evil"),
       kGarCannotCreate},
      {"SlashClimbsOut", NamedFile("\\Application\\x/../../evil"), kGarCannotCreate},
      {"RelativeName", NamedFile("Application\\x.txt"), kGarCannotCreate},
      {"DriveName", NamedFile("C:\\Application\\x.txt"), kGarCannotCreate},
      {"NameLongerThanAPath", NamedFile("\\Application\\" + std::string(300, 'n')),
       kGarCannotCreate},
      {"NameBeyondTheBuffer", GarBytes().U16(1024).Raw(std::string(1024, 'a')).U32(0).U32(0),
       kGarCutShort},
      {"NegativeNameLength", GarBytes().U16(0x8000).Raw("\\Application\\x").U32(0).U32(0),
       kGarCutShort},
      {"ZeroNameLength", GarBytes().U16(0).U32(0).U32(0), kGarCutShort},
      {"OneStrayByte", GarBytes().Raw("x"), kGarCutShort},
      {"NameCutShort", CutAfter(10), kGarCutShort},
      {"SizesCutShort", CutAfter(2 + 18 + 5), kGarCutShort},
      {"DataCutShort", CutAfter(2 + 18 + 8 + 100), kGarCutShort},
      {"FinishedStream",
       GarBytes()
           .Header("\\Application\\f", 1000, static_cast<std::uint32_t>(finished.size()))
           .Raw(finished),
       kGarInflateError},
      {"CorruptStream",
       GarBytes()
           .Header("\\Application\\f", 1000, static_cast<std::uint32_t>(corrupt.size()))
           .Raw(corrupt),
       kGarInflateError},
      {"FewerBytesThanStated",
       GarBytes()
           .Header("\\Application\\f", 1001, static_cast<std::uint32_t>(packed.size()))
           .Raw(packed),
       kGarWrongSize},
      {"MoreBytesThanStated",
       GarBytes()
           .Header("\\Application\\f", 999, static_cast<std::uint32_t>(packed.size()))
           .Raw(packed),
       kGarWrongSize},
      {"RecordStatingFourGigabytes",
       GarBytes()
           .Header("\\Application\\6", 0xFFFFFFFFu, static_cast<std::uint32_t>(packed.size()))
           .Raw(packed),
       kGarWrongSize},
      {"BombStopsAtTheStatedSize",
       GarBytes().Header("\\Application\\f", 10, static_cast<std::uint32_t>(huge.size())).Raw(huge),
       kGarWrongSize},
  };
}

class GarFaultTest : public GarTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(GarFaultTest, ReportsTheFaultAndWritesNothingOutsideApplication) {
  // The check finds every fault the install would meet, the ones that only
  // inflating shows among them, before anything is written.
  EXPECT_EQ(Check(GetParam().archive), GetParam().expected);
  EXPECT_TRUE(ApplicationIsEmpty());
  EXPECT_EQ(Install(GetParam().archive), GetParam().expected);
  EXPECT_FALSE(files().Exists(L"\\Windows\\evil.exe"));
  EXPECT_FALSE(fs::exists(temp_.path() / "evil"));
  EXPECT_FALSE(fs::exists(folder_ / "evil"));
  EXPECT_TRUE(ApplicationIsEmpty()) << "a failed extraction removes what it wrote";
  // Installing beside the folder meets the same faults and leaves nothing.
  const auto before = Tree();
  EXPECT_EQ(Stage(GetParam().archive), GetParam().expected);
  EXPECT_EQ(Tree(), before);
  EXPECT_FALSE(files().Exists(L"\\Windows\\evil.exe"));
  EXPECT_FALSE(fs::exists(folder_ / "evil"));
}

INSTANTIATE_TEST_SUITE_P(Archives, GarFaultTest, ::testing::ValuesIn(FaultCases()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(GarTest, FailureHalfWayRemovesTheFilesBeforeItAndIsReported) {
  GarBytes archive;
  archive.File("\\Application\\first.txt", "one")
      .File("\\Windows\\evil.exe", "x")
      .File("\\Application\\third.txt", "3");
  EXPECT_EQ(Install(archive), kGarCannotCreate);
  EXPECT_FALSE(files().Exists(L"\\Application\\first.txt"));
  EXPECT_FALSE(files().Exists(L"\\Application\\third.txt"));
  EXPECT_NE(trace_.Joined().find("failed -7"), std::string::npos);
}

// Files are created while earlier records are still being inflated and
// written: what the archive says last about a file is what it holds, and a
// fault is reported for the first record that has one, even when a later
// record is refused first.
struct OrderCase {
  const char* name;
  GarBytes archive;
  int expected;
  std::map<std::wstring, std::string> files;  // what \Application holds after; none on a failure
};

std::vector<OrderCase> OrderCases() {
  std::string packed = GarBytes::Deflate("data");
  std::string corrupt = packed;
  corrupt[0] = 0x00;
  GarBytes twice;
  twice.File("\\Application\\a.txt", "the first and longer text").File("\\Application\\b.txt", "b");
  twice.File("\\Application\\A.TXT", "second");
  GarBytes corrupt_then_refused;
  corrupt_then_refused.File("\\Application\\first.txt", "one")
      .Header("\\Application\\bad.txt", 4, static_cast<std::uint32_t>(corrupt.size()))
      .Raw(corrupt)
      .File("\\Windows\\evil.exe", "x");
  GarBytes wrong_size_amid_many;
  for (int i = 0; i < 100; ++i) {
    std::string name = "\\Application\\f" + std::to_string(i) + ".txt";
    if (i == 50) {
      wrong_size_amid_many.Header(name, 5, static_cast<std::uint32_t>(packed.size())).Raw(packed);
    } else {
      wrong_size_amid_many.File(name, Pattern(static_cast<std::size_t>(i) * 13, true));
    }
  }
  return {
      {"SameNameTwiceKeepsTheLast", twice, kGarOk, {{L"a.txt", "second"}, {L"b.txt", "b"}}},
      {"FaultBeforeARefusedName", corrupt_then_refused, kGarInflateError, {}},
      {"WrongSizeAmidManyFiles", wrong_size_amid_many, kGarWrongSize, {}},
  };
}

class GarOrderTest : public GarTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(GarOrderTest, LaterRecordsDoNotChangeWhatEarlierOnesLeaveOrReport) {
  const OrderCase& c = GetParam();
  EXPECT_EQ(Install(c.archive), c.expected) << trace_.Joined();
  if (c.files.empty()) {
    EXPECT_TRUE(ApplicationIsEmpty()) << "a failed extraction removes what it wrote";
    EXPECT_NE(trace_.Joined().find("failed " + std::to_string(c.expected)), std::string::npos);
    return;
  }
  std::map<std::wstring, std::string> held;
  for (const auto& found : files().FindFiles(L"\\Application\\*.*")) {
    if (found.name != L"veltrak") {
      held[found.name] = Read(L"\\Application\\" + found.name).value_or("(unreadable)");
    }
  }
  EXPECT_EQ(held, c.files);
}

INSTANTIATE_TEST_SUITE_P(Archives, GarOrderTest, ::testing::ValuesIn(OrderCases()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// The stated sizes must fit the terminal's storage before anything is
// cleared: a record may state up to 4 GiB and inflate that far from 1 MB.
struct RoomCase {
  const char* name;
  std::uint32_t stated;  // of the second record
  std::uint64_t free;    // on the terminal
  std::size_t old_apps;  // bytes in \Application that clearing gives back
  int expected;
};

class GarRoomTest : public GarTest, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(GarRoomTest, StatedSizesMustFitBeforeTheFolderIsCleared) {
  const RoomCase& c = GetParam();
  if (c.old_apps != 0) {
    WriteFile(L"\\Application\\old.exe", std::string(c.old_apps, 'o'));
  }
  const std::string packed = GarBytes::Deflate(Pattern(100000, false));
  GarBytes archive;
  archive.File("\\Application\\a.txt", Pattern(1000, true))
      .Header("\\Application\\big", c.stated, static_cast<std::uint32_t>(packed.size()))
      .Raw(packed);
  WriteFile(L"\\Temp\\app.gar", archive.bytes());
  GarEnvironment environment = Environment();
  std::vector<std::wstring> asked;
  environment.free_space = [&](const platform::device::terminal::FileSystem&,
                               std::wstring_view folder) {
    asked.emplace_back(folder);
    return std::optional<std::uint64_t>(c.free);
  };
  EXPECT_EQ(CheckGar(environment, L"\\Temp\\app.gar", L"\\Temp\\"), c.expected);
  EXPECT_EQ(asked, std::vector<std::wstring>{L"\\Application"});
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, GarRoomTest,
    ::testing::Values(RoomCase{"RecordStatingFourGigabytes", 0xFFFFFFFFu, 64u << 20, 0, kGarNoRoom},
                      RoomCase{"JustFits", 100000, 101000, 0, kGarOk},
                      RoomCase{"OneByteTooMany", 100001, 101000, 0, kGarNoRoom},
                      RoomCase{"FitsOnceTheOldApplicationsAreCleared", 100000, 50000, 51000,
                               kGarOk}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(GarTest, CheckWalksToTheEndWithoutWriting) {
  GarBytes archive;
  archive.File("\\Application\\first.txt", "one").File("\\Application\\second.txt", "two");
  archive.Raw(std::string("\x05", 1));
  EXPECT_EQ(Check(archive), kGarCutShort);
  EXPECT_TRUE(ApplicationIsEmpty());
}

// The installed tree of an archive staged beside "\Application" and moved
// in is the tree the install in place leaves: new entries, files replaced
// under the case they are stored in, folders merged (the agent's among
// them).
// With `kept` files more left in the folder (as clearing leaves read-only
// files) the staged entries are fewer than those and are moved in one by
// one; without, what is left is moved into the staged tree, which then takes
// the folder's place.
class GarStagedTest : public GarTest, public ::testing::WithParamInterface<int> {};

TEST_P(GarStagedTest, StagedArchiveLeavesTheFolderAloneUntilMovedIn) {
  const int kept = GetParam();
  ASSERT_TRUE(files().CreateDirectory(L"\\Application\\veltrak"));
  for (int i = 0; i < kept; ++i) {
    WriteFile(L"\\Application\\kept" + std::to_wstring(i), "kept");
  }
  ASSERT_TRUE(files().CreateDirectory(L"\\Application\\Bin"));
  WriteFile(L"\\Application\\veltrak\\pkg.dat", "agent's record");
  WriteFile(L"\\Application\\Bin\\tool.exe", "old tool");
  WriteFile(L"\\Application\\x.ini", "an older and longer text");
  GarBytes archive;
  archive.File("\\Application\\X.INI", "new")
      .File("\\Application\\bin\\TOOL.EXE", "new tool")
      .File("\\Application\\bin\\more.dll", "more")
      .File("\\Application\\veltrak\\other.dat", "from the archive")
      .Header("\\Application\\Empty\\", 0, 0)
      .File("\\Application\\data\\deep\\d.bin", Pattern(70000, true));
  const auto before = Tree();
  ASSERT_EQ(Stage(archive), kGarOk) << trace_.Joined();
  auto staged = Tree();
  // What staging added lies outside the folder.
  std::erase_if(staged, [&](const auto& entry) {
    return before.count(entry.first) == 0 && entry.first.rfind("Application/", 0) != 0;
  });
  EXPECT_EQ(staged, before) << "nothing below \\Application changes while staging";

  ASSERT_EQ(CommitStagedGar(Environment()), kGarOk) << trace_.Joined();
  EXPECT_EQ(Read(L"\\Application\\x.ini"), "new");
  EXPECT_EQ(Read(L"\\Application\\Bin\\tool.exe"), "new tool");
  EXPECT_EQ(Read(L"\\Application\\Bin\\more.dll"), "more");
  EXPECT_EQ(Read(L"\\Application\\veltrak\\pkg.dat"), "agent's record");
  EXPECT_EQ(Read(L"\\Application\\veltrak\\other.dat"), "from the archive");
  EXPECT_TRUE(files().IsDirectory(L"\\Application\\Empty"));
  EXPECT_EQ(Read(L"\\Application\\data\\deep\\d.bin"), Pattern(70000, true));
  // The stored spellings stay, and no second spelling appears.
  auto names = [&](std::wstring_view pattern) {
    std::vector<std::wstring> held;
    for (const auto& found : files().FindFiles(pattern)) held.push_back(found.name);
    return held;
  };
  std::vector<std::wstring> expected{L"Bin", L"Empty", L"data"};
  for (int i = 0; i < kept; ++i) {
    expected.push_back(L"kept" + std::to_wstring(i));
    EXPECT_EQ(Read(L"\\Application\\kept" + std::to_wstring(i)), "kept");
  }
  expected.push_back(L"veltrak");
  expected.push_back(L"x.ini");
  EXPECT_EQ(names(L"\\Application\\*.*"), expected);
  EXPECT_EQ(names(L"\\Application\\Bin\\*.*"),
            (std::vector<std::wstring>{L"more.dll", L"tool.exe"}));
  auto after = Tree();
  for (const auto& [name, bytes] : before) {
    if (name.rfind("Application", 0) != 0) {
      EXPECT_EQ(after[name], bytes) << name;
    }
  }
  EXPECT_EQ(after.size(), before.size() + 6)
      << "no staging folder left: 4 files and 2 folders more";
}

INSTANTIATE_TEST_SUITE_P(LeftInTheFolder, GarStagedTest, ::testing::Values(0, 4));

// Where the install in place fails on what clearing left (a read-only file
// it may not replace, a file where a folder goes), moving in fails the same
// way and takes out what it moved.
TEST_F(GarTest, MovingInOverWhatMayNotBeReplacedFailsAndRemovesWhatItMoved) {
  ASSERT_TRUE(files().CreateDirectory(L"\\Application"));
  WriteFile(L"\\Application\\locked.txt", "keep");
  ASSERT_TRUE(files().SetAttributes(L"\\Application\\locked.txt", kAttributeReadOnly));
  WriteFile(L"\\Application\\plain", "a file");
  // With few new entries they are moved in one by one; with many, what
  // was left is moved among them and the folders swap places.
  for (int more : {0, 6}) {
    for (const char* clash : {"\\Application\\locked.txt", "\\Application\\plain\\inside.txt"}) {
      SCOPED_TRACE(std::string(clash) + " with more files: " + std::to_string(more));
      GarBytes archive;
      archive.File("\\Application\\a.txt", "a");
      for (int i = 0; i < more; ++i) archive.File("\\Application\\more" + std::to_string(i), "m");
      archive.File(clash, "new");
      const auto before = Tree();
      ASSERT_EQ(Stage(archive), kGarOk);
      EXPECT_EQ(CommitStagedGar(Environment()), kGarCannotCreate);
      EXPECT_EQ(Tree(), before);
    }
  }
}

TEST_F(GarTest, StagingWhereAFileHoldsTheFolderNameLeavesItAlone) {
  const std::wstring name(kGarStagingFolder);
  WriteFile(name, "someone's file");
  const auto before = Tree();
  EXPECT_EQ(Stage(GarBytes().File("\\Application\\a.txt", "a")), kGarNoStagingFolder);
  EXPECT_EQ(Tree(), before);
}

TEST_F(GarTest, StagingWithoutRoomBesideTheOldTreeLeavesNothing) {
  const auto before = Tree();
  EXPECT_EQ(Stage(GarBytes().File("\\Application\\a.txt", Pattern(5000, false)), 4999),
            kGarNoRoomBeside);
  EXPECT_EQ(Tree(), before);
  EXPECT_EQ(Stage(GarBytes().File("\\Application\\a.txt", Pattern(5000, false)), 5000), kGarOk);
  EXPECT_EQ(CommitStagedGar(Environment()), kGarOk);
  EXPECT_EQ(Read(L"\\Application\\a.txt"), Pattern(5000, false));
}

TEST_F(GarTest, ReadOnlyFileIsNotOverwritten) {
  ASSERT_TRUE(files().CreateDirectory(L"\\Application"));
  WriteFile(L"\\Application\\locked.txt", "keep");
  ASSERT_TRUE(files().SetAttributes(L"\\Application\\locked.txt", kAttributeReadOnly));
  EXPECT_EQ(Install(GarBytes().File("\\Application\\locked.txt", "new")), kGarCannotCreate);
  EXPECT_EQ(Read(L"\\Application\\locked.txt"), "keep");
}

TEST_F(GarTest, LibraryMissingOrIncompleteAndArchiveMissing) {
  WriteFile(L"\\Temp\\app.gar", GarBytes().File("\\Application\\a", "a").bytes());
  ASSERT_TRUE(files().DeleteFile(L"\\Temp\\zlibce.dll"));
  EXPECT_EQ(InstallGar(Environment(), L"\\Temp\\app.gar", L"\\Temp\\"), kGarNoInflateLibrary);
  EXPECT_EQ(CheckGar(Environment(), L"\\Temp\\app.gar", L"\\Temp\\"), kGarNoInflateLibrary);

  GarEnvironment partial = Environment();
  partial.loader = [](const auto&, std::wstring_view) {
    return std::optional<InflateEntryPoints>(
        InflateEntryPoints{&::inflateInit_, nullptr, &::inflateEnd});
  };
  EXPECT_EQ(InstallGar(partial, L"\\Temp\\app.gar", L"\\Temp\\"), kGarNoInflateEntry);

  WriteFile(L"\\Temp\\zlibce.dll", "library");
  EXPECT_EQ(InstallGar(Environment(), L"\\Temp\\missing.gar", L"\\Temp\\"), kGarCannotOpen);
  EXPECT_TRUE(ApplicationIsEmpty());
}

// The builder's way of writing archives, done by Python's zlib.
TEST_F(GarTest, ExtractsAnArchiveWrittenByAnotherZlibByteForByte) {
  fs::path source = temp_.path() / "source";
  fs::create_directories(source / "bin" / "sub");
  fs::create_directories(source / ".svn");
  std::map<std::string, std::string> tree = {
      {"empty.dat", ""},
      {".profile", "hidden but packed"},
      {"bin/a.exe", Pattern(65536, true)},
      {"bin/sub/b.txt", Pattern(300000, false)},
      {"bin/sub/c.bin", Pattern(131073, true)},
  };
  for (const auto& [name, data] : tree) {
    std::ofstream(source / name, std::ios::binary) << data;
  }
  std::ofstream(source / ".svn" / "entries") << "skipped";
  fs::path archive = temp_.path() / "app.gar";
  std::string script =
      std::string(std::getenv("ROMLIFT_SOURCE_DIR")) + "/client/job/tests/gar_writer.py";
  std::string command =
      "/usr/bin/python3 '" + script + "' '" + source.string() + "' '" + archive.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  WriteFile(L"\\Temp\\app.gar", ReadHostFile(archive));

  ASSERT_EQ(InstallGar(Environment(), L"\\Temp\\app.gar", L"\\Temp\\"), kGarOk) << trace_.Joined();
  for (const auto& [name, data] : tree) {
    std::wstring device = L"\\Application\\" + platform::device::terminal::FromUtf8(name);
    std::replace(device.begin(), device.end(), L'/', L'\\');
    auto written = Read(device);
    ASSERT_TRUE(written) << name;
    EXPECT_TRUE(*written == data) << name;
  }
  EXPECT_FALSE(files().Exists(L"\\Application\\.svn"));
}

}  // namespace
}  // namespace client::core
