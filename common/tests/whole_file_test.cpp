#include "common/whole_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace common {
namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

std::optional<Bytes> Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void Put(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Bytes RandomBytes(std::mt19937& random, std::size_t size) {
  Bytes bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string pattern = ::testing::TempDir() + "whole_file_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name.data();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

// Fails (or raises a signal at) the n-th system call of a write, counting
// every call the piece makes through its layer.
class FaultyCalls : public WholeFileCalls {
 public:
  int fail_at = 0;           // 1-based; 0: none
  int fail_errno = EIO;      // what the failing call reports
  int raise_signal = 0;      // raise this signal instead of failing
  bool short_first = false;  // a failing write first takes half its bytes
  int calls = 0;
  std::function<void()> at_sync;  // runs when the file is synced

  int Open(const char* path, int flags, mode_t mode) override {
    if (Hit()) return -1;
    return WholeFileCalls::Open(path, flags, mode);
  }
  ssize_t Write(int fd, const void* bytes, std::size_t length) override {
    if (Hit()) {
      if (short_first && length > 1) {
        short_first = false;
        --calls;
        return WholeFileCalls::Write(fd, bytes, length / 2);
      }
      return -1;
    }
    return WholeFileCalls::Write(fd, bytes, length);
  }
  ssize_t Pwrite(int fd, const void* bytes, std::size_t length, off_t offset) override {
    if (Hit()) return -1;
    return WholeFileCalls::Pwrite(fd, bytes, length, offset);
  }
  int Fsync(int fd) override {
    if (at_sync) std::exchange(at_sync, nullptr)();
    return Hit() ? -1 : WholeFileCalls::Fsync(fd);
  }
  int rename_call = 0;  // the call that renamed
  int Rename(const char* from, const char* to) override {
    rename_call = calls + 1;
    return Hit() ? -1 : WholeFileCalls::Rename(from, to);
  }
  int Close(int fd) override {
    if (Hit()) {
      WholeFileCalls::Close(fd);  // close reports its error after closing
      return -1;
    }
    return WholeFileCalls::Close(fd);
  }

 private:
  bool Hit() {
    if (++calls != fail_at) return false;
    if (raise_signal != 0) ::raise(raise_signal);
    errno = fail_errno;
    return true;
  }
};

// One write of `content` in random pieces, some positioned.  True when it
// was put in place.
bool WriteInPieces(WholeFile& file, const fs::path& path, const Bytes& content,
                   std::mt19937& random) {
  if (!file.Begin(path.string())) return false;
  std::size_t at = 0;
  while (at < content.size()) {
    const std::size_t piece = std::min<std::size_t>(content.size() - at, 1 + random() % 9000);
    const bool ok = random() % 3 == 0
                        ? file.WriteAt(at, content.data() + at, piece) &&
                              ::lseek(file.fd(), static_cast<off_t>(at + piece), SEEK_SET) >= 0
                        : file.Write(content.data() + at, piece);
    if (!ok) return false;
    at += piece;
  }
  return file.Commit();
}

// The property: with a fault at every call in turn, the path holds the
// earlier content exactly (or stays absent) when the write reports failure,
// the new content when it reports success, and nothing else is left.
TEST_F(Folder, AFaultAtAnyStepLeavesTheEarlierFileOrTheNewOneWhole) {
  std::mt19937 random(57);
  const int rounds = std::getenv("ROMLIFT_LONG_PROPERTIES") ? 40 : 6;
  for (int round = 0; round < rounds; ++round) {
    const fs::path path = dir_ / ("out" + std::to_string(round) + ".bin");
    std::optional<Bytes> earlier;
    if (round % 3 != 0) earlier = RandomBytes(random, random() % 40000);
    const Bytes next = RandomBytes(random, random() % 60000);
    const int error = std::vector<int>{EIO, ENOSPC, EFBIG, EDQUOT}[random() % 4];
    for (int step = 1;; ++step) {
      if (earlier)
        Put(path, *earlier);
      else
        fs::remove(path);
      FaultyCalls calls;
      calls.fail_at = step;
      calls.fail_errno = error;
      calls.short_first = random() % 2 == 0;
      std::mt19937 pieces(static_cast<unsigned>(round * 1000 + step));
      bool ok;
      std::string message;
      {
        WholeFile file(calls);
        ok = WriteInPieces(file, path, next, pieces);
        message = file.error();
      }
      SCOPED_TRACE("round " + std::to_string(round) + " fault at call " + std::to_string(step));
      EXPECT_EQ(Names(dir_),
                std::vector<std::string>(ok || earlier ? 1 : 0, path.filename().string()));
      if (ok) {
        EXPECT_TRUE(Read(path) == next);
      } else {
        EXPECT_TRUE(Read(path) == earlier);
        EXPECT_NE(message.find(path.string()), std::string::npos) << message;
      }
      if (calls.calls < step) {  // the whole write ran without reaching the fault
        fs::remove(path);
        break;
      }
    }
  }
}

TEST_F(Folder, AWriteNeverCommittedKeepsTheEarlierFile) {
  const fs::path path = dir_ / "kept.txt";
  Put(path, "earlier");
  try {
    WholeFile file;
    ASSERT_TRUE(file.Begin(path.string()));
    ASSERT_TRUE(file.Write("half of the new", 15));
    throw std::runtime_error("the conversion failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(Read(path), "earlier");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"kept.txt"});
}

// Runs `body` in a child process; its wait status.
int InChild(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// Each ending signal, at every call of a write: the child ends with 128 +
// the signal's number and the path holds the earlier file (the new one when
// the signal came after the rename), or the child got through and the path
// holds the new one; nothing is left beside it.
TEST_F(Folder, ASignalAtAnyStepEndsTheRunAndKeepsTheEarlierFile) {
  std::mt19937 random(143);
  const Bytes earlier = RandomBytes(random, 30000);
  const Bytes next = RandomBytes(random, 50000);
  const fs::path path = dir_ / "signalled.bin";
  int rename_call = 0;  // the how-manieth call renames, found by a run without signals
  {
    FaultyCalls calls;
    std::mt19937 pieces(7);
    WholeFile file(calls);
    ASSERT_TRUE(WriteInPieces(file, path, next, pieces));
    rename_call = calls.rename_call;
    ASSERT_GT(rename_call, 3);
  }
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    for (int step = 1;; ++step) {
      Put(path, earlier);
      int calls_made = 0;
      int pipe_ends[2];
      ASSERT_EQ(::pipe(pipe_ends), 0);
      const int status = InChild([&] {
        ::signal(signal_number, SIG_DFL);
        FaultyCalls calls;
        calls.fail_at = step;
        calls.raise_signal = signal_number;
        std::mt19937 pieces(7);
        WholeFile file(calls);
        WriteInPieces(file, path, next, pieces);
        const int made = calls.calls;
        (void)!::write(pipe_ends[1], &made, sizeof made);
      });
      ::close(pipe_ends[1]);
      const bool finished = ::read(pipe_ends[0], &calls_made, sizeof calls_made) > 0;
      ::close(pipe_ends[0]);
      SCOPED_TRACE("signal " + std::to_string(signal_number) + " at call " + std::to_string(step));
      EXPECT_EQ(Names(dir_), std::vector<std::string>{"signalled.bin"});
      if (finished) {
        // The write made fewer calls than `step`: no signal, the new file.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_LT(calls_made, step);
        EXPECT_TRUE(Read(path) == next);
        break;
      } else {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
        EXPECT_TRUE(Read(path) == (step <= rename_call ? earlier : next));
      }
    }
  }
}

TEST_F(Folder, AnUncaughtExceptionAbortsWithoutLeavingTheWriteAside) {
  const fs::path path = dir_ / "aborted.txt";
  Put(path, "earlier");
  const int status = InChild([&] {
    ::signal(SIGABRT, SIG_DFL);
    ::rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    WholeFile file;
    if (!file.Begin(path.string()) || !file.Write("new", 3)) ::_exit(3);
    std::terminate();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_EQ(Read(path), "earlier");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"aborted.txt"});
}

TEST_F(Folder, AFileSizeLimitFailsTheWriteInsteadOfKillingTheRun) {
  const fs::path path = dir_ / "limited.bin";
  Put(path, "earlier");
  const int status = InChild([&] {
    ::signal(SIGXFSZ, SIG_DFL);
    ::rlimit limit{16384, 16384};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    WholeFile file;
    const Bytes big(100000, 'x');
    if (!file.Begin(path.string())) ::_exit(3);
    const bool wrote = file.Write(big.data(), big.size());
    ::_exit(!wrote && file.errno_value() == EFBIG ? 0 : 4);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(path), "earlier");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"limited.bin"});
}

// What a kill -9 leaves is named for what it is, and the next write in that
// folder removes it; a run still going keeps its own.
TEST_F(Folder, WhatAKilledRunLeavesIsRemovedByTheNextOneButALiveRunsIsKept) {
  const fs::path path = dir_ / "target.gar";
  Put(path, "earlier");
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t killed = ::fork();
  if (killed == 0) {
    WholeFile file;
    if (file.Begin(path.string()) && file.Write("partial", 7)) {
      (void)!::write(ready[1], "k", 1);
      ::pause();
    }
    ::_exit(3);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  std::vector<std::string> left = Names(dir_);
  ASSERT_EQ(left.size(), 2u);
  const std::string stale = left[0] == "target.gar" ? left[1] : left[0];
  EXPECT_TRUE(IsWholeFileTemporaryName(stale)) << stale;
  EXPECT_EQ(stale.rfind(".target.gar.romlift-tmp-" + std::to_string(killed) + "-", 0), 0u) << stale;

  const pid_t live = ::fork();
  if (live == 0) {
    WholeFile file;
    if (file.Begin((dir_ / "other.bin").string())) {
      (void)!::write(ready[1], "l", 1);
      (void)!::read(release[0], &byte, 1);
      if (file.Write("other", 5) && file.Commit()) ::_exit(0);
    }
    ::_exit(3);
  }
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // Begun after the live run: the killed run's file goes, the live one's stays.
  const fs::path old_one = dir_ / (".x.romlift-tmp-" + std::to_string(::getpid()) + "-abcdef");
  Put(old_one, "old");
  const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(old_one, two_days_ago);
  ASSERT_TRUE(WriteWholeFile((dir_ / "third.bin").string(), "3", 1, nullptr));
  left = Names(dir_);
  EXPECT_EQ(std::count_if(left.begin(), left.end(), IsWholeFileTemporaryName), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), stale), 0);
  EXPECT_FALSE(fs::exists(old_one));
  (void)!::write(release[1], "r", 1);
  int status = 0;
  ::waitpid(live, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Read(dir_ / "other.bin"), "other");
  EXPECT_EQ(Read(path), "earlier");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"other.bin", "target.gar", "third.bin"}));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// What stands at the destination decides: only a regular file is replaced.
