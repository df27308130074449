// Other programs on the terminal as the kernel's process calls reach them:
// applications already running (AlertTray and the like) that answer a close
// request, ignore it or hang; programs a test puts in place for CreateProcess
// that record their command line and end with a given code after a given
// time; and the handles, waits and window-class look-ups over both.  Given
// the terminal's process table, snapshots and window-class look-ups also see
// the other processes of the terminal (other clients and the programs they
// started) after these.
//
// Everything runs on the program's clock: a process ends at a time on it (a
// test program `run_time` after its start, an application `close_time` after
// it agreed to close, or when it is terminated), and a wait for a process
// ends at that time or at its time-out, whichever comes first.  Starts,
// close requests, ends and terminations go to the event log, stamped with
// that clock:
//
//   process start \Temp\cradle.exe "-p 3" at 2000 ms
//   process close request AlertTray.exe (ignored) at 0 ms
//   process terminated AlertTray.exe code 0 at 5000 ms
//   process exit \Temp\cradle.exe code 5 at 32000 ms
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/process_table.h"

namespace platform::device::terminal {

class EventLog;
struct DeviceProfile;

using KernelHandle = std::uint32_t;  // 0: no handle
constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
constexpr std::uint32_t kWaitObject0 = 0;
constexpr std::uint32_t kWaitTimeout = 0x102;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr std::uint32_t kStillActive = 259;
constexpr std::uint32_t kProcessTerminate = 0x0001;
constexpr std::uint32_t kProcessAllAccess = 0x001F0FFF;

// How an application answers WM_CLOSE.
enum class CloseAnswer { kCloses, kIgnoresClose, kHangs };

struct ApplicationSpec {
  std::wstring exe;           // executable name, e.g. "AlertTray.exe"
  std::wstring window_class;  // of its top-level window; empty: no window
  CloseAnswer answer = CloseAnswer::kCloses;
  Milliseconds close_time{200};  // from the request to the end, when it closes
  // OpenProcess is refused for any of these access masks (an access check a
  // test wants to see fail); empty: every open succeeds.
  std::vector<std::uint32_t> refused_access;
};

// A program file that CreateProcess can start.
struct TestProgram {
  std::wstring path;  // device path, compared without regard to case
  std::uint32_t exit_code = 0;
  Milliseconds run_time{0};
  // An application rather than a run: it keeps running until it is closed
  // or terminated, with a window of this class answering as `answer`.
  bool keeps_running = false;
  std::wstring window_class;
  CloseAnswer answer = CloseAnswer::kCloses;
};

// One CreateProcess as the terminal saw it.
struct ProcessStart {
  std::wstring application;
  std::wstring command_line;
  std::int64_t at_ms = 0;
};

class DeviceApplications {
 public:
  DeviceApplications(const EventLog* events, Clock& clock);
  ~DeviceApplications();
  DeviceApplications(const DeviceApplications&) = delete;
  DeviceApplications& operator=(const DeviceApplications&) = delete;

  // Set-up by a test or the terminal's profile.
  std::uint32_t Launch(ApplicationSpec spec);  // an application that already runs; its id
  void AddProgram(TestProgram program);
  void FailSnapshots(bool fail);
  // The terminal's process table, whose processes (this one among them, once
  // it has entered itself) come after the applications here; none: only
  // these are seen.  It must outlive this object.
  void SeeTerminalProcesses(const ProcessTable* table);

  // What a toolhelp snapshot lists: the running processes in start order,
  // then the terminal's; nothing when no snapshot can be taken.
  std::optional<std::vector<ProcessEntry>> Snapshot();

  // 0 when there is no such running process or the access is refused.
  KernelHandle OpenProcess(std::uint32_t access, std::uint32_t process_id);
  // Posts WM_CLOSE to the process's top-level windows; the number of windows.
  int PostCloseToWindows(std::uint32_t process_id);
  // The process id of the first running process with a top-level window of
  // that class, an application here before the terminal's other processes;
  // 0 when there is none.  Windows of this program (its own window system)
  // are found there, not here.
  std::uint32_t FindWindowByClass(std::wstring_view window_class);
  // Brings that process's window to the front (the event log shows it).
  void SetForegroundWindow(std::uint32_t process_id);

  // Starts a test program; false (nothing started, the start logged as
  // refused) when there is no program at that path.
  bool CreateProcess(std::wstring_view application, std::wstring_view command_line,
                     KernelHandle* process, KernelHandle* thread);
  // kWaitObject0 when the process ended in time, kWaitTimeout, or
  // kWaitFailed for a handle that is not a process's.
  std::uint32_t WaitForSingleObject(KernelHandle handle, std::uint32_t timeout_ms);
  bool TerminateProcess(KernelHandle handle, std::uint32_t exit_code);
  // kStillActive while it runs.
  bool GetExitCodeProcess(KernelHandle handle, std::uint32_t* exit_code);
  bool CloseHandle(KernelHandle handle);

  std::vector<ProcessStart> Starts() const;
  std::size_t OpenHandles() const;

 private:
  struct Proc {
    std::uint32_t id = 0;
    std::wstring exe;
    std::wstring path;  // started programs
    ApplicationSpec spec;
    std::optional<std::int64_t> ends_at;  // on the clock
    std::uint32_t exit_code = 0;
    bool end_logged = false;
    bool terminated = false;
  };
  struct HandleEntry {
    std::uint32_t process_id = 0;
    bool is_thread = false;
  };

  Proc* FindLocked(std::uint32_t id);
  bool RunningLocked(Proc& proc, std::int64_t now);
  void Log(const std::string& text) const;

  const EventLog* events_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Proc> processes_;  // ids grow, so start order
  std::vector<TestProgram> programs_;
  std::map<KernelHandle, HandleEntry> handles_;
  std::vector<ProcessStart> starts_;
  bool fail_snapshots_ = false;
  const ProcessTable* terminal_processes_ = nullptr;
  // Above every host process id (at most 2^22), which the terminal's
  // process table lists.
  std::uint32_t next_id_ = 0x401000;
  KernelHandle next_handle_ = 0x40;
};

// The applications the terminal's profile says run whenever a program
// starts there, each running and its program file ready for CreateProcess.
void RunProfileApplications(DeviceApplications& applications, const DeviceProfile& profile);

}  // namespace platform::device::terminal
