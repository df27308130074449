/*
 * Builds the strategies a library build plugs into the client program. LibraryStrategies looks up
 * the build's BindingProfile and, when there is one, returns a factory for LibraryFlashBackEnd.
 * That back end owns the terminal modules, named events, a private register-block bus, the
 * notification LEDs and an optional indicator, and forwards the job's USL calls to a
 * LibraryBinding built over them. Builds with radio power get LibraryRadioSteps, which drives
 * RadioStep and copies each new power call into the terminal's event log. The adapter lookup is
 * picked by the build's profile: IpHelper by name, or the registry walk that can end on SMC91C111.
 */
#include "client/library_binding/library_strategies.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "client/config/trace.h"
#include "client/indicators/flash_indicators.h"
#include "client/library_binding/binding.h"
#include "client/radio/radio.h"
#include "platform/device/hardware/address_space.h"
#include "platform/device/hardware/board_leds.h"
#include "platform/device/hardware/kernel_mode.h"
#include "platform/device/hardware/virtual_clock.h"
#include "platform/device/terminal/ip_helper.h"
#include "platform/device/terminal/modules.h"
#include "platform/device/terminal/named_events.h"
#include "platform/device/terminal/notification_leds.h"
#include "platform/device/terminal/registry.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"

namespace client::library_binding {
namespace {

namespace terminal = platform::device::terminal;
namespace targets = client::targets;

// The CE folder the running program lies in on the terminal; \Windows when
// it runs from elsewhere (a test starting the build from the build tree).
std::wstring ProgramFolder(const terminal::Terminal& device) {
  std::error_code ec;
  // The host path of the running executable; any failure here, or in the two checks below, falls
  // back to \Windows.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return L"\\Windows";
  }
  // The terminal's files live under folder()/fs on the host; canonical so it compares with the
  // absolute executable path.
  const auto root = std::filesystem::weakly_canonical(device.folder() / "fs", ec);
  if (ec) {
    return L"\\Windows";
  }
  const auto relative = self.parent_path().lexically_relative(root);
  // An empty result means the paths share no base, and a leading ".." means the executable lies
  // outside the terminal tree. Example: root /t/fs and executable /t/fs/Storage Card/prog give
  // "Storage Card", so the folder is \Storage Card.
  if (relative.empty() || *relative.begin() == "..") {
    return L"\\Windows";
  }
  std::wstring folder;
  for (const auto& part : relative) {
    // An executable directly in the root gives ".", which leaves the folder empty, and the result
    // is then the root "\".
    if (part == ".") {
      continue;
    }
    folder += L'\\';
    folder += terminal::FromUtf8(part.string());
  }
  return folder.empty() ? L"\\" : folder;
}

// The board register block at 0x10000000 that the binding maps, on a bus of
// its own: what the flash-activity indicator of rlift-m lights.  Its writes
// go to the terminal's event log with the program's clock.
class RegisterBlock {
 public:
  // Maps the recording block at the fixed physical address on this object's own bus, so the mapped
  // block's writes never reach another bus.
  RegisterBlock(terminal::Clock& clock, const terminal::EventLog& events) {
    bus_.AddPhysical(LibraryBinding::kRegisterBlockPhysical, LibraryBinding::kRegisterBlockSize,
                     block_);
    // Captures the clock by reference, so the clock must outlive this block; each write is stamped
    // with the clock's count.
    block_.SetTimeSource([&clock] { return static_cast<std::int64_t>(clock.Now().count()); });
    // Every recorded write goes to the terminal's event log under the tag "board".
    block_.SetSink([&events](const std::string& write) { events.Append("board", write); });
  }
  platform::device::hardware::AddressSpace& bus() { return bus_; }
  platform::device::hardware::IoSpace& io() { return io_; }

 private:
  // Declaration order matters: bus_ takes bus_clock_ and io_ takes bus_ by reference, so each must
  // be built before the next.
  platform::device::hardware::VirtualClock bus_clock_;
  platform::device::hardware::AddressSpace bus_{bus_clock_};
  platform::device::hardware::RecordingRegisters block_{LibraryBinding::kRegisterBlockPhysical,
                                                        LibraryBinding::kRegisterBlockSize};
  platform::device::hardware::LockedIoSpace io_{bus_};
};

// The flash back end the job calls for a library build; it adds only output masking and
// boot-result rules on top of LibraryBinding.
class LibraryFlashBackEnd final : public targets::FlashBackEnd {
 public:
  // modules_ is rooted at the folder ProgramFolder finds. binding_ is initialised last, after
  // every member that Services hands it.
  LibraryFlashBackEnd(const BindingProfile& profile, targets::BuildContext& context)
      : modules_(context.terminal.files(), ProgramFolder(context.terminal)),
        events_(context.clock),
        block_(context.clock, context.terminal.events()),
        leds_(&context.terminal.events(), context.clock),
        binding_(profile, Services(profile, context)) {}

