// A simulated terminal with everything the update job reaches: the RSX1:
// stand-in behind the flash back-end layer, the agent, the window system on
// a virtual clock, and recording fakes of the preparation steps.  The status
// dialog runs on a thread of its own; the test plays the person in front of
// the terminal (it waits for screens and taps their buttons).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/config/tests/config_fixture.h"
#include "client/job/screens.h"
#include "client/job/update_job.h"
#include "platform/device/terminal/agent.h"
#include "platform/device/terminal/text.h"

namespace client::core::testing {

// Records every step the job asks for; a step may be made to block until
// the test lets it go.
class RecordingSteps final : public JobSteps {
 public:
  int CloseApplicationsPass() override {
    std::unique_lock lock(mutex_);
    calls_.push_back("close");
    ++close_passes_;
    released_.wait(lock, [&] { return !hold_close_; });
    return close_results_.empty() ? 0 : Pop(close_results_);
  }
  void DeleteMatchingFiles(std::wstring_view pattern) override {
    Note("delete " + platform::device::terminal::ToUtf8(pattern));
  }
  void ClearApplicationFolder() override { Note("clear \\Application"); }
  int PackageHousekeeping(std::wstring*) override {
    Note("housekeeping");
    return 0;
  }
  void RestoreSystemConfig() override { Note("restore"); }
  int CheckGar(std::wstring_view archive, std::wstring_view) override {
    Note("checkgar " + platform::device::terminal::ToUtf8(archive));
    return check_gar_result_;
  }
  int InstallGar(std::wstring_view archive, std::wstring_view folder) override {
    Note("installgar " + platform::device::terminal::ToUtf8(archive) + " " +
         platform::device::terminal::ToUtf8(folder));
    return install_gar_result_;
  }

  void HoldClose(bool hold) {
    {
      std::lock_guard lock(mutex_);
      hold_close_ = hold;
    }
    released_.notify_all();
  }
  void SetCloseResults(std::vector<int> results) {
    std::lock_guard lock(mutex_);
    close_results_ = std::move(results);
  }
  int close_passes() const {
    std::lock_guard lock(mutex_);
    return close_passes_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int check_gar_result_ = 0;
  int install_gar_result_ = 0;

 private:
  static int Pop(std::vector<int>& values) {
    int value = values.front();
    values.erase(values.begin());
    return value;
  }
  void Note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool hold_close_ = false;
  int close_passes_ = 0;
  std::vector<int> close_results_;
  std::vector<std::string> calls_;
};

class JobFixture : public TerminalFixture {
 protected:
  // A clock that does not move by itself holds every timed screen (the
  // countdown) until the test advances it.
  explicit JobFixture(bool auto_advance = true) : clock_(auto_advance) {}

  void SetUp() override {
    TerminalFixture::SetUp();
    ASSERT_TRUE(device_->files().CreateDirectory(L"\\Storage Card"));
  }

  void TearDown() override {
    steps_.HoldClose(false);
    if (ui_.joinable()) {
      // A failed expectation may leave the dialog open: end it as a person
      // would, with ABORT (or a second try when it has to be enabled first).
      for (int i = 0; i < 100 && !done_; ++i) {
        if (job_ && job_->battery_dialog() != ui::kNoWindow) {
          windows_.Tap(job_->battery_dialog(), kRightButton);
        }
        windows_.Tap(screens_->status_dialog(), kLeftButton);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ui_.join();
    }
  }

  // A local-mode package on the card: the response file and the images.
  void AddImage(const std::string& name, std::int32_t type, const std::string& bytes) {
    response_ +=
        "-t" + std::to_string(type) + " -f" + name + " -s" + std::to_string(bytes.size()) + "\r\n";
    WriteFile(L"\\Storage Card\\" + platform::device::terminal::FromUtf8(name), bytes);
  }

  static std::string Bytes(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<char>(seed + i * 7 + (i >> 8));
    }
    return bytes;
  }

  // Loads the configuration of a local-mode package on the card and starts
  // the status dialog on its own thread.
  void Start(const std::string& extra_options = "") {
    WriteFile(L"\\Storage Card\\PKG.txt", response_);
    StartWith(L"-l -pPKG -d\"\\Storage Card\" -r\"\\Storage Card\\PKG.txt\" " +
              platform::device::terminal::FromUtf8(extra_options));
  }

