// The adapter lookups and the radio step on a terminal's adapters, over
// real sockets on the loopback.
#include "client/radio/radio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/config/trace.h"
#include "platform/device/terminal/radio_sockets.h"

namespace client::radio {
namespace {

namespace terminal = platform::device::terminal;
namespace net = platform::device::net;

terminal::DeviceProfile WithAdapters(const std::vector<std::wstring>& miniports,
                                     std::uint32_t delay_ms = 3000) {
  terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
  profile.adapters.clear();
  int host = 30;
  for (const auto& miniport : miniports)
    profile.adapters.push_back(
        {miniport, L"10.1.2." + std::to_wstring(host++), L"255.255.255.0", ""});
  profile.radio_address_delay_ms = delay_ms;
  return profile;
}

// Joins the trace's lines in order with nothing between them, so each expected trace carries its
// own \r\n endings.
std::string Text(const core::MemoryTrace& trace) {
  std::string text;
  for (const auto& line : trace.lines()) text += line;
  return text;
}

// The lookup returns 1 with the chosen name, or 0 with an empty name; the cases cover an unknown
// adapter before a known one, a miniport ending in a digit, two known ones, and none.
TEST(AdapterLookup, TheFirstKnownAdapterGivesItsNameLessTheInstanceDigit) {
  struct Case {
    const char* name;
    std::vector<std::wstring> miniports;  // the terminal names each one with its instance "1"
    int found;
    std::wstring adapter;
  };
  const Case cases[] = {
      {"unlisted, then PRISM", {L"LAN9000", L"PCI\\PRISM"}, 1, L"PCI\\PRISM"},
      {"numbered miniport", {L"RXA52ND4"}, 1, L"RXA52ND"},
      {"first of two known", {L"RXACE", L"NETWLAN"}, 1, L"RXACE"},
      {"none known", {L"ETHER"}, 0, L""},
      {"no adapters", {}, 0, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    terminal::VirtualClock clock;
    terminal::IpHelper network(WithAdapters(c.miniports), clock);
    // Every case starts from a name holding "stale", so the empty name expected in the last two
    // cases shows that the lookup overwrites its output even when it finds nothing.
    std::wstring name = L"stale";
    EXPECT_EQ(LookupAdapterByName(network, &name), c.found);
    EXPECT_EQ(name, c.adapter);
  }
  // A single failed adapter read makes the lookup report 0, even though the only adapter is one
  // the table treats as known.
  terminal::VirtualClock clock;
  terminal::IpHelper failing(WithAdapters({L"NETWLAN"}), clock);
  failing.FailNextAdapterReads(1);
  std::wstring name;
  EXPECT_EQ(LookupAdapterByName(failing, &name), 0);
}

// Each test gets a TCP listener bound to the loopback on port 0, so the system picks a free port;
// its connections are never accepted, and the connects complete from the listen backlog of 8.
class Radio : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = posix_.OpenTcp();
    ASSERT_TRUE(posix_.Bind(listener_, {net::kLoopbackAddress, 0}));
    ASSERT_TRUE(posix_.Listen(listener_, 8));
    // The bound port is read back, and the address is set to the loopback so that Connect targets
    // it whatever LocalEndpoint reported.
    ASSERT_TRUE(posix_.LocalEndpoint(listener_, &server_));
    server_.address = net::kLoopbackAddress;
  }
  void TearDown() override { posix_.Close(listener_); }