  common::LARGE_BUFFER_ENTRY* USL_AllocateBuffer(std::int32_t type, std::uint32_t size) override {
    return binding_.USL_AllocateBuffer(type, size);
  }
  int USL_DeallocateBuffer(std::int32_t type, common::LARGE_BUFFER_ENTRY* table) override {
    // The binding returns a count-like word; any nonzero value becomes the job's 1.
    return binding_.USL_DeallocateBuffer(type, table) != 0 ? 1 : 0;
  }
  int USL_UpdateRegion(std::int32_t type, common::LARGE_BUFFER_ENTRY* table,
                       std::uint32_t image_bytes, std::int32_t* action) override {
    const int written = binding_.USL_UpdateRegion(type, table, image_bytes, action);
    if (binding_.profile().status_in_action_high_half) {
      // The binding keeps the library's status in the high half of the
      // action word; the job reads only the action.
      *action = static_cast<std::int32_t>(static_cast<std::uint32_t>(*action) & 0xFFFFu);
    }
    return written;
  }
  // The boot exports return only when the terminal did not reset.  bootctl's
  // Reboot and Coldboot return nothing the client reads: the binding's 1
  // says only that the call came back, so the terminal did not reset either,
  // and the job goes on as after a failed boot (the finish tries again).
  std::int32_t LastFlashStatus() const override { return binding_.last_flash_status(); }
  int USL_WarmBoot() override { return Booted(binding_.USL_WarmBoot()); }
  int USL_ColdBoot() override { return Booted(binding_.USL_ColdBoot()); }

 private:
  // For bootctl builds the job always sees 0, whatever the binding returned.
  int Booted(int result) const { return binding_.profile().reboots_through_bootctl ? 0 : result; }
  BindingServices Services(const BindingProfile& profile, targets::BuildContext& context) {
    // bus points at block_'s private bus, so a register block mapped in InitUSL writes to the
    // event log. flash_hook starts empty and stays empty for builds without an indicator.
    BindingServices services{&modules_, &context.clock, &events_, &block_.bus(), context.trace, {}};
    // The light a build shows while the library writes a partition.
    if (profile.build == "rlift-j") {
      // The trace pointer is copied into the lambda and may be null; lines are then dropped.
      client::core::Trace* trace = context.trace;
      indicator_ = std::make_unique<client::indicators::FlashingNotificationLed>(
          leds_, [trace](const std::string& line) {
            if (trace != nullptr) {
              trace->Line(line);
            }
          });
    } else if (profile.build == "rlift-m") {
      // The block's virtual address is read from binding_ at each use, since it exists only once
      // InitUSL has mapped it, and is 0 before that.
      indicator_ = std::make_unique<client::indicators::FlashActivityIndicator>(
          block_.io(), [this] { return binding_.register_block(); });
    }
    if (indicator_) {
      // The hook captures this, so it relies on the back end staying where it was built.
      services.flash_hook = [this](int on) { indicator_->Flashing(on); };
    }
    return services;
  }

  terminal::Modules modules_;
  terminal::NamedEvents events_;
  RegisterBlock block_;
  terminal::NotificationLeds leds_;
  // Declared before binding_, so it is already an empty pointer when Services assigns it during
  // binding_'s construction.
  std::unique_ptr<client::indicators::FlashIndicator> indicator_;
  LibraryBinding binding_;
};

// Option -N over the terminal's radio; every power call is also told to the
// terminal's event log ("radio set WLP1: 4").
class LibraryRadioSteps final : public targets::RadioSteps {
 public:
  // step_ starts with empty status lines. Each of its power calls is followed by Log, so the event
  // log keeps up with network_.
  LibraryRadioSteps(const client::radio::RadioDevice& device, targets::BuildContext& context)
      : events_(context.terminal.events()),
        network_(context.terminal.profile(), context.clock),
        step_(device, network_, context.clock, context.trace, {}) {
    step_.set_after_power_call([this] { Log(); });
  }

  void Connected() override {
    // The terminal's side of the control connection, as getsockname gives it.
    connection_adapter_ =
        client::radio::ConnectionAdapterNameFor(network_, network_.LocalAddress());
  }
  bool PowerOff() override { return step_.PowerOff({}); }
  void PowerOnAndWait(bool network_mode, bool more_entries, const StatusLines& status) override {
    // A fresh RadioStep carries this call's status lines; it shares network_, so Log still sees
    // every power call in order.
    client::radio::RadioStep step(device(), network_, clock(), trace(), status);
    step.set_after_power_call([this] { Log(); });
    step.PowerOnAndWait(true, network_mode, more_entries, connection_adapter_);
    // The address result is logged only for network mode with more entries, the one case in which
    // it was waited for.
    if (network_mode && more_entries) {
      events_.Append("radio", network_.NetworkUp() ? "address back" : "no address after the wait");
    }
  }

