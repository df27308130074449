// The client program of every build, on the simulated terminal named by
// ROMLIFT_TERMINAL.  The command line is the package's launch line (every
// "-" in it is an option); ROMLIFT_MODULE_PATH may give the client's own
// device path (default "\windows\<build>.exe").
//
// Nobody can tap this process's screens, so the person in front of the
// terminal is played by a policy: ROMLIFT_PERSON=abort (the default) answers
// a failure screen or the battery screen with ABORT once it shows;
// automatic retries still count down first.  The screen is kept as
// "screen.png" in the terminal folder: every change of the panel, whoever
// makes it, is saved soon after it happens, off the drawing threads, and the
// last one before the program ends.  The full 32-bit exit code goes to the
// event log (a Linux exit status keeps only its low 8 bits); a failure also
// ends with the last status lines and the code on standard error.
// ROMLIFT_TFTP_PORT moves the TFTP server's port from 69 for tests, and
// ROMLIFT_NET_TIMEOUT_MS shortens the FTP receive and accept time-outs
// (30000 ms) for tests of a server that stops answering.
//
// RunClient reads as the start-up's order: the terminal, the launch line,
// the process table, the clock, the panel, then the client proper
// (configuration, the main window with the status dialog and the job, and
// the console's report).
#include "client/targets/client_program.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/config/command_line.h"
#include "client/config/config.h"
#include "client/config/split_path.h"
#include "client/config/trace.h"
#include "client/job/flash_backend.h"
#include "client/job/foreign_windows.h"
#include "client/job/screens.h"
#include "client/job/terminal_steps.h"
#include "client/job/update_job.h"
#include "client/job/win_main.h"
#include "client/net/ftp_transfer.h"
#include "platform/device/hardware/machine.h"
#include "platform/device/hardware/screen_saver.h"
#include "platform/device/hardware/shared_panel.h"
#include "platform/device/net/sockets.h"
#include "platform/device/romscribe_backend/romscribe_backend.h"
#include "platform/device/terminal/agent.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/config_manager.h"
#include "platform/device/terminal/process_table.h"
#include "platform/device/terminal/processes.h"
#include "platform/device/terminal/program_time.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"
#include "platform/device/ui/shell_full_screen.h"
#include "platform/device/ui/window_system.h"

namespace client::targets {
namespace {

namespace core = client::core;
namespace terminal = platform::device::terminal;
namespace ui = platform::device::ui;

int Exit(const terminal::Terminal& device, int code) {
  device.events().Append("rlift", "exit " + std::to_string(code));
  return code;
}

// The network code's status lines and message boxes on this client's screens.
class ScreenStatusLines final : public core::TransferStatus {
 public:
  explicit ScreenStatusLines(core::Screens& screens) : screens_(screens) {}
  void SetStatusLines(std::optional<std::wstring_view> line1,
                      std::optional<std::wstring_view> line2) override {
    const std::wstring first(line1.value_or(L""));
    const std::wstring second(line2.value_or(L""));
    screens_.SetStatusLines(line1 ? first.c_str() : nullptr, line2 ? second.c_str() : nullptr);
  }

 private:
  core::Screens& screens_;
};

class WindowMessageBoxes final : public core::MessageBoxes {
 public:
  explicit WindowMessageBoxes(ui::WindowSystem& windows) : windows_(windows) {}
  void ShowMessageBox(std::wstring_view text) override {
    windows_.MessageBox(ui::MessageBoxRecord{ui::kNoWindow, std::wstring(text), L"", true});
  }

