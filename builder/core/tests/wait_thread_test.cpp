// The wait dialog's thread handling against an event loop of the test's
// own: status texts arrive on the loop's thread in order, the user cannot
// close the dialog while the worker runs, and the caller reads the
// worker's status only after the join.  Run under the thread sanitizer.
#include "builder/core/wait_thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "builder/core/builder_state.h"
#include "builder/core/status.h"
#include "builder/core/wait.h"

namespace builder::core {
namespace {

// A user-interface thread's queue and modal loop.
class LoopView : public ThreadedWait::View {
 public:
  void Post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    ready_.notify_one();
  }

  void RunModalLoop() override {
    loopThread = std::this_thread::get_id();
    closed_ = false;
    while (!closed_) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }
  void ShowStatus(const std::string& text) override {
    EXPECT_EQ(std::this_thread::get_id(), loopThread) << "status shown off the loop's thread";
    shown.push_back(text);
    if (onStatus) onStatus(text);
  }
  void CloseModal() override { closed_ = true; }

  std::thread::id loopThread;
  std::vector<std::string> shown;
  std::function<void(const std::string&)> onStatus;

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
};

class Boxes : public MessageSink {
 public:
  void ShowWarning(std::string_view, std::string_view text) override { shown.emplace_back(text); }
  std::vector<std::string> shown;
};

class ThreadedWaitTest : public ::testing::Test {
 protected:
  ThreadedWaitTest()
      : wait_(view_, [this](std::function<void()> task) { view_.Post(std::move(task)); }) {
    state_.messages = &boxes_;
  }
  BuilderState state_;
  Boxes boxes_;
  LoopView view_;
  ThreadedWait wait_;
};

TEST_F(ThreadedWaitTest, StatusTextsReachTheLoopInOrderAndTheResultAfterTheJoin) {
  std::thread::id workerThread;
  const auto status = RunWaitOperation(state_, wait_, [&] {
    workerThread = std::this_thread::get_id();
    SetWaitStatus(state_, "Building response file");
    SetWaitStatus(state_, "Creating package file");
    state_.SetError("/out/pkg.apf");
    return 2;
  });
  EXPECT_NE(workerThread, view_.loopThread);
  EXPECT_EQ(view_.shown,
            (std::vector<std::string>{"Building response file", "Creating package file"}));
  EXPECT_EQ(status, 2);
  EXPECT_EQ(boxes_.shown,
            std::vector<std::string>{"[2] Error occured while writing file - /out/pkg.apf"});
  EXPECT_EQ(state_.waitDialog.load(), nullptr);
  EXPECT_TRUE(wait_.MayClose());
  // Without a dialog shown the texts are dropped.
  SetWaitStatus(state_, "after the end");
  EXPECT_EQ(view_.shown.size(), 2u);
}

TEST_F(ThreadedWaitTest, CloseRefusedWhileTheWorkerRunsAndASecondCommandRuns) {
  std::latch userTriedToClose(1);
  std::vector<bool> mayClose;
  view_.onStatus = [&](const std::string&) {
    mayClose.push_back(wait_.MayClose());
    userTriedToClose.count_down();
  };
  int written = 0;
  const auto first = RunWaitOperation(state_, wait_, [&] {
    SetWaitStatus(state_, "Uploading package");
    // The worker goes on only after the user's close was refused.
    userTriedToClose.wait();
    written = 41;
    return 0;
  });
  EXPECT_EQ(mayClose, std::vector<bool>{false});
  EXPECT_EQ(first, 0);
  EXPECT_EQ(written, 41) << "read after the join";
  EXPECT_TRUE(boxes_.shown.empty()) << "success shows nothing";

  view_.onStatus = nullptr;
  const auto second = RunWaitOperation(state_, wait_, [&] {
    SetWaitStatus(state_, "Converting BMP to Hex");
    ++written;
    return 128;
  });
  EXPECT_EQ(second, 128);
  EXPECT_EQ(written, 42);
  EXPECT_EQ(view_.shown.back(), "Converting BMP to Hex");
}

}  // namespace
}  // namespace builder::core
