// The terminal's adapters and radio as a client sees them through IP
// Helper, the power manager and its sockets.
#include "platform/device/terminal/ip_helper.h"

#include <gtest/gtest.h>

#include "platform/device/net/sockets.h"
#include "platform/device/terminal/last_error.h"
#include "platform/device/terminal/radio_sockets.h"

namespace platform::device::terminal {
namespace {

DeviceProfile WithAdapters(std::vector<std::wstring> miniports) {
  DeviceProfile profile = DeviceProfile::Default();
  profile.adapters.clear();
  std::uint8_t host = 30;
  for (const auto& miniport : miniports)
    profile.adapters.push_back(
        {miniport, L"10.1.2." + std::to_wstring(host++), L"255.255.255.0", ""});
  return profile;
}

// A null list asks only for the size, returning overflow and one record size per adapter. A buffer
// one byte short is refused, and the exact size fills the list. Listed names do not always match
// the miniport: NETWLAN becomes NETWLAN1 and PCI\PRISM becomes PCI\PRISM1, while LAN9000 and
// RXA52ND4 stand as given.
TEST(IpHelper, AdapterListComesAfterASizeQueryWithTheInstanceNames) {
  struct Case {
    std::vector<std::wstring> miniports;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{L"NETWLAN"}, {"NETWLAN1"}},
      {{L"LAN9000", L"PCI\\PRISM"}, {"LAN9000", "PCI\\PRISM1"}},
      {{L"RXA52ND4"}, {"RXA52ND4"}},
  };
  for (const auto& c : cases) {
    VirtualClock clock;
    IpHelper network(WithAdapters(c.miniports), clock);
    std::uint32_t size = 0;
    ASSERT_EQ(network.GetAdaptersInfo(nullptr, &size), kErrorBufferOverflow);
    EXPECT_EQ(size, c.names.size() * IpHelper::kAdapterRecordSize);
    std::vector<IpAdapterInfo> list;
    std::uint32_t small = size - 1;
    EXPECT_EQ(network.GetAdaptersInfo(&list, &small), kErrorBufferOverflow);
    ASSERT_EQ(network.GetAdaptersInfo(&list, &size), 0u);
    ASSERT_EQ(list.size(), c.names.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].AdapterName, c.names[i]);
      EXPECT_EQ(list[i].IpAddressList,
                std::vector<std::string>{"10.1.2." + std::to_string(30 + i)});
    }
  }
  // With no adapters, even the size query fails, with kErrorNoData rather than overflow.
  VirtualClock clock;
  IpHelper none(WithAdapters({}), clock);
  std::uint32_t size = 0;
  EXPECT_EQ(none.GetAdaptersInfo(nullptr, &size), kErrorNoData);
}

// Powered down, the radio takes the address and every connection with it;
// powered up, the address comes back after the profile's delay.
TEST(IpHelper, RadioInD4LosesTheAddressAndConnectionsUntilTheDelayAfterD0) {
  VirtualClock clock(false);
  DeviceProfile profile = WithAdapters({L"NETWLAN"});
  profile.radio_address_delay_ms = 4000;
  IpHelper network(profile, clock);
  net::PosixSockets posix;
  RadioSockets sockets(posix, network);

  const net::SocketHandle listener = posix.OpenTcp();
  ASSERT_TRUE(posix.Bind(listener, {net::kLoopbackAddress, 0}));
  ASSERT_TRUE(posix.Listen(listener, 4));
  net::Endpoint server;
  ASSERT_TRUE(posix.LocalEndpoint(listener, &server));
  // Binding port 0 lets the host pick a port, which LocalEndpoint reads back. The address is then
  // set to loopback so clients can connect to it.
  server.address = net::kLoopbackAddress;

  const net::SocketHandle before = sockets.OpenTcp();
  ASSERT_TRUE(sockets.Connect(before, server));
  net::Endpoint local;
  ASSERT_TRUE(sockets.LocalEndpoint(before, &local));
  EXPECT_EQ(local.address, net::MakeAddress(10, 1, 2, 30)) << "the terminal's own address";

  // Taken before the power change, so dropping to D4 signals it.
  auto change = network.NotifyAddrChange();
  int state = -1;
  ASSERT_EQ(network.GetDevicePower(L"WLP1:", kPowerName, &state), 0u);
  EXPECT_EQ(state, kPowerD0);
  ASSERT_EQ(network.SetDevicePower(L"WLP1:", kPowerName, kPowerD4), 0u);
  EXPECT_TRUE(change->WaitFor(Milliseconds(0)));
  ASSERT_EQ(network.GetDevicePower(L"SDH1:", kPowerName, &state), 0u);
  EXPECT_EQ(state, kPowerD4) << "one radio under both names";
  std::vector<IpAdapterInfo> list;
  std::uint32_t size = IpHelper::kAdapterRecordSize;
  ASSERT_EQ(network.GetAdaptersInfo(&list, &size), 0u);
  EXPECT_EQ(list[0].IpAddressList[0], "0.0.0.0");
  const char ping = 'p';
  EXPECT_EQ(sockets.Send(before, &ping, 1), -1) << "the connection went with the radio";
  const net::SocketHandle during = sockets.OpenTcp();
  EXPECT_FALSE(sockets.Connect(during, server));
  EXPECT_EQ(sockets.last_error(), net::NetError::kTimedOut);
  sockets.Close(during);

  // Clears the signal from the power-down, so later waits see only the address coming back.
  change->Reset();
  ASSERT_EQ(network.SetDevicePower(L"WLP1:", kPowerName, kPowerD0), 0u);
  clock.Advance(Milliseconds(3999));
  ASSERT_EQ(network.GetAdaptersInfo(&list, &size), 0u);
  EXPECT_EQ(list[0].IpAddressList[0], "0.0.0.0");
  EXPECT_FALSE(change->WaitFor(Milliseconds(0)));
  clock.Advance(Milliseconds(1));
  ASSERT_EQ(network.GetAdaptersInfo(&list, &size), 0u);
  EXPECT_EQ(list[0].IpAddressList[0], "10.1.2.30");
  EXPECT_TRUE(change->WaitFor(Milliseconds(0)));
  // Restoring the address does not revive a connection dropped at D4; only new connections work.
  EXPECT_EQ(sockets.Send(before, &ping, 1), -1) << "an old connection stays gone";
  const net::SocketHandle after = sockets.OpenTcp();
  EXPECT_TRUE(sockets.Connect(after, server));
  sockets.Close(after);
  sockets.Close(before);
  posix.Close(listener);

  // An unknown device name is refused. FailNextPowerCalls(1) makes the next call fail and leaves
  // kErrorGenFailure as the last error.
  EXPECT_EQ(network.SetDevicePower(L"COM1:", kPowerName, kPowerD4), kErrorDeviceNotFound);
  network.FailNextPowerCalls(1);
  EXPECT_NE(network.SetDevicePower(L"SDH1:", kPowerName, kPowerD4), 0u);
  EXPECT_EQ(GetLastError(), kErrorGenFailure);
}

}  // namespace
}  // namespace platform::device::terminal
