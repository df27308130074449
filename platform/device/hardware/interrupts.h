// The processor's interrupt state.  While the flash library owns the machine
// the normal interrupts are off and nothing may block: anything in this
// simulation that would block or call the system asks MayBlock() first, and
// with interrupts off that is a fault the tests must see.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform::device::hardware {

class InterruptState {
 public:
  using ViolationHandler = std::function<void(std::string_view what)>;

  InterruptState();

  bool Enabled() const { return enabled_; }
  void Disable() {
    if (enabled_) ++times_disabled_;
    enabled_ = false;
  }
  void Enable() {
    enabled_ = true;
    if (on_enable_) on_enable_();
  }
  // Told whenever interrupts are turned on (the system may run again).
  void SetOnEnable(std::function<void()> on_enable) { on_enable_ = std::move(on_enable); }
  // How often interrupts went from on to off: a test sees whether code kept
  // them off for a whole sequence or only around each step.
  std::uint64_t times_disabled() const { return times_disabled_; }

  // Called by every simulated system service that may block or allocate.
  void MayBlock(std::string_view what) const;

  // The default handler prints what blocked and aborts, so any test that
  // trips it fails; a test of the guard itself installs its own.
  void SetViolationHandler(ViolationHandler handler) { handler_ = std::move(handler); }

 private:
  bool enabled_ = true;
  std::uint64_t times_disabled_ = 0;
  ViolationHandler handler_;
  std::function<void()> on_enable_;
};

// Interrupts off for one scope, on again at its end.
class InterruptsOff {
 public:
  explicit InterruptsOff(InterruptState& state) : state_(state) { state_.Disable(); }
  ~InterruptsOff() { state_.Enable(); }
  InterruptsOff(const InterruptsOff&) = delete;
  InterruptsOff& operator=(const InterruptsOff&) = delete;

 private:
  InterruptState& state_;
};

}  // namespace platform::device::hardware
