// The other applications' top-level windows, as the client sees them when
// it asks applications to close.  This is the small part of the window
// system that closing needs; a fuller window model implements the same
// interface.
//
// Reading a title goes to the window's own thread, so a hung application
// can block the reader for ever: callers read titles on a thread of their
// own and give up after a time limit (client/job/device_preparation.h).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::device::terminal {

class EventLog;

class TopLevelWindow {
 public:
  virtual ~TopLevelWindow() = default;
  virtual bool IsVisible() const = 0;
  // At most max_chars characters of the title; blocks while the window's
  // thread does not answer.
  virtual std::wstring ReadTitle(std::size_t max_chars) = 0;
  // Posts the close request; the application decides what to do with it.
  virtual void PostClose() = 0;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // The top-level windows, front to back.  Shared, so a reader that was
  // given up on keeps its window alive until it returns.
  virtual std::vector<std::shared_ptr<TopLevelWindow>> TopLevelWindows() = 0;
};

// Windows of simulated applications: a title, visible or not, hung or not,
// and whether the application closes when asked.  Close requests and
// closings go to the event log when one is given.
class SimulatedWindow final : public TopLevelWindow {
 public:
  SimulatedWindow(std::wstring title, bool visible, bool closes_on_request);

  bool IsVisible() const override;
  std::wstring ReadTitle(std::size_t max_chars) override;
  void PostClose() override;

  // A hung window blocks every title reader until it answers again.
  void SetHung(bool hung);
  bool closed() const;
  int close_requests() const;
  const std::wstring& title() const { return title_; }

 private:
  friend class SimulatedWindows;
  std::wstring title_;
  bool visible_;
  bool closes_on_request_;
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  bool hung_ = false;
  bool closed_ = false;
  int close_requests_ = 0;
  const EventLog* events_ = nullptr;
};

class SimulatedWindows final : public WindowList {
 public:
  explicit SimulatedWindows(const EventLog* events = nullptr) : events_(events) {}

  std::shared_ptr<SimulatedWindow> Add(std::wstring title, bool visible = true,
                                       bool closes_on_request = true);
  // Windows that are still open.
  std::vector<std::shared_ptr<TopLevelWindow>> TopLevelWindows() override;

 private:
  const EventLog* events_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<SimulatedWindow>> windows_;
};

}  // namespace platform::device::terminal
