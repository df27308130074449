// The terminal's network adapters as IP Helper shows them, and the power of
// its radio.
//
// Every adapter of the device profile is carried by the radio.  An adapter's
// name is its miniport name with the instance number 1 ("NETWLAN1",
// "PCI\PRISM1"), or the miniport name itself when that already ends in a
// digit ("RXA52ND4").  The radio answers to "WLP1:" and "SDH1:" (one radio,
// two device names, as builds name it).  Powered down to D4 it drops every
// adapter's address ("0.0.0.0") and no connection can be made; powered up
// again, the addresses come back once the profile's radio_address_delay has
// passed on the terminal's clock.  The profile may start the radio in D4,
// or make every power-on fail (ERROR_GEN_FAILURE).
//
// Address-change notifications are events set whenever an address is seen
// to go or come back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/terminal.h"

namespace platform::device::terminal {

constexpr std::uint32_t kErrorBufferOverflow = 111;
constexpr std::uint32_t kErrorNoData = 232;
constexpr std::uint32_t kErrorDeviceNotFound = 1168;  // ERROR_NOT_FOUND
constexpr int kPowerD0 = 0;
constexpr int kPowerD4 = 4;
constexpr std::uint32_t kPowerName = 1;

// One entry of the adapter list: its name and its IP addresses, dotted.
struct IpAdapterInfo {
  std::string AdapterName;
  std::vector<std::string> IpAddressList;
};

class IpHelper {
 public:
  IpHelper(const DeviceProfile& profile, Clock& clock);

  // The adapter list: with *size smaller than the list needs, *size gets
  // what it needs and the result is kErrorBufferOverflow; else the list and
  // 0.  kErrorNoData without adapters.  The size counts one fixed record
  // per adapter, as the platform's list does.
  std::uint32_t GetAdaptersInfo(std::vector<IpAdapterInfo>* list, std::uint32_t* size);
  static constexpr std::uint32_t kAdapterRecordSize = 640;

  // An event set at every seen change of an address.
  std::shared_ptr<ClockEvent> NotifyAddrChange();

  // 0 on success, else an error (kErrorDeviceNotFound for another device).
  std::uint32_t GetDevicePower(std::wstring_view device, std::uint32_t flags, int* state);
  std::uint32_t SetDevicePower(std::wstring_view device, std::uint32_t flags, int state);

  // The address the terminal's side of a connection has (getsockname), or
  // nothing while no adapter has one.
  std::string LocalAddress();
  // Whether a connection can be made now.
  bool NetworkUp();
  // Counts the radio's power-downs: a connection of an earlier session is gone.
  std::uint64_t radio_session() const;

  // A test's faults.
  void FailNextAdapterReads(int count) { failing_reads_ = count; }
  void FailNextPowerCalls(int count) { failing_power_ = count; }
  // Calls seen, for tests: "get WLP1:", "set SDH1: 4", ...
  std::vector<std::string> power_calls() const;

 private:
  bool AddressesUp();  // under mutex_
  void Changed();      // under mutex_

  struct Adapter {
    std::string name;
    std::string address;
  };
  Clock& clock_;
  Milliseconds address_delay_;
  bool power_on_fails_;  // the profile's radio refuses every power-on
  mutable std::mutex mutex_;
  std::vector<Adapter> adapters_;
  int power_ = kPowerD0;
  std::uint64_t session_ = 0;
  Milliseconds powered_on_at_{-1000000000};
  bool seen_up_ = true;
  std::vector<std::weak_ptr<ClockEvent>> listeners_;
  std::vector<std::string> power_calls_;
  int failing_reads_ = 0;
  int failing_power_ = 0;
};

}  // namespace platform::device::terminal
