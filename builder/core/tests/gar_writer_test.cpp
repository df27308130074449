// The GAR writer, checked by an independent reader: Python's zlib inflates
// every record and compares it with its source file.
#include "builder/core/gar_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "builder/core/tests/test_support.h"

namespace builder::core {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::WritePattern;
using testing::WriteText;

struct Inflated {
  int exitCode = -1;
  std::vector<std::string> lines;
};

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

std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename());
  return files;
}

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
  EXPECT_EQ(FilesIn(out_), std::vector<fs::path>{"MyApp.gar"});
}

TEST_F(GarWriter, EmptyFileIsAFewBytesOfFlushedStream) {
  WriteText(source_ / "empty", "");
  ASSERT_EQ(Build(), 0);
  const auto bytes = testing::ReadBytes(archive());
  const std::string name = "\\Application\\empty";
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
    std::uint32_t seed = 12345;
    for (auto& c : noise) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 24);
    }
    WriteText(source_ / "a.bin", noise);
  }
  struct Args {
    GarWriter* self;
  } args{this};
  const int code = testing::RunWithFileSizeLimit(
      64 * 1024,
      [](void* raw) {
        auto* self = static_cast<Args*>(raw)->self;
        return static_cast<int>(-self->Build());
      },
      &args);
  EXPECT_EQ(code, -kGarWriteFailed);
  EXPECT_TRUE(FilesIn(out_).empty());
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