  net::PosixSockets posix_;
  net::SocketHandle listener_ = net::kInvalidSocket;
  net::Endpoint server_;
};

TEST_F(Radio, TheConnectionsAdapterIsFoundByItsLocalAddress) {
  terminal::VirtualClock clock;
  const std::wstring long_name(45, L'W');
  struct Case {
    std::vector<std::wstring> miniports;
    std::wstring expected;
  };
  // A 45-character miniport expects a name of 39 W characters, so the name found through the
  // connection is cut to that length.
  const Case cases[] = {{{L"NETWLAN"}, L"NETWLAN1"}, {{long_name}, std::wstring(39, L'W')}};
  for (const auto& c : cases) {
    terminal::IpHelper network(WithAdapters(c.miniports), clock);
    terminal::RadioSockets sockets(posix_, network);
    const net::SocketHandle connection = sockets.OpenTcp();
    ASSERT_TRUE(sockets.Connect(connection, server_));
    EXPECT_EQ(ConnectionAdapterName(network, sockets, connection), c.expected);
    // One failed read makes the next lookup return an empty name; the same connection is reused,
    // so only the list read differs from the call before.
    network.FailNextAdapterReads(1);
    EXPECT_EQ(ConnectionAdapterName(network, sockets, connection), L"")
        << "a list that cannot be read";
    sockets.Close(connection);
  }
}

// The radio step of each radio: what it powers, what it waits for, what it
// shows and traces.
TEST_F(Radio, PowerStepsAndTheAddressWaitFollowTheRadioAndTheEntry) {
  struct Case {
    const char* name;
    const RadioDevice* device;
    bool already_off;
    int fail_power_on;  // power calls failing after the power-down
    bool more_entries;
    std::wstring connection_adapter;
    bool radio_off;
    std::vector<std::string> power_calls;
    std::int64_t least_ms;  // virtual time the step takes at least
    std::int64_t most_ms;
    const char* trace;
  };
  // The expected times add the radio's own step to the address wait: WLP1 with an entry to follow
  // must take between 2000 + 4000 = 6000 and 8000 ms of virtual time, while a failed power-on or a
  // missing adapter waits out the full 60000 ms.
  const Case cases[] = {
      {"WLP1 with an entry to follow",
       &kWlp1,
       false,
       0,
       true,
       L"NETWLAN1",
       true,
       {"get WLP1:", "set WLP1: 4", "set WLP1: 0"},
       2000 + 4000,
       2000 + 6000,
       "RomLift : Re-connecting to network...\r\nRomLift : Acquired IP address for NETWLAN1\r\n"},
      {"WLP1 on the last entry",
       &kWlp1,
       false,
       0,
       false,
       L"NETWLAN1",
       true,
       {"get WLP1:", "set WLP1: 4", "set WLP1: 0"},
       2000,
       2000,
       ""},
      {"WLP1 already in D4", &kWlp1, true, 0, true, L"NETWLAN1", false, {"get WLP1:"}, 0, 0, ""},
      {"SDH1 with an entry to follow",
       &kSdh1,
       false,
       0,
       true,
       L"NETWLAN1",
       true,
       {"set SDH1: 4", "set SDH1: 0"},
       50 + 4000,
       50 + 6000,
       "RomLift : Powering off radio succeeded\r\nRomLift : Powering on radio succeeded\r\n"
       "RomLift : Re-connecting to network...\r\nRomLift : Acquired IP address for NETWLAN1\r\n"},
      {"SDH1 whose power-on fails still waits",
       &kSdh1,
       false,
       1,
       true,
       L"NETWLAN1",
       true,
       {"set SDH1: 4", "set SDH1: 0"},
       50 + 60000,
       50 + 61000,
       "RomLift : Powering off radio succeeded\r\nRomLift : WARNING - Powering on radio failed "
       "with error "
       "0x0000001F\r\nRomLift : Re-connecting to network...\r\n"},
      {"no connection adapter: the whole minute",
       &kWlp1,
       false,
       0,
       true,
       L"",
       true,
       {"get WLP1:", "set WLP1: 4", "set WLP1: 0"},
       2000 + 60000,
       2000 + 61000,
       "RomLift : Re-connecting to network...\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    terminal::VirtualClock clock;
    // The 4000 ms address delay set here is the 4000 in the expected times of the cases that find
    // their adapter.
    terminal::IpHelper network(WithAdapters({L"NETWLAN"}, 4000), clock);
    terminal::RadioSockets sockets(posix_, network);
    // WLP1 is put in D4 beforehand, so PowerOff only reads its state and reports the radio as not
    // turned off.
    if (c.already_off) {
      ASSERT_EQ(network.SetDevicePower(L"WLP1:", terminal::kPowerName, terminal::kPowerD4), 0u);
    }
    clock.Advance(terminal::Milliseconds(10000));
    // Only power calls made after this point are compared, which leaves out the setup call of the
    // already-off case.
    const std::size_t calls_before = network.power_calls().size();
    core::MemoryTrace trace;
    std::vector<std::wstring> first_lines;
    // The step shows two lines through the callback; the test keeps every first line and requires
    // the second to be empty each time.
    RadioStep step(*c.device, network, clock, &trace,
                   [&](const std::wstring& first, const std::wstring& second) {
                     first_lines.push_back(first);
                     EXPECT_EQ(second, L"");
                   });
    net::SocketHandle connection = net::kInvalidSocket;
    if (!c.already_off) {  // a radio that is off carries no connection
      connection = sockets.OpenTcp();
      ASSERT_TRUE(sockets.Connect(connection, server_));
    }
    const auto start = clock.Now();
    // PowerOff is given the closing of the server connection to run, and the check below requires
    // that it has run by the time PowerOff returns.
    const bool off = step.PowerOff([&] {
      if (connection != net::kInvalidSocket) sockets.Close(connection);
      connection = net::kInvalidSocket;
    });
    EXPECT_EQ(connection, net::kInvalidSocket) << "the server connection is closed first";
    EXPECT_EQ(off, c.radio_off);
    // The failures are armed only after the power-down, so with a count of 1 only the power-on
    // call fails.
    network.FailNextPowerCalls(c.fail_power_on);
    step.PowerOnAndWait(off, true, c.more_entries, c.connection_adapter);
    const auto took = (clock.Now() - start).count();
    EXPECT_GE(took, c.least_ms);
    EXPECT_LE(took, c.most_ms);
    const auto calls = network.power_calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(calls_before),
                                       calls.end()),
              c.power_calls);
    EXPECT_EQ(Text(trace), c.trace);
    // Display lines appear only when the radio went off and another entry follows: a countdown
    // starting at 60 and, last, an empty line.
    if (c.radio_off && c.more_entries) {
      ASSERT_GE(first_lines.size(), 2u);
      EXPECT_EQ(first_lines.front(), L"Waiting for ip... (60)");
      EXPECT_EQ(first_lines.back(), L"") << "both lines cleared at the end";
    } else {
      EXPECT_TRUE(first_lines.empty());
    }
  }
}

}  // namespace
}  // namespace client::radio
