// The worker/wait protocol of long operations.  The caller hands a routine
// to RunWaitOperation; the wait dialog is shown modally, starts the routine
// on a worker thread, shows each step's text, and closes once the worker
// has ended it; only then does the caller read the worker's status.  The
// GUI supplies a real dialog; HeadlessWaitDialog serves tests and any
// front end without windows.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace builder::core {

struct BuilderState;

// A GUI implementation must hand SetStatusLine over to its user-interface
// thread (it is called by the worker), and RunModal must return only after
// the worker's writes are visible to the caller (joining the worker, as
// HeadlessWaitDialog does, or a lock around the end message).
class WaitDialog {
 public:
  virtual ~WaitDialog() = default;
  // Shows the dialog and runs `worker` on a thread of its own; returns once
  // End() has been called (by the worker, when it has finished).
  virtual void RunModal(std::function<void()> worker) = 0;
  // Replaces the dialog's status line.
  virtual void SetStatusLine(std::string_view text) = 0;
  // The worker's "finished" message: closes the dialog.
  virtual void End() = 0;
};

// Runs `routine` behind `dialog`: `workerStatus` := 0, then the routine's
// status; a non-zero status is shown with ShowErrorBox once the dialog has
// closed.  Returns `workerStatus`.
std::int32_t RunWaitOperation(BuilderState& state, WaitDialog& dialog,
                              const std::function<std::int32_t()>& routine);

// Replaces the wait dialog's status line while a wait dialog is shown;
// otherwise (batch runs) the text is dropped.
void SetWaitStatus(BuilderState& state, std::string_view text);

class HeadlessWaitDialog : public WaitDialog {
 public:
  void RunModal(std::function<void()> worker) override;
  void SetStatusLine(std::string_view text) override;
  void End() override;

  // Every status line shown, in order.
  std::vector<std::string> StatusLines() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool end_requested_ = false;
  std::vector<std::string> lines_;
};

}  // namespace builder::core
