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
// event log (a Linux exit status keeps only its low 8 bits); a failure also ends with the last status lines and
// the code on standard error.  ROMLIFT_TFTP_PORT moves the TFTP server's port
// from 69 for tests, and ROMLIFT_NET_TIMEOUT_MS shortens the FTP receive and
// accept time-outs (30000 ms) for tests of a server that stops answering.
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
#include "client/job/flash_backend.h"
#include "client/job/foreign_windows.h"
#include "client/net/ftp_transfer.h"
#include "client/job/screens.h"
#include "client/config/split_path.h"
#include "client/job/terminal_steps.h"
#include "client/config/trace.h"
#include "client/job/update_job.h"
#include "client/job/win_main.h"
#include "platform/device/hardware/screen_saver.h"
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
  void SetStatusLines(std::optional<std::wstring_view> line1, std::optional<std::wstring_view> line2) override {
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
core::PowerStatus ReadPower(const std::filesystem::path& profile_file, const terminal::DeviceProfile& fallback) {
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
  std::string error;
  auto folder = terminal::Terminal::FolderFromEnvironment();
  auto device = terminal::Terminal::Open(folder, &error);
  if (!device) {
    std::fprintf(stderr, "%s: %s (set %s to a terminal folder)\n", program.c_str(), error.c_str(),
                 terminal::Terminal::kFolderVariable);
    return -1;
  }
  std::vector<std::string> words(argv + 1, argv + argc);
  std::wstring command_line = core::JoinArguments(words);
  const char* module = std::getenv("ROMLIFT_MODULE_PATH");
  std::wstring module_path =
      module != nullptr ? terminal::FromUtf8(module) : L"\\windows\\" + terminal::FromUtf8(program) + L".exe";
  const char* person = std::getenv("ROMLIFT_PERSON");
  const bool answer_abort = person == nullptr || std::string(person) != "none";

  std::wstring own_name;
  std::wstring own_extension;
  core::SplitPath(module_path, nullptr, nullptr, &own_name, &own_extension);
  // This process in the terminal's process table, with its main window's
  // class while that window exists, so other programs find it as FindWindow
  // and toolhelp snapshots do.
  terminal::FolderProcessTable processes(terminal::FolderProcessTable::OfTerminal(folder));
  processes.Register(own_name + own_extension);

  const terminal::DeviceProfile& profile = device->profile();
  // Settle times, countdowns and pauses run on the terminal's own clock,
  // which skips them whenever every thread of the client waits;
  // ROMLIFT_CLOCK=wall makes them take their time, for a person watching.
  const char* clock_choice = std::getenv("ROMLIFT_CLOCK");
  std::unique_ptr<terminal::Clock> clock_owner;
  terminal::SimulatedClock* skipping_clock = nullptr;
  if (clock_choice != nullptr && std::string(clock_choice) == "wall") {
    clock_owner = std::make_unique<terminal::RealClock>();
  } else {
    auto simulated = std::make_unique<terminal::SimulatedClock>();
    skipping_clock = simulated.get();
    clock_owner = std::move(simulated);
  }
  terminal::Clock& clock = *clock_owner;
  // Every line of the event log, this program's and its libraries', carries
  // this clock's time.
  terminal::SetProgramClock(&clock);
  struct ClockUnregistered {
    ~ClockUnregistered() { terminal::SetProgramClock(nullptr); }
  } clock_unregistered;
  terminal::ClockThread main_thread(clock);
  main_thread.Bind();
  ui::WindowSystem windows(clock, static_cast<int>(profile.screen_width), static_cast<int>(profile.screen_height));
  windows.SetEventSink([&](const std::string& event) { device->events().Append("rlift", event); });
  // Other programs running on the terminal, whose windows closing
  // applications asks to close.
  for (const auto& other : profile.windows) {
    ui::ForeignWindow window;
    window.title = other.title;
    window.hung = other.answer == terminal::OtherProgramWindow::Answer::kHangs;
    window.closes_on_request = other.answer == terminal::OtherProgramWindow::Answer::kCloses;
    windows.AddForeignWindow(window);
  }
  // The hand-held shell's task bar and input-panel button, on the terminals
  // of the builds that hide them through the shell.
  std::unique_ptr<ui::ShellScreen> shell;
  if (build.screens->full_screen == FullScreenForm::kShell ||
      build.screens->full_screen == FullScreenForm::kShellAtLayout) {
    shell = std::make_unique<ui::ShellScreen>(
        windows, [&](const std::string& event) { device->events().Append("shell", event); });
  }
  // The panel as a person watching the terminal sees it.
  platform::device::hardware::ScreenSaver screen_saver(
      folder / "screen.png", static_cast<std::uint32_t>(windows.screen_width()),
      static_cast<std::uint32_t>(windows.screen_height()), platform::device::hardware::PixelLayout::kRgb565,
      [&windows](platform::device::hardware::FrameBuffer& panel) { windows.Render(panel); });
  windows.SetScreenSaver(&screen_saver);
  // What stands on the screen while the terminal's clock skips a wait (a
  // countdown's second, a settle time) is what a person would have looked
  // at for that long: it is saved before the skip.
  if (skipping_clock != nullptr) {
    skipping_clock->SetBeforeSkip([&screen_saver] {
      if (screen_saver.Unsaved()) screen_saver.Flush();
    });
  }
  struct SaverDetached {
    ui::WindowSystem& windows;
    terminal::SimulatedClock* clock;
    ~SaverDetached() {
      windows.SetScreenSaver(nullptr);
      if (clock != nullptr) clock->SetBeforeSkip(nullptr);
    }
  } saver_detached{windows, skipping_clock};
  std::mutex last_status_mutex;  // status lines come from the job's threads
  std::string last_status;       // the status lines last shown, for the console
  std::wstring missing_file;     // the package file a -908 did not find, for the console

  core::FileTrace file_trace(device->DebugLogPath());
  // What this build traces: every line, only its flash back-end layer's, or
  // nothing.
  core::Trace* trace = build.trace == TraceLevel::kFull ? &file_trace : nullptr;
  core::Trace* flash_trace = build.trace == TraceLevel::kNone ? nullptr : &file_trace;
  core::ClientState state;
  core::ConfigEnvironment config{device->files(), device->registry(), trace, {}};
  terminal::TerminalProcesses programs(folder, device->files(), device->events());
  core::ForeignWindowList foreign_windows(windows);
  core::TerminalJobSteps steps(core::TerminalStepServices{device->files(), trace, &device->events(), &state,
                                                          &programs, &foreign_windows, &clock});
  config.prepare_device = [&] { steps.PrepareDevice(); };
  BuildContext config_context{*device, windows, clock, flash_trace};
  if (build.adapter_lookup != AdapterLookup::kRegistryWalk) {
    if (!strategies.locate_adapter) {
      std::fprintf(stderr, "%s: this build's adapter lookup is missing\n", program.c_str());
      return Exit(*device, -1);
    }
    config.locate_adapter = [&](std::wstring* adapter) { return strategies.locate_adapter(config_context, adapter); };
  }
  config.own_hash_group = strategies.own_hash_group;

  core::WinMainEnvironment environment{windows, processes, module_path, profile.os_major, config, trace, {}, {}, {}};
  environment.event = [&](const std::string& event) { device->events().Append("rlift", event); };
  environment.restore_system_config = [&] { steps.RestoreSystemConfig(); };
  environment.run_status_dialog = [&](core::ClientState& loaded, ui::Window main_window) {
    // The main window is in the terminal's process table while it runs the
    // status dialog.
    processes.SetWindow(core::kMainWindowClass, L"");
    struct WindowGone {
      terminal::FolderProcessTable& table;
      ~WindowGone() { table.SetWindow(L"", L""); }
    } window_gone{processes};
    std::printf("%s mode, %zu partitions%s\n", loaded.networkMode ? "network" : "local", loaded.entryCount,
                loaded.garSize != 0 ? " (GAR archive first)" : "");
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
    auto script = device->LoadDriverScript(&error).value_or(terminal::DriverScript{});
    // The driver writes through the staged flash library when that is one;
    // otherwise the scripted stand-in answers (and records) every request.
    std::unique_ptr<terminal::FlashDriverBackEnd> back_end;
    // A build that stages its files flashes nothing: no flash library.
    if (auto library = build.staging.staged ? std::nullopt : device->files().Resolve(L"\\Windows\\RomScribe.dll")) {
      std::string load_error;
      back_end = platform::device::romscribe_backend::RomScribeBackEnd::Load(*library, &load_error);
      if (!back_end) {
        std::fprintf(stderr, "%s: \\Windows\\RomScribe.dll did not load (%s); the flash driver only "
                     "records the requests, nothing reaches the flash\n", program.c_str(), load_error.c_str());
      }
    }
    if (trace != nullptr) {
      trace->Format("rlift flash driver back-end: %s\r\n", back_end ? "RomScribe.dll" : "scripted stand-in");
    }
    if (!back_end) {
      back_end = std::make_unique<terminal::RecordingFlashBackEnd>(script, &device->events());
    }
    terminal::Rsx1StreamDevices devices(device->registry(), device->files(), script, *back_end);
    core::FlashBackEndLayer stream_layer(devices, flash_trace, build);
    BuildContext context{*device, windows, clock, flash_trace};
    std::unique_ptr<FlashBackEnd> own_flash = strategies.flash_back_end ? strategies.flash_back_end(context) : nullptr;
    if (build.flash_back_end != FlashBackEndKind::kStreamDriver && !own_flash) {
      std::fprintf(stderr, "%s: this build's flash back end is missing\n", program.c_str());
      return -1;
    }
    FlashBackEnd& layer = own_flash ? *own_flash : stream_layer;
    std::unique_ptr<Indicators> indicators = strategies.indicators ? strategies.indicators(context) : nullptr;
    std::unique_ptr<Reboot> reboot = strategies.reboot ? strategies.reboot(context) : nullptr;
    if (build.extras->indicators && !indicators) {
      std::fprintf(stderr, "%s: this build's indicators are missing\n", program.c_str());
      return -1;
    }
    std::unique_ptr<ExecutablesStep> executables =
        strategies.executables ? strategies.executables(context) : nullptr;
    if (build.extras->executables_step && !executables) {
      std::fprintf(stderr, "%s: this build's executables step is missing\n", program.c_str());
      return -1;
    }
    terminal::AgentStandIn agent(device->files(), device->events());
    core::Screens::Settings settings;
    settings.layout = build.screens;
    settings.oem_text = profile.oem_info;
    settings.soft_key1 = loaded.softKey1;
    settings.soft_key2 = loaded.softKey2;
    settings.read_config_item = [&](std::uint32_t* item) {
      return terminal::ReadConfigurationItem(profile, &device->events(), 7, item);
    };
    settings.trace = trace;
    if (shell) {
      settings.sh_full_screen = [&](ui::Window window, std::uint32_t flags) {
        return shell->SHFullScreen(window, flags);
      };
    }
    settings.on_status = [&](const std::wstring& line1, const std::wstring& line2) {
      const std::string shown = terminal::ToUtf8(line1) + " | " + terminal::ToUtf8(line2);
      {
        std::lock_guard lock(last_status_mutex);
        last_status = shown;
      }
      device->events().Append("rlift", "status " + shown);
    };
    // Where each dialog shows itself when it starts, for a person reading
    // the log: its rectangle and whether it stays on top.
    settings.on_place = [&](std::string_view which, ui::Window dialog) {
      const ui::Rect at = windows.Position(dialog);
      device->events().Append("screen", std::string(which) + " dialog at " + std::to_string(at.x) + "," +
                                            std::to_string(at.y) + " " + std::to_string(at.width) + "x" +
                                            std::to_string(at.height) +
                                            ((windows.Style(dialog) & ui::kStyleTopmost) != 0 ? " topmost" : ""));
    };
    core::Screens screens(windows, settings);
    steps.SetScreen(
        [&](std::wstring_view line1, std::wstring_view line2) {
          screens.SetStatusLines(std::wstring(line1).c_str(), std::wstring(line2).c_str());
        },
        [&] { screens.MakeFullScreen(); });
    ScreenStatusLines net_status(screens);
    WindowMessageBoxes net_boxes(windows);
    core::NetSettings net_settings;
    if (const char* port = std::getenv("ROMLIFT_TFTP_PORT")) {
      net_settings.tftp_port = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
    }
    if (const char* timeout = std::getenv("ROMLIFT_NET_TIMEOUT_MS")) {
      const unsigned long milliseconds = std::strtoul(timeout, nullptr, 10);
      if (milliseconds > 0 && milliseconds <= 30000) {
        net_settings.receive_timeout = std::chrono::milliseconds(milliseconds);
        net_settings.accept_timeout = std::chrono::milliseconds(milliseconds);
      }
    }
    net_settings.variant = build.net;
    if (build.staging.staged) {
      net_settings.reply_buffer_size = 65535;
      if (!build.staging.pause_before_fetch) {
        net_settings.fetch_pause = std::chrono::milliseconds(0);
      }
    }
    net_settings.tls.certificate_stores = folder;
    net_settings.tls.store_call = build.net->store_opening == StoreOpening::kCertOpenSystemStore
                                      ? terminal::SystemStoreCall::kCertOpenSystemStoreW
                                      : terminal::SystemStoreCall::kCertOpenStore;
    net_settings.tls.events = &device->events();
    if (trace != nullptr) {
      net_settings.tls.trace = [trace](std::string_view line) {
        trace->Format("rlift %.*s\r\n", static_cast<int>(line.size()), line.data());
      };
    }
    platform::device::net::PosixSockets sockets;
    core::ServerTransfer transfer(sockets, clock, device->files(), net_status, net_boxes, net_settings);
    core::JobEnvironment job_environment{device->files(), layer, agent, clock, screens, steps, &transfer, trace,
                                         {}, {}, {}, {}};
    job_environment.power_status = [&] { return ReadPower(folder / "profile.txt", profile); };
    job_environment.reset_idle_timer = [&] { device->events().Append("power", "idle timer reset"); };
    job_environment.event = [&](const std::string& text) { device->events().Append("rlift", text); };
    job_environment.free_space = [&](std::wstring_view where) -> std::optional<std::uint64_t> {
      auto host = device->files().Resolve(where);
      std::error_code ec;
      auto space = host ? std::filesystem::space(*host, ec) : std::filesystem::space_info{};
      if (!host || ec) {
        return std::nullopt;
      }
      return space.available;
    };
    std::unique_ptr<RadioSteps> radio = strategies.radio ? strategies.radio(context) : nullptr;
    if (build.extras->radio_power && !radio) {
      std::fprintf(stderr, "%s: this build's radio step is missing\n", program.c_str());
      return -1;
    }
    core::UpdateJob* running_job = nullptr;
    BuildJobRun own_run;
    if (strategies.job_run) {
      JobRunContext run_context{context,
                                loaded,
                                screens,
                                steps,
                                loaded.networkMode ? &transfer : nullptr,
                                job_environment.power_status,
                                job_environment.free_space,
                                [&running_job] { return running_job == nullptr || running_job->BatteryDialogAborts(); },
                                trace};
      own_run = strategies.job_run(run_context);
    }
    if (build.staging.staged && !own_run.run) {
      std::fprintf(stderr, "%s: this build's run of the job is missing\n", program.c_str());
      return -1;
    }
    core::UpdateJob job(loaded, job_environment, build,
                        core::JobStrategies{indicators.get(), reboot.get(), own_run.run.get(), radio.get(),
                                            executables.get()});
    running_job = &job;
    Finished finished;
    std::thread answering;
    if (answer_abort) {
      answering =
          std::thread([&] { AnswerWithAbort(windows, screens, job, finished, screen_saver); });
    }
    job.RunStatusDialog(main_window);
    missing_file = job.missingFile();
    finished.Set();
    if (answering.joinable()) {
      answering.join();
    }
    screen_saver.Flush();
    if (!job.rebooted() && own_run.after_status_dialog && own_run.after_status_dialog()) {
      device->events().Append("rlift", "terminal reset by the reboot");
    }
    if (job.rebooted()) {
      device->events().Append("rlift", "terminal reset by the reboot");
    } else if (shell) {
      screens.RestoreShell();
      if (windows.IsVisible(shell->task_bar()) && windows.IsVisible(shell->sip_button())) {
        device->events().Append("shell", "task bar and input-panel button shown");
      }
    }
    return job.jobResult();
  };

  int code = -1;
  if (strategies.shell) {
    BuildContext context{*device, windows, clock, flash_trace};
    ShellSteps startup_steps;
    startup_steps.other_instance = processes.AnotherInstanceRuns(processes.Snapshot(), own_name + own_extension);
    startup_steps.process_table = &processes;
    startup_steps.os_major = profile.os_major;
    startup_steps.os_minor = profile.os_minor;
    int job_result = -1;
    startup_steps.load_config = [&] { return core::LoadConfig(command_line, config, state, build); };
    startup_steps.run_main_window = [&] {
      ui::Window main_window = windows.CreateDialog(ui::kNoWindow, core::kMainWindowClass);
      if (main_window == ui::kNoWindow) {
        return false;
      }
      job_result = environment.run_status_dialog(state, main_window);
      windows.DestroyWindow(main_window);
      return true;
    };
    startup_steps.clean_up = [&] { steps.RestoreSystemConfig(); };
    startup_steps.job_result = [&] { return job_result; };
    code = strategies.shell(context, startup_steps);
    environment.other_instance = startup_steps.other_instance;
  } else {
    code = core::WinMain(environment, command_line, state, build, profile.os_minor);
  }
  for (const auto& box : windows.MessageBoxes()) {
    std::fprintf(stderr, "%s\n", terminal::ToUtf8(box.text).c_str());
  }
  if (!config.rejected.empty()) {
    std::fprintf(stderr, "%s: not accepted: %s\n", program.c_str(), terminal::ToUtf8(config.rejected).c_str());
  }
  if (code < 0) {
    // The exit status keeps only 8 bits of the code: say it whole, with what
    // the screen said last (the README's table tells what to check).
    std::string culprit;
    if (environment.other_instance) {
      culprit = "; another client (" + terminal::ToUtf8(own_name + own_extension) +
                ") runs on this terminal: it goes on, this one ends";
    } else if (code == core::kErrFileAccess && !missing_file.empty()) {
      culprit = "; not found: " + terminal::ToUtf8(missing_file);
    }
    std::fprintf(stderr, "%s: ended with %d%s%s%s\n", program.c_str(), code,
                 last_status.empty() ? "" : ", last status: ", last_status.c_str(),
                 culprit.c_str());
  }
  return Exit(*device, code);
}

}  // namespace client::targets
