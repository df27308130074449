// The GAR writer, checked by an independent reader: Python's zlib inflates
// every record and compares it with its source file.
#include "builder/core/gar_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "builder/core/tests/test_support.h"

namespace builder::core {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::WritePattern;
using testing::WriteText;

// exitCode stays -1 when the pipe cannot be opened or the script does not exit normally.
struct Inflated {
  int exitCode = -1;
  std::vector<std::string> lines;
};

// Runs the inflate script on the archive and the source folder, with both paths in single quotes,
// and collects its stdout one entry per line with the newline removed. A line longer than the
// 4096-byte buffer comes back as several entries.
Inflated InflateWithPython(const fs::path& archive, const fs::path& source) {
  const auto script =
      fs::path(std::getenv("ROMLIFT_SOURCE_DIR")) / "builder/core/tests/gar_inflate.py";
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + archive.string() +
                              "' '" + source.string() + "'";
  Inflated result;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> line{};
  while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
    std::string text(line.data());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    result.lines.push_back(text);
  }
  const int status = ::pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Returns names only, in directory order, which is unspecified. The callers compare against at
// most one name.
std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename());
  return files;
}

// The source folder is named MyApp, so the archive is out/MyApp.gar.
class GarWriter : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = ScratchFolder();
    source_ = root_ / "MyApp";
    out_ = root_ / "out";
    fs::create_directories(source_);
    fs::create_directories(out_);
  }
  std::int32_t Build() { return BuildGar(state_, source_.string(), archive().string()); }
  fs::path archive() const { return out_ / "MyApp.gar"; }

  BuilderState state_;
  fs::path root_, source_, out_;
};

// The expected list holds .profile but neither .svn/entries nor the empty folder "nothing". Each
// entry is prefixed with \Application\, and path parts are joined with backslashes.
TEST_F(GarWriter, EveryRecordInflatesToItsFileAndStaysUnfinished) {
  WriteText(source_ / "readme.txt", "hello terminal\r\n");
  WritePattern(source_ / "bin" / "a.exe", 300 * 1024, 1);  // spans several read pieces
  WriteText(source_ / "bin" / "empty.dat", "");
  WritePattern(source_ / "bin" / "deep" / "er" / "x.bin", 5000, 2);
  WriteText(source_ / ".profile", "included");
  WriteText(source_ / ".svn" / "entries", "skipped");
  fs::create_directories(source_ / "nothing");

  ASSERT_EQ(Build(), 0) << state_.lastErrorText;
  const auto inflated = InflateWithPython(archive(), source_);
  ASSERT_EQ(inflated.exitCode, 0) << (inflated.lines.empty() ? "" : inflated.lines.back());
  EXPECT_EQ(inflated.lines, (std::vector<std::string>{
                                "\\Application\\.profile",
                                "\\Application\\bin\\a.exe",
                                "\\Application\\bin\\deep\\er\\x.bin",
                                "\\Application\\bin\\empty.dat",
                                "\\Application\\readme.txt",
                            }));
  // Only the archive remains in out, so no temporary file is left after a successful build.
  EXPECT_EQ(FilesIn(out_), std::vector<fs::path>{"MyApp.gar"});
}

// The name starts at byte 2 and is followed by 8 header bytes: four zero bytes, then a size whose
// low two bytes give the length of the compressed data. For "\Application\empty" (18 characters),
// the header spans bytes 20 to 27 and the stream starts at 28.
TEST_F(GarWriter, EmptyFileIsAFewBytesOfFlushedStream) {
  WriteText(source_ / "empty", "");
  ASSERT_EQ(Build(), 0);
  const auto bytes = testing::ReadBytes(archive());
  const std::string name = "\\Application\\empty";
  // Guarantees that every index read below lies inside the archive.
  ASSERT_GT(bytes.size(), 2 + name.size() + 8);
  EXPECT_EQ(std::string(bytes.begin() + 2, bytes.begin() + 2 + static_cast<long>(name.size())),
            name);
  const std::size_t sizes = 2 + name.size();
  EXPECT_EQ(bytes[sizes] | bytes[sizes + 1] | bytes[sizes + 2] | bytes[sizes + 3], 0);
  const std::uint32_t packed = bytes[sizes + 4] | (bytes[sizes + 5] << 8);
  EXPECT_EQ(packed, bytes.size() - sizes - 8);
  EXPECT_LE(packed, 8u);  // zlib header and the empty stored block of the flush
  EXPECT_EQ(InflateWithPython(archive(), source_).exitCode, 0);
}

