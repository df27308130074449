/*
 * Models the windows of simulated applications. Each window guards its own state with its own
 * mutex, and title readers wait on a condition variable until the window is no longer hung, so
 * SetHung(true) blocks them and SetHung(false) releases them. SimulatedWindows hands each new
 * window its event log and lists only the windows that are not yet closed.
 */
#include "platform/device/terminal/windows.h"

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/text.h"

namespace platform::device::terminal {

SimulatedWindow::SimulatedWindow(std::wstring title, bool visible, bool closes_on_request)
    : title_(std::move(title)), visible_(visible), closes_on_request_(closes_on_request) {}

bool SimulatedWindow::IsVisible() const {
  std::lock_guard lock(mutex_);
  return visible_ && !closed_;
}

std::wstring SimulatedWindow::ReadTitle(std::size_t max_chars) {
  std::unique_lock lock(mutex_);
  // Waits rather than failing, so a hung window holds its reader until SetHung(false). That is why
  // callers read titles on a thread of their own.
  answered_.wait(lock, [this] { return !hung_; });
  return title_.substr(0, max_chars);
}

// Every request is counted and logged, even on a window that is already closed or that ignores
// requests. Only a window made with closes_on_request closes, and only once.
void SimulatedWindow::PostClose() {
  std::lock_guard lock(mutex_);
  ++close_requests_;
  if (events_) {
    events_->Append("window", "close request " + ToUtf8(title_));
  }
  if (closes_on_request_ && !closed_) {
    closed_ = true;
    if (events_) {
      events_->Append("window", "closed " + ToUtf8(title_));
    }
  }
}

// Notifies after releasing the lock, so woken readers can take the mutex at once. notify_all wakes
// every reader blocked in ReadTitle.
void SimulatedWindow::SetHung(bool hung) {
  {
    std::lock_guard lock(mutex_);
    hung_ = hung;
  }
  answered_.notify_all();
}

bool SimulatedWindow::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

int SimulatedWindow::close_requests() const {
  std::lock_guard lock(mutex_);
  return close_requests_;
}

std::shared_ptr<SimulatedWindow> SimulatedWindows::Add(std::wstring title, bool visible,
                                                       bool closes_on_request) {
  auto window = std::make_shared<SimulatedWindow>(std::move(title), visible, closes_on_request);
  // Set before the window is stored under the lock, while no other thread can see the window yet.
  window->events_ = events_;
  std::lock_guard lock(mutex_);
  windows_.push_back(window);
  return window;
}

// Holds the list's mutex while each window takes its own mutex in closed(), so the lock order is
// always list, then window.
std::vector<std::shared_ptr<TopLevelWindow>> SimulatedWindows::TopLevelWindows() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<TopLevelWindow>> open;
  for (const auto& window : windows_) {
    if (!window->closed()) {
      open.push_back(window);
    }
  }
  return open;
}

}  // namespace platform::device::terminal
