// The job in network mode against a transfer engine that serves the
// package from memory and fails where a test says: reconnecting once after
// an applied entry, retries that fetch nothing twice, archives fetched into
// their folder, the free-space check, and connection errors.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <set>

#include "client/job/tests/job_fixture.h"

namespace client::core {
namespace {

namespace terminal = platform::device::terminal;

// Serves the package from memory by file name and fails where a test scripts it. Every call and
// counter sits behind one mutex, because the job calls in from the status dialog's thread while
// the test reads the counters from its own.
class FakeTransfer final : public Transfer {
 public:
  // Only ftp_get_corvane uses this file system; without it every such fetch returns -803.
  void SetFiles(const terminal::FileSystem* files) { files_ = files; }

  // Scripted results are used up front first, then every connect succeeds. FailConnect({-811})
  // gives -811, then 0, so a job that retries once counts 2 connects.
  int ftp_connect(const ClientState&) override {
    std::lock_guard lock(mutex_);
    ++connects_;
    return connect_results_.empty() ? 0 : Pop(connect_results_);
  }
  void ftp_disconnect() override {
    std::lock_guard lock(mutex_);
    ++disconnects_;
  }
  // The scripted answers come first; after that the answer is 1 when the name is served and 0 when
  // not, whatever folder the path names.
  int ftp_nlst(std::wstring_view remote_path) override {
    std::lock_guard lock(mutex_);
    ++listings_;
    if (!listing_results_.empty()) return Pop(listing_results_);
    return files_by_name_.count(Name(remote_path)) != 0 ? 1 : 0;
  }
  // The name is recorded before any scripted failure, so fetched() lists every try, failed ones
  // included.
  int ftp_get_buffer(common::LARGE_BUFFER_ENTRY* table, std::wstring_view remote_path,
                     std::uint32_t, std::int64_t* received) override {
    std::lock_guard lock(mutex_);
    std::string name = Name(remote_path);
    fetched_.push_back(name);
    // A failure answers only while its count lasts. FailGet(name, -820, 2) fails the first two
    // tries and serves the third.
    if (auto failure = failures_.find(name);
        failure != failures_.end() && failure->second.times > 0) {
      --failure->second.times;
      return failure->second.code;
    }
    // at() throws for a name that was never served, so a test must Serve every file the job
    // fetches.
    const std::string& bytes = files_by_name_.at(name);
    // Only the first table entry is filled, clamped to its size: 5000 served bytes into a
    // 4096-byte entry report 4096 received.
    std::size_t n = std::min<std::size_t>(bytes.size(), table[0].dwSize);
    std::memcpy(table[0].lpvBuffer, bytes.data(), n);
    *received = static_cast<std::int64_t>(n);
    return 0;
  }
  // Writes the whole file to the local path through the device's file system; FailGet has no
  // effect on this path.
  int ftp_get_corvane(std::wstring_view local_path, std::wstring_view remote_path, std::uint32_t,
                      std::int64_t* received) override {
    std::lock_guard lock(mutex_);
    std::string name = Name(remote_path);
    fetched_.push_back(name);
    const std::string& bytes = files_by_name_.at(name);
    if (files_ == nullptr || !files_->WriteFile(local_path, bytes)) {
      return -803;
    }
    *received = static_cast<std::int64_t>(bytes.size());
    return 0;
  }
  void ClearResumeOffset() override {}

  // Serving the same name again replaces its bytes.
  void Serve(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_by_name_[name] = std::move(bytes);
  }
  // Replaces any earlier failure for the name; only ftp_get_buffer consults it.
  void FailGet(const std::string& name, int code, int times) {
    std::lock_guard lock(mutex_);
    failures_[name] = {code, times};
  }
  // The next existence checks answer these, in order, before the served
  // files answer again.
  void ScriptListings(std::vector<int> results) {
    std::lock_guard lock(mutex_);
    listing_results_ = std::move(results);
  }
  void FailConnect(std::vector<int> results) {
    std::lock_guard lock(mutex_);
    connect_results_ = std::move(results);
  }
  int connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
  }
  int disconnects() const {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }
  int listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
  }
  std::vector<std::string> fetched() const {
    std::lock_guard lock(mutex_);
    return fetched_;
  }