TEST_F(GarWriter, EmptySourceFolderGivesEmptyArchive) {
  ASSERT_EQ(Build(), 0);
  EXPECT_TRUE(fs::exists(archive()));
  EXPECT_EQ(fs::file_size(archive()), 0u);
}

// The second build finds the first archive inside its source folder and must skip it, so only
// a.txt is listed.
TEST_F(GarWriter, ArchiveInsideItsSourceDoesNotPackItself) {
  WriteText(source_ / "a.txt", "data");
  const auto inside = source_ / "MyApp.gar";
  ASSERT_EQ(BuildGar(state_, source_.string(), inside.string()), 0);
  // A second build replaces the first archive and must not pack it either.
  ASSERT_EQ(BuildGar(state_, source_.string(), inside.string()), 0);
  const auto inflated = InflateWithPython(inside, source_);
  ASSERT_EQ(inflated.exitCode, 0);
  EXPECT_EQ(inflated.lines, std::vector<std::string>{"\\Application\\a.txt"});
}

// On this platform the backslashes stay inside one file name. The build rejects that name with
// kGarCannotCreate, names the file in the error text, and leaves the previous archive untouched.
TEST_F(GarWriter, FailedBuildLeavesNoPartialArchiveAndKeepsTheOldOne) {
  WriteText(archive(), "previous archive");
  WritePattern(source_ / "a.bin", 10000);
  // A name the terminal would read as a path of its own.
  WriteText(source_ / "b\\..\\..\\windows\\evil.exe", "x");
  EXPECT_EQ(Build(), kGarCannotCreate);
  EXPECT_NE(state_.lastErrorText.find("evil.exe"), std::string::npos);
  EXPECT_EQ(testing::ReadText(archive()), "previous archive");
  EXPECT_EQ(FilesIn(out_), std::vector<fs::path>{"MyApp.gar"});  // no temporary left
}

TEST_F(GarWriter, MissingDestinationFolderCannotCreate) {
  WriteText(source_ / "a.txt", "data");
  EXPECT_EQ(BuildGar(state_, source_.string(), (root_ / "missing" / "x.gar").string()),
            kGarCannotCreate);
}

TEST_F(GarWriter, FullDiskLeavesNothing) {
  {
    // Bytes that do not compress, so the archive must pass the limit.
    std::string noise(200000, '\0');
    // A linear congruential step whose top byte fills each character, which gives data that does
    // not compress.
    std::uint32_t seed = 12345;
    for (auto& c : noise) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 24);
    }
    WriteText(source_ / "a.bin", noise);
  }
  // The callback cannot capture, so the fixture pointer is passed in a struct.
  struct Args {
    GarWriter* self;
  } args{this};
  const int code = testing::RunWithFileSizeLimit(
      64 * 1024,
      [](void* raw) {
        auto* self = static_cast<Args*>(raw)->self;
        // The build status is negated so it can be returned as the callback's result. The test
        // then compares that result with -kGarWriteFailed.
        return static_cast<int>(-self->Build());
      },
      &args);
  EXPECT_EQ(code, -kGarWriteFailed);
  // The out folder is empty: the failed build left neither an archive nor a temporary file.
  EXPECT_TRUE(FilesIn(out_).empty());
}

// Noise that does not compress, from a generator whose output the standard
// fixes, so the bytes are the same on every machine.
std::string Noise(std::size_t size, std::uint32_t seed) {
  // Keeps only the low byte of each generator output.
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng() & 0xFF);
  return bytes;
}

// Blocks of noise between runs of one byte: what a program file looks like
// to deflate.
std::string Mixed(std::size_t size, std::uint32_t seed) {
  std::string bytes = Noise(size, seed);
  // Every 8192-byte block has its first 4096 bytes set to at >> 13, the block index, for example 1
  // at offset 8192 and 2 at 16384. The end is clamped to size.
  for (std::size_t at = 0; at < size; at += 8192)
    std::fill(bytes.begin() + static_cast<long>(at),
              bytes.begin() + static_cast<long>(std::min(size, at + 4096)),
              static_cast<char>(at >> 13));
  return bytes;
}

