// rlift-d fetching over FTPS from vsftpd when the data connection goes
// silent in the middle of the OS image: the read gives up (the silence is
// reported as its time-out at once), the fetch fails with -813 and
// keeps the bytes it has, the automatic retry asks the server to resume
// there, and the platform's OS update is handed the whole image.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "client/staging/staging_build.h"
#include "client/staging/staging_run.h"
#include "client/targets/rlift_d/profile.h"
#include "client/targets/tests/tls_stall_fixture.h"
#include "platform/device/terminal/os_update_library.h"
#include "platform/device/terminal/processes.h"
#include "platform/device/terminal/text.h"

namespace client::staging {
namespace {

namespace terminal = platform::device::terminal;

class RliftDTlsStall : public core::testing::TlsStallFixture {
 protected:
  RliftDTlsStall() : TlsStallFixture("rlift-d-tls-stall") {}
};

TEST_F(RliftDTlsStall, TheRetryResumesAndTheOsUpdateGetsTheWholeImage) {
  profile_ = &targets::kRliftD;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(device_->files().CreateDirectory(L"\\Temp") ||
              device_->files().IsDirectory(L"\\Temp"));
  ASSERT_TRUE(terminal::OsUpdateLibraryStandIn::Install(device_->files(), true, 0));
  core::NetSettings settings = StallSettings();
  settings.reply_buffer_size = 65535;
  core::testing::RecordingStatus status;
  core::testing::RecordingBoxes boxes;
  core::ServerTransfer transfer(sockets_, clock_, device_->files(), status, boxes, settings);
  transfer_for_job_ = &transfer;

  std::mutex shown_mutex;
  std::wstring shown;  // the job's status lines, one pair a line
  terminal::TerminalProcesses processes(folder_, device_->files(), device_->events());
  StagingRunServices services{
      device_->files(),
      device_->registry(),
      device_->events(),
      processes,
      clock_,
      steps_,
      &transfer,
      &trace_,
      [this, &shown_mutex, &shown](const wchar_t* line1, const wchar_t* line2) {
        {
          std::lock_guard lock(shown_mutex);
          shown += std::wstring(line1 != nullptr ? line1 : L"-") + L" | " +
                   std::wstring(line2 != nullptr ? line2 : L"-") + L"\n";
        }
        screens_->SetStatusLines(line1, line2);
      },
      [] { return core::PowerStatus{}; },
      [] { return true; },
      {},
      [&transfer] { return transfer.connection().resume_offset(); }};
  StagingRun run(StagingBuild::kOsUpdateCall, state_, services);
  strategies_.run = &run;
  // The job's configuration is the reference's here; rlift-d's fetch is
  // set as its program sets it.
  SetFetchOptions(StagingBuild::kOsUpdateCall, state_, transfer.options());
  StartWith(L"-pPKG -d/pkgs -q\\Temp -y1 -z1");
  EXPECT_EQ(WaitForEndWhileTheServerWorks(), 0) << trace_.Joined();
  EXPECT_EQ(sockets_.stalls_fired(), 1);
  EXPECT_EQ(job_->remainingRetries(), 0) << "one automatic retry";
  EXPECT_NE(trace_.Joined().find("no data within the time-out"), std::string::npos)
      << trace_.Joined();
  {
    std::lock_guard lock(shown_mutex);
    EXPECT_NE(shown.find(L"ERROR LOADING | [-813]"), std::wstring::npos) << terminal::ToUtf8(shown);
  }
  EXPECT_TRUE(device_->files().ReadFile(L"\\Temp\\nk.bin", 1 << 26) == image_)
      << "the resumed image is whole";
  bool called = false;
  for (const auto& event : device_->events().ReadAll()) {
    called = called ||
             (event.source == "mira" && event.text == "MIRA_UpdateOS \\Temp\\nk.bin returns 0");
  }
  EXPECT_TRUE(called) << trace_.Joined();
  EXPECT_TRUE(boxes.shown.empty());
}

}  // namespace
}  // namespace client::staging
