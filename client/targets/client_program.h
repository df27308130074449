// The client program every build runs: its main is RunClient with the
// build's profile and strategies.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/targets/profile.h"
#include "client/targets/strategies.h"

namespace platform::device::terminal {
class Clock;
class Terminal;
}  // namespace platform::device::terminal
namespace platform::device::ui {
class WindowSystem;
}  // namespace platform::device::ui
namespace client::core {
class Trace;
}  // namespace client::core

namespace client::targets {

// What a strategy may reach when the program makes it.
struct BuildContext {
  platform::device::terminal::Terminal& terminal;
  platform::device::ui::WindowSystem& windows;
  platform::device::terminal::Clock& clock;
  client::core::Trace* trace;  // none when the build traces nothing
};

// The strategies a build brings; an empty one is absent (the flash back end
// is then the stream driver of the profile).
struct BuildStrategies {
  std::function<std::unique_ptr<FlashBackEnd>(BuildContext&)> flash_back_end;
  std::function<std::unique_ptr<Indicators>(BuildContext&)> indicators;
  std::function<std::unique_ptr<Reboot>(BuildContext&)> reboot;
  // The build's own lookup of the WLAN adapter for the server address
  // (profile point adapter_lookup); empty: the registry walk.
  std::function<bool(BuildContext&, std::wstring* adapter)> locate_adapter;
};

// The whole process: the exit code.
int RunClient(const Profile& build, const BuildStrategies& strategies, int argc, char** argv);

}  // namespace client::targets
