// The reader as the package installer sees it: handles, enumeration,
// extraction results, what lands on the terminal and what never does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cabinet/cabinet.h"
#include "cabinet/tests/cab_writer.h"
#include "cabinet/tests/support.h"
#include "platform/device/terminal/file_system.h"

namespace cabinet::testing {
namespace {
namespace fs = std::filesystem;
namespace terminal = platform::device::terminal;

// Builds a file entry from text; folder 0 is the first folder.
CabFileSpec File(const std::string& name, const std::string& text, std::uint16_t folder = 0) {
  CabFileSpec file;
  file.name = name;
  file.data.assign(text.begin(), text.end());
  file.folder = folder;
  return file;
}

// Values 0 to 6 only, so the data compresses well but is not a plain repeat.
Bytes Pattern(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(rng() % 7);
  }
  return out;
}

// A plain stored cabinet with two small files.
Bytes TwoFiles() {
  CabSpec spec;
  spec.files = {File("hello.c", "int main(void) { return 0; }\n"), File("b.txt", "bee")};
  return BuildCabinet(spec);
}

// reader_ is declared after device_ so it is built from a Device that already exists; swapping
// them would pass an unbuilt system.
class ReaderTest : public ::testing::Test {
 protected:
  // Stage puts the bytes under \Temp and returns the device path, which a later open of
  // \Temp\x.cab relies on.
  CabHandle Open(const Bytes& cabinet, const std::string& name = "x.cab") {
    CabHandle cab = nullptr;
    EXPECT_EQ(reader_.CabOpen(device_.Stage(name, cabinet), &cab), kCabOk);
    return cab;
  }
  // Returns the reader's result unchanged so tests can compare error codes.
  HRESULT Extract(CabHandle cab, const std::wstring& name,
                  const wchar_t* folder = L"\\application") {
    return reader_.CabExtract(cab, name.c_str(), folder);
  }

