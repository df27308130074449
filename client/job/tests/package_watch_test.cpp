// The watch over the package on the server: each check reads the package's
// descriptor back and holds it to the agent's copy and to the MDTM stamp of
// the first check; once replaced, the package stays replaced.
#include "client/job/package_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/device/terminal/file_system.h"

namespace client::core {
namespace {

namespace fs = std::filesystem;

// What the server answers to one read of the descriptor.
struct Answer {
  int result;  // 1 read, 0 not there, else a transfer code
  std::string bytes;
  std::string stamp;
};

// A transfer that answers only descriptor reads, from a script, and
// remembers the paths asked for.
class ScriptedReads final : public Transfer {
 public:
  explicit ScriptedReads(std::vector<Answer> answers) : answers_(answers.begin(), answers.end()) {}
  int ftp_connect(const ClientState&) override { return 0; }
  void ftp_disconnect() override {}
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
    if (answers_.empty()) return kErrTransfer;
    const Answer answer = answers_.front();
    answers_.pop_front();
    *bytes = answer.bytes;
    *stamp = answer.stamp;
    return answer.result;
  }
  std::vector<std::wstring> paths;

 private:
  std::deque<Answer> answers_;
};

struct WatchCase {
  const char* name;
  std::optional<std::string> staged;  // the agent's copy, none when it staged nothing
  bool network_mode;
  std::vector<Answer> answers;
  std::vector<int> results;  // of successive checks
  std::size_t reads;         // descriptor reads the checks made
};

void PrintTo(const WatchCase& c, std::ostream* out) { *out << c.name; }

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
  PackageWatch watch(state, files_, &transfer);
  watch.TakeStagedCopy();
  // The agent's copy may go (housekeeping with -W) once it was taken.
  files_.DeleteFile(L"\\application\\veltrak\\pkg\\Sample.apd");
  std::vector<int> results;
  for (std::size_t i = 0; i < c.results.size(); ++i) results.push_back(watch.Check());
  EXPECT_EQ(results, c.results);
  EXPECT_EQ(transfer.paths.size(), c.reads);
  for (const auto& path : transfer.paths) EXPECT_EQ(path, L"/pkgs/Sample.apd");
  if (std::find(results.begin(), results.end(), kErrPackageMissing) != results.end()) {
    EXPECT_NE(watch.why().find("/pkgs/Sample.apd"), std::string::npos) << watch.why();
  }
}

const std::string kD1 = std::string(
    "\0\x01"
    "1.0\0",
    6);
const std::string kD2 = std::string(
    "\0\x01"
    "2.0\0",
    6);

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageWatchTest,
    ::testing::Values(
        WatchCase{"unchanged",
                  kD1,
                  true,
                  {{1, kD1, "20261216010000"}, {1, kD1, "20261216010000"}},
                  {0, 0},
                  2},
        WatchCase{"gone_while_fetched",
                  kD1,
                  true,
                  {{1, kD1, "20261216010000"}, {0, "", ""}},
                  {0, kErrPackageMissing},
                  2},
        WatchCase{"another_version_from_the_start",
                  kD1,
                  true,
                  {{1, kD2, "20261216010000"}},
                  {kErrPackageMissing},
                  1},
        WatchCase{"the_same_descriptor_put_up_again",
                  kD1,
                  true,
                  {{1, kD1, "20261216010000"}, {1, kD1, "20261216010002"}},
                  {0, kErrPackageMissing},
                  2},
        WatchCase{"replaced_stays_replaced",
                  kD1,
                  true,
                  {{0, "", ""}, {1, kD1, "20261216010000"}},
                  {kErrPackageMissing, kErrPackageMissing},
                  1},
        WatchCase{"a_failed_read_is_the_transfers_code",
                  kD1,
                  true,
                  {{kErrTransfer, "", ""}, {1, kD1, "20261216010000"}},
                  {kErrTransfer, 0},
                  2},
        WatchCase{"no_stamp_bytes_alone", kD1, true, {{1, kD1, ""}, {1, kD1, ""}}, {0, 0}, 2},
        WatchCase{"nothing_staged_nothing_read", std::nullopt, true, {}, {0, 0}, 0},
        WatchCase{"local_mode_nothing_read", kD1, false, {}, {0, 0}, 0},
        WatchCase{"a_transfer_without_the_read",
                  kD1,
                  true,
                  {{Transfer::kReadNotOffered, "", ""}},
                  {0},
                  1}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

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
