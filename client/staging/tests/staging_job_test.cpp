// The staging job from the terminal's side: what lands in the download
// folder and in \Application, what each failure shows and returns, for the
// loader hand-off build and the OS-update build alike.
#include "client/staging/staging_job.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cabinet/tests/cab_writer.h"
#include "client/config/trace.h"
#include "client/job/terminal_steps.h"
#include "client/job/tests/test_descriptor.h"
#include "platform/device/terminal/cabinet_installer.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/processes.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/text.h"

namespace client::staging {
namespace {

namespace terminal = platform::device::terminal;
namespace cabtest = cabinet::testing;

// Serves the package from memory; every fetch writes the local file as the
// real transfer does, and a fetch may be made to fail.
class FakeTransfer final : public core::Transfer {
 public:
  // files_ is the same file system the job uses, so a fetched file lands where the job looks for
  // it.
  explicit FakeTransfer(const terminal::FileSystem& files) : files_(files) {}
  int ftp_connect(const core::ClientState&) override {
    ++connects;
    return 0;
  }
  void ftp_disconnect() override { ++disconnects; }
  // Reports 1 when the name is served and 0 otherwise.
  int ftp_nlst(std::wstring_view remote_path) override {
    ++listings;
    return served.count(Name(remote_path)) ? 1 : 0;
  }
  int ftp_get_buffer(common::LARGE_BUFFER_ENTRY*, std::wstring_view, std::uint32_t,
                     std::int64_t*) override {
    ADD_FAILURE() << "the staging job never fetches into a buffer";
    return -813;
  }
  // The local path is recorded before the failure check, so failed attempts count in fetches, and
  // in replace_after_fetch, too. A failure entry such as {-813, 1} fails once and then serves
  // normally.
  int ftp_get_corvane(std::wstring_view local_path, std::wstring_view remote_path, std::uint32_t,
                      std::int64_t* received) override {
    const std::string name = Name(remote_path);
    fetches.push_back(terminal::ToUtf8(local_path));
    if (auto failure = failures.find(name);
        failure != failures.end() && failure->second.second > 0) {
      --failure->second.second;
      return failure->second.first;
    }
    const std::string& bytes = served.at(name);
    if (!files_.WriteFile(local_path, bytes)) return -801;
    *received = static_cast<std::int64_t>(bytes.size());
    // The swap happens after the file is written. With replace_after_fetch = 2, the second file is
    // on disk when the descriptor changes.
    if (static_cast<int>(fetches.size()) == replace_after_fetch) descriptor = replacement;
    return 0;
  }
  void ClearResumeOffset() override {}
  // The package's descriptor "/pkgs/Sample.apd": gone while empty.
  int ReadSmallFile(std::wstring_view remote_path, std::size_t, std::string* bytes,
                    std::string* stamp) override {
    EXPECT_EQ(terminal::ToUtf8(remote_path), "/pkgs/Sample.apd");
    ++descriptor_reads;
    *bytes = descriptor;
    if (stamp != nullptr) *stamp = "20261216010000";
    // Returns 1 while a descriptor is set and 0 once it is empty. The stamp is fixed.
    return descriptor.empty() ? 0 : 1;
  }

  // The file's name below the package folder "/pkgs/Sample".
  static std::string Name(std::wstring_view remote_path) {
    constexpr std::wstring_view kFolder = L"/pkgs/Sample/";
    EXPECT_EQ(remote_path.substr(0, kFolder.size()), kFolder);
    // "/pkgs/Sample/nk.bin" gives "nk.bin". std::min keeps substr from throwing on a path shorter
    // than the folder.
    return terminal::ToUtf8(remote_path.substr(std::min(kFolder.size(), remote_path.size())));
  }

  std::map<std::string, std::string> served;
  std::map<std::string, std::pair<int, int>> failures;  // name: code, times
  std::vector<std::string> fetches;
  int connects = 0;
  int disconnects = 0;
  int listings = 0;
  std::string descriptor;
  // After this many fetches a deploy replaces the descriptor.
  int replace_after_fetch = -1;
  std::string replacement;
  int descriptor_reads = 0;