  void StartWith(const std::wstring& command) {
    ASSERT_EQ(Load(command), kOk) << trace_.Joined();
    back_end_ = std::make_unique<terminal::RecordingFlashBackEnd>(script_, &device_->events());
    devices_ = std::make_unique<terminal::Rsx1StreamDevices>(device_->registry(), device_->files(),
                                                             script_, *back_end_);
    layer_ = std::make_unique<FlashBackEndLayer>(*devices_, &trace_, *profile_);
    agent_ = std::make_unique<terminal::AgentStandIn>(device_->files(), device_->events());
    Screens::Settings settings;
    settings.oem_text = oem_text_;
    settings.layout = profile_->screens;
    screens_ = std::make_unique<Screens>(windows_, settings);
    environment_ = std::make_unique<JobEnvironment>(
        JobEnvironment{device_->files(),
                       *layer_,
                       *agent_,
                       clock_,
                       *screens_,
                       steps_,
                       transfer_for_job_,
                       &trace_,
                       [this] {
                         std::lock_guard lock(power_mutex_);
                         if (!power_readings_.empty()) {
                           PowerStatus reading = power_readings_.front();
                           power_readings_.erase(power_readings_.begin());
                           return reading;
                         }
                         return power_;
                       },
                       {},
                       [this](std::wstring_view) { return free_space_; },
                       {},
                       {}});
    job_ = std::make_unique<UpdateJob>(state_, *environment_, *profile_, strategies_);
    ui_ = std::thread([this] {
      job_->RunStatusDialog(ui::kNoWindow);
      done_ = true;
    });
  }

  void SetPower(PowerStatus power) {
    std::lock_guard lock(power_mutex_);
    power_ = power;
  }
  // Readings the power queries get one by one before the steady SetPower one.
  void SetPowerReadings(std::vector<PowerStatus> readings) {
    std::lock_guard lock(power_mutex_);
    power_readings_ = std::move(readings);
  }

  // Waits in real time for a condition the client's threads bring about.
  static bool Eventually(const std::function<bool()>& condition) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::wstring StatusLine(int id) { return windows_.ControlText(screens_->status_dialog(), id); }

  // The failure state: ABORT shown (and enabled unless -1), RETRY enabled.
  bool FailureShown() {
    ui::Window dialog = screens_->status_dialog();
    return dialog != ui::kNoWindow && windows_.IsEnabled(windows_.Control(dialog, kRightButton)) &&
           job_->jobResult() != -1;
  }

  // The failure state once nothing else owns the screen: the job has ended
  // and no automatic countdown is running or about to run, so a tap on ABORT
  // reaches a screen that waits for a person.
  bool WaitsForAPerson() { return FailureShown() && job_->WaitsForPerson(); }

  // The exit code WinMain would return once the dialog has ended. A dialog
  // that never ends fails the test instead of holding it: the dialog is
  // ended from outside, so the status thread can be joined.
  int WaitForEnd() {
    if (!Eventually([&] { return done_.load(); })) {
      ADD_FAILURE() << "the status dialog did not end\n" << trace_.Joined();
      windows_.EndDialog(screens_->status_dialog(), 0);
    }
    if (ui_.joinable()) {
      ui_.join();
    }
    return job_->jobResult();
  }

  int AbortAfterFailure() {
    EXPECT_TRUE(Eventually([&] { return WaitsForAPerson(); })) << trace_.Joined();
    windows_.Tap(screens_->status_dialog(), kLeftButton);
    return WaitForEnd();
  }

  std::vector<terminal::Event> Events(std::string_view source) const {
    std::vector<terminal::Event> found;
    for (auto& event : device_->events().ReadAll()) {
      if (event.source == source) {
        found.push_back(event);
      }
    }
    return found;
  }

  const targets::Profile* profile_ = &targets::kReference;  // the build under test
  JobStrategies strategies_;                                // the build's, none by default
  terminal::VirtualClock clock_;
  ui::WindowSystem windows_{clock_, 240, 320};
  terminal::DriverScript script_;
  std::wstring oem_text_ = L"KT6400 Mobile Computer";
  RecordingSteps steps_;
  std::string response_;
  Transfer* transfer_for_job_ = nullptr;
  std::optional<std::uint64_t> free_space_;  // nothing: the query fails
  std::mutex power_mutex_;
  PowerStatus power_;
  std::vector<PowerStatus> power_readings_;
  std::unique_ptr<terminal::RecordingFlashBackEnd> back_end_;
  std::unique_ptr<terminal::Rsx1StreamDevices> devices_;
  std::unique_ptr<FlashBackEndLayer> layer_;
  std::unique_ptr<terminal::AgentStandIn> agent_;
  std::unique_ptr<Screens> screens_;
  std::unique_ptr<JobEnvironment> environment_;
  std::unique_ptr<UpdateJob> job_;
  std::thread ui_;
  std::atomic<bool> done_{false};
};

}  // namespace client::core::testing
