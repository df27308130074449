#include "builder/core/wait_thread.h"

namespace builder::core {

ThreadedWait::~ThreadedWait() {
  if (worker_.joinable()) worker_.join();
}

void ThreadedWait::RunModal(std::function<void()> worker) {
  running_.store(true);
  worker_ = std::thread(std::move(worker));
  view_.RunModalLoop();
  // The loop ends only through End's closure, which has joined the worker;
  // this is a safety net for a view whose loop was ended some other way.
  if (worker_.joinable()) worker_.join();
  running_.store(false);
}

void ThreadedWait::SetStatusLine(std::string_view text) {
  post_([this, line = std::string(text)] { view_.ShowStatus(line); });
}

void ThreadedWait::End() {
  post_([this] {
    if (worker_.joinable()) worker_.join();
    running_.store(false);
    view_.CloseModal();
  });
}

}  // namespace builder::core
