/*
 * Hands rlift_g's executables step its environment, and lets updaters run as programs on the
 * terminal behind a process-and-thread handle interface. PerformExecutables builds the environment
 * and settings on every call from the injected collaborators and the per-run context.
 * CreateProcess starts a program and gives out two new handles that point to one shared Running
 * record. The wait and exit-code calls find that record under the mutex and fill in its end state.
 * CloseHandle removes one map entry, and the record lives on while the other handle or a caller
 * still holds it.
 */
#include "client/targets/rlift_g/updaters.h"

#include <chrono>
#include <vector>

namespace client::targets::rlift_g {

namespace terminal = platform::device::terminal;

void Updaters::PerformExecutables(const ExecutablesContext& context) {
  // The status and AC line status come from this run's context, so each call sees its own values.
  ExecutablesEnvironment environment{
      files_, programs_, clock_, context.status, context.ac_line_status, trace_};
  ExecutablesSettings settings;
  settings.networkMode = context.network_mode;
  settings.garDir = std::wstring(context.gar_dir);
  settings.names = names_;
  rlift_g::PerformExecutables(environment, settings);
}

bool TerminalPrograms::CreateProcess(std::wstring_view application, std::wstring_view command_line,
                                     terminal::KernelHandle* process,
                                     terminal::KernelHandle* thread) {
  std::vector<std::wstring> arguments;
  // An empty command line gives the program no arguments at all rather than one empty argument.
  if (!command_line.empty()) {
    arguments.emplace_back(command_line);
  }
  std::unique_ptr<terminal::Process> started = table_.Start(application, arguments);
  // On failure, neither output handle is written.
  if (!started) {
    return false;
  }
  auto running = std::make_shared<Running>();
  running->process = std::move(started);
  // The lock is taken only after the start, so a slow start does not block other handle calls.
  std::lock_guard lock(mutex_);
  *process = next_++;
  *thread = next_++;
  // Handles count up from 0x100 in pairs: the first start gets process 0x100 and thread 0x101, the
  // next gets 0x102 and 0x103.
  handles_[*process] = running;
  handles_[*thread] = running;
  return true;
}

std::shared_ptr<TerminalPrograms::Running> TerminalPrograms::Find(terminal::KernelHandle handle) {
  std::lock_guard lock(mutex_);
  auto found = handles_.find(handle);
  // It returns a shared copy, so the record stays alive after the lock is released even if
  // CloseHandle runs at the same time.
  return found == handles_.end() ? nullptr : found->second;
}

std::uint32_t TerminalPrograms::WaitForSingleObject(terminal::KernelHandle handle,
                                                    std::uint32_t timeout_ms) {
  std::shared_ptr<Running> running = Find(handle);
  if (!running) {
    return terminal::kWaitFailed;
  }
  if (!running->ended) {
    // A finite timeout that runs out reports a timeout and leaves the record as it was; kInfinite
    // goes straight to the blocking Wait.
    if (timeout_ms != terminal::kInfinite &&
        !running->process->WaitFor(std::chrono::milliseconds(timeout_ms))) {
      return terminal::kWaitTimeout;
    }
    running->exit_code = running->process->Wait();
    // Once ended is set, later waits return at once without touching the process.
    running->ended = true;
  }
  return terminal::kWaitObject0;
}

bool TerminalPrograms::GetExitCodeProcess(terminal::KernelHandle handle, std::uint32_t* exit_code) {
  std::shared_ptr<Running> running = Find(handle);
  if (!running) {
    return false;
  }
  // Before the program has ended, the call still succeeds and reports the still-active code.
  if (!running->ended) {
    *exit_code = terminal::kStillActive;
    return true;
  }
  // A program killed by a signal has no code of its own to give.
  if (!running->exit_code) {
    return false;
  }
  *exit_code = *running->exit_code;
  return true;
}

bool TerminalPrograms::CloseHandle(terminal::KernelHandle handle) {
  std::lock_guard lock(mutex_);
  // It returns false for an unknown or already closed handle; closing one handle of a pair leaves
  // the other usable.
  return handles_.erase(handle) != 0;
}

}  // namespace client::targets::rlift_g
