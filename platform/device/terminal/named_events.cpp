/*
 * Keeps named events in a map of weak pointers while each Handle holds a shared pointer, so an
 * event lives as long as its last handle and its name can later be created afresh. Every handle to
 * one name shares one ClockEvent and one set counter.
 */
#include "platform/device/terminal/named_events.h"

#include <atomic>

#include "platform/device/terminal/last_error.h"

namespace platform::device::terminal {

struct NamedEvents::Shared {
  Shared(Clock& clock, bool manual_reset) : event(clock, manual_reset) {}
  ClockEvent event;
  std::atomic<int> times_set{0};
};

std::shared_ptr<NamedEvents::Handle> NamedEvents::CreateEventW(bool manual_reset,
                                                               bool initially_set,
                                                               std::wstring_view name) {
  std::lock_guard lock(mutex_);
  const std::wstring key(name);
  // An empty name makes an unnamed event that is never listed, so no later call can open it.
  if (!key.empty()) {
    // operator[] leaves an empty entry for a new name, which Exists treats as absent; for an
    // existing event the manual_reset and initially_set arguments are ignored.
    if (auto existing = events_[key].lock()) {
      SetLastError(kErrorAlreadyExists);
      return std::make_shared<Handle>(existing);
    }
  }
  auto shared = std::make_shared<Shared>(clock_, manual_reset);
  if (initially_set) shared->event.Set();
  if (!key.empty()) events_[key] = shared;
  SetLastError(kErrorSuccess);
  return std::make_shared<Handle>(shared);
}

bool NamedEvents::Exists(std::wstring_view name) const {
  std::lock_guard lock(mutex_);
  const auto it = events_.find(std::wstring(name));
  return it != events_.end() && !it->second.expired();
}

void NamedEvents::Handle::SetEvent() {
  shared_->times_set.fetch_add(1);
  shared_->event.Set();
}

void NamedEvents::Handle::ResetEvent() { shared_->event.Reset(); }

bool NamedEvents::Handle::WaitForSingleObject(Milliseconds timeout) {
  return shared_->event.WaitFor(timeout);
}

int NamedEvents::Handle::times_set() const { return shared_->times_set.load(); }

}  // namespace platform::device::terminal
