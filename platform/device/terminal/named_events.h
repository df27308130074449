// Named events of the terminal, shared by the programs that open them by
// name, with waits on the program's clock.  CreateEventW of a name that
// exists returns that event and sets kErrorAlreadyExists, as on the device;
// the event lives while a handle to it is open.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/device/terminal/clock.h"

namespace platform::device::terminal {

class NamedEvents {
 public:
  class Handle;

  explicit NamedEvents(Clock& clock) : clock_(clock) {}

  // Null only when the name is empty and no event can be made; the last
  // error is kErrorAlreadyExists when the event existed, else success.
  std::shared_ptr<Handle> CreateEventW(bool manual_reset, bool initially_set,
                                       std::wstring_view name);
  // Whether a handle to the name is open somewhere.
  bool Exists(std::wstring_view name) const;

 private:
  struct Shared;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::wstring, std::weak_ptr<Shared>> events_;
};

class NamedEvents::Handle {
 public:
  explicit Handle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void SetEvent();
  void ResetEvent();
  // True when the event was set within the time-out.
  bool WaitForSingleObject(Milliseconds timeout);
  // How often SetEvent was called on the event, by any handle.
  int times_set() const;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::device::terminal