 private:
  const client::radio::RadioDevice& device() const { return step_.device(); }
  terminal::Clock& clock() const { return step_.clock(); }
  client::core::Trace* trace() const { return step_.trace(); }
  void Log() {
    const auto calls = network_.power_calls();
    // logged_ counts the calls already copied across both RadioStep objects, so each call is
    // appended once.
    for (; logged_ < calls.size(); ++logged_) {
      events_.Append("radio", calls[logged_]);
    }
  }

  const terminal::EventLog& events_;
  terminal::IpHelper network_;
  client::radio::RadioStep step_;
  std::wstring connection_adapter_;
  std::size_t logged_ = 0;
};

}  // namespace

// Walks the active driver entries in the order SubKeys gives them. The first NDS driver with a
// listed miniport wins at once, even if a bare NDS driver was seen earlier.
bool LocateRfNetworkOrSmc91c111(const terminal::Registry& registry, std::wstring* adapter) {
  static constexpr std::array<std::wstring_view, 4> kMiniports = {L"NETWLAN", L"RXA52ND4", L"RXACE",
                                                                  L"NE2000"};
  const std::wstring active = L"HKEY_LOCAL_MACHINE\\Drivers\\Active";
  bool bare_nds = false;
  for (const auto& enumerated : registry.SubKeys(active)) {
    // The device manager numbers its entries with two digits.
    std::wstring name = enumerated.size() == 1 ? L"0" + enumerated : enumerated;
    std::wstring entry = active + L"\\" + name;
    if (!registry.KeyExists(entry)) {
      entry = active + L"\\" + enumerated;
    }
    // The "Key" value names the driver's key below HKEY_LOCAL_MACHINE; entries without it are
    // skipped.
    auto driver_key = registry.QueryString(entry, L"Key", 512);
    if (!driver_key) {
      continue;
    }
    const std::wstring driver = L"HKEY_LOCAL_MACHINE\\" + *driver_key;
    auto prefix = registry.QueryString(driver, L"Prefix", 512);
    if (!prefix || *prefix != L"NDS") {
      continue;
    }
    auto miniport = registry.QueryString(driver, L"Miniport", 512);
    if (!miniport) {
      // Remembered only as the fallback; the walk goes on looking for a listed miniport.
      bare_nds = true;
      continue;
    }
    if (std::find(kMiniports.begin(), kMiniports.end(), *miniport) != kMiniports.end()) {
      *adapter = *miniport;
      return true;
    }
  }
  if (bare_nds) {
    *adapter = L"SMC91C111";
    return true;
  }
  return false;
}

targets::BuildStrategies LibraryStrategies(const targets::Profile& build) {
  const BindingProfile* profile = BindingProfileOf(build.name.value);
  // Runs for every build given here, whether or not the name has a profile.
  platform::device::hardware::BecomeApplicationProcess();
  targets::BuildStrategies strategies;
  // Without a profile, flash_back_end keeps its default.
  if (profile != nullptr) {
    strategies.flash_back_end = [profile](targets::BuildContext& context) {
      return std::make_unique<LibraryFlashBackEnd>(*profile, context);
    };
  }
  if (build.extras->radio_power) {
    const client::radio::RadioDevice* device =
        build.name.value == "rlift-k" ? &client::radio::kSdh1 : &client::radio::kWlp1;
    strategies.radio = [device](targets::BuildContext& context) {
      return std::make_unique<LibraryRadioSteps>(*device, context);
    };
  }
  switch (build.adapter_lookup.value) {
    case targets::AdapterLookup::kIpHelperByName:
      strategies.locate_adapter = [](targets::BuildContext& context, std::wstring* adapter) {
        terminal::IpHelper network(context.terminal.profile(), context.clock);
        return client::radio::LookupAdapterByName(network, adapter) != 0;
      };
      break;
    case targets::AdapterLookup::kRegistryWalkOrSmc91c111:
      strategies.locate_adapter = [](targets::BuildContext& context, std::wstring* adapter) {
        return LocateRfNetworkOrSmc91c111(context.terminal.registry(), adapter);
      };
      break;
    // Leaves locate_adapter at its default.
    case targets::AdapterLookup::kRegistryWalk:
      break;
  }
  return strategies;
}

}  // namespace client::library_binding
