// The window model's other programs' windows, seen through the small list
// that closing applications works on.
//
// Titles come from the listing itself, so a title reader never calls into
// the window model from its own thread: a reader that was given up on can
// outlive the model safely.  A hung window's reader waits until the list is
// destroyed and then ends with no title.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/device/terminal/windows.h"
#include "platform/device/ui/window_system.h"

namespace client::core {

class ForeignWindowList final : public platform::device::terminal::WindowList {
 public:
  explicit ForeignWindowList(platform::device::ui::WindowSystem& windows);
  ~ForeignWindowList() override;
  ForeignWindowList(const ForeignWindowList&) = delete;
  ForeignWindowList& operator=(const ForeignWindowList&) = delete;

  std::vector<std::shared_ptr<platform::device::terminal::TopLevelWindow>> TopLevelWindows()
      override;

  // Held by the readers of hung windows.
  struct Release {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
  };

 private:
  platform::device::ui::WindowSystem& windows_;
  std::shared_ptr<Release> release_;
};

}  // namespace client::core
