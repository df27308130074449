#include "platform/device/terminal/ip_helper.h"

#include <cwctype>

#include "platform/device/terminal/last_error.h"
#include "platform/device/terminal/text.h"

namespace platform::device::terminal {
namespace {

// Keeps ASCII characters and puts '?' in place of any other, one byte for each wide character.
std::string Narrow(std::wstring_view text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Only these two device names, in any case, count as the radio; any other name is reported as not
// found.
bool IsRadio(std::wstring_view device) {
  return EqualsIgnoreCase(device, L"WLP1:") || EqualsIgnoreCase(device, L"SDH1:");
}

}  // namespace

IpHelper::IpHelper(const DeviceProfile& profile, Clock& clock)
    : clock_(clock),
      address_delay_(profile.radio_address_delay_ms),
      power_on_fails_(profile.radio_power_on_fails) {
  if (profile.radio_starts_off) {
    power_ = kPowerD4;
    seen_up_ = false;
  }
  for (const auto& adapter : profile.adapters) {
    std::string name = Narrow(adapter.miniport);
    // A miniport name without a trailing digit gets instance 1: "WLAN" becomes "WLAN1", while
    // "WLAN2" stays as it is.
    if (name.empty() || !std::iswdigit(static_cast<wint_t>(name.back()))) name += '1';
    adapters_.push_back({name, Narrow(adapter.ip_address)});
  }
}

bool IpHelper::AddressesUp() {
  // With a delay of 3000 and power-on at 10000, Now() at 12999 gives false and at 13000 gives
  // true.
  const bool up = power_ == kPowerD0 && clock_.Now() - powered_on_at_ >= address_delay_;
  // Listeners hear only flips, noticed by whichever locked call asks first, not every read.
  if (up != seen_up_) {
    seen_up_ = up;
    Changed();
  }
  return up;
}

void IpHelper::Changed() {
  for (auto& listener : listeners_)
    if (auto event = listener.lock()) event->Set();
}

std::uint32_t IpHelper::GetAdaptersInfo(std::vector<IpAdapterInfo>* list, std::uint32_t* size) {
  std::lock_guard lock(mutex_);
  // An injected failure is used up before any argument check, even by a call that would fail
  // anyway.
  if (failing_reads_ > 0) {
    --failing_reads_;
    return kErrorNoData;
  }
  if (adapters_.empty()) return kErrorNoData;
  const auto needed = static_cast<std::uint32_t>(adapters_.size() * kAdapterRecordSize);
  if (size == nullptr) return kErrorInvalidParameter;
  // A null list or a short size gets the size needed, e.g. two adapters need 2 *
  // kAdapterRecordSize.
  if (list == nullptr || *size < needed) {
    *size = needed;
    return kErrorBufferOverflow;
  }
  const bool up = AddressesUp();
  list->clear();
  for (const auto& adapter : adapters_)
    list->push_back({adapter.name, {up ? adapter.address : "0.0.0.0"}});
  return 0;
}

std::shared_ptr<ClockEvent> IpHelper::NotifyAddrChange() {
  std::lock_guard lock(mutex_);
  auto event = std::make_shared<ClockEvent>(clock_, true);
  listeners_.push_back(event);
  return event;
}

std::uint32_t IpHelper::GetDevicePower(std::wstring_view device, std::uint32_t flags, int* state) {
  std::lock_guard lock(mutex_);
  power_calls_.push_back("get " + Narrow(device));
  if (failing_power_ > 0) {
    --failing_power_;
    return kErrorGenFailure;
  }
  if (!IsRadio(device) || flags != kPowerName || state == nullptr) return kErrorDeviceNotFound;
  *state = power_;
  return 0;
}

std::uint32_t IpHelper::SetDevicePower(std::wstring_view device, std::uint32_t flags, int state) {
  std::lock_guard lock(mutex_);
  power_calls_.push_back("set " + Narrow(device) + " " + std::to_string(state));
  if (failing_power_ > 0) {
    --failing_power_;
    SetLastError(kErrorGenFailure);
    return kErrorGenFailure;
  }
  if (!IsRadio(device) || flags != kPowerName || state < kPowerD0 || state > kPowerD4) {
    SetLastError(kErrorDeviceNotFound);
    return kErrorDeviceNotFound;
  }
  // Only a move to D0 from another state is refused; asking for D0 while already at D0 succeeds.
  if (power_on_fails_ && state == kPowerD0 && power_ != kPowerD0) {
    SetLastError(kErrorGenFailure);
    return kErrorGenFailure;
  }
  // Powering on starts the address delay; any other change of state, even between two low-power
  // states, counts a new radio session.
  if (state != power_) {
    if (state == kPowerD0)
      powered_on_at_ = clock_.Now();
    else
      ++session_;
    power_ = state;
    // Checked at once, so turning the radio off tells listeners the addresses are gone without
    // waiting for a query.
    AddressesUp();
  }
  return 0;
}

std::string IpHelper::LocalAddress() {
  std::lock_guard lock(mutex_);
  if (adapters_.empty() || !AddressesUp()) return {};
  return adapters_.front().address;
}

bool IpHelper::NetworkUp() {
  std::lock_guard lock(mutex_);
  // With no adapters, the network counts as up.
  return adapters_.empty() || AddressesUp();
}

std::uint64_t IpHelper::radio_session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

std::vector<std::string> IpHelper::power_calls() const {
  std::lock_guard lock(mutex_);
  return power_calls_;
}

}  // namespace platform::device::terminal
