/*
 * Simulates processes on a terminal against a shared clock, with all state guarded by one mutex.
 * Profile applications enter through Launch and run until a close request or termination.
 * CreateProcess starts only registered test programs, which end after their run time unless they
 * keep running, and returns a process handle and a thread handle. A process counts as ended once
 * the clock reaches its end time; RunningLocked checks this lazily and logs the exit once.
 * Snapshots and window lookups then consult an optional terminal process table.
 */
#include "platform/device/terminal/applications.h"

#include <algorithm>
#include <cwctype>

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"

namespace platform::device::terminal {

namespace {

// Sizes are compared first so std::equal never reads past b; each character is lowered separately,
// so "App.EXE" equals "app.exe".
bool SameNoCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towlower(static_cast<wint_t>(x)) == std::towlower(static_cast<wint_t>(y));
         });
}

// Takes the text after the last backslash or slash, so "\Windows\app.exe" gives "app.exe"; a path
// with no separator is returned whole.
std::wstring FileName(std::wstring_view path) {
  auto slash = path.find_last_of(L"\\/");
  return std::wstring(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

const char* AnswerName(CloseAnswer answer) {
  switch (answer) {
    case CloseAnswer::kCloses:
      return "closes";
    case CloseAnswer::kIgnoresClose:
      return "ignored";
    case CloseAnswer::kHangs:
      return "not answered: hangs";
  }
  return "closes";
}

// A wait for a process whose end is not known yet is made in steps this long,
// so a termination from another thread is seen.
constexpr std::int64_t kUnknownEndStep = 60'000;

}  // namespace

// `events` may be null, in which case Log and exit records write nothing.
DeviceApplications::DeviceApplications(const EventLog* events, Clock& clock)
    : events_(events), clock_(clock) {}

DeviceApplications::~DeviceApplications() = default;

void DeviceApplications::Log(const std::string& text) const {
  if (events_ != nullptr) {
    events_->Append("process", text + " at " + std::to_string(clock_.Now().count()) + " ms");
  }
}

// No end time is set, so the process runs until a close request or TerminateProcess; ids advance
// by 4, and no handle is created.
std::uint32_t DeviceApplications::Launch(ApplicationSpec spec) {
  std::lock_guard lock(mutex_);
  Proc proc;
  proc.id = next_id_;
  next_id_ += 4;
  proc.exe = spec.exe;
  proc.spec = std::move(spec);
  processes_[proc.id] = proc;
  return proc.id;
}

void DeviceApplications::AddProgram(TestProgram program) {
  std::lock_guard lock(mutex_);
  programs_.push_back(std::move(program));
}

void DeviceApplications::FailSnapshots(bool fail) {
  std::lock_guard lock(mutex_);
  fail_snapshots_ = fail;
}

DeviceApplications::Proc* DeviceApplications::FindLocked(std::uint32_t id) {
  auto found = processes_.find(id);
  return found == processes_.end() ? nullptr : &found->second;
}

// With no end time, or before it, the process is running. At or after it, the process has ended,
// and the exit is logged once with the end time rather than the current time: if ends_at is 500,
// now 499 is running and now 500 logs "at 500 ms". Terminated processes are skipped because
// TerminateProcess logs its own record.
bool DeviceApplications::RunningLocked(Proc& proc, std::int64_t now) {
  if (!proc.ends_at || now < *proc.ends_at) {
    return true;
  }
  if (!proc.end_logged) {
    proc.end_logged = true;
    if (events_ != nullptr && !proc.terminated) {
      events_->Append("process", "exit " + ToUtf8(proc.path.empty() ? proc.exe : proc.path) +
                                     " code " + std::to_string(proc.exit_code) + " at " +
                                     std::to_string(*proc.ends_at) + " ms");
    }
  }
  return false;
}

void DeviceApplications::SeeTerminalProcesses(const ProcessTable* table) {
  std::lock_guard lock(mutex_);
  terminal_processes_ = table;
}

// Calls RunningLocked on every process, so taking a snapshot also logs pending exits. If the
// terminal table's snapshot was not created, the whole snapshot fails, the same as with
// FailSnapshots.
std::optional<std::vector<ProcessEntry>> DeviceApplications::Snapshot() {
  std::lock_guard lock(mutex_);
  if (fail_snapshots_) {
    return std::nullopt;
  }
  const std::int64_t now = clock_.Now().count();
  std::vector<ProcessEntry> running;
  for (auto& [id, proc] : processes_) {
    if (RunningLocked(proc, now)) {
      running.push_back({id, proc.exe, proc.spec.window_class, {}});
    }
  }
  if (terminal_processes_ != nullptr) {
    ProcessSnapshot others = terminal_processes_->Snapshot();
    if (!others.created) {
      return std::nullopt;
    }
    for (auto& other : others.processes) {
      running.push_back(std::move(other));
    }
  }
  return running;
}

// Returns 0 for unknown or ended processes, and when `access` exactly matches a refused value; the
// handle is a process handle, so it can be waited on or terminated.
KernelHandle DeviceApplications::OpenProcess(std::uint32_t access, std::uint32_t process_id) {
  std::lock_guard lock(mutex_);
  Proc* proc = FindLocked(process_id);
  if (proc == nullptr || !RunningLocked(*proc, clock_.Now().count())) {
    return 0;
  }
  const auto& refused = proc->spec.refused_access;
  if (std::find(refused.begin(), refused.end(), access) != refused.end()) {
    Log("open refused " + ToUtf8(proc->exe) + " access " + std::to_string(access));
    return 0;
  }
  KernelHandle handle = next_handle_;
  next_handle_ += 4;
  handles_[handle] = {process_id, false};
  Log("open " + ToUtf8(proc->exe) + " access " + std::to_string(access));
  return handle;
}

// Returns 1 for any running process that has a window, even one that ignores or hangs. Only
// kCloses sets an end, and only when none is set, so a repeated request never postpones it: now
// 1000 with close_time 300 ends at 1300 with code 0.
int DeviceApplications::PostCloseToWindows(std::uint32_t process_id) {
  std::lock_guard lock(mutex_);
  Proc* proc = FindLocked(process_id);
  const std::int64_t now = clock_.Now().count();
  if (proc == nullptr || proc->spec.window_class.empty() || !RunningLocked(*proc, now)) {
    return 0;
  }
  Log("close request " + ToUtf8(proc->exe) + " (" + AnswerName(proc->spec.answer) + ")");
  if (proc->spec.answer == CloseAnswer::kCloses && !proc->ends_at) {
    proc->ends_at = now + proc->spec.close_time.count();
    proc->exit_code = 0;
  }
  return 1;
}

// An empty class never matches the simulated processes, but it is still passed to the terminal
// table.
std::uint32_t DeviceApplications::FindWindowByClass(std::wstring_view window_class) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = clock_.Now().count();
  for (auto& [id, proc] : processes_) {
    if (!window_class.empty() && SameNoCase(proc.spec.window_class, window_class) &&
        RunningLocked(proc, now)) {
      return id;
    }
  }
  if (terminal_processes_ != nullptr) {
    if (auto other = terminal_processes_->FindWindowByClass(window_class)) {
      return other->id;
    }
  }
  return 0;
}