 private:
  // code is what a failing try returns; times is how many tries still fail.
  struct Failure {
    int code = 0;
    int times = 0;
  };
  // Keys everything by the text after the last slash or backslash: "/pkgs/PKG/nk.bin" gives
  // "nk.bin". A path with no separator is used whole.
  static std::string Name(std::wstring_view path) {
    auto slash = path.find_last_of(L"/\\");
    return terminal::ToUtf8(path.substr(slash == std::wstring_view::npos ? 0 : slash + 1));
  }
  // Callers check for an empty vector first; front() on an empty one is undefined.
  static int Pop(std::vector<int>& values) {
    int value = values.front();
    values.erase(values.begin());
    return value;
  }

  const terminal::FileSystem* files_ = nullptr;
  // Mutable so the const counters can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_by_name_;
  std::map<std::string, Failure> failures_;
  std::vector<int> connect_results_;
  std::vector<int> listing_results_;
  int connects_ = 0;
  int disconnects_ = 0;
  int listings_ = 0;
  std::vector<std::string> fetched_;
};

// Runs the job in network mode. The fake writes archives into the simulated device's files, so the
// job can install and then delete them there.
class NetworkJobTest : public testing::JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    transfer_.SetFiles(&device_->files());
  }

  // Adds the same response line as the fixture's AddImage, but the bytes go to the fake server
  // instead of the card.
  void Add(const std::string& name, std::int32_t type, std::string bytes) {
    response_ +=
        "-t" + std::to_string(type) + " -f" + name + " -s" + std::to_string(bytes.size()) + "\r\n";
    transfer_.Serve(name, std::move(bytes));
  }

  // transfer_for_job_ must be set before StartWith, which copies it into the job's environment.
  // The command lacks the -l and card options that Start passes.
  void StartNetwork(const std::string& options) {
    transfer_for_job_ = &transfer_;
    WriteFile(L"\\windows\\PKG.txt", response_);
    StartWith(L"-pPKG " + terminal::FromUtf8(options));
  }

  FakeTransfer transfer_;
};

// nk.bin is applied and logo.hex then fails once. Listings come to 4: both files are checked on
// the first connection and both again after the single reconnect.
TEST_F(NetworkJobTest, ReconnectsOnceWhenALoadFailsAfterAnAppliedEntry) {
  Add("nk.bin", 0, Bytes(5000, 'o'));
  Add("logo.hex", 2, Bytes(100, 's'));
  transfer_.FailGet("logo.hex", -820, 1);
  StartNetwork("");
  EXPECT_EQ(WaitForEnd(), 0) << trace_.Joined();
  EXPECT_EQ(transfer_.connects(), 2);
  EXPECT_EQ(transfer_.listings(), 4) << "the file check runs again after the reconnect";
  EXPECT_EQ(transfer_.fetched(), (std::vector<std::string>{"nk.bin", "logo.hex", "logo.hex"}));
  EXPECT_EQ(back_end_->updates().size(), 2u);
}