 private:
  ui::WindowSystem& windows_;
};

// The power state as the profile says it now, so a person may edit it while
// the client runs.
core::PowerStatus ReadPower(const std::filesystem::path& profile_file,
                            const terminal::DeviceProfile& fallback) {
  std::ifstream in(profile_file);
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  auto profile = terminal::DeviceProfile::Parse(text.str(), &error);
  const terminal::DeviceProfile& p = profile ? *profile : fallback;
  return {p.ac_line_status, p.battery_flag, p.battery_percent};
}

// Told when the job is over, so that the person stops looking at once
// rather than at the end of a glance.
struct Finished {
  void Set() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
  }
  // True when finished before the pause ran out.
  bool WaitFor(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, pause, [this] { return done; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

// Plays the person who answers a failure with ABORT, looking at the screen
// every 20 ms of wall time until the job is over.  The screen the person
// answers is saved first: it is the one a person would have read.
void AnswerWithAbort(ui::WindowSystem& windows, core::Screens& screens, core::UpdateJob& job,
                     Finished& finished, platform::device::hardware::ScreenSaver& screen) {
  for (;;) {
    if (ui::Window battery = job.battery_dialog(); battery != ui::kNoWindow) {
      screen.Flush();
      windows.Tap(battery, core::kRightButton);
    } else if (ui::Window status = screens.status_dialog();
               status != ui::kNoWindow && job.WaitsForPerson() &&
               windows.IsEnabled(windows.Control(status, core::kRightButton))) {
      screen.Flush();
      windows.Tap(status, core::kLeftButton);
    }
    if (finished.WaitFor(std::chrono::milliseconds(20))) {
      return;
    }
  }
}

// A build strategy's part, or nothing when the build brings none.
template <typename Part>
std::unique_ptr<Part> Make(const std::function<std::unique_ptr<Part>(BuildContext&)>& strategy,
                           BuildContext& context) {
  return strategy ? strategy(context) : nullptr;
}

// The early exit of a build whose profile asks for a part its strategies do
// not bring.
int BuildIsIncomplete(const std::string& program, const char* part) {
  std::fprintf(stderr, "%s: this build's %s is missing\n", program.c_str(), part);
  return -1;
}

// The early exit when no simulated terminal is there to run on.
// A terminal folder that cannot be opened: none there, or one whose files
// cannot be read (a registry that is a folder, ...).  A terminal that is
// there hears it in its debug output and event log too, since its screen
// never showed.
int NoTerminal(const std::string& program, const std::filesystem::path& folder,
               const std::string& error) {
  std::error_code ec;
  if (!std::filesystem::exists(folder / "profile.txt", ec)) {
    std::fprintf(stderr, "%s: %s (set %s to a terminal folder)\n", program.c_str(), error.c_str(),
                 terminal::Terminal::kFolderVariable);
    return -1;
  }
  const std::string line = program + ": the terminal cannot start: " + error;
  std::fprintf(stderr, "%s\n", line.c_str());
  core::FileTrace(folder / "debug.log").Line(line);
  terminal::EventLog(folder / "events.log").Append("rlift", line);
  return -1;
}

// Says on standard error and in the debug output when the event log cannot
// be written, where a person looks for what the run did.
void TellWhenEventsAreLost(const std::string& program, const terminal::Terminal& device) {
  device.events().OnFirstWriteFailure(
      [program, debug_log = device.DebugLogPath()](const std::string& why) {
        const std::string line = program + ": the event log cannot be written: " + why;
        std::fprintf(stderr, "%s\n", line.c_str());
        core::FileTrace(debug_log).Line(line);
      });
}

// The settings a user gives in the environment, each with the values it
// takes (unset or empty: the default).  A value that is not one of them is
// refused: read as the default, a typing mistake would go unnoticed.
struct Setting {
  const char* name;
  const char* takes;
  bool (*accepts)(const std::string& value);
};

bool NumberInRange(const std::string& value, unsigned long lowest, unsigned long highest) {
  if (value.empty() || value.size() > 9 ||
      value.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long number = std::stoul(value);
  return number >= lowest && number <= highest;
}

constexpr Setting kSettings[] = {
    {"ROMLIFT_PERSON", "abort (the default) or none",
     [](const std::string& v) { return v == "abort" || v == "none"; }},
    {"ROMLIFT_CLOCK", "wall or stands (unset: the terminal's clock)",
     [](const std::string& v) { return v == "wall" || v == "stands"; }},
    {"ROMLIFT_ACKNOWLEDGE_MS", "a number of milliseconds, 0 or more",
     [](const std::string& v) { return NumberInRange(v, 0, 999999999); }},
    {"ROMLIFT_NET_TIMEOUT_MS", "a number of milliseconds from 1 to 30000",
     [](const std::string& v) { return NumberInRange(v, 1, 30000); }},
    {"ROMLIFT_TFTP_PORT", "a port number from 1 to 65535",
     [](const std::string& v) { return NumberInRange(v, 1, 65535); }},
};

// False, with the setting named on the standard error, when one is set to
// a value it does not take.
bool SettingsUnderstood(const std::string& program) {
  bool understood = true;
  for (const Setting& setting : kSettings) {
    const char* value = std::getenv(setting.name);
    if (value == nullptr || *value == '\0' || setting.accepts(value)) continue;
    std::fprintf(stderr, "%s: %s=%s is not understood; it takes %s\n", program.c_str(),
                 setting.name, value, setting.takes);
    understood = false;
  }
  return understood;
}

// What the program was started with.
struct Launch {
  std::wstring command_line;  // the package's launch line
  std::wstring module_path;   // the client's own device path
  std::wstring own_file;      // its file name and extension
  bool answer_abort = true;   // a person answers failures with ABORT
};

Launch ReadLaunch(const std::string& program, int argc, char** argv) {
  Launch launch;
  std::vector<std::string> words(argv + 1, argv + argc);
  launch.command_line = core::JoinArguments(words);
  const char* module = std::getenv("ROMLIFT_MODULE_PATH");
  launch.module_path = module != nullptr ? terminal::FromUtf8(module)
                                         : L"\\windows\\" + terminal::FromUtf8(program) + L".exe";
  const char* person = std::getenv("ROMLIFT_PERSON");
  launch.answer_abort = person == nullptr || std::string(person) != "none";
  std::wstring own_name;
  std::wstring own_extension;
  core::SplitPath(launch.module_path, nullptr, nullptr, &own_name, &own_extension);
  launch.own_file = own_name + own_extension;
  return launch;
}

// The clock settle times, countdowns and pauses run on: the terminal's own,
// which skips them whenever every thread of the client waits, or with
// ROMLIFT_CLOCK=wall the wall clock, for a person watching.
// ROMLIFT_CLOCK=stands keeps the terminal's clock still while the threads
// work, so that each wait ends exactly at its deadline however slowly a busy
// host runs them (the timing a test of the lights checks).  Every line of
// the event log, this program's and its libraries', carries its time while
// it lives.
class ProgramClock {
 public:
  ProgramClock() {
    const char* choice = std::getenv("ROMLIFT_CLOCK");
    const std::string name = choice != nullptr ? choice : "";
    if (name == "wall") {
      owner_ = std::make_unique<terminal::RealClock>();
    } else {
      auto simulated = std::make_unique<terminal::SimulatedClock>(
          name == "stands" ? terminal::SimulatedClock::WallTime::kStands
                           : terminal::SimulatedClock::WallTime::kFollows);
      skipping_ = simulated.get();
      owner_ = std::move(simulated);
    }
    terminal::SetProgramClock(owner_.get());
  }
  ~ProgramClock() { terminal::SetProgramClock(nullptr); }
  ProgramClock(const ProgramClock&) = delete;
  ProgramClock& operator=(const ProgramClock&) = delete;

  terminal::Clock& clock() { return *owner_; }
  // The terminal's clock; none with the wall clock.
  terminal::SimulatedClock* skipping() { return skipping_; }

 private:
  std::unique_ptr<terminal::Clock> owner_;
  terminal::SimulatedClock* skipping_ = nullptr;
};

// The terminal's panel: its windows, among them the other programs' and,
// on the terminals of the builds that hide them through the shell, the
// hand-held shell's task bar and input-panel button; and the picture of it
// a person watching sees, saved as screen.png.
class Panel {
 public:
  Panel(terminal::Terminal& device, ProgramClock& clock, const std::filesystem::path& folder,
        const Profile& build)
      : windows(clock.clock(), static_cast<int>(device.profile().screen_width),
                static_cast<int>(device.profile().screen_height)),
        skipping_(clock.skipping()) {
    windows.SetEventSink(
        [&device](const std::string& event) { device.events().Append("rlift", event); });
    AddOtherPrograms(device.profile());
    if (build.screens->full_screen == FullScreenForm::kShell ||
        build.screens->full_screen == FullScreenForm::kShellAtLayout) {
      shell = std::make_unique<ui::ShellScreen>(
          windows, [&device](const std::string& event) { device.events().Append("shell", event); });
    }
    AttachScreenSaver(device, folder);
  }
  ~Panel() {
    windows.SetScreenSaver(nullptr);
    if (skipping_ != nullptr) skipping_->SetBeforeSkip(nullptr);
  }
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  ui::WindowSystem windows;
  std::unique_ptr<ui::ShellScreen> shell;  // none where the build does not hide the shell
  std::unique_ptr<platform::device::hardware::SharedPanel> shared_panel;
  std::optional<platform::device::hardware::ScreenSaver> screen_saver;

 private:
  // Other programs running on the terminal, whose windows closing
  // applications asks to close.
  void AddOtherPrograms(const terminal::DeviceProfile& profile) {
    for (const auto& other : profile.windows) {
      ui::ForeignWindow window;
      window.title = other.title;
      window.hung = other.answer == terminal::OtherProgramWindow::Answer::kHangs;
      window.closes_on_request = other.answer == terminal::OtherProgramWindow::Answer::kCloses;
      windows.AddForeignWindow(window);
    }
  }

  // The window system draws into the terminal's one panel, which the flash
  // library draws into too, in this process or another; problems with the
  // panel's file or with screen.png go to the event log and the standard
  // error.
  void AttachScreenSaver(terminal::Terminal& device, const std::filesystem::path& folder) {
    namespace hardware = platform::device::hardware;
    shared_panel = std::make_unique<hardware::SharedPanel>(
        hardware::Machine::HardwareFolder(folder) / hardware::SharedPanel::kFileName,
        static_cast<std::uint32_t>(windows.screen_width()),
        static_cast<std::uint32_t>(windows.screen_height()), hardware::PixelLayout::kRgb565,
        [&device](const std::string& problem) {
          device.events().Append("rlift", problem);
          std::fprintf(stderr, "rlift: %s\n", problem.c_str());
        });
    screen_saver.emplace(folder / "screen.png", *shared_panel,
                         [this](hardware::FrameBuffer& layer) { windows.Render(layer); });
    windows.SetScreenSaver(&*screen_saver);
    // What stands on the screen while the terminal's clock skips a wait (a
    // countdown's second, a settle time) is what a person would have looked
    // at for that long: it is saved before the skip.
    if (skipping_ != nullptr) {
      skipping_->SetBeforeSkip([saver = &*screen_saver] {
        if (saver->Unsaved()) saver->Flush();
      });
    }
  }

  terminal::SimulatedClock* skipping_;
};

// The main window is in the terminal's process table while it runs the
// status dialog.
class MainWindowListed {
 public:
  explicit MainWindowListed(terminal::FolderProcessTable& table) : table_(table) {
    table_.SetWindow(core::kMainWindowClass, L"");
  }
  ~MainWindowListed() { table_.SetWindow(L"", L""); }
  MainWindowListed(const MainWindowListed&) = delete;
  MainWindowListed& operator=(const MainWindowListed&) = delete;

 private:
  terminal::FolderProcessTable& table_;
};

// The package the configuration read, on standard output.
void PrintPackage(const core::ClientState& loaded) {
  std::printf("%s mode, %zu partitions%s\n", loaded.networkMode ? "network" : "local",
              loaded.entryCount, loaded.garSize != 0 ? " (GAR archive first)" : "");
  if (loaded.networkMode) {
    std::printf("server %s, folder %s\n", terminal::ToUtf8(loaded.serverAddress).c_str(),
                terminal::ToUtf8(loaded.downloadDir).c_str());
  }
  for (std::size_t i = 0; i < loaded.entryCount; ++i) {
    const auto& entry = loaded.entries[i];
    std::printf("%2zu  type %2d  %10d bytes  %s\n", i, entry.type, entry.size,
                terminal::ToUtf8(entry.name).c_str());
  }
  std::fflush(stdout);
}

// The flash as the job reaches it: the flash driver over its back end (the
// staged flash library or the scripted stand-in), the driver's layer, and
// the build's own back end where the build brings one.
class JobFlash {
 public:
  JobFlash(std::unique_ptr<terminal::FlashDriverBackEnd> driver_back_end,
           terminal::Terminal& device, const terminal::DriverScript& script, const Profile& build,
           const BuildStrategies& strategies, BuildContext& context)
      : driver_back_end_(std::move(driver_back_end)),
        devices_(device.registry(), device.files(), script, *driver_back_end_),
        stream_layer_(devices_, context.trace, build),
        own_flash_(Make(strategies.flash_back_end, context)),
        complete_(build.flash_back_end == FlashBackEndKind::kStreamDriver || own_flash_) {}
  JobFlash(const JobFlash&) = delete;
  JobFlash& operator=(const JobFlash&) = delete;

  // False when the build should bring its own back end and does not.
  bool complete() const { return complete_; }
  FlashBackEnd& back_end() { return own_flash_ ? *own_flash_ : stream_layer_; }

 private:
  std::unique_ptr<terminal::FlashDriverBackEnd> driver_back_end_;
  terminal::Rsx1StreamDevices devices_;
  core::FlashBackEndLayer stream_layer_;
  std::unique_ptr<FlashBackEnd> own_flash_;
  bool complete_;
};

// What the person sees: the screens, and the status lines and message
// boxes the server transfer reaches them through.  The job's terminal steps
// show their lines on these screens.
class JobScreens {
 public:
  JobScreens(terminal::Terminal& device, ui::WindowSystem& windows,
             core::Screens::Settings settings, core::TerminalJobSteps& steps)
      : agent_(device.files(), device.events()),
        screens_(windows, std::move(settings)),
        net_status_(screens_),
        net_boxes_(windows) {
    core::Screens& screens = screens_;
    steps.SetScreen(
        [&screens](std::wstring_view line1, std::wstring_view line2) {
          screens.SetStatusLines(std::wstring(line1).c_str(), std::wstring(line2).c_str());
        },
        [&screens] { screens.MakeFullScreen(); });
  }
  JobScreens(const JobScreens&) = delete;
  JobScreens& operator=(const JobScreens&) = delete;

  terminal::AgentStandIn& agent() { return agent_; }
  core::Screens& screens() { return screens_; }
  ScreenStatusLines& net_status() { return net_status_; }
  WindowMessageBoxes& net_boxes() { return net_boxes_; }

 private:
  terminal::AgentStandIn agent_;
  core::Screens screens_;
  ScreenStatusLines net_status_;
  WindowMessageBoxes net_boxes_;
};

// The server transfer over the device's sockets, telling the person through
// the screens.
class JobTransfer {
 public:
  JobTransfer(terminal::Terminal& device, terminal::Clock& clock, JobScreens& screens,
              const core::NetSettings& settings)
      : transfer_(sockets_, clock, device.files(), screens.net_status(), screens.net_boxes(),
                  settings) {}
  JobTransfer(const JobTransfer&) = delete;
  JobTransfer& operator=(const JobTransfer&) = delete;

  core::ServerTransfer& transfer() { return transfer_; }

 private:
  platform::device::net::PosixSockets sockets_;
  core::ServerTransfer transfer_;
};

// The job while it runs, for the build's own run that asks whether the
// battery screen aborts: the run is made before the job it belongs to.
struct RunningJob {
  core::UpdateJob* job = nullptr;
};

// The client once its terminal, clock and panel are there: configuration,
// the main window with the status dialog and the job, and what the console
// is told at the end.
class Client {
 public:
  Client(const Profile& build, const BuildStrategies& strategies,
         const std::filesystem::path& folder, terminal::Terminal& device, const Launch& launch,
         terminal::FolderProcessTable& processes, terminal::Clock& clock, Panel& panel)
      : build_(build),
        strategies_(strategies),
        program_(build.name.value),
        folder_(folder),
        device_(device),
        profile_(device.profile()),
        launch_(launch),
        processes_(processes),
        clock_(clock),
        panel_(panel),
        file_trace_(device.DebugLogPath()),
        // What this build traces: every line, only its flash back-end
        // layer's, or nothing.
        trace_(build.trace == TraceLevel::kFull ? &file_trace_ : nullptr),
        flash_trace_(build.trace == TraceLevel::kNone ? nullptr : &file_trace_),
        config_{device.files(), device.registry(), trace_, {}},
        programs_(folder, device.files(), device.events()),
        foreign_windows_(panel.windows),
        steps_(core::TerminalStepServices{device.files(), trace_, &device.events(), &state_,
                                          &programs_, &foreign_windows_, &clock}),
        context_{device, panel.windows, clock, flash_trace_},
        environment_{panel.windows,
                     processes,
                     launch.module_path,
                     profile_.os_major,
                     config_,
                     trace_,
                     {},
                     {},
                     {}} {
    config_.prepare_device = [this] { steps_.PrepareDevice(); };
    config_.own_hash_group = strategies.own_hash_group;
    environment_.event = [this](const std::string& event) {
      device_.events().Append("rlift", event);
    };
    environment_.restore_system_config = [this] { steps_.RestoreSystemConfig(); };
    environment_.run_status_dialog = [this](core::ClientState& loaded, ui::Window main_window) {
      return RunStatusDialog(loaded, main_window);
    };
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Gives the configuration the build's own lookup of the WLAN adapter
  // where the build has one; false when it should and brings none.
  bool TakeAdapterLookup() {
    if (build_.adapter_lookup == AdapterLookup::kRegistryWalk) {
      return true;
    }
    if (!strategies_.locate_adapter) {
      return false;
    }
    config_.locate_adapter = [this](std::wstring* adapter) {
      return strategies_.locate_adapter(context_, adapter);
    };
    return true;
  }

  // The start-up from the single-instance check to the job's result: the
  // build's own process shell calls its steps in its own order, the others
  // run the common one.
  int Start() { return strategies_.shell ? RunOwnShell() : RunWinMain(); }

  // What the console is told at the end, beyond the exit code.
  // `events_from`: the event log's last position before this run, so that
  // only this run's causes are told.
  void Report(int code, std::uint64_t events_from) const;
  std::string LoggedCause(std::uint64_t events_from) const;
  std::string OsVersionCulprit() const;

 private:
  int RunWinMain() {
    return core::WinMain(environment_, launch_.command_line, state_, build_, profile_.os_minor);
  }
  int RunOwnShell();

  // The status dialog over the main window, from the parts the job needs to
  // the job's result.
  int RunStatusDialog(core::ClientState& loaded, ui::Window main_window);
  // The back end the flash driver writes through: the staged flash library
  // where it loads, otherwise the scripted stand-in.
  std::unique_ptr<terminal::FlashDriverBackEnd> DriverBackEnd(const terminal::DriverScript& script);
  core::Screens::Settings ScreenSettings(const core::ClientState& loaded);
  core::NetSettings ReadNetSettings() const;
  core::JobEnvironment MakeJobEnvironment(JobFlash& flash, JobScreens& screens,
                                          JobTransfer& transfer);
  // The build's own run of the job, when the build brings one.
  BuildJobRun MakeOwnRun(core::ClientState& loaded, JobScreens& screens, JobTransfer& transfer,
                         const core::JobEnvironment& environment, const RunningJob& running);
  // Runs the status dialog while the person plays their part.
  void RunWatched(core::UpdateJob& job, core::Screens& screens, ui::Window main_window);
  // After the status dialog: the reboot told, or the shell put back.
  void Restore(const core::UpdateJob& job, const BuildJobRun& own_run, core::Screens& screens);

  const Profile& build_;
  const BuildStrategies& strategies_;
  const std::string program_;
  const std::filesystem::path& folder_;
  terminal::Terminal& device_;
  const terminal::DeviceProfile& profile_;
  const Launch& launch_;
  terminal::FolderProcessTable& processes_;
  terminal::Clock& clock_;
  Panel& panel_;

  std::mutex last_status_mutex_;  // status lines come from the job's threads
  std::string last_status_;       // the status lines last shown, for the console
  std::wstring missing_file_;     // what the job's last run did not find, for the console
  core::FileTrace file_trace_;
  core::Trace* trace_;
  core::Trace* flash_trace_;
  core::ClientState state_;
  core::ConfigEnvironment config_;
  terminal::TerminalProcesses programs_;
  core::ForeignWindowList foreign_windows_;
  core::TerminalJobSteps steps_;
  BuildContext context_;  // what the configuration's strategies reach
  core::WinMainEnvironment environment_;
};

int Client::RunOwnShell() {
  ShellSteps startup;
  startup.other_instance = processes_.AnotherInstanceRuns(processes_.Snapshot(), launch_.own_file);
  startup.process_table = &processes_;
  startup.os_major = profile_.os_major;
  startup.os_minor = profile_.os_minor;
  int job_result = -1;
  startup.load_config = [this] {
    return core::LoadConfig(launch_.command_line, config_, state_, build_);
  };
  startup.run_main_window = [this, &job_result] {
    ui::Window main_window = panel_.windows.CreateDialog(ui::kNoWindow, core::kMainWindowClass);
    if (main_window == ui::kNoWindow) {
      return false;
    }
    job_result = RunStatusDialog(state_, main_window);
    panel_.windows.DestroyWindow(main_window);
    return true;
  };
  startup.clean_up = [this] { steps_.RestoreSystemConfig(); };
  startup.job_result = [&job_result] { return job_result; };
  const int code = strategies_.shell(context_, startup);
  environment_.other_instance = startup.other_instance;
  return code;
}

int Client::RunStatusDialog(core::ClientState& loaded, ui::Window main_window) {
  MainWindowListed listed(processes_);
  PrintPackage(loaded);
  std::string error;
  const auto script = device_.LoadDriverScript(&error).value_or(terminal::DriverScript{});
  JobFlash flash(DriverBackEnd(script), device_, script, build_, strategies_, context_);
  if (!flash.complete()) {
    return BuildIsIncomplete(program_, "flash back end");
  }
  // The parts a build's strategies bring beside the flash, each checked
  // against what the build's profile asks for.
  const std::unique_ptr<Indicators> indicators = Make(strategies_.indicators, context_);
  const std::unique_ptr<Reboot> reboot = Make(strategies_.reboot, context_);
  if (build_.extras->indicators && !indicators) {
    return BuildIsIncomplete(program_, "indicators");
  }
  const std::unique_ptr<ExecutablesStep> executables = Make(strategies_.executables, context_);
  if (build_.extras->executables_step && !executables) {
    return BuildIsIncomplete(program_, "executables step");
  }
  JobScreens screens(device_, panel_.windows, ScreenSettings(loaded), steps_);
  JobTransfer transfer(device_, clock_, screens, ReadNetSettings());
  core::JobEnvironment environment = MakeJobEnvironment(flash, screens, transfer);
  const std::unique_ptr<RadioSteps> radio = Make(strategies_.radio, context_);
  if (build_.extras->radio_power && !radio) {
    return BuildIsIncomplete(program_, "radio step");
  }
  RunningJob running;
  const BuildJobRun own_run = MakeOwnRun(loaded, screens, transfer, environment, running);
  if (build_.staging.staged && !own_run.run) {
    return BuildIsIncomplete(program_, "run of the job");
  }
  core::UpdateJob job(loaded, environment, build_,
                      core::JobStrategies{indicators.get(), reboot.get(), own_run.run.get(),
                                          radio.get(), executables.get()});
  running.job = &job;
  RunWatched(job, screens.screens(), main_window);
  Restore(job, own_run, screens.screens());
  return job.jobResult();
}

std::unique_ptr<terminal::FlashDriverBackEnd> Client::DriverBackEnd(
    const terminal::DriverScript& script) {
  std::unique_ptr<terminal::FlashDriverBackEnd> back_end;
  // The driver writes through the staged flash library when that is one;
  // otherwise the scripted stand-in answers (and records) every request.  A
  // build that stages its files flashes nothing: no flash library.
  if (auto library = build_.staging.staged ? std::nullopt
                                           : device_.files().Resolve(L"\\Windows\\RomScribe.dll")) {
    std::string load_error;
    back_end = platform::device::romscribe_backend::RomScribeBackEnd::Load(*library, &load_error);
    if (!back_end) {
      std::fprintf(stderr,
                   "%s: \\Windows\\RomScribe.dll did not load (%s); the flash driver only "
                   "records the requests, nothing reaches the flash\n",
                   program_.c_str(), load_error.c_str());
    }
  }
  if (trace_ != nullptr) {
    trace_->Format("rlift flash driver back-end: %s\r\n",
                   back_end ? "RomScribe.dll" : "scripted stand-in");
  }
  if (!back_end) {
    back_end = std::make_unique<terminal::RecordingFlashBackEnd>(script, &device_.events());
  }
  return back_end;
}

core::Screens::Settings Client::ScreenSettings(const core::ClientState& loaded) {
  core::Screens::Settings settings;
  settings.layout = build_.screens;
  settings.oem_text = profile_.oem_info;
  settings.soft_key1 = loaded.softKey1;
  settings.soft_key2 = loaded.softKey2;
  settings.read_config_item = [this](std::uint32_t* item) {
    return terminal::ReadConfigurationItem(profile_, &device_.events(), 7, item);
  };
  settings.trace = trace_;
  if (ui::ShellScreen* shell = panel_.shell.get()) {
    settings.sh_full_screen = [shell](ui::Window window, std::uint32_t flags) {
      return shell->SHFullScreen(window, flags);
    };
  }
  settings.on_status = [this](const std::wstring& line1, const std::wstring& line2) {
    const std::string shown = terminal::ToUtf8(line1) + " | " + terminal::ToUtf8(line2);
    {
      std::lock_guard lock(last_status_mutex_);
      last_status_ = shown;
    }
    device_.events().Append("rlift", "status " + shown);
  };
  // Where each dialog shows itself when it starts, for a person reading
  // the log: its rectangle and whether it stays on top.
  settings.on_place = [this](std::string_view which, ui::Window dialog) {
    ui::WindowSystem& windows = panel_.windows;
    const ui::Rect at = windows.Position(dialog);
    device_.events().Append(
        "screen", std::string(which) + " dialog at " + std::to_string(at.x) + "," +
                      std::to_string(at.y) + " " + std::to_string(at.width) + "x" +
                      std::to_string(at.height) +
                      ((windows.Style(dialog) & ui::kStyleTopmost) != 0 ? " topmost" : ""));
  };
  return settings;
}

core::NetSettings Client::ReadNetSettings() const {
  core::NetSettings settings;
  if (const char* port = std::getenv("ROMLIFT_TFTP_PORT")) {
    settings.tftp_port = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
  }
  if (const char* timeout = std::getenv("ROMLIFT_NET_TIMEOUT_MS")) {
    const unsigned long milliseconds = std::strtoul(timeout, nullptr, 10);
    if (milliseconds > 0 && milliseconds <= 30000) {
      settings.receive_timeout = std::chrono::milliseconds(milliseconds);
      settings.accept_timeout = std::chrono::milliseconds(milliseconds);
    }
  }
  settings.variant = build_.net;
  if (build_.staging.staged) {
    settings.reply_buffer_size = 65535;
    if (!build_.staging.pause_before_fetch) {
      settings.fetch_pause = std::chrono::milliseconds(0);
    }
  }
  settings.tls.certificate_stores = folder_;
  settings.tls.store_call = build_.net->store_opening == StoreOpening::kCertOpenSystemStore
                                ? terminal::SystemStoreCall::kCertOpenSystemStoreW
                                : terminal::SystemStoreCall::kCertOpenStore;
  settings.tls.events = &device_.events();
  if (core::Trace* trace = trace_) {
    settings.tls.trace = [trace](std::string_view line) {
      trace->Format("rlift %.*s\r\n", static_cast<int>(line.size()), line.data());
    };
  }
  return settings;
}

core::JobEnvironment Client::MakeJobEnvironment(JobFlash& flash, JobScreens& screens,
                                                JobTransfer& transfer) {
  core::JobEnvironment environment{device_.files(),
                                   flash.back_end(),
                                   screens.agent(),
                                   clock_,
                                   screens.screens(),
                                   steps_,
                                   &transfer.transfer(),
                                   trace_,
                                   {},
                                   {},
                                   {},
                                   {},
                                   {}};
  environment.power_status = [this] { return ReadPower(folder_ / "profile.txt", profile_); };
  environment.reset_idle_timer = [this] { device_.events().Append("power", "idle timer reset"); };
  environment.event = [this](const std::string& text) { device_.events().Append("rlift", text); };
  environment.note_not_applied = [this](const std::string& writing, const std::string& rest) {
    device_.NoteEntriesNotApplied(writing, rest);
  };
  environment.free_space = [this](std::wstring_view where) -> std::optional<std::uint64_t> {
    auto host = device_.files().Resolve(where);
    std::error_code ec;
    auto space = host ? std::filesystem::space(*host, ec) : std::filesystem::space_info{};
    if (!host || ec) {
      return std::nullopt;
    }
    return space.available;
  };
  return environment;
}

BuildJobRun Client::MakeOwnRun(core::ClientState& loaded, JobScreens& screens,
                               JobTransfer& transfer, const core::JobEnvironment& environment,
                               const RunningJob& running) {
  if (!strategies_.job_run) {
    return {};
  }
  JobRunContext run_context{
      context_,
      loaded,
      screens.screens(),
      steps_,
      loaded.networkMode ? &transfer.transfer() : nullptr,
      environment.power_status,
      environment.free_space,
      [&running] { return running.job == nullptr || running.job->BatteryDialogAborts(); },
      trace_};
  return strategies_.job_run(run_context);
}

void Client::RunWatched(core::UpdateJob& job, core::Screens& screens, ui::Window main_window) {
  Finished finished;
  std::thread answering;
  if (launch_.answer_abort) {
    answering = std::thread(
        [&] { AnswerWithAbort(panel_.windows, screens, job, finished, *panel_.screen_saver); });
  }
  job.RunStatusDialog(main_window);
  missing_file_ = job.result().missing_file;
  finished.Set();
  if (answering.joinable()) {
    answering.join();
  }
  panel_.screen_saver->Flush();
}

void Client::Restore(const core::UpdateJob& job, const BuildJobRun& own_run,
                     core::Screens& screens) {
  // A build's own main window may tell the terminal to reboot once the
  // status dialog has ended; it is asked only when the job did not.
  const bool reset =
      job.rebooted() || (own_run.after_status_dialog && own_run.after_status_dialog());
  if (reset) {
    device_.events().Append("rlift", "terminal reset by the reboot");
  }
  if (job.rebooted()) {
    return;
  }
  if (ui::ShellScreen* shell = panel_.shell.get()) {
    screens.RestoreShell();
    if (panel_.windows.IsVisible(shell->task_bar()) &&
        panel_.windows.IsVisible(shell->sip_button())) {
      device_.events().Append("shell", "task bar and input-panel button shown");
    }
  }
}

// The operating-system versions this build starts on, the terminal's own,
// and how to make a terminal the build runs on.
std::string Client::OsVersionCulprit() const {
  struct Version {
    std::uint32_t major;
    std::uint32_t minor;
  };
  constexpr Version kKnown[] = {{4, 0}, {4, 1}, {4, 2}, {5, 0}, {5, 1}, {5, 2}, {6, 0}, {7, 0}};
  std::string runs_on;
  std::string example;
  for (const Version& v : kKnown) {
    if (!build_.os_rule.value(v.major, v.minor)) continue;
    const std::string text = std::to_string(v.major) + "." + std::to_string(v.minor);
    runs_on += (runs_on.empty() ? "" : ", ") + text;
    if (example.empty()) example = text;
  }
  if (runs_on.empty()) return "";
  if (build_.os_rule.value(99, 0)) runs_on += " and later";
  return "; the terminal's OS version is " + std::to_string(profile_.os_major) + "." +
         std::to_string(profile_.os_minor) + ", and " + program_ + " runs on " + runs_on +
         " only: make a terminal with `romlift-terminal default-profile | sed "
         "'s/^os_version = .*/os_version = " +
         example + "/' >profile.txt` and `romlift-terminal create --profile profile.txt FOLDER`";
}

// The cause this run's event log gives for the failure, the library's flash
// status with its reason or the server's refusal of the log-in (the last of
// them), as "; TEXT" on one line; empty when it gives none.
std::string Client::LoggedCause(std::uint64_t events_from) const {
  std::string cause;
  for (const auto& event : device_.events().ReadAll()) {
    if (event.position <= events_from || event.source != "rlift") continue;
    if (event.text.starts_with("flash status ") || event.text.starts_with("login refused at "))
      cause = event.text;
  }
  if (cause.empty()) return "";
  for (char& c : cause)
    if (c == '\r' || c == '\n') c = ' ';
  return "; " + cause;
}

void Client::Report(int code, std::uint64_t events_from) const {
  for (const auto& box : panel_.windows.MessageBoxes()) {
    std::fprintf(stderr, "%s\n", terminal::ToUtf8(box.text).c_str());
  }
  if (!config_.rejected.empty()) {
    std::fprintf(stderr, "%s: not accepted: %s\n", program_.c_str(),
                 terminal::ToUtf8(config_.rejected).c_str());
  }
  if (code >= 0) {
    return;
  }
  // The exit status keeps only 8 bits of the code: say it whole, with what
  // the screen said last (the README's table tells what to check).
  std::string culprit;
  if (environment_.other_instance) {
    culprit = "; another client (" + terminal::ToUtf8(launch_.own_file) +
              ") runs on this terminal: it goes on, this one ends";
  } else if (!missing_file_.empty()) {
    culprit = "; not found: " + terminal::ToUtf8(missing_file_);
  } else if (code == core::kExitOldSystem) {
    culprit = OsVersionCulprit();
  } else {
    culprit = LoggedCause(events_from);
  }
  std::fprintf(stderr, "%s: ended with %d%s%s%s\n", program_.c_str(), code,
               last_status_.empty() ? "" : ", last status: ", last_status_.c_str(),
               culprit.c_str());
}

}  // namespace

std::chrono::milliseconds PersonAcknowledges() {
  constexpr std::chrono::milliseconds kDefault{3000};
  const char* person = std::getenv("ROMLIFT_PERSON");
  if (person != nullptr && std::string(person) == "none") {
    return ui::kNobodyAnswers;
  }
  const char* text = std::getenv("ROMLIFT_ACKNOWLEDGE_MS");
  if (text == nullptr || *text == '\0') {
    return kDefault;
  }
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return *end == '\0' && value >= 0 ? std::chrono::milliseconds(value) : kDefault;
}

int RunClient(const Profile& build, const BuildStrategies& strategies, int argc, char** argv) {
  const std::string program(build.name.value);
  if (!SettingsUnderstood(program)) {
    return -1;
  }
  const auto folder = terminal::Terminal::FolderFromEnvironment();
  std::string error;
  auto device = terminal::Terminal::Open(folder, &error);
  if (!device) {
    return NoTerminal(program, folder, error);
  }
  TellWhenEventsAreLost(program, *device);
  const Launch launch = ReadLaunch(program, argc, argv);
  // This process in the terminal's process table, with its main window's
  // class while that window exists, so that other programs find it by its
  // file name or by its main window.
  terminal::FolderProcessTable processes(terminal::FolderProcessTable::OfTerminal(folder));
  processes.Register(launch.own_file);
  ProgramClock clock;
  terminal::ClockThread main_thread(clock.clock());
  main_thread.Bind();
  Panel panel(*device, clock, folder, build);
  Client client(build, strategies, folder, *device, launch, processes, clock.clock(), panel);
  if (!client.TakeAdapterLookup()) {
    return Exit(*device, BuildIsIncomplete(program, "adapter lookup"));
  }
  const auto logged = device->events().ReadAll();
  const std::uint64_t events_from = logged.empty() ? 0 : logged.back().position;
  const int code = client.Start();
  client.Report(code, events_from);
  return Exit(*device, code);
}

}  // namespace client::targets