// Logs for any known id, whether or not the process is still running.
void DeviceApplications::SetForegroundWindow(std::uint32_t process_id) {
  std::lock_guard lock(mutex_);
  if (Proc* proc = FindLocked(process_id)) {
    Log("foreground " + ToUtf8(proc->exe) + " window " + ToUtf8(proc->spec.window_class));
    return;
  }
  if (terminal_processes_ != nullptr) {
    for (const auto& other : terminal_processes_->Snapshot().processes) {
      if (other.id == process_id && !other.window_class.empty()) {
        Log("foreground " + ToUtf8(other.exe) + " window " + ToUtf8(other.window_class));
        return;
      }
    }
  }
}

// The first registered program whose path matches case-insensitively is started. A program that
// keeps running gets no end time. The start is recorded for Starts even when the caller passes no
// handle pointers.
bool DeviceApplications::CreateProcess(std::wstring_view application,
                                       std::wstring_view command_line, KernelHandle* process,
                                       KernelHandle* thread) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = clock_.Now().count();
  auto program = std::find_if(programs_.begin(), programs_.end(), [&](const TestProgram& p) {
    return SameNoCase(p.path, application);
  });
  if (program == programs_.end()) {
    Log("cannot start " + ToUtf8(application));
    return false;
  }
  Proc proc;
  proc.id = next_id_;
  next_id_ += 4;
  proc.path = std::wstring(application);
  proc.exe = FileName(application);
  proc.spec.exe = proc.exe;
  proc.spec.window_class = program->window_class;
  proc.spec.answer = program->answer;
  if (!program->keeps_running) {
    proc.ends_at = now + program->run_time.count();
    proc.exit_code = program->exit_code;
  }
  processes_[proc.id] = proc;
  starts_.push_back({std::wstring(application), std::wstring(command_line), now});
  Log("start " + ToUtf8(application) + " \"" + ToUtf8(command_line) + "\"");
  // Two consecutive handles: the process handle and, 4 above it, the thread handle; both count in
  // OpenHandles until closed.
  KernelHandle first = next_handle_;
  next_handle_ += 8;
  handles_[first] = {proc.id, false};
  handles_[first + 4] = {proc.id, true};
  if (process != nullptr) {
    *process = first;
  }
  if (thread != nullptr) {
    *thread = first + 4;
  }
  return true;
}