 private:
  const terminal::FileSystem& files_;
};

// Builds a cabinet in memory from name/content pairs and returns its bytes as a string, ready to
// serve.
std::string Car(const std::vector<std::pair<std::string, std::string>>& members) {
  cabtest::CabSpec spec;
  for (const auto& [name, bytes] : members) {
    spec.files.push_back({name, cabtest::Bytes(bytes.begin(), bytes.end())});
  }
  const auto cab = cabtest::BuildCabinet(spec);
  return std::string(cab.begin(), cab.end());
}

struct Build {
  const char* name;
  StagingProfile profile;
};

// Every StagingBuildTest runs once under each profile.
const Build kBuilds[] = {{"LoaderHandoff", StagingProfile::LoaderHandoff()},
                         {"OsUpdateCall", StagingProfile::OsUpdateCall()}};

class StagingFixture : public ::testing::Test {
 protected:
  // Member order matters: processes_ needs files_ and events_, and installer_ needs files_,
  // processes_ and clock_, all declared earlier.
  StagingFixture()
      : files_(temp_.path() / "fs"),
        events_(temp_.path() / "events.log"),
        processes_(temp_.path(), files_, events_),
        steps_(files_, &trace_),
        installer_{files_, processes_, clock_, std::chrono::seconds(30), nullptr},
        transfer_(files_) {
    for (const wchar_t* folder :
         {L"\\Windows", L"\\Temp", L"\\Application\\veltrak\\pkg", L"\\Storage Card"}) {
      files_.CreateDirectory(folder);
    }
    EXPECT_TRUE(terminal::CabinetInstallerStandIn::Install(files_, WCELOAD_STANDIN_PATH));
    // Every test starts with the terminal folder \Temp, the server folder /pkgs/Sample, and
    // applications left open.
    state_.garDir = L"\\Temp";
    state_.downloadDir = L"/pkgs/Sample";
    state_.closeApplications = false;
  }

  // The listed size is the served byte count. Tests that want a mismatch overwrite size
  // afterwards.
  void Entry(std::wstring name, std::string bytes, std::int32_t type) {
    transfer_.served[terminal::ToUtf8(name)] = bytes;
    state_.entries[state_.entryCount++] = {std::move(name), static_cast<std::int32_t>(bytes.size()),
                                           type};
  }

  // status records each line as "line1 | line2", with "-" for a null line, under status_mutex_.
  StagingServices Services(const StagingProfile& profile) {
    (void)profile;
    StagingServices services{files_, clock_, steps_, installer_, &transfer_, &trace_, {},
                             {},     {},     {},     {},         {},         {}};
    services.status = [this](const wchar_t* line1, const wchar_t* line2) {
      std::lock_guard lock(status_mutex_);
      status_.push_back(std::wstring(line1 ? line1 : L"-") + L" | " + (line2 ? line2 : L"-"));
    };
    // power_ is read at call time, so a test may replace it before the job runs.
    services.power_status = [this] { return power_(); };
    services.battery_dialog = [this] {
      ++battery_dialogs_;
      return true;
    };
    services.free_space = [this](std::wstring_view) { return free_; };
    services.resume_offset = [this] { return resume_; };
    return services;
  }

  // ComputeStagingSizes fills options_ from the entries, so every Entry call must come before Job.
  std::unique_ptr<StagingJob> Job(const StagingProfile& profile) {
    ComputeStagingSizes(state_, &options_);
    return std::make_unique<StagingJob>(state_, options_, profile, Services(profile));
  }

  bool Shown(const std::wstring& line) const {
    for (const auto& shown : status_) {
      if (shown == line) return true;
    }
    return false;
  }

