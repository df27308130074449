// The network adapter through IP Helper, and the radio powered down while a
// partition is flashed (option -N), for the library builds that find their
// adapter by name.
//
// - LookupAdapterByName: the first adapter of the terminal whose name is in
//   the table of known radio adapters gives the configuration its adapter
//   ("PCI\PRISM1" gives "PCI\PRISM": the configuration appends the "1" of
//   "COMM\%s1\Parms\TcpIp" itself).
// - ConnectionAdapterName: the adapter that carries a connection, by the
//   connection's local address.
// - RadioStep: around the flash of one entry: close the server connection,
//   power the radio down, and afterwards power it up and wait for the
//   address to come back (at most a minute).  The job does not reconnect
//   here: its next fetch finds the connection closed and takes its
//   reconnect path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/device/net/sockets.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/ip_helper.h"

namespace client::core {
class Trace;
}

namespace client::radio {

// The known radio adapters, in the order they are looked for.
inline constexpr std::string_view kRadioAdapterNames[] = {
    "PCI\\PRISM1",     "PW\\RUNE20_1", "RUNE20_1", "NPME\\RUNE20_1", "PCI\\QUASAR1",
    "PCCARD\\QUASAR1", "LANNDS1",      "NETWLAN1", "RXACE1",         "CF8385PN1",
    "DNRX357B1",       "SMSC92111",    "RXA52ND4"};

// 1 with the adapter's name less its last character, or 0 with an empty
// name when the list cannot be read or holds no known adapter.
int LookupAdapterByName(platform::device::terminal::IpHelper& network, std::wstring* name);

// The name of the adapter whose address is the connection's local address,
// cut to 39 characters; empty when there is none or anything fails.
std::wstring ConnectionAdapterName(platform::device::terminal::IpHelper& network,
                                   platform::device::net::Sockets& sockets,
                                   platform::device::net::SocketHandle connection);

// The same for a local address already in dotted form.
std::wstring ConnectionAdapterNameFor(platform::device::terminal::IpHelper& network,
                                      const std::string& local_address);

// How a build powers its radio.
struct RadioDevice {
  const wchar_t* device;    // "WLP1:" or "SDH1:"
  bool reads_state_first;   // powers down only a radio found in D0
  bool traces_power;        // traces each power change and its result
  int settle_after_off_ms;  // after a successful power-down
};
inline constexpr RadioDevice kWlp1{L"WLP1:", true, false, 2000};  // rlift-h, rlift-i
inline constexpr RadioDevice kSdh1{L"SDH1:", false, true, 50};    // rlift-k

class RadioStep {
 public:
  // The job's status lines (first, second).
  using StatusLines = std::function<void(const std::wstring&, const std::wstring&)>;

  RadioStep(const RadioDevice& device, platform::device::terminal::IpHelper& network,
            platform::device::terminal::Clock& clock, client::core::Trace* trace,
            StatusLines status)
      : device_(device),
        network_(network),
        clock_(clock),
        trace_(trace),
        status_(std::move(status)) {}

  // Before the flash: `close_connection` closes an open server connection
  // and marks it closed; then the radio goes down.  True when it did.
  bool PowerOff(const std::function<void()>& close_connection);
  // After the flash (radio_off from PowerOff): the radio comes up; in
  // network mode with more entries to come, waits for the connection
  // adapter's address, at most 60 seconds.
  void PowerOnAndWait(bool radio_off, bool network_mode, bool more_entries,
                      const std::wstring& connection_adapter);

  // Told after each power call, before the step goes on, so whoever
  // records the calls keeps them in the order of what follows.
  void set_after_power_call(std::function<void()> after) { after_power_call_ = std::move(after); }

  static constexpr std::uint32_t kLongestWaitSeconds = 60;

  const RadioDevice& device() const { return device_; }
  platform::device::terminal::Clock& clock() const { return clock_; }
  client::core::Trace* trace() const { return trace_; }

 private:
  void WaitForAddress(const std::wstring& connection_adapter);
  std::uint32_t SetPower(int state);
  std::uint32_t GetPower(int* state);

  const RadioDevice& device_;
  platform::device::terminal::IpHelper& network_;
  platform::device::terminal::Clock& clock_;
  client::core::Trace* trace_;
  StatusLines status_;
  std::function<void()> after_power_call_;
};

}  // namespace client::radio