// Types alternate 6, 8, 6, 8, 6. With c.bin failing twice and -y0, the job stops on entry index 2.
// The RETRY tap (right button) fetches c.bin a third time without refetching a.bin or b.bin.
TEST_F(NetworkJobTest, RetryAfterALoadErrorOnTheThirdOfFiveFetchesNothingTwice) {
  const char* names[] = {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"};
  for (int i = 0; i < 5; ++i) {
    Add(names[i], i % 2 != 0 ? 8 : 6,
        Bytes(200 + static_cast<std::size_t>(i), static_cast<char>('a' + i)));
  }
  transfer_.FailGet("c.bin", -820, 2);  // fails, reconnect, fails again
  StartNetwork("-y0");
  ASSERT_TRUE(Eventually([&] { return WaitsForAPerson(); }));
  EXPECT_EQ(StatusLine(kStatusLine1), L"ERROR LOADING");
  EXPECT_EQ(StatusLine(kStatusLine2), L"[-820]");
  EXPECT_EQ(job_->retry_dialog(), ui::kNoWindow) << "-Y 0: no countdown";
  EXPECT_EQ(job_->nextEntry(), 2u);
  ASSERT_TRUE(windows_.Tap(screens_->status_dialog(), kRightButton));
  EXPECT_EQ(WaitForEnd(), 0) << trace_.Joined();
  EXPECT_EQ(transfer_.fetched(), (std::vector<std::string>{"a.bin", "b.bin", "c.bin", "c.bin",
                                                           "c.bin", "d.bin", "e.bin"}));
  EXPECT_EQ(back_end_->updates().size(), 5u);
}

// -y1 allows one automatic retry. The failed connect plus the retry's connect make 2, leaving no
// retries.
TEST_F(NetworkJobTest, ConnectionErrorCountsDownAndRetriesAutomatically) {
  Add("nk.bin", 0, Bytes(5000, 'o'));
  transfer_.FailConnect({-811});
  StartNetwork("-y1 -z5");
  EXPECT_EQ(WaitForEnd(), 0) << trace_.Joined();
  EXPECT_EQ(transfer_.connects(), 2);
  EXPECT_EQ(job_->remainingRetries(), 0) << "one automatic retry used";
}

// What the existence checks of one file add up to, by the answers of the
// tries in order: the server's "missing" on any try is a missing file; a
// lost connection ends the tries at once; checks that all failed are a
// network failure.
struct FileCheckCase {
  // Shown as the test's name in messages and in the generated test names.
  const char* name;
  // Scripted listing answers, taken in order.
  std::vector<int> answers;
  // What CheckServerFile must return.
  int result;
  // How many listings the check must make before it stops.
  int listings;
};

void PrintTo(const FileCheckCase& c, std::ostream* out) { *out << c.name; }

class FileCheck : public ::testing::TestWithParam<FileCheckCase> {};

// The checks are called with 11, and the cases that never settle stop after exactly 11 listings.
TEST_P(FileCheck, OnlyTheServersAnswerMakesAMissingFile) {
  const FileCheckCase& c = GetParam();
  FakeTransfer transfer;
  transfer.ScriptListings(c.answers);
  EXPECT_EQ(CheckServerFile(transfer, L"/pkgs/PKG/nk.bin", 11), c.result);
  EXPECT_EQ(transfer.listings(), c.listings);
}

// Any positive listing counts as found ({-837, -837, 2} gives 1 after 3 tries). A single 0 among
// failures still means missing. -813 stops at once, as the two listings of the last case show.
INSTANTIATE_TEST_SUITE_P(
    Answers, FileCheck,
    ::testing::Values(FileCheckCase{"ListedAtOnce", {1}, 1, 1},
                      FileCheckCase{"ListedAfterAFailedCheck", {-837, -837, 2}, 1, 3},
                      FileCheckCase{"MissingEveryTime", std::vector<int>(11, 0), 0, 11},
                      FileCheckCase{"MissingOnceAmongFailures",
                                    {-837, 0, -837, -837, -837, -837, -837, -837, -837, -837, -837},
                                    0,
                                    11},
                      FileCheckCase{"FailedEveryTime", std::vector<int>(11, -837), -813, 11},
                      FileCheckCase{"ConnectionLostEndsTheTries", {-837, -813}, -813, 2}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The scripted -813 is used by the first check; after the reconnect the served file answers, so
// there are 2 listings and 2 connects.
TEST_F(NetworkJobTest, ACheckThatLostTheServerIsANetworkErrorThatTheRetryGetsPast) {
  Add("nk.bin", 0, Bytes(5000, 'o'));
  transfer_.ScriptListings({-813});
  StartNetwork("-y1 -z5");
  EXPECT_EQ(WaitForEnd(), 0) << trace_.Joined();
  EXPECT_EQ(transfer_.connects(), 2);
  EXPECT_EQ(transfer_.listings(), 2);
  EXPECT_EQ(job_->remainingRetries(), 0) << "one automatic retry used";
  EXPECT_EQ(back_end_->updates().size(), 1u);
}

// With -y0 the lost server waits for ABORT. The exit code is the check's -813, and nothing is
// flashed.
TEST_F(NetworkJobTest, ACheckThatLostTheServerShowsErrorLoadingWithoutRetries) {
  Add("nk.bin", 0, Bytes(5000, 'o'));
  transfer_.ScriptListings({-813});
  StartNetwork("-y0");
  ASSERT_TRUE(Eventually([&] { return WaitsForAPerson(); }));
  EXPECT_EQ(StatusLine(kStatusLine1), L"ERROR LOADING");
  EXPECT_EQ(StatusLine(kStatusLine2), L"[-813]");
  EXPECT_TRUE(job_->networkError());
  windows_.Tap(screens_->status_dialog(), kLeftButton);
  EXPECT_EQ(WaitForEnd(), -813);
  EXPECT_TRUE(back_end_->updates().empty());
}

// A size as a 32-bit terminal reads it (beyond 32 bits: 2147483647) that
// no buffer can hold fails in the allocation, before the server is reached.
class BufferSize : public NetworkJobTest, public ::testing::WithParamInterface<const char*> {};

// The response is replaced whole, so nk.bin is the only entry. Every size is shown clamped to
// 2147483647, and the job fails before it connects.
TEST_P(BufferSize, NoBufferCanHoldItAndNothingIsFetched) {
  transfer_.Serve("nk.bin", Bytes(5000, 'o'));
  response_ = std::string("-t0 -fnk.bin -s") + GetParam() + "\r\n";
  StartNetwork("-y1");
  ASSERT_TRUE(Eventually([&] { return WaitsForAPerson(); }));
  EXPECT_EQ(StatusLine(kStatusLine1), L"ERR ALLOCATING");
  EXPECT_EQ(StatusLine(kStatusLine2), L"2147483647 bytes");
  EXPECT_FALSE(job_->networkError()) << "no retry mends it";
  windows_.Tap(screens_->status_dialog(), kLeftButton);
  EXPECT_EQ(WaitForEnd(), kErrAllocation);
  EXPECT_EQ(transfer_.connects(), 0);
  EXPECT_TRUE(transfer_.fetched().empty());
}

// One size at the 32-bit signed maximum, one at the unsigned maximum, and one beyond 32 bits.
INSTANTIATE_TEST_SUITE_P(Sizes, BufferSize,
                         ::testing::Values("2147483647", "4294967295", "99999999999"));

// Type 5 is installed by InstallGar from the -q folder. The expected call string ends with the
// folder plus a backslash. A second connection follows the archive.
TEST_F(NetworkJobTest, ArchiveIsFetchedIntoItsFolderAndRemovedAfterInstalling) {
  Add("apps.gar", 5, Bytes(400, 'g'));
  Add("nk.bin", 0, Bytes(5000, 'o'));
  StartNetwork("-q\\Temp");
  EXPECT_EQ(WaitForEnd(), 0) << trace_.Joined();
  auto calls = steps_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "installgar \\Temp\\apps.gar \\Temp\\"),
            calls.end());
  EXPECT_FALSE(device_->files().Exists(L"\\Temp\\apps.gar"));
  EXPECT_EQ(transfer_.connects(), 2) << "a new connection after the archive";
  EXPECT_EQ(back_end_->updates().size(), 1u);
}

TEST_F(NetworkJobTest, TooLittleRoomForTheArchive) {
  Add("apps.gar", 5, Bytes(400, 'g'));
  // 102799 bytes free. The screen asks for 102800 (the archive's 400 plus 102400), so the job is
  // one byte short and never connects.
  free_space_ = 400 + 102400 - 1;
  StartNetwork("-q\\Temp");
  ASSERT_TRUE(Eventually([&] { return WaitsForAPerson(); }));
  EXPECT_EQ(StatusLine(kStatusLine1), L"INSUFFICIENT DEVICE MEMORY");
  EXPECT_EQ(StatusLine(kStatusLine2), L"102800 bytes");
  windows_.Tap(screens_->status_dialog(), kLeftButton);
  EXPECT_EQ(WaitForEnd(), kErrAllocation);
  EXPECT_EQ(transfer_.connects(), 0);
}

// The archive would replace the applications, and only then would the
// allocation for the partition after it fail: the size is refused before the
// archive is fetched or the installed packages are touched.
TEST_F(NetworkJobTest, ASizeNoBufferHoldsIsRefusedBeforeTheArchiveIsInstalled) {
  // The archive comes first, but the oversized nk.bin is refused up front, with no connection or
  // fetch.
  Add("apps.gar", 5, Bytes(400, 'g'));
  transfer_.Serve("nk.bin", Bytes(5000, 'o'));
  response_ += "-t0 -fnk.bin -s2147483647\r\n";
  StartNetwork("-q\\Temp");
  ASSERT_TRUE(Eventually([&] { return WaitsForAPerson(); }));
  EXPECT_EQ(StatusLine(kStatusLine1), L"ERR ALLOCATING");
  EXPECT_EQ(StatusLine(kStatusLine2), L"2147483647 bytes");
  windows_.Tap(screens_->status_dialog(), kLeftButton);
  EXPECT_EQ(WaitForEnd(), kErrAllocation);
  // rfind(prefix, 0) tests whether the call starts with "installgar".
  for (const auto& call : steps_.calls()) {
    EXPECT_EQ(call.rfind("installgar", 0), std::string::npos) << call;
  }
  EXPECT_EQ(transfer_.connects(), 0);
  EXPECT_TRUE(transfer_.fetched().empty());
}

}  // namespace
}  // namespace client::core
