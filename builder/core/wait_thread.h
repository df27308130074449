// The wait dialog's thread handling for a front end with an event loop.
// The worker runs on a thread of its own and never touches a window: its
// status texts and its end reach the user-interface thread through `post`,
// which must run the closures there in the order given.  The end joins the
// worker on that thread before the dialog closes, so the caller reads the
// worker's results only after the join, and the user cannot close the
// dialog (Esc, its close box) while the worker still runs.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "builder/core/wait.h"

namespace builder::core {

class ThreadedWait : public WaitDialog {
 public:
  // The dialog's window: a modal loop, its status line, its end.
  class View {
   public:
    virtual ~View() = default;
    // Shows the dialog and returns once CloseModal has been called.
    virtual void RunModalLoop() = 0;
    virtual void ShowStatus(const std::string& text) = 0;
    virtual void CloseModal() = 0;
  };
  using Post = std::function<void(std::function<void()>)>;

  ThreadedWait(View& view, Post post) : view_(view), post_(std::move(post)) {}
  ~ThreadedWait() override;

  void RunModal(std::function<void()> worker) override;
  void SetStatusLine(std::string_view text) override;
  void End() override;

  // Whether a request of the user to close the dialog may be granted: only
  // once the worker has been joined.
  bool MayClose() const { return !running_.load(); }
  bool Running() const { return running_.load(); }

 private:
  View& view_;
  Post post_;
  std::thread worker_;
  std::atomic<bool> running_{false};
};

}  // namespace builder::core
