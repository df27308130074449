/*
 * Runs a routine behind a wait dialog. RunWaitOperation publishes the dialog through the state's
 * atomic pointer so that SetWaitStatus calls from the worker reach it, and clears the pointer once
 * the dialog has closed. HeadlessWaitDialog starts the worker, sleeps until End, then joins it.
 */
#include "builder/core/wait.h"

#include <thread>

#include "builder/core/builder_state.h"
#include "builder/core/status.h"

namespace builder::core {

std::int32_t RunWaitOperation(BuilderState& state, WaitDialog& dialog,
                              const std::function<std::int32_t()>& routine) {
  state.workerStatus = 0;
  state.waitDialog.store(&dialog);
  dialog.RunModal([&] {
    state.workerStatus = routine();
    dialog.End();
  });
  // Cleared before the error box, so later status texts are dropped instead of going to a dialog
  // that has closed.
  state.waitDialog.store(nullptr);
  if (state.workerStatus != 0) ShowErrorBox(state, FormatStatusText(state, state.workerStatus));
  return state.workerStatus;
}

void SetWaitStatus(BuilderState& state, std::string_view text) {
  if (WaitDialog* dialog = state.waitDialog.load()) dialog->SetStatusLine(text);
}

void HeadlessWaitDialog::RunModal(std::function<void()> worker) {
  {
    std::lock_guard lock(mutex_);
    end_requested_ = false;
  }
  // Unlike a detached worker, this one is joined: the dialog must not be
  // destroyed while the worker may still touch it.
  std::thread thread(std::move(worker));
  {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups, and an End that ran before this wait began.
    ended_.wait(lock, [this] { return end_requested_; });
  }
  thread.join();
}

void HeadlessWaitDialog::SetStatusLine(std::string_view text) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(text);
}

void HeadlessWaitDialog::End() {
  std::lock_guard lock(mutex_);
  end_requested_ = true;
  ended_.notify_all();
}

std::vector<std::string> HeadlessWaitDialog::StatusLines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace builder::core
