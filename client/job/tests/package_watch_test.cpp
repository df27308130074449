// The watch over the package on the server: each check reads the package's
// descriptor back and holds it to the agent's copy and to the MDTM stamp of
// the first check.  Only a whole descriptor that differs, a stamp read whole
// that differs, or a 550 heard on two connections is "replaced" (and stays
// so); any read that falls short is a load error with the transfer's code.
#include "client/job/package_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/job/housekeeping.h"
#include "client/job/tests/test_descriptor.h"
#include "platform/device/terminal/file_system.h"

namespace client::core {

// For the messages of failed checks.
void PrintTo(const WatchAnswer& answer, std::ostream* out) {
  static const char* const kNames[] = {"same", "replaced", "unreadable", "not watched"};
  *out << kNames[static_cast<int>(answer.result)] << " " << answer.code;
}

namespace {

namespace fs = std::filesystem;

// What the server answers to one read of the descriptor.
struct Answer {
  int result;  // ReadSmallFile's: 1 read, 0 not there, kReadNoStamp, or a transfer code
  std::string bytes;
  std::string stamp;
};

// A transfer that answers only descriptor reads, from a script, and
// remembers the paths asked for, whether a stamp was asked, and each
// fresh connection.
class ScriptedReads final : public Transfer {
 public:
  explicit ScriptedReads(std::vector<Answer> answers) : answers_(answers.begin(), answers.end()) {}
  int ftp_connect(const ClientState&) override {
    ++connects;
    return connect_result;
  }
  void ftp_disconnect() override { ++disconnects; }
  int ftp_nlst(std::wstring_view) override { return 1; }
  int ftp_get_buffer(common::LARGE_BUFFER_ENTRY*, std::wstring_view, std::uint32_t,
                     std::int64_t*) override {
    return kErrTransfer;
  }
  int ftp_get_corvane(std::wstring_view, std::wstring_view, std::uint32_t, std::int64_t*) override {
    return kErrTransfer;
  }
  void ClearResumeOffset() override {}
  int ReadSmallFile(std::wstring_view remote_path, std::size_t, std::string* bytes,
                    std::string* stamp) override {
    paths.emplace_back(remote_path);
    stamps_asked.push_back(stamp != nullptr);
    if (answers_.empty()) return kErrTransfer;
    const Answer answer = answers_.front();
    answers_.pop_front();
    *bytes = answer.bytes;
    if (stamp != nullptr) *stamp = answer.stamp;
    return answer.result;
  }
  std::vector<std::wstring> paths;
  std::vector<bool> stamps_asked;
  int connects = 0;
  int disconnects = 0;
  int connect_result = 0;

 private:
  std::deque<Answer> answers_;
};

struct WatchCase {
  const char* name;
  std::optional<std::string> staged;  // the agent's copy, none when it staged nothing
  bool network_mode;
  std::vector<Answer> answers;
  std::vector<WatchAnswer> results;  // of successive checks
  std::size_t reads;                 // descriptor reads the checks made
  int fresh_connections = 0;         // the checks disconnected and connected again
  int connect_result = 0;
};

void PrintTo(const WatchCase& c, std::ostream* out) { *out << c.name; }

const std::string kD1 = testing::TestDescriptor("1.0");
const std::string kD2 = testing::TestDescriptor("2.0");
const std::string kStamp = "20261216010000";
const std::string kLater = "20261216010002";

const WatchAnswer kSame{WatchResult::kSame, 0};
const WatchAnswer kReplaced{WatchResult::kReplaced, kErrPackageMissing};
const WatchAnswer kNotWatched{WatchResult::kNotWatched, 0};
const WatchAnswer kLoadError{WatchResult::kUnreadable, kErrTransfer};

class PackageWatchTest : public ::testing::TestWithParam<WatchCase> {
 protected:
  PackageWatchTest() : root_(fs::path(::testing::TempDir()) / "package-watch"), files_(root_) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~PackageWatchTest() override { fs::remove_all(root_); }