TEST_F(Folder, OnlyARegularFileIsReplacedAndALinkIsFollowed) {
  struct Row {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: the row cannot run here
    WholeFile::Special special;
    bool replaced;        // the write is put in place
    const char* message;  // in error() when refused
  };
  const auto fifo = [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; };
  const auto device = [](const fs::path& p) {
    // The null device's numbers, in this test's own folder; only root may.
    return ::geteuid() == 0 && ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  };
  const std::vector<Row> rows = {
      {"fifo refused", fifo, WholeFile::Special::kRefuse, false, "a FIFO"},
      {"device refused", device, WholeFile::Special::kRefuse, false, "a character device"},
      {"device streamed", device, WholeFile::Special::kStream, true, ""},
      {"folder", [](const fs::path& p) { return fs::create_directory(p); },
       WholeFile::Special::kStream, false, "a folder"},
      {"read-only",
       [](const fs::path& p) {
         Put(p, "earlier");
         fs::permissions(p, fs::perms::owner_read | fs::perms::group_read);
         return true;
       },
       WholeFile::Special::kRefuse, false, "read-only"},
      {"link loop",
       [](const fs::path& p) {
         fs::create_symlink(p.filename().string() + ".b", p);
         fs::create_symlink(p.filename(), p.string() + ".b");
         return true;
       },
       WholeFile::Special::kRefuse, false, "many levels"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path at = dir_ / "row";
    if (!row.make(at)) continue;  // the row needs root here
    const auto before = Names(dir_);
    const auto kind = fs::symlink_status(at).type();
    std::string error;
    const bool ok = WriteWholeFile(at.string(), "new", 3, &error, {.special = row.special});
    EXPECT_EQ(ok, row.replaced) << error;
    if (!ok) {
      EXPECT_NE(error.find(at.string()), std::string::npos) << error;
      EXPECT_NE(error.find(row.message), std::string::npos) << error;
    }
    EXPECT_EQ(Names(dir_), before);
    EXPECT_EQ(fs::symlink_status(at).type(), kind);
    if (kind == fs::file_type::regular) {
      EXPECT_EQ(Read(at), "earlier");
    }
    for (const auto& name : Names(dir_)) {
      std::error_code ignored;
      fs::permissions(dir_ / name, fs::perms::owner_all, fs::perm_options::add, ignored);
      fs::remove_all(dir_ / name);
    }
  }

  // A FIFO a streaming program writes into, with a reader at its end.
  const fs::path pipe_path = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe_path.c_str(), 0644), 0);
  const int reader = ::open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string error;
  EXPECT_TRUE(WriteWholeFile(pipe_path.string(), "streamed", 8, &error,
                             {.special = WholeFile::Special::kStream}))
      << error;
  char got[16] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 8);
  EXPECT_EQ(std::string(got), "streamed");
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(pipe_path));
  fs::remove(pipe_path);

  // A link, a chain of links and a dangling link: the file named is
  // written, the links stay.
  fs::create_directory(dir_ / "real");
  Put(dir_ / "real" / "target", "earlier");
  fs::create_symlink("real/target", dir_ / "link");
  fs::create_symlink("link", dir_ / "chain");
  fs::create_symlink("real/new", dir_ / "dangling");
  ASSERT_TRUE(WriteWholeFile((dir_ / "chain").string(), "via chain", 9, &error)) << error;
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "chain"));
  EXPECT_EQ(Read(dir_ / "real" / "target"), "via chain");
  ASSERT_TRUE(WriteWholeFile((dir_ / "dangling").string(), "made", 4, &error)) << error;
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
  EXPECT_EQ(Read(dir_ / "real" / "new"), "made");
  EXPECT_EQ(Names(dir_ / "real"), (std::vector<std::string>{"new", "target"}));
}

