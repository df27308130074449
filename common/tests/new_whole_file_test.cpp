// A file made once: whole at the path or absent, never over one already
// there, and of several processes making it at once exactly one wins.
#include "common/new_whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace common {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a missing file gives an empty string, because the stream
// fails before any byte is read.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class NewWholeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "new-whole-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // The names in the folder: nothing may be left beside a file.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  fs::path dir_;
};

// Mode 0600 with keep_mode off: the mask 0177 checks that the owner's execute bit and every group
// and other bit are clear.
TEST_F(NewWholeFileTest, MakesTheFileWithItsModeAndNeverReplacesOne) {
  const std::string path = (dir_ / "key").string();
  const std::string bytes(5000, 'k');
  WholeFile::Options options;
  options.mode = 0600;
  options.keep_mode = false;
  std::string error;
  // It starts true, so the test shows a success sets it to false.
  bool taken = true;
  ASSERT_TRUE(WriteNewWholeFile(path, bytes.data(), bytes.size(), &error, &taken, options))
      << error;
  EXPECT_FALSE(taken);
  EXPECT_EQ(Read(path), bytes);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0177, 0u) << "a key only its owner reads";

  // This time the path already exists: the call fails with EEXIST's text, sets taken, leaves the
  // first content as it was, and leaves no temporary name in the folder.
  EXPECT_FALSE(WriteNewWholeFile(path, "other", 5, &error, &taken));
  EXPECT_TRUE(taken);
  EXPECT_EQ(error, path + ": File exists");
  EXPECT_EQ(Read(path), bytes);
  EXPECT_EQ(Names(), (std::vector<std::string>{"key"}));

  // No folder for it: nothing made, not taken.
  EXPECT_FALSE(WriteNewWholeFile((dir_ / "none" / "key").string(), "x", 1, &error, &taken));
  // A missing parent folder fails without setting taken, so a caller can tell it apart from losing
  // to an existing file.
  EXPECT_FALSE(taken);
  EXPECT_EQ(Names(), (std::vector<std::string>{"key"}));
}

// Child p writes 100000 + p copies of the letter 'a' + p and exits 0 if it made the file, 1 if the
// file was taken, or 2 otherwise. The size of the file that survives names the winner, and
// comparing its whole content rules out a mix of writers.
TEST_F(NewWholeFileTest, OfProcessesMakingItAtOnceExactlyOneWinsWhole) {
  const std::string path = (dir_ / "entry").string();
  constexpr int kRounds = 5;
  constexpr int kProcesses = 6;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const std::string bytes(100000 + p, static_cast<char>('a' + p));
        std::string error;
        bool taken = false;
        const bool made = WriteNewWholeFile(path, bytes.data(), bytes.size(), &error, &taken);
        ::_exit(made ? 0 : taken ? 1 : 2);
      }
      children.push_back(child);
    }
    int winners = 0;
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      // Exit status 2 means the call failed for a reason other than losing the race.
      ASSERT_NE(WEXITSTATUS(status), 2) << "neither made nor taken";
      if (WEXITSTATUS(status) == 0) ++winners;
    }
    EXPECT_EQ(winners, 1) << "round " << round;
    const std::string held = Read(path);
    ASSERT_GE(held.size(), 100000u);
    // For example, a file of 100003 bytes gives p = 3, so every byte must be 'd'.
    const std::size_t p = held.size() - 100000;
    EXPECT_EQ(held, std::string(100000 + p, static_cast<char>('a' + p))) << "round " << round;
    EXPECT_EQ(Names(), (std::vector<std::string>{"entry"})) << "round " << round;
    // The file is removed so the next round races for a path that does not exist yet.
    fs::remove(path);
  }
}

}  // namespace
}  // namespace common
