// The bounded read against files of every size around its limit, a file
// that never ends (a FIFO fed without end by the test), a folder, a missing
// file and an unreadable one.
#include "common/bounded_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace common {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder from mkdtemp. TearDown gives "unreadable" back its owner
// permissions before removing the folder, and ignores any error.
class BoundedReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X's in place, so it writes through pattern.data(); on failure it
    // returns null, which stops the test.
    std::string pattern = (fs::temp_directory_path() / "bounded-read-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_ / "unreadable", fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(BoundedReadTest, ReadsEveryFileUpToItsLimitWholeAndRefusesOneByteMore) {
  std::mt19937 random(7);
  // The limit is 204803 bytes, the number the refusal message below must print.
  constexpr std::size_t kLimit = 200 * 1024 + 3;  // not a multiple of a read's piece
  // The sizes cover empty, one byte, just below the limit, exactly the limit and several sizes
  // above it; only sizes up to kLimit may be read.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kLimit - 1, kLimit, kLimit + 1,
                                 kLimit + 65536, 3 * kLimit}) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    const std::string path = Path("f" + std::to_string(size));
    std::ofstream(path, std::ios::binary) << bytes;
    // It starts non-empty, so the test shows a success replaces it and a refusal clears it.
    std::string text = "earlier";
    std::string error;
    const BoundedRead result = ReadBoundedFile(path, kLimit, "a test file", &text, &error);
    if (size <= kLimit) {
      EXPECT_EQ(result, BoundedRead::kRead) << size << ": " << error;
      EXPECT_TRUE(text == bytes) << size;
    } else {
      EXPECT_EQ(result, BoundedRead::kFailed) << size;
      EXPECT_TRUE(text.empty()) << size;
      // This limit is not a whole number of MiB, so it is printed in bytes; the FIFO test expects
      // 1 << 20 to be printed as "1 MiB".
      EXPECT_EQ(error, path + " is larger than 204803 bytes, the most a test file holds");
    }
  }
}

TEST_F(BoundedReadTest, AFileThatNeverEndsCostsTheLimitAndOneByte) {
  // A FIFO the test feeds for as long as it is read, as /dev/zero would be.
  const std::string fifo = Path("endless");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<std::size_t> fed{0};
  // The feeder writes 4096-byte chunks until a write fails. SIGPIPE is ignored so that, once no
  // reader is left, write returns an error instead of killing the test process.
  std::thread feeder([&] {
    ::signal(SIGPIPE, SIG_IGN);
    // A write-only open of a FIFO blocks until some reader has it open; the non-blocking open
    // below is that reader.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string chunk(4096, 'z');
    while (true) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      fed += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  // The reader opens without waiting: give the feeder its end first.
  const int keep = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(keep, 0);
  while (fed.load() == 0) std::this_thread::yield();
  std::string text;
  std::string error;
  // The FIFO never reaches end-of-file, so this can only return by giving up once more than 1 MiB
  // has arrived.
  EXPECT_EQ(ReadBoundedFile(fifo, 1 << 20, "a test file", &text, &error), BoundedRead::kFailed);
  EXPECT_EQ(error, fifo + " is larger than 1 MiB, the most a test file holds");
  ::close(keep);
  // join returns only after the feeder's write fails, which needs every read end closed, keep
  // included.
  feeder.join();
  // What the pipe holds besides what was read: at most a pipe's buffer.
  EXPECT_LT(fed.load(), (1u << 20) + (4u << 20));
}

// A blocking read-only open of a FIFO with no writer would wait. The expected result is kRead with
// empty text, so the open must not wait, and the first read's end-of-file counts as an empty file.
TEST_F(BoundedReadTest, AFifoWithoutWriterReadsAsEmptyAtOnce) {
  const std::string fifo = Path("idle");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string text = "earlier";
  std::string error;
  EXPECT_EQ(ReadBoundedFile(fifo, 100, "a test file", &text, &error), BoundedRead::kRead) << error;
  EXPECT_TRUE(text.empty());
}

// A folder is reported as kFailed, but a missing path as kMissing, so callers can tell absence
// apart from other failures. Errors carry the system's own text.
TEST_F(BoundedReadTest, AFolderAMissingAndAnUnreadableFileAreNamed) {
  fs::create_directories(dir_ / "folder");
  std::string text;
  std::string error;
  EXPECT_EQ(ReadBoundedFile(Path("folder"), 100, "x", &text, &error), BoundedRead::kFailed);
  EXPECT_EQ(error, Path("folder") + " is a folder, not a file");
  EXPECT_EQ(ReadBoundedFile(Path("none"), 100, "x", &text, &error), BoundedRead::kMissing);
  EXPECT_EQ(error, Path("none") + ": No such file or directory");

  std::ofstream(Path("unreadable")) << "secret";
  ::chmod(Path("unreadable").c_str(), 0);
  // A process running as root opens the file despite mode 0, so the test skips rather than
  // expecting a refusal.
  const int probe = ::open(Path("unreadable").c_str(), O_RDONLY);
  if (probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << "this process reads files whatever their permission bits (root)";
  }
  EXPECT_EQ(ReadBoundedFile(Path("unreadable"), 100, "x", &text, &error), BoundedRead::kFailed);
  EXPECT_EQ(error, Path("unreadable") + ": Permission denied");
}

// With a limit of 16, the line feed is consumed but left out of the line, and a carriage return is
// kept. 17 x's fail with "\n" still unread, and a mebibyte of zeros leaves (1 << 20) - 17 bytes,
// so a refused line costs exactly the limit plus one byte.
TEST_F(BoundedReadTest, ALineEndsAtItsLineFeedAndNoLaterThanItsLimit) {
  struct Case {
    std::string input;
    bool read;
    std::string line;
    std::string rest;  // what the next read finds
  };
  const Case cases[] = {
      {"secret\nnext", true, "secret", "next"},
      {"secret\r\n", true, "secret\r", ""},
      {"", true, "", ""},
      {"no line feed", true, "no line feed", ""},
      {std::string(16, 'x') + "\n", true, std::string(16, 'x'), ""},
      {std::string(17, 'x') + "\n", false, "", "\n"},
      {std::string(1 << 20, '\0'), false, "", std::string((1 << 20) - 17, '\0')},
  };
  for (const auto& c : cases) {
    const std::string path = Path("line");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.input;
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string line = "earlier";
    std::string error;
    EXPECT_EQ(ReadBoundedLine(fd, 16, &line, &error), c.read) << c.input.size();
    EXPECT_EQ(line, c.line);
    if (!c.read) {
      EXPECT_EQ(error, "the line is longer than 16 bytes");
    }
    // The buffer is one byte longer than the input, so a single read takes everything left; a -1
    // from read is clamped to an empty rest.
    std::string rest(c.input.size() + 1, '\0');
    const ssize_t n = ::read(fd, rest.data(), rest.size());
    rest.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    EXPECT_TRUE(rest == c.rest) << c.input.size();
    ::close(fd);
  }
}

}  // namespace
}  // namespace common