  Device device_;
  CabinetReader reader_{device_.system()};
};

TEST_F(ReaderTest, EnumerationReportsSizesAsTheInstallerExpects) {
  CabHandle cab = Open(TwoFiles());
  wchar_t name[64];
  // "hello.c" is 7 characters: 9 are needed, 8 are too few.
  std::uint32_t size = 8;
  // A buffer that is too small is refused and size comes back as the length needed.
  EXPECT_EQ(reader_.CabFindFirst(cab, name, &size), kCabBufferTooSmall);
  EXPECT_EQ(size, 9u);
  size = 0;
  // A null name with size 0 only reports the length needed.
  EXPECT_EQ(reader_.CabFindFirst(cab, nullptr, &size), kCabOk);  // only the size
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(reader_.CabFindFirst(cab, name, &size), kCabOk);
  EXPECT_EQ(std::wstring(name), L"hello.c");
  EXPECT_EQ(size, 9u);
  size = 64;
  EXPECT_EQ(reader_.CabFindNext(cab, name, &size), kCabOk);
  EXPECT_EQ(std::wstring(name), L"b.txt");
  size = 64;
  // At the end of the list, size is set to 0.
  EXPECT_EQ(reader_.CabFindNext(cab, name, &size), kCabNoMoreFiles);
  EXPECT_EQ(size, 0u);
  // A too-small buffer does not advance; FindFirst starts again.
  size = 64;
  EXPECT_EQ(reader_.CabFindFirst(cab, name, &size), kCabOk);
  size = 2;
  EXPECT_EQ(reader_.CabFindNext(cab, name, &size), kCabBufferTooSmall);
  size = 64;
  EXPECT_EQ(reader_.CabFindNext(cab, name, &size), kCabOk);
  EXPECT_EQ(std::wstring(name), L"b.txt");
  // A null size pointer is reported as kCabOutOfMemory, the same code used for the other null
  // arguments below.
  EXPECT_EQ(reader_.CabFindNext(cab, name, nullptr), kCabOutOfMemory);
}

TEST_F(ReaderTest, HandlesAreSharedPerPathAndDeadAfterClose) {
  CabHandle first = Open(TwoFiles());
  CabHandle second = nullptr;
  // Opening the same device path again returns the existing handle instead of a new one.
  ASSERT_EQ(reader_.CabOpen(L"\\Temp\\x.cab", &second), kCabOk);
  EXPECT_EQ(first, second);
  CabHandle other = Open(TwoFiles(), "y.cab");
  EXPECT_NE(other, first);
  EXPECT_EQ(reader_.CabClose(first), kCabOk);
  std::uint32_t size = 64;
  wchar_t name[64];
  // After one close the shared handle is dead for every holder, and size is zeroed.
  EXPECT_EQ(reader_.CabFindFirst(second, name, &size), kCabFail);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(Extract(second, L"hello.c"), kCabFail);
  // Closing a handle that is already closed still succeeds.
  EXPECT_EQ(reader_.CabClose(second), kCabOk);  // already gone: left alone
  EXPECT_EQ(reader_.CabClose(nullptr), kCabOutOfMemory);
  // The other cabinet is untouched.
  EXPECT_EQ(Extract(other, L"b.txt"), kCabOk);
  // A handle that was never given out is refused without being used.
  int junk = 0;
  // The pointer is compared against the handles given out and never dereferenced.
  EXPECT_EQ(Extract(reinterpret_cast<CabHandle>(&junk), L"b.txt"), kCabFail);
}

TEST_F(ReaderTest, OpenRefusesWhatIsNoCabinet) {
  CabHandle cab = nullptr;
  EXPECT_EQ(reader_.CabOpen(L"", &cab), kCabFail);
  EXPECT_EQ(reader_.CabOpen(L"\\Temp\\missing.cab", &cab), kCabFail);
  EXPECT_EQ(reader_.CabOpen(device_.Stage("empty.cab", {}), &cab), kCabFail);
  EXPECT_EQ(reader_.CabOpen(L"\\Temp", &cab), kCabFail);  // a folder
  // A path that climbs above the root is refused before any file is opened.
  EXPECT_EQ(reader_.CabOpen(L"\\..\\x.cab", &cab), kCabFail);

  struct Patch {
    const char* what;
    std::size_t at;
    std::vector<std::uint8_t> bytes;
  };
  const Bytes good = TwoFiles();
  const std::uint32_t size = good.size();
  // Offsets follow the CAB header: 8 is the cabinet size, 16 the file table offset, 24 and 25 the
  // minor and major version, 26 the folder count, 28 the file count, 30 the flags, 34 the index in
  // a set, 36 the first folder's data offset and 40 its block count.
  const Patch patches[] = {
      {"previous cabinet flag", 30, {0x01, 0}},
      {"next cabinet flag", 30, {0x02, 0}},
      {"index in a set", 34, {1, 0}},
      {"version 1.2", 24, {2, 1}},
      {"version 2.3", 24, {3, 2}},
      {"cabinet larger than the file",
       8,
       {static_cast<std::uint8_t>(size + 1), static_cast<std::uint8_t>((size + 1) >> 8), 0, 0}},
      {"no file table offset", 16, {0, 0, 0, 0}},
      {"no folders", 26, {0, 0}},
      {"no files", 28, {0, 0}},
      {"file table inside the folder table", 16, {40, 0, 0, 0}},
      {"folder data at offset 0", 36, {0, 0, 0, 0}},
      {"more blocks than the file holds", 40, {0xFF, 0x00}},
  };
  for (const auto& patch : patches) {
    SCOPED_TRACE(patch.what);
    Bytes bad = good;
    std::copy(patch.bytes.begin(), patch.bytes.end(), bad.begin() + patch.at);
    cab = nullptr;
    EXPECT_EQ(reader_.CabOpen(device_.Stage(std::string(patch.what) + ".cab", bad), &cab),
              kCabFail);
  }
  // A cabinet may be followed by other bytes.
  Bytes longer = good;
  longer.insert(longer.end(), 100, 0x55);
  EXPECT_EQ(reader_.CabOpen(device_.Stage("longer.cab", longer), &cab), kCabOk);
}

// Reserve fields shift every table; a header reserve must hold its own two
// leading sizes.
TEST_F(ReaderTest, ReserveFieldsAreSkipped) {
  // Reserve sizes for the header, each folder entry and each data block.
  struct Layout {
    std::uint16_t header;
    std::uint8_t folder;
    std::uint8_t block;
  };
  // 60000 and 255 are near the largest values the 16-bit and 8-bit fields allow.
  for (const Layout layout : {Layout{0, 0, 0}, Layout{20, 0, 0}, Layout{0, 9, 0}, Layout{0, 0, 255},
                              Layout{4, 3, 7}, Layout{60000, 255, 255}}) {
    SCOPED_TRACE(::testing::Message()
                 << layout.header << "/" << int(layout.folder) << "/" << int(layout.block));
    CabSpec spec;
    spec.reserve = true;
    spec.header_reserve = layout.header;
    spec.folder_reserve = layout.folder;
    spec.block_reserve = layout.block;
    spec.folders = {CabFolderSpec{}, CabFolderSpec{}};
    CabFileSpec big;
    big.name = "big.bin";
    big.data = Pattern(70000, 1);
    spec.files = {big, File("small.txt", "small", 1)};
    const Bytes cabinet = BuildCabinet(spec);
    const fs::path host = device_.root() / "reserve.cab";
    WriteHostFile(host, cabinet);
    CabHandle cab = Open(cabinet, "reserve.cab");
    for (const auto& file : spec.files) {
      const std::wstring name(file.name.begin(), file.name.end());
      ASSERT_EQ(Extract(cab, name), kCabOk);
      EXPECT_EQ(device_.Read(L"\\application\\" + name), AsString(file.data));
      // The peer check runs only when cabextract is installed; the reader checks always run.
      if (!FindOnPath("cabextract").empty()) {
        EXPECT_EQ(PeerExtract(host, name), AsString(file.data));
      }
    }
    // The close result is not checked; closing only frees the handle before the next layout reuses
    // the path.
    reader_.CabClose(cab);
  }
  // Sizes 5 and 9 at the head of a 12-byte reserve do not fit (5 + 9 + 4 > 12).
  CabSpec spec;
  spec.reserve = true;
  spec.header_reserve = 12;
  spec.files = {File("a", "a")};
  Bytes cabinet = BuildCabinet(spec);
  // Bytes 40 and 42 are the low bytes of the two 16-bit sizes at the head of the header reserve,
  // which starts at 40 once the reserve fields fill 36 to 39.
  cabinet[40] = 5;
  cabinet[42] = 9;
  CabHandle cab = nullptr;
  EXPECT_EQ(reader_.CabOpen(device_.Stage("tight.cab", cabinet), &cab), kCabFail);
  cabinet[42] = 3;  // 5 + 3 + 4 = 12 fits
  EXPECT_EQ(reader_.CabOpen(device_.Stage("fits.cab", cabinet), &cab), kCabOk);
}

TEST_F(ReaderTest, ExtractRefusesBadTargetsAndNames) {
  CabSpec spec;
  spec.files = {
      File("hello.c", "x"),      File("..\\up.txt", "up"), File("sub\\..\\..\\up2.txt", "up"),
      File("\\rooted.txt", "r"), File("a\\\\b.txt", "d"),  File(".\\dot.txt", "d"),
      File("dir\\", "d"),        File("c:evil", "e")};
  // "\application\" and 247 characters reach the 260-character path limit.
  spec.files.push_back(File(std::string(247, 'n'), "long"));
  spec.files.push_back(File(std::string(246, 'n'), "fits"));
  CabHandle cab = Open(BuildCabinet(spec));
  // A plain file where a target folder is expected.
  device_.files().WriteFile(L"\\Temp\\plain.txt", "file, not folder");
  // A missing folder has its own code; a file in its place gives only kCabFail.
  EXPECT_EQ(Extract(cab, L"hello.c", L"\\nowhere"), kCabBadTargetFolder);
  EXPECT_EQ(Extract(cab, L"hello.c", L"\\Temp\\plain.txt"), kCabFail);
  EXPECT_EQ(Extract(cab, L"HELLO.C"), kCabFail);  // names match exactly
  EXPECT_EQ(Extract(cab, L"missing"), kCabFail);
  EXPECT_EQ(reader_.CabExtract(cab, nullptr, L"\\application"), kCabOutOfMemory);
  EXPECT_EQ(reader_.CabExtract(cab, L"hello.c", nullptr), kCabOutOfMemory);
  for (const auto& file : spec.files) {
    // Names starting with n are checked after the loop; no other name here starts with n.
    if (file.name == "hello.c" || file.name[0] == 'n') {
      continue;
    }
    SCOPED_TRACE(file.name);
    const std::wstring name(file.name.begin(), file.name.end());
    // The name check is tested directly as well as through extraction.
    EXPECT_FALSE(CabNameStaysInside(name));
    EXPECT_EQ(Extract(cab, name), kCabFail);
  }
  EXPECT_EQ(Extract(cab, std::wstring(247, L'n')), kCabFail);
  EXPECT_EQ(Extract(cab, std::wstring(246, L'n')), kCabOk);
  // The target folder itself may be given with a trailing separator.
  EXPECT_EQ(Extract(cab, L"hello.c", L"\\application\\"), kCabOk);
  // Nothing may appear outside the target folder, whichever name was refused.
  EXPECT_EQ(device_.FilesOutsideTarget(), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(device_.root() / "fs" / "up.txt"));
  EXPECT_FALSE(fs::exists(device_.root() / "up2.txt"));
}

TEST_F(ReaderTest, StoredFilesKeepDateAndAttributesCompressedOnesDoNot) {
  CabSpec spec;
  spec.folders = {CabFolderSpec{}};
  auto kept = File("kept.txt", "read-only and hidden");
  // (2021 - 1980) << 9 = 20992, 7 << 5 = 224, and 4 gives 21220; the time field holds seconds
  // halved, so 58 is stored as 29.
  kept.date = static_cast<std::uint16_t>(((2021 - 1980) << 9) | (7 << 5) | 4);  // 2021-07-04
  kept.time = static_cast<std::uint16_t>((13 << 11) | (45 << 5) | (58 / 2));    // 13:45:58
  // 0x01, 0x02 and 0x20 are the read-only, hidden and archive bits; only the first two are
  // expected back.
  kept.attributes = 0x01 | 0x02 | 0x20;
  auto plain = File("plain.txt", "no attributes");
  plain.attributes = 0;
  spec.files = {kept, plain};
  CabHandle cab = Open(BuildCabinet(spec));
  ASSERT_EQ(Extract(cab, L"kept.txt"), kCabOk);
  ASSERT_EQ(Extract(cab, L"plain.txt"), kCabOk);
  EXPECT_EQ(device_.files().GetAttributes(L"\\application\\kept.txt"),
            terminal::kAttributeReadOnly | terminal::kAttributeHidden);
  EXPECT_EQ(device_.files().GetAttributes(L"\\application\\plain.txt"), terminal::kAttributeNormal);
  struct stat info {};
  ASSERT_EQ(::stat(device_.files().Resolve(L"\\application\\kept.txt")->c_str(), &info), 0);
  std::tm when{};
  // tm_year counts from 1900 and tm_mon from 0, so 121 and 6 mean 2021 and July; timegm reads them
  // as UTC.
  when.tm_year = 121;
  when.tm_mon = 6;
  when.tm_mday = 4;
  when.tm_hour = 13;
  when.tm_min = 45;
  when.tm_sec = 58;
  EXPECT_EQ(info.st_mtime, ::timegm(&when));
  // Extracting over a read-only file fails, as on the device.
  EXPECT_EQ(Extract(cab, L"kept.txt"), kCabFail);
  EXPECT_EQ(device_.Read(L"\\application\\kept.txt"), "read-only and hidden");

  // The same file from an LZX folder: the time of extraction, normal attributes.
  CabSpec lzx;
  lzx.folders = {CabFolderSpec{true, LzxOptions{}, 0}};
  lzx.files = {kept};
  lzx.files[0].name = "lzx.txt";
  CabHandle compressed = Open(BuildCabinet(lzx), "lzx.cab");
  // Taken before extraction, with one second of slack for clock rounding.
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(Extract(compressed, L"lzx.txt"), kCabOk);
  EXPECT_EQ(device_.Read(L"\\application\\lzx.txt"), "read-only and hidden");
  EXPECT_EQ(device_.files().GetAttributes(L"\\application\\lzx.txt"), terminal::kAttributeNormal);
  ASSERT_EQ(::stat(device_.files().Resolve(L"\\application\\lzx.txt")->c_str(), &info), 0);
  EXPECT_GE(info.st_mtime, before - 1);
}

// Empty files before, between and after the data of their folder.  (A
// cabinet of only empty files has a folder without any data block, which
// the reader refuses: see the fixture folder-without-blocks.cab.)
TEST_F(ReaderTest, EmptyFilesAreExtractedEmpty) {
  CabSpec spec;
  spec.files = {File("empty.txt", ""), File("data.txt", "data"), File("also.txt", "")};
  CabHandle cab = Open(BuildCabinet(spec));
  // Old contents must be replaced, not kept, when the new file is empty.
  device_.files().WriteFile(L"\\application\\empty.txt", "old contents");
  EXPECT_EQ(Extract(cab, L"empty.txt"), kCabOk);
  EXPECT_EQ(device_.Read(L"\\application\\empty.txt"), "");
  EXPECT_EQ(Extract(cab, L"also.txt"), kCabOk);
  EXPECT_EQ(device_.Read(L"\\application\\also.txt"), "");
  EXPECT_EQ(Extract(cab, L"data.txt"), kCabOk);
  EXPECT_EQ(device_.Read(L"\\application\\data.txt"), "data");
}

// Files whose entries claim more than their folder holds, or the wrong
// folder, never come out as a silently wrong file.
TEST_F(ReaderTest, EntriesThatDisagreeWithTheirFolderAreRefused) {
  CabSpec spec;
  spec.folders = {CabFolderSpec{}, CabFolderSpec{}};
  spec.files = {File("a.txt", "first folder"), File("b.txt", "second folder", 1)};
  const Bytes good = BuildCabinet(spec);
  // The low two bytes of the file table offset at header offset 16.
  const std::size_t files_at = good[16] | (good[17] << 8);
  // a.txt one byte longer than folder 0 holds.
  Bytes longer = good;
  // The first entry starts with its 32-bit size: "first folder" is 12 bytes, so 13 is one more
  // than the folder holds.
  longer[files_at] = 13;
  CabHandle cab = nullptr;
  EXPECT_EQ(reader_.CabOpen(device_.Stage("longer.cab", longer), &cab), kCabFail);
  // b.txt in a third folder that does not exist.
  Bytes nowhere = good;
  // Each entry is 16 fixed bytes plus its name and a terminator, so b.txt starts 16 + 6 bytes in,
  // and its folder index sits at byte 8 of the entry.
  const std::size_t b_at = files_at + 16 + 6;
  nowhere[b_at + 8] = 2;
  EXPECT_EQ(reader_.CabOpen(device_.Stage("nowhere.cab", nowhere), &cab), kCabFail);
  // Each file from its own folder, whatever the order of extraction.
  cab = Open(good, "good.cab");
  EXPECT_EQ(Extract(cab, L"b.txt"), kCabOk);
  EXPECT_EQ(Extract(cab, L"a.txt"), kCabOk);
  EXPECT_EQ(device_.Read(L"\\application\\b.txt"), "second folder");
  EXPECT_EQ(device_.Read(L"\\application\\a.txt"), "first folder");
}

TEST_F(ReaderTest, LzxBlockThatDecodesShortIsADataError) {
  CabSpec spec;
  spec.folders = {CabFolderSpec{true, LzxOptions{}, 0}};
  CabFileSpec file;
  file.name = "a.bin";
  file.data = Pattern(40000, 3);
  spec.files = {file};
  Bytes cabinet = BuildCabinet(spec);
  // The second block's header claims 8 more output bytes than its stream
  // holds; the file grows to match so the open accepts it.
  const std::size_t folder_data = cabinet[36] | (cabinet[37] << 8) | (cabinet[38] << 16);
  // Each data block has a 4-byte checksum, a 2-byte stored size at +4 and a 2-byte output size at
  // +6, so the next block starts 8 + stored size later.
  const std::size_t first_size = cabinet[folder_data + 4] | (cabinet[folder_data + 5] << 8);
  const std::size_t second = folder_data + 8 + first_size;
  const std::uint16_t claimed =
      static_cast<std::uint16_t>((cabinet[second + 6] | (cabinet[second + 7] << 8)) + 8);
  cabinet[second + 6] = static_cast<std::uint8_t>(claimed);
  cabinet[second + 7] = static_cast<std::uint8_t>(claimed >> 8);
  const std::size_t files_at = cabinet[16] | (cabinet[17] << 8);
  // 40008 is written to the file's size; its third byte is already 0 because 40000 < 65536.
  cabinet[files_at] = static_cast<std::uint8_t>((40000 + 8) & 0xFF);
  cabinet[files_at + 1] = static_cast<std::uint8_t>((40000 + 8) >> 8);
  CabHandle cab = Open(cabinet);
  EXPECT_EQ(Extract(cab, L"a.bin"), kCabDataError);
  // A failed decode leaves no partial file behind.
  EXPECT_FALSE(device_.files().Exists(L"\\application\\a.bin"));
}

TEST_F(ReaderTest, MszipAndQuantumFoldersGetAClearResult) {
  CabSpec spec;
  spec.folders = {CabFolderSpec{}, CabFolderSpec{}, CabFolderSpec{}, CabFolderSpec{}};
  // The low four bits of the compression field pick the method: 1 and 2 are known but unsupported,
  // and 7 is no method at all, so it gets a plain kCabFail.
  spec.folders[1].compression_override = 0x0001;  // MSZIP
  spec.folders[2].compression_override = 0x0F02;  // Quantum
  spec.folders[3].compression_override = 0x0007;  // no such compression
  spec.files = {File("stored.txt", "stored", 0), File("zip.txt", "zip", 1),
                File("qtm.txt", "qtm", 2), File("odd.txt", "odd", 3)};
  CabHandle cab = Open(BuildCabinet(spec));
  EXPECT_EQ(Extract(cab, L"zip.txt"), kCabUnsupportedCompression);
  EXPECT_EQ(Extract(cab, L"qtm.txt"), kCabUnsupportedCompression);
  EXPECT_EQ(Extract(cab, L"odd.txt"), kCabFail);
  EXPECT_EQ(Extract(cab, L"stored.txt"), kCabOk);
  EXPECT_FALSE(device_.files().Exists(L"\\application\\zip.txt"));
  EXPECT_FALSE(device_.files().Exists(L"\\application\\qtm.txt"));
}

// gcab's stored cabinets, of sizes around the 32 KB block boundary.
TEST_F(ReaderTest, GcabStoredCabinetsMatchTheOriginals) {
  if (FindOnPath("gcab").empty() || FindOnPath("cabextract").empty()) {
    GTEST_SKIP() << "gcab and cabextract are needed (Debian packages gcab, cabextract)";
  }
  const fs::path work = device_.root() / "gcab";
  fs::create_directories(work / "bin");
  // 32768 and 32769 fall on and just past a 32 KB block; each file's seed is its own size.
  const std::pair<const char*, std::size_t> files[] = {{"empty.dat", 0},
                                                       {"one.dat", 1},
                                                       {"bin/block.dat", 32768},
                                                       {"bin/over.dat", 32769},
                                                       {"large.dat", 100003}};
  std::vector<std::string> args = {"-c", "made.cab"};
  for (const auto& [name, size] : files) {
    WriteHostFile(work / name, Pattern(size, static_cast<unsigned>(size)));
    args.push_back(name);
  }
  // gcab runs in work, so stored names keep their relative folder, such as bin/block.dat.
  ASSERT_EQ(RunProgram(FindOnPath("gcab"), args, work).exit_code, 0);
  CabHandle cab = Open(ReadHostFile(work / "made.cab"));
  auto names = ListNames(reader_, cab);
  ASSERT_EQ(names.size(), 5u);
  // Installed in reverse order, so each file is found without reading its predecessors first.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    ASSERT_EQ(InstallMember(device_, reader_, cab, *it), kCabOk);
  }
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    std::wstring device_name(name, name + std::char_traits<char>::length(name));
    // Cabinet names use backslashes where host paths use slashes.
    std::replace(device_name.begin(), device_name.end(), L'/', L'\\');
    auto peer = PeerExtract(work / "made.cab", device_name);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(*peer, AsString(ReadHostFile(work / name)));
    EXPECT_EQ(device_.Read(L"\\application\\" + device_name), *peer);
  }
}

// A cabinet cut short after it was opened: the read fails, nothing crashes,
// no half file is left.
TEST_F(ReaderTest, CabinetShortenedAfterOpenFailsCleanly) {
  CabSpec spec;
  CabFileSpec file;
  file.name = "big.bin";
  file.data = Pattern(100000, 4);
  spec.files = {file};
  for (bool lzx : {false, true}) {
    SCOPED_TRACE(lzx);
    spec.folders = {CabFolderSpec{lzx, LzxOptions{}, 0}};
    const Bytes cabinet = BuildCabinet(spec);
    const std::string name = lzx ? "cut-lzx.cab" : "cut.cab";
    CabHandle cab = Open(cabinet, name);
    // The staged device file lives under root/fs/Temp; cutting it after the open means the open's
    // checks have already passed.
    fs::resize_file(device_.root() / "fs" / "Temp" / name, cabinet.size() - 100);
    EXPECT_EQ(Extract(cab, L"big.bin"), kCabFail);
    EXPECT_FALSE(device_.files().Exists(L"\\application\\big.bin"));
  }
}

}  // namespace
}  // namespace cabinet::testing
