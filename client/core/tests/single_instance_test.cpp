/*
 * Runs CheckSingleInstance against process snapshots fixed per case: FixedTable hands back the
 * snapshot a case carries, and each case names the exit code and match count the check must give
 * for the name rlift-f.exe. The cases expect names to match whatever their letter case, one match
 * to give 0, a second match kAnotherInstance, and a failed or empty snapshot a nonzero code with
 * count 0.
 */
#include "client/core/single_instance.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace client::core {
namespace {

using platform::device::terminal::Process;
using platform::device::terminal::ProcessEntry;
using platform::device::terminal::ProcessTable;

// A process table whose snapshot is whatever the case says.
class FixedTable final : public ProcessTable {
 public:
  explicit FixedTable(std::optional<std::vector<ProcessEntry>> snapshot) : snapshot_(std::move(snapshot)) {}
  // Never starts anything; the check only reads Snapshot.
  std::unique_ptr<Process> Start(std::wstring_view, const std::vector<std::wstring>&) override {
    return nullptr;
  }
  std::optional<std::vector<ProcessEntry>> Snapshot() const override { return snapshot_; }

 private:
  std::optional<std::vector<ProcessEntry>> snapshot_;
};

struct InstanceCase {
  const char* name;
  // std::nullopt plays a snapshot that could not be taken.
  std::optional<std::vector<ProcessEntry>> snapshot;
  int exitCode;
  int count;
};

class SingleInstanceTest : public ::testing::TestWithParam<InstanceCase> {};

TEST_P(SingleInstanceTest, DecidesAndNeverReadsAsSuccessOnFailure) {
  FixedTable table(GetParam().snapshot);
  InstanceCheck check = CheckSingleInstance(table, L"rlift-f.exe");
  EXPECT_EQ(check.exitCode, GetParam().exitCode);
  EXPECT_EQ(check.count, GetParam().count);
}

// In Alone, RLIFT-F.EXE matches despite its case and nk.exe does not, so the count is 1; an empty
// snapshot has no first entry and is expected to give 18.
INSTANTIATE_TEST_SUITE_P(
    Snapshots, SingleInstanceTest,
    ::testing::Values(
        InstanceCase{"Alone", std::vector<ProcessEntry>{{1, L"nk.exe"}, {7, L"RLIFT-F.EXE"}}, 0, 1},
        InstanceCase{"SecondCopy", std::vector<ProcessEntry>{{7, L"rlift-f.exe"}, {9, L"Rlift-F.exe"}}, kAnotherInstance, 2},
        InstanceCase{"NoSnapshot", std::nullopt, kErrProcessSnapshot, 0},
        InstanceCase{"FirstEntryUnreadable", std::vector<ProcessEntry>{}, 18, 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(FirstEntryExitCodeTest, ZeroErrorBecomesTheSnapshotCode) {
  // A zero error from the first-entry read still yields kErrProcessSnapshot, so a failure never
  // reads as 0; a nonzero error, here 6, passes through unchanged.
  EXPECT_EQ(FirstEntryExitCode(0), kErrProcessSnapshot);
  EXPECT_EQ(FirstEntryExitCode(6), 6);
}

}  // namespace
}  // namespace client::core
