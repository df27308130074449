/*
 * Turns the window system's foreign windows into a WindowList. Each TopLevelWindows call takes a
 * listing and wraps every entry in a handle that shares the list's Release. A hung window's title
 * reader waits on that Release until the list's destructor sets it, then returns no title. Other
 * titles come from the listing, cut to max_chars.
 */
#include "client/job/foreign_windows.h"

#include <string>

namespace client::core {

namespace ui = platform::device::ui;
namespace terminal = platform::device::terminal;

namespace {

class ForeignWindowHandle final : public terminal::TopLevelWindow {
 public:
  ForeignWindowHandle(ui::WindowSystem& windows, ui::ForeignWindow window,
                      std::shared_ptr<ForeignWindowList::Release> release)
      : windows_(windows), window_(std::move(window)), release_(std::move(release)) {}

  bool IsVisible() const override { return window_.visible; }

  std::wstring ReadTitle(std::size_t max_chars) override {
    if (window_.hung) {
      std::unique_lock lock(release_->mutex);
      // The predicate also covers a release that happened before the wait began.
      release_->changed.wait(lock, [this] { return release_->released; });
      return {};
    }
    return window_.title.substr(0, max_chars);
  }

  void PostClose() override { windows_.RequestClose(window_.handle); }

 private:
  ui::WindowSystem& windows_;
  ui::ForeignWindow window_;
  std::shared_ptr<ForeignWindowList::Release> release_;
};

}  // namespace

ForeignWindowList::ForeignWindowList(ui::WindowSystem& windows)
    : windows_(windows), release_(std::make_shared<Release>()) {}

ForeignWindowList::~ForeignWindowList() {
  {
    std::lock_guard lock(release_->mutex);
    // Set under the mutex before notifying, so a waiter cannot miss it.
    release_->released = true;
  }
  release_->changed.notify_all();
}

std::vector<std::shared_ptr<terminal::TopLevelWindow>> ForeignWindowList::TopLevelWindows() {
  std::vector<std::shared_ptr<terminal::TopLevelWindow>> list;
  for (auto& window : windows_.ForeignWindows()) {
    // Each handle holds release_, which keeps it alive for an abandoned reader after the list is
    // gone.
    list.push_back(std::make_shared<ForeignWindowHandle>(windows_, std::move(window), release_));
  }
  return list;
}

}  // namespace client::core