// The archive bytes of these trees are those a writer gives that keeps each
// file's whole output in memory and makes a new stream per file; the
// streaming writer must give the very same bytes, so terminals and archives
// made by either see no difference.
TEST_F(GarWriter, ArchiveBytesStayTheSameAsBefore) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& source);
    std::uint64_t size;
    std::uint32_t crc;
  };
  // Each case pairs a source tree with the exact size and CRC-32 of the archive it must produce.
  const Case cases[] = {
      {"a tree of every kind of file",
       [](const fs::path& source) {
         WriteText(source / "readme.txt", "hello terminal\r\n");
         WriteText(source / ".profile", "included");
         WriteText(source / ".svn" / "entries", "skipped");
         WriteText(source / "bin" / "empty", "");
         WriteText(source / "bin" / "noise.bin", Noise(700 * 1024, 1));
         WriteText(source / "bin" / "mixed.dat", Mixed(1300 * 1024, 2));
         WritePattern(source / "data" / "deep" / "pattern.bin", 300 * 1024, 3);
         // File sizes run from 0 (f00.txt) to 39 * 97 bytes, each with its own seed.
         for (int i = 0; i < 40; ++i) {
           char name[16];
           std::snprintf(name, sizeof name, "f%02d.txt", i);
           WriteText(source / "small" / name, Mixed(static_cast<std::size_t>(i) * 97, 100u + i));
         }
       },
       1390046, 0xEB167D3C},
      {"one file whose output outgrows any buffer",
       [](const fs::path& source) { WriteText(source / "big.bin", Noise(3 * 1024 * 1024 + 5, 9)); },
       3146730, 0xF72F511F},
      {"many small files, the stream reset between them",
       [](const fs::path& source) {
         // The 600 files are spread across folders a to e by i % 5.
         for (int i = 0; i < 600; ++i) {
           char name[24];
           std::snprintf(name, sizeof name, "%c/file%03d.cfg", 'a' + i % 5, i);
           // The same text in every file: a stream that kept its history
           // would point back into the file before.
           WriteText(source / name,
                     "[settings]\r\nserver=10.0.0.1\r\nretries=3\r\n" + std::to_string(i));
         }
       },
       50890, 0xF32B3517},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the source folder before each case keeps files from an earlier tree out of the next
    // archive.
    fs::remove_all(source_);
    fs::create_directories(source_);
    c.make(source_);
    ASSERT_EQ(Build(), 0) << state_.lastErrorText;
    const auto bytes = testing::ReadBytes(archive());
    // Standard zlib CRC-32 over the whole archive, starting from 0.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_EQ(crc, c.crc);
  }
}

struct ArchivePathCase {
  const char* name;
  const char* source;
  const char* destination;
  const char* expected;
};

class GarArchivePathTest : public ::testing::TestWithParam<ArchivePathCase> {};

TEST_P(GarArchivePathTest, Derives) {
  EXPECT_EQ(GarArchivePath(GetParam().source, GetParam().destination), GetParam().expected);
}

// These cases show that a dotted suffix is dropped from both the source name and the destination,
// and that trailing separators are ignored. Backslash paths keep backslashes, and a relative
// destination "." gives "./app.gar".
INSTANTIATE_TEST_SUITE_P(
    Cases, GarArchivePathTest,
    ::testing::Values(
        ArchivePathCase{"Plain", "/apps/MyApp", "/out", "/out/MyApp.gar"},
        ArchivePathCase{"DotInSource", "/apps/My.App", "/out", "/out/My.gar"},
        ArchivePathCase{"DotInDestination", "/apps/MyApp", "/out.d", "/out/MyApp.gar"},
        ArchivePathCase{"TrailingSeparators", "/apps/MyApp/", "/out/", "/out/MyApp.gar"},
        ArchivePathCase{"WindowsForm", "C:\\apps\\MyApp", "C:\\out", "C:\\out\\MyApp.gar"},
        ArchivePathCase{"Relative", "app", ".", "./app.gar"}),
    [](const ::testing::TestParamInfo<ArchivePathCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace builder::core