  terminal::testing::TempFolder temp_;
  terminal::FileSystem files_;
  terminal::EventLog events_;
  terminal::TerminalProcesses processes_;
  terminal::VirtualClock clock_;
  core::MemoryTrace trace_;
  core::TerminalJobSteps steps_;
  AppInstallerEnvironment installer_;
  FakeTransfer transfer_;
  core::ClientState state_;
  StagingOptions options_;
  std::function<core::PowerStatus()> power_ = [] { return core::PowerStatus{}; };
  // nullopt unless a test sets the free space.
  std::optional<std::uint64_t> free_;
  std::uint32_t resume_ = 0;
  int battery_dialogs_ = 0;
  std::mutex status_mutex_;
  std::vector<std::wstring> status_;
};

class StagingBuildTest : public StagingFixture, public ::testing::WithParamInterface<Build> {};

// Entries of types 0, 5, 5 and 2 are fetched in order into \Temp. Both packages install, the old
// application file is cleared, and the agent's Other.apd survives. nextEntry ends at the entry
// count, 4.
TEST_P(StagingBuildTest, EveryFileIsFetchedIntoTheFolderAndTwoPackagesBothStayInstalled) {
  files_.WriteFile(L"\\Application\\old.exe", "from before");
  files_.WriteFile(L"\\Application\\veltrak\\pkg\\Other.apd", "agent");
  Entry(L"nk.bin", "OS image", 0);
  Entry(L"first.car", Car({{"first\\a.exe", "A"}}), 5);
  Entry(L"second.car", Car({{"second.dat", "B"}}), 5);
  Entry(L"logo.hex", "splash", 2);
  auto job = Job(GetParam().profile);
  ASSERT_EQ(job->Run(), 0);

  EXPECT_EQ(transfer_.fetches,
            (std::vector<std::string>{"\\Temp\\nk.bin", "\\Temp\\first.car", "\\Temp\\second.car",
                                      "\\Temp\\logo.hex"}));
  EXPECT_EQ(files_.ReadFile(L"\\Application\\first\\a.exe"), "A");
  EXPECT_EQ(files_.ReadFile(L"\\Application\\second.dat"), "B");
  EXPECT_FALSE(files_.Exists(L"\\Application\\old.exe"));
  EXPECT_TRUE(files_.Exists(L"\\Application\\veltrak\\pkg\\Other.apd"));
  // Installed packages leave the folder; the other files stay for what follows.
  EXPECT_FALSE(files_.Exists(L"\\Temp\\first.car"));
  EXPECT_FALSE(files_.Exists(L"\\Temp\\second.car"));
  EXPECT_EQ(files_.ReadFile(L"\\Temp\\nk.bin"), "OS image");
  EXPECT_EQ(files_.ReadFile(L"\\Temp\\logo.hex"), "splash");
  EXPECT_EQ(job->nextEntry(), 4u);
  EXPECT_TRUE(Shown(L"Updating OS[0] | "));
  EXPECT_TRUE(Shown(L"Updating APPL | "));
  EXPECT_TRUE(Shown(L"Updating SPLASH | "));
}

// A deploy replaces the package while its files are fetched: the file
// fetched after the replacement is neither kept nor installed, nothing more
// is fetched, and the run ends with -920; what came before stays.
TEST_P(StagingBuildTest, APackageReplacedWhileFetchedKeepsNothingOfTheNewVersion) {
  const struct {
    const char* name;
    std::string replacement;  // empty: the descriptor is taken off
  } deploys[] = {{"taken off", ""}, {"another version", core::testing::TestDescriptor("2.0")}};
  for (const auto& deploy : deploys) {
    SCOPED_TRACE(deploy.name);
    // A fresh ClientState resets entryCount, so the previous pass's entries do not pile up.
    state_ = core::ClientState();
    state_.garDir = L"\\Temp";
    state_.downloadDir = L"/pkgs/Sample";
    state_.packageDir = L"/pkgs";
    state_.packageName = L"Sample";
    state_.closeApplications = false;
    status_.clear();
    transfer_.fetches.clear();
    files_.DeleteFile(L"\\Temp\\nk.bin");
    const std::string staged = core::testing::TestDescriptor("1.0");
    ASSERT_TRUE(files_.WriteFile(L"\\Application\\veltrak\\pkg\\Sample.apd", staged));
    transfer_.descriptor = staged;
    // first.car (fetch 1) is installed. After nk.bin (fetch 2) the descriptor changes, so nk.bin
    // is removed, logo.hex is never fetched, and nextEntry stays at 1.
    transfer_.replace_after_fetch = 2;
    transfer_.replacement = deploy.replacement;
    Entry(L"first.car", Car({{"first.dat", "A"}}), 5);
    Entry(L"nk.bin", "OS image", 0);
    Entry(L"logo.hex", "splash", 2);
    auto job = Job(GetParam().profile);
    EXPECT_EQ(job->Run(), kErrPackageMissing);
    EXPECT_TRUE(Shown(L"Package file does not exist | [-920]"));
    EXPECT_EQ(files_.ReadFile(L"\\Application\\first.dat"), "A");
    EXPECT_EQ(transfer_.fetches, (std::vector<std::string>{"\\Temp\\first.car", "\\Temp\\nk.bin"}));
    EXPECT_FALSE(files_.Exists(L"\\Temp\\nk.bin"));
    EXPECT_EQ(job->nextEntry(), 1u);
    EXPECT_FALSE(job->networkError());
    // A retry in the same process finds the package still replaced.
    EXPECT_EQ(job->Run(), kErrPackageMissing);
    EXPECT_EQ(transfer_.fetches.size(), 2u);
  }
}

TEST_P(StagingBuildTest, AnUninstallablePackageFailsWithoutClearingTheApplications) {
  files_.WriteFile(L"\\Application\\old.exe", "from before");
  // The member path climbs out of \Application. The install fails with kErrUpdating before the
  // folder is cleared, and the archive-failure mark is set.
  Entry(L"bad.car", Car({{"..\\Windows\\evil.exe", "X"}}), 5);
  options_.rebootOnArchiveFailure = true;
  auto job = Job(GetParam().profile);
  EXPECT_EQ(job->Run(), kErrUpdating);
  EXPECT_TRUE(Shown(L"ERROR UPDATING | [-923]"));
  EXPECT_EQ(files_.ReadFile(L"\\Application\\old.exe"), "from before");
  EXPECT_FALSE(files_.Exists(L"\\Windows\\evil.exe"));
  EXPECT_TRUE(job->archiveFailureMark());
  EXPECT_FALSE(job->applicationFolderCleared());
}

TEST_P(StagingBuildTest, AFileNameThatLeavesTheDownloadFolderIsNeverWritten) {
  Entry(L"..\\Windows\\rlift.exe", "replaced", 99);
  // Type 99 is replaced with 2. The bad name is rejected before any fetch, and the status shows
  // [-801].
  state_.entries[0].type = 2;
  auto job = Job(GetParam().profile);
  EXPECT_EQ(job->Run(), kErrLocalName);
  EXPECT_TRUE(transfer_.fetches.empty());
  EXPECT_FALSE(files_.Exists(L"\\Windows\\rlift.exe"));
  EXPECT_TRUE(Shown(L"ERROR LOADING | [-801]"));
}

TEST_P(StagingBuildTest, LocalModeUsesTheFilesWhereTheyLie) {
  state_.networkMode = false;
  state_.downloadDir = L"\\Storage Card";
  files_.WriteFile(L"\\Storage Card\\nk.bin", "OS image");
  files_.WriteFile(L"\\Storage Card\\app.car", Car({{"tool.exe", "T"}}));
  // 8 is the length of "OS image". Entries are set directly because nothing is served in local
  // mode.
  state_.entries[0] = {L"nk.bin", 8, 0};
  state_.entries[1] = {
      L"app.car", static_cast<std::int32_t>(files_.FileSize(L"\\Storage Card\\app.car").value()),
      5};
  state_.entryCount = 2;
  auto job = Job(GetParam().profile);
  ASSERT_EQ(job->Run(), 0);
  EXPECT_TRUE(transfer_.fetches.empty());
  EXPECT_FALSE(files_.Exists(L"\\Temp\\nk.bin"));
  EXPECT_EQ(files_.ReadFile(L"\\Application\\tool.exe"), "T");
  // The package on the card is not the client's to delete.
  EXPECT_TRUE(files_.Exists(L"\\Storage Card\\app.car"));
}

TEST_P(StagingBuildTest, ASizeOtherThanListedIsMinus907) {
  Entry(L"nk.bin", "OS image", 0);
  // "OS image" is 8 bytes, so listing 9 gives kErrActualSize.
  state_.entries[0].size = 9;
  auto job = Job(GetParam().profile);
  EXPECT_EQ(job->Run(), kErrActualSize);
  EXPECT_TRUE(Shown(L"INVALID ACTUAL SIZE | [-907]"));
}

// logo.hex fails once after nk.bin was handled. The job reconnects (connects = 2), fetches it
// again, and returns 0 with networkError set.
TEST_P(StagingBuildTest, AFetchErrorAfterAHandledEntryReconnectsOnce) {
  Entry(L"nk.bin", "OS image", 0);
  Entry(L"logo.hex", "splash", 2);
  transfer_.failures["logo.hex"] = {-813, 1};
  auto job = Job(GetParam().profile);
  EXPECT_EQ(job->Run(), 0);
  EXPECT_EQ(transfer_.connects, 2);
  EXPECT_TRUE(Shown(L"ERROR LOADING | [-813]"));
  EXPECT_TRUE(job->networkError());

  // A failure on the first entry of a connection ends the run; the retry
  // goes on where it stopped.
  Entry(L"data.bin", "data", 6);
  // The second Run starts at data.bin, the first entry of its connection, so the failure ends the
  // run at nextEntry 2. The third Run picks up there and ends at 3.
  transfer_.failures["data.bin"] = {-813, 1};
  EXPECT_EQ(job->Run(), -813);
  EXPECT_EQ(job->nextEntry(), 2u);
  EXPECT_EQ(job->Run(), 0);
  EXPECT_EQ(job->nextEntry(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Builds, StagingBuildTest, ::testing::ValuesIn(kBuilds),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// The room check in the download folder.
struct RoomCase {
  const char* name;
  Build build;
  // resume is the resume offset and free the free space the services report. A null shown means
  // success with no status checked.
  std::uint32_t resume;
  std::uint64_t free;
  int result;
  const wchar_t* shown;
};

class RoomTest : public StagingFixture, public ::testing::WithParamInterface<RoomCase> {};

// otherEntrySize is 1,000,000, the later entry. The need is 1,102,400. One byte less fails with
// kErrNoRoom. A resume of 1000 lowers the need to 1,101,400 in the loader build only. The
// OS-update build still needs 1,102,400, and its message says "ERROR".
TEST_P(RoomTest, TheLaterNonOsEntryAndTheHeadroomMustFit) {
  const RoomCase& c = GetParam();
  // 5 MB, then 1 MB: the later one counts, not the larger.
  Entry(L"big.dat", std::string(5'000'000, 'b'), 6);
  Entry(L"small.dat", std::string(1'000'000, 's'), 6);
  free_ = c.free;
  resume_ = c.resume;
  auto job = Job(c.build.profile);
  EXPECT_EQ(options_.otherEntrySize, 1'000'000u);
  EXPECT_EQ(job->Run(), c.result);
  if (c.shown) {
    EXPECT_TRUE(Shown(c.shown)) << terminal::ToUtf8(status_.empty() ? L"" : status_.back());
    // A failed room check happens before any fetch.
    EXPECT_TRUE(transfer_.fetches.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoomTest,
    ::testing::Values(RoomCase{"FitsExactly", kBuilds[0], 0, 1'102'400, 0, nullptr},
                      RoomCase{"OneByteShort", kBuilds[0], 0, 1'102'399, kErrNoRoom,
                               L"ERR ALLOCATING | 1102400 bytes"},
                      RoomCase{"ResumeCounts", kBuilds[0], 1000, 1'101'400, 0, nullptr},
                      RoomCase{"OsUpdateBuildIgnoresResume", kBuilds[1], 1000, 1'101'400,
                               kErrNoRoom, L"ERROR ALLOCATING | 1102400 bytes"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The battery poll of -# 2 while the power status is not reported.
struct PollCase {
  const char* name;
  // ac and battery are returned as the first two PowerStatus values on every read.
  std::uint32_t ac;
  std::uint32_t battery;
  std::int32_t poll_seconds;
  // Rows: 5 s with the battery flag unknown gives 6 reads; 0 gives 1. AC unreported with a 5 s
  // setting gives 61, and both unknown at 90 gives 91.
  int expected_reads;  // the first reading and one a second
};

class BatteryPollTest : public StagingFixture, public ::testing::WithParamInterface<PollCase> {};

TEST_P(BatteryPollTest, PollsOnceASecondAndGivesUpAfterTheLimit) {
  const PollCase& c = GetParam();
  Entry(L"nk.bin", "OS image", 0);
  int reads = 0;
  power_ = [&] {
    ++reads;
    return core::PowerStatus{c.ac, c.battery, 255};
  };
  options_.pollBattery = true;
  options_.batteryPollSeconds = c.poll_seconds;
  ComputeStagingSizes(state_, &options_);
  // Built directly with the LoaderHandoff profile. ComputeStagingSizes runs first, as Job does.
  StagingJob job(state_, options_, StagingProfile::LoaderHandoff(),
                 Services(StagingProfile::LoaderHandoff()));
  const auto started = clock_.Now();
  // Never enough power: the battery screen comes, and ABORT ends the job.
  EXPECT_EQ(job.Run(), kErrBattery);
  EXPECT_EQ(reads, c.expected_reads);
  // The virtual clock moves 1000 ms between reads: 6 reads take 5000 ms.
  EXPECT_EQ(clock_.Now() - started, terminal::Milliseconds(1000 * (c.expected_reads - 1)));
  // The dialog appears once, after polling gives up.
  EXPECT_EQ(battery_dialogs_, 1);
  EXPECT_TRUE(Shown(L"Reading Battery Status | Please Wait"));
  EXPECT_TRUE(Shown(L"LOW BATTERY | [-902]"));
}

INSTANTIATE_TEST_SUITE_P(Cases, BatteryPollTest,
                         ::testing::Values(PollCase{"AcNeverReported", 255, 2, 5, 61},
                                           PollCase{"BatteryFlagUnknown", 0, 255, 5, 6},
                                           PollCase{"EmptySecondValueMeansNoBatteryPolls", 0, 255,
                                                    0, 1},
                                           PollCase{"BothUnknown", 255, 255, 90, 91}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::staging
