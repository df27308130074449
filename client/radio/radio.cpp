/*
 * Finds the terminal's radio adapter and the adapter that carries a connection through IP Helper,
 * and powers the radio down and up around a flash. ReadAdapters reads the adapter list in two
 * calls, and the lookups match either a name from kRadioAdapterNames or a dotted local address
 * against it. RadioStep::PowerOff runs the caller's close before powering down. PowerOnAndWait
 * powers up, then polls the adapters about once a second until the connection adapter shows an
 * address or the wait runs out. Every power call is followed by the after_power_call_ hook,
 * whether it succeeded or not.
 */
#include "client/radio/radio.h"

#include <vector>

#include "client/config/trace.h"
#include "platform/device/terminal/last_error.h"

namespace client::radio {
namespace {

namespace terminal = platform::device::terminal;
namespace net = platform::device::net;

std::wstring Widen(std::string_view text) { return std::wstring(text.begin(), text.end()); }

// The adapter list after a size query; false when it cannot be read.
bool ReadAdapters(terminal::IpHelper& network, std::vector<terminal::IpAdapterInfo>* list) {
  std::uint32_t size = 0;
  // The first call, with no buffer, must answer buffer overflow to yield the size; any other
  // answer means the list cannot be read.
  if (network.GetAdaptersInfo(nullptr, &size) != terminal::kErrorBufferOverflow) return false;
  return network.GetAdaptersInfo(list, &size) == 0;
}

// The same cut is applied when the connection adapter is named and when WaitForAddress compares
// names, so the two agree.
constexpr std::size_t kAdapterNameLength = 39;

}  // namespace

int LookupAdapterByName(terminal::IpHelper& network, std::wstring* name) {
  name->clear();
  std::vector<terminal::IpAdapterInfo> adapters;
  if (!ReadAdapters(network, &adapters)) return 0;
  for (const auto& adapter : adapters) {
    // The adapter list is the outer loop, so the first matching adapter in IP Helper's order wins,
    // not the first entry of the table.
    for (std::string_view known : kRadioAdapterNames) {
      if (adapter.AdapterName != known) continue;
      *name =
          Widen(std::string_view(adapter.AdapterName).substr(0, adapter.AdapterName.size() - 1));
      return 1;
    }
  }
  return 0;
}

std::wstring ConnectionAdapterName(terminal::IpHelper& network, net::Sockets& sockets,
                                   net::SocketHandle connection) {
  net::Endpoint local;
  if (connection == net::kInvalidSocket || !sockets.LocalEndpoint(connection, &local)) return {};
  std::uint8_t bytes[4];
  net::AddressBytes(local.address, bytes);
  const std::string dotted = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                             std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
  return ConnectionAdapterNameFor(network, dotted);
}

std::wstring ConnectionAdapterNameFor(terminal::IpHelper& network, const std::string& dotted) {
  if (dotted.empty()) return {};
  std::vector<terminal::IpAdapterInfo> adapters;
  if (!ReadAdapters(network, &adapters)) return {};
  for (const auto& adapter : adapters)
    for (const auto& address : adapter.IpAddressList)
      if (address == dotted) return Widen(adapter.AdapterName).substr(0, kAdapterNameLength);
  return {};
}

std::uint32_t RadioStep::SetPower(int state) {
  const std::uint32_t result = network_.SetDevicePower(device_.device, terminal::kPowerName, state);
  // Runs whether the call failed or not.
  if (after_power_call_) after_power_call_();
  return result;
}

std::uint32_t RadioStep::GetPower(int* state) {
  const std::uint32_t result = network_.GetDevicePower(device_.device, terminal::kPowerName, state);
  if (after_power_call_) after_power_call_();
  return result;
}

bool RadioStep::PowerOff(const std::function<void()>& close_connection) {
  if (close_connection) close_connection();
  if (device_.reads_state_first) {
    int state = -1;
    // A failed state read or a radio not in D0 returns false without powering down and without a
    // trace, which also skips the settle sleep.
    if (GetPower(&state) != 0 || state != terminal::kPowerD0) return false;
    if (SetPower(terminal::kPowerD4) != 0) return false;
  } else if (SetPower(terminal::kPowerD4) != 0) {
    if (trace_ != nullptr && device_.traces_power)
      trace_->Format("RomLift : WARNING - Powering off radio failed with error 0x%08X\r\n",
                     terminal::GetLastError());
    return false;
  } else if (trace_ != nullptr && device_.traces_power) {
    trace_->Line("RomLift : Powering off radio succeeded\r\n");
  }
  clock_.SleepFor(terminal::Milliseconds(device_.settle_after_off_ms));
  return true;
}

void RadioStep::PowerOnAndWait(bool radio_off, bool network_mode, bool more_entries,
                               const std::wstring& connection_adapter) {
  // False means PowerOff did not power down, so there is nothing to bring up.
  if (!radio_off) return;
  const bool on = SetPower(terminal::kPowerD0) == 0;
  if (trace_ != nullptr && device_.traces_power) {
    if (on)
      trace_->Line("RomLift : Powering on radio succeeded\r\n");
    else
      trace_->Format("RomLift : WARNING - Powering on radio failed with error 0x%08X\r\n",
                     terminal::GetLastError());
  }
  // Waits even when powering on failed.
  if (network_mode && more_entries) WaitForAddress(connection_adapter);
}

void RadioStep::WaitForAddress(const std::wstring& connection_adapter) {
  auto change = network_.NotifyAddrChange();
  const auto start = clock_.Now();
  if (trace_ != nullptr) trace_->Line("RomLift : Re-connecting to network...\r\n");
  // Whole seconds since the start, as an unsigned difference of tick counts.
  auto elapsed_seconds = [&] {
    // The tick difference is narrowed to 32 bits before the division, so 2500 ms gives 2 whole
    // seconds.
    return static_cast<std::uint32_t>(static_cast<std::uint32_t>((clock_.Now() - start).count()) /
                                      1000);
  };
  for (;;) {
    const std::uint32_t elapsed = elapsed_seconds();
    if (status_)
      status_(L"Waiting for ip... (" +
                  std::to_wstring(static_cast<std::int32_t>(kLongestWaitSeconds - elapsed)) + L")",
              L"");
    if (change != nullptr) {
      change->WaitFor(terminal::Milliseconds(1000));
      change->Reset();
    } else {
      clock_.SleepFor(terminal::Milliseconds(1000));
    }
    std::vector<terminal::IpAdapterInfo> adapters;
    bool acquired = false;
    if (ReadAdapters(network_, &adapters)) {
      for (const auto& adapter : adapters) {
        if (Widen(adapter.AdapterName).substr(0, kAdapterNameLength) != connection_adapter)
          continue;
        if (adapter.IpAddressList.empty() || adapter.IpAddressList.front() == "0.0.0.0") continue;
        if (trace_ != nullptr)
          trace_->Format("RomLift : Acquired IP address for %s\r\n", adapter.AdapterName.c_str());
        acquired = true;
        break;
      }
    }
    // Elapsed time is read again after the poll; at 59.9 s it is 59 and the loop goes on, at 60.0
    // s it is 60 and the loop stops.
    if (acquired || elapsed_seconds() > kLongestWaitSeconds - 1) break;
  }
  if (status_) status_(L"", L"");
}

}  // namespace client::radio
