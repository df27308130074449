// What the flash library asks of the system around it, outside the board's
// registers: the registry (display settings), the device manager (drivers
// that must stop before a region is flashed), the display driver and named
// mutexes.  Each build gets the terminal's implementations; tests give fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flashlib/progress_display.h"

namespace flashlib {

// The registry as the display set-up reads it (local-machine root).
class RegistryReader {
 public:
  struct Dword {
    bool found;
    std::uint32_t value;
    std::uint32_t error;  // the system error when not found
  };
  virtual ~RegistryReader() = default;
  virtual bool KeyExists(std::string_view key) = 0;
  virtual Dword ReadDword(std::string_view key, std::string_view name) = 0;
};

// The device manager as the library sees it: the active drivers (the
// registry's \\Drivers\\Active keys) and removing one of them.
class DeviceManager {
 public:
  struct ActiveDriver {
    std::string name;          // the "Name" value
    std::uint32_t handle = 0;  // the "Hnd" value
  };
  virtual ~DeviceManager() = default;
  // False when the active drivers cannot be listed.
  virtual bool ActiveDrivers(std::vector<ActiveDriver>* drivers) = 0;
  virtual bool DeregisterDevice(std::uint32_t handle) = 0;
};

// The display driver's answer to escape 0x1800: the frame buffer's
// physical address, or nothing when the call did not return a positive
// value.
class DisplayDriver {
 public:
  virtual ~DisplayDriver() = default;
  virtual std::optional<std::uint32_t> FrameBufferAddress() = 0;
};

// A named mutex shared with the platform's drivers.
class NamedMutexes {
 public:
  class Handle {
   public:
    virtual ~Handle() = default;  // closes the handle
    // False when the wait ran out.
    virtual bool Wait(std::uint32_t ms) = 0;
    virtual void Release() = 0;
  };
  virtual ~NamedMutexes() = default;
  // Creates or opens the mutex; nothing (and the system error) on failure.
  virtual std::unique_ptr<Handle> Open(std::string_view name, std::uint32_t* error) = 0;
};

// The messages a build writes when the display key cannot be read.
struct DisplayKeyTexts {
  std::string_view key;
  std::string_view open_failed;  // the whole line
};

// Screen size and depth from the display driver's registry key; nothing when
// the key or the width or height is missing (the reason goes to the kernel
// debug output).  A missing depth reads as 0.
std::optional<DisplayGeometry> ReadDisplayGeometry(
    RegistryReader& registry, const DisplayKeyTexts& texts,
    const std::function<void(std::string_view)>& debug_output);

}  // namespace flashlib