// Waiting on a thread handle or an unknown handle fails; a process that is gone or has ended
// signals at once.
std::uint32_t DeviceApplications::WaitForSingleObject(KernelHandle handle,
                                                      std::uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  auto entry = handles_.find(handle);
  if (entry == handles_.end() || entry->second.is_thread) {
    return kWaitFailed;
  }
  const std::uint32_t id = entry->second.process_id;
  const bool limited = timeout_ms != kInfinite;
  const std::int64_t deadline = clock_.Now().count() + (limited ? timeout_ms : 0);
  for (;;) {
    Proc* proc = FindLocked(id);
    const std::int64_t now = clock_.Now().count();
    if (proc == nullptr || !RunningLocked(*proc, now)) {
      return kWaitObject0;
    }
    if (limited && now >= deadline) {
      return kWaitTimeout;
    }
    // Sleeps until the known end, or in 60000 ms steps when no end is set, capped by the deadline
    // and never under 1 ms. Example: now 100, end 400, timeout 200 gives deadline 300 and a 200 ms
    // sleep, then a timeout at 300.
    std::int64_t until = proc->ends_at ? *proc->ends_at : now + kUnknownEndStep;
    if (limited) {
      until = std::min(until, deadline);
    }
    // The lock is released during the sleep so another thread can terminate or close the process;
    // the process is looked up again after relocking.
    lock.unlock();
    clock_.SleepFor(Milliseconds(std::max<std::int64_t>(until - now, 1)));
    lock.lock();
  }
}

bool DeviceApplications::TerminateProcess(KernelHandle handle, std::uint32_t exit_code) {
  std::lock_guard lock(mutex_);
  auto entry = handles_.find(handle);
  if (entry == handles_.end() || entry->second.is_thread) {
    return false;
  }
  Proc* proc = FindLocked(entry->second.process_id);
  const std::int64_t now = clock_.Now().count();
  if (proc == nullptr || !RunningLocked(*proc, now)) {
    return false;
  }
  // Marking the end as already logged keeps RunningLocked from adding an exit record next to the
  // "terminated" one.
  proc->ends_at = now;
  proc->exit_code = exit_code;
  proc->terminated = true;
  proc->end_logged = true;
  Log("terminated " + ToUtf8(proc->exe) + " code " + std::to_string(exit_code));
  return true;
}

bool DeviceApplications::GetExitCodeProcess(KernelHandle handle, std::uint32_t* exit_code) {
  std::lock_guard lock(mutex_);
  auto entry = handles_.find(handle);
  if (entry == handles_.end() || entry->second.is_thread) {
    return false;
  }
  Proc* proc = FindLocked(entry->second.process_id);
  if (proc == nullptr) {
    return false;
  }
  *exit_code = RunningLocked(*proc, clock_.Now().count()) ? kStillActive : proc->exit_code;
  return true;
}

bool DeviceApplications::CloseHandle(KernelHandle handle) {
  std::lock_guard lock(mutex_);
  // Only forgets the handle; the process keeps running.
  return handles_.erase(handle) == 1;
}

std::vector<ProcessStart> DeviceApplications::Starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::size_t DeviceApplications::OpenHandles() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

void RunProfileApplications(DeviceApplications& applications, const DeviceProfile& profile) {
  for (const auto& application : profile.applications) {
    // Any answer other than closes or ignores maps to kHangs.
    const CloseAnswer answer = application.answer == OtherProgramWindow::Answer::kCloses
                                   ? CloseAnswer::kCloses
                               : application.answer == OtherProgramWindow::Answer::kIgnoresClose
                                   ? CloseAnswer::kIgnoresClose
                                   : CloseAnswer::kHangs;
    ApplicationSpec spec;
    spec.exe = FileName(application.path);
    spec.window_class = application.window_class;
    spec.answer = answer;
    applications.Launch(std::move(spec));
    TestProgram program;
    program.path = application.path;
    program.keeps_running = true;
    program.window_class = application.window_class;
    program.answer = answer;
    // Registering the same path as a program means a later CreateProcess of it starts another
    // instance, which also never ends on its own.
    applications.AddProgram(std::move(program));
  }
}

}  // namespace platform::device::terminal