  fs::path root_;
  platform::device::terminal::FileSystem files_;
};

TEST_P(PackageWatchTest, HoldsThePackageToTheStagedDescriptor) {
  const WatchCase& c = GetParam();
  if (c.staged) {
    ASSERT_TRUE(files_.CreateDirectory(L"\\application"));
    ASSERT_TRUE(files_.CreateDirectory(L"\\application\\veltrak"));
    ASSERT_TRUE(files_.CreateDirectory(L"\\application\\veltrak\\pkg"));
    ASSERT_TRUE(files_.WriteFile(L"\\application\\veltrak\\pkg\\Sample.apd", *c.staged));
  }
  ClientState state;
  state.networkMode = c.network_mode;
  state.packageName = L"Sample";
  state.packageDir = L"/pkgs";
  ScriptedReads transfer(c.answers);
  transfer.connect_result = c.connect_result;
  PackageWatch watch(state, files_, &transfer);
  watch.TakeStagedCopy();
  // The agent's copy may go (housekeeping with -W) once it was taken.
  files_.DeleteFile(L"\\application\\veltrak\\pkg\\Sample.apd");
  std::vector<WatchAnswer> results;
  for (std::size_t i = 0; i < c.results.size(); ++i) results.push_back(watch.Check());
  EXPECT_EQ(results, c.results);
  EXPECT_EQ(transfer.paths.size(), c.reads);
  EXPECT_EQ(transfer.connects, c.fresh_connections);
  EXPECT_EQ(transfer.disconnects, c.fresh_connections);
  for (const auto& path : transfer.paths) EXPECT_EQ(path, L"/pkgs/Sample.apd");
  if (std::find(results.begin(), results.end(), kReplaced) != results.end()) {
    EXPECT_NE(watch.why().find("/pkgs/Sample.apd"), std::string::npos) << watch.why();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageWatchTest,
    ::testing::Values(
        WatchCase{"unchanged", kD1, true, {{1, kD1, kStamp}, {1, kD1, kStamp}}, {kSame, kSame}, 2},
        WatchCase{"another_version_from_the_start", kD1, true, {{1, kD2, kStamp}}, {kReplaced}, 1},
        WatchCase{"another_version_while_fetched",
                  kD1,
                  true,
                  {{1, kD1, kStamp}, {1, kD2, kLater}},
                  {kSame, kReplaced},
                  2},
        WatchCase{"the_same_descriptor_put_up_again",
                  kD1,
                  true,
                  {{1, kD1, kStamp}, {1, kD1, kLater}},
                  {kSame, kReplaced},
                  2},
        // Gone only when a fresh connection hears it again.
        WatchCase{"gone_on_two_connections",
                  kD1,
                  true,
                  {{1, kD1, kStamp}, {0, "", ""}, {0, "", ""}},
                  {kSame, kReplaced},
                  3,
                  1},
        WatchCase{"a_single_550_then_there_on_a_fresh_connection",
                  kD1,
                  true,
                  {{1, kD1, kStamp}, {0, "", ""}, {1, kD1, kStamp}, {1, kD1, kStamp}},
                  {kSame, kSame, kSame},
                  4,
                  1},
        WatchCase{"a_single_550_then_a_broken_read",
                  kD1,
                  true,
                  {{0, "", ""}, {kErrTransfer, "", ""}, {1, kD1, kStamp}},
                  {kLoadError, kSame},
                  3,
                  1},
        WatchCase{"a_550_and_no_fresh_connection",
                  kD1,
                  true,
                  {{0, "", ""}, {1, kD1, kStamp}},
                  {WatchAnswer{WatchResult::kUnreadable, kErrConnect}, kSame},
                  2,
                  1,
                  kErrConnect},
        WatchCase{"replaced_stays_replaced",
                  kD1,
                  true,
                  {{1, kD2, kStamp}, {1, kD1, kStamp}},
                  {kReplaced, kReplaced},
                  1},
        // A refused or broken MDTM or RETR is the transfer's failure, not a
        // stamp; the next check compares with the stamp read whole.
        WatchCase{"a_failed_read_then_unchanged",
                  kD1,
                  true,
                  {{1, kD1, kStamp}, {kErrTransfer, "", ""}, {1, kD1, kStamp}},
                  {kSame, kLoadError, kSame},
                  3},
        // A copy cut short, or one that is no descriptor, is no version.
        WatchCase{"a_copy_cut_short",
                  kD1,
                  true,
                  {{1, kD1, kStamp}, {1, kD1.substr(0, kD1.size() - 1), kStamp}, {1, kD1, kStamp}},
                  {kSame, kLoadError, kSame},
                  3},
        WatchCase{"the_new_version_cut_short",
                  kD1,
                  true,
                  {{1, kD2.substr(0, kD2.size() / 2), kStamp}, {1, kD2, kLater}},
                  {kLoadError, kReplaced},
                  2},
        WatchCase{"an_empty_copy", kD1, true, {{1, "", kStamp}}, {kLoadError}, 1},
        WatchCase{"a_copy_with_bytes_after_the_descriptor",
                  kD1,
                  true,
                  {{1, kD1 + "x", kStamp}},
                  {kLoadError},
                  1},
        WatchCase{"no_stamp_bytes_alone",
                  kD1,
                  true,
                  {{1, kD1, ""}, {1, kD1, ""}, {1, kD2, ""}},
                  {kSame, kSame, kReplaced},
                  3},
        // A server without MDTM: said on two connections, bytes alone from
        // then on; said once, asked again.
        WatchCase{"a_server_without_mdtm",
                  kD1,
                  true,
                  {{Transfer::kReadNoStamp, "", ""},
                   {Transfer::kReadNoStamp, "", ""},
                   {1, kD1, ""},
                   {1, kD1, ""}},
                  {kSame, kSame},
                  4,
                  1},
        WatchCase{"mdtm_refused_as_unknown_once",
                  kD1,
                  true,
                  {{1, kD1, kStamp}, {Transfer::kReadNoStamp, "", ""}, {1, kD1, kStamp}},
                  {kSame, kSame},
                  3,
                  1},
        WatchCase{"a_server_that_gave_a_stamp_keeps_mdtm",
                  kD1,
                  true,
                  {{1, kD1, kStamp},
                   {Transfer::kReadNoStamp, "", ""},
                   {Transfer::kReadNoStamp, "", ""},
                   {1, kD1, kStamp}},
                  {kSame, kLoadError, kSame},
                  4,
                  1},
        WatchCase{"nothing_staged_nothing_read", std::nullopt, true, {}, {kNotWatched}, 0},
        WatchCase{"a_staged_copy_that_is_no_descriptor",
                  std::string("descriptor 1.0"),
                  true,
                  {},
                  {kNotWatched},
                  0},
        WatchCase{"local_mode_nothing_read", kD1, false, {}, {kNotWatched, kNotWatched}, 0},
        WatchCase{"a_transfer_without_the_read",
                  kD1,
                  true,
                  {{Transfer::kReadNotOffered, "", ""}},
                  {kNotWatched},
                  1}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Every proper prefix of a descriptor, and every descriptor with a byte
// more, is not one; the descriptor itself is.
TEST(DescriptorIsWhole, NoPrefixAndNoLongerCopyIsADescriptor) {
  for (const auto& descriptor :
       {kD1, testing::TestDescriptor("2.0", {}), testing::TestDescriptor("3.0", {"a", "b", "c"})}) {
    EXPECT_TRUE(DescriptorIsWhole(descriptor));
    for (std::size_t size = 0; size < descriptor.size(); ++size) {
      EXPECT_FALSE(DescriptorIsWhole(descriptor.substr(0, size))) << size;
    }
    EXPECT_FALSE(DescriptorIsWhole(descriptor + std::string(1, '\0')));
  }
}

TEST(DescriptorServerPath, BesideThePackageFolderWithPackagedirsSeparator) {
  const struct {
    const wchar_t* package_dir;
    const wchar_t* name;
    const wchar_t* path;
  } cases[] = {{L"/pkgs", L"Sample", L"/pkgs/Sample.apd"},
               {L"/pkgs/", L"Sample", L"/pkgs/Sample.apd"},
               {L"\\pkgs", L"Sample", L"\\pkgs\\Sample.apd"},
               {L"", L"Sample", L"Sample.apd"},
               {L"/pkgs", L"", L""}};
  for (const auto& c : cases) {
    ClientState state;
    state.packageDir = c.package_dir;
    state.packageName = c.name;
    EXPECT_EQ(DescriptorServerPath(state), c.path) << std::wstring(c.package_dir);
  }
}

}  // namespace
}  // namespace client::core