TEST_F(Folder, PermissionsOfTheReplacedFileAreKept) {
  const fs::path path = dir_ / "script.sh";
  Put(path, "earlier");
  ::chmod(path.c_str(), 0750);
  ASSERT_TRUE(WriteWholeFile(path.string(), "new", 3, nullptr));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(WriteWholeFile((dir_ / "new.txt").string(), "n", 1, nullptr));
  ASSERT_EQ(::stat((dir_ / "new.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
  // A copy carries its source's permissions, an executable's too.
  ASSERT_TRUE(CopyWholeFile(path.string(), (dir_ / "copy.sh").string(), nullptr));
  ASSERT_EQ(::stat((dir_ / "copy.sh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u & ~mask);
  EXPECT_EQ(Read(dir_ / "copy.sh"), "new");
}

// An input is compared with the destination by what is open, so no name,
// hard link or symbolic link, nor a link swapped in before the rename, can
// make the output replace it.
TEST_F(Folder, AnInputIsNeverTheOutputWhateverNamesIt) {
  const fs::path input = dir_ / "input.bin";
  Put(input, "the input");
  fs::create_hard_link(input, dir_ / "hard");
  fs::create_symlink("input.bin", dir_ / "soft");
  const int in = ::open(input.c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  const int inputs[] = {in};
  for (const char* name : {"input.bin", "hard", "soft"}) {
    std::string error;
    EXPECT_FALSE(WriteWholeFile((dir_ / name).string(), "out", 3, &error, {.inputs = inputs}));
    EXPECT_NE(error.find("also an input"), std::string::npos) << error;
  }
  // Swapped between the start of the write and its rename.
  FaultyCalls calls;
  calls.at_sync = [&] {
    fs::remove(dir_ / "out");
    fs::create_symlink("input.bin", dir_ / "out");
  };
  WholeFile file(calls);
  ASSERT_TRUE(file.Begin((dir_ / "out").string(), {.inputs = inputs}));
  ASSERT_TRUE(file.Write("out", 3));
  EXPECT_FALSE(file.Commit());
  EXPECT_NE(file.error().find("also an input"), std::string::npos) << file.error();
  ::close(in);
  EXPECT_EQ(Read(input), "the input");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"hard", "input.bin", "out", "soft"}));
}

// Two runs writing one path at once: it holds one of the two whole.
TEST_F(Folder, TwoRunsAtOnceLeaveOneResultWhole) {
  std::mt19937 random(2);
  const fs::path path = dir_ / "shared.img";
  for (int round = 0; round < 4; ++round) {
    const Bytes first = RandomBytes(random, 300000);
    const Bytes second = RandomBytes(random, 200000);
    std::vector<pid_t> runs;
    for (const Bytes* content : {&first, &second}) {
      const pid_t run = ::fork();
      if (run == 0) {
        WholeFile file;
        bool ok = file.Begin(path.string());
        for (std::size_t at = 0; ok && at < content->size(); at += 4096) {
          ok = file.Write(content->data() + at, std::min<std::size_t>(4096, content->size() - at));
        }
        ::_exit(ok && file.Commit() ? 0 : 3);
      }
      runs.push_back(run);
    }
    for (const pid_t run : runs) {
      int status = 0;
      ::waitpid(run, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto result = Read(path);
    EXPECT_TRUE(result == first || result == second);
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"shared.img"});
  }
}

TEST(WholeFileName, OnlyTheTemporaryPatternIsRecognised) {
  EXPECT_TRUE(IsWholeFileTemporaryName(".a.hex.romlift-tmp-123-aZ09xy"));
  for (const char* name : {"a.hex.romlift-tmp-123-aZ09xy", ".a.hex.romlift-tmp-123-aZ09x",
                           ".a.hex.romlift-tmp--aZ09xy", ".a.hex.romlift-tmp-12x-aZ09xy",
                           ".a.hex.romlift-tmp-123-aZ0/xy", ".romlift-tmp-1-abcdef", "a.hex"}) {
    EXPECT_FALSE(IsWholeFileTemporaryName(name)) << name;
  }
}

}  // namespace
}  // namespace common
