// The POSIX sockets and the fault injector on the loopback interface.
#include "platform/device/net/sockets.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/device/net/faults.h"

namespace platform::device::net {
namespace {

// name labels the generated test, text is the input, and address is the expected parse result,
// with nullopt meaning rejected.
struct AddressCase {
  const char* name;
  const char* text;
  std::optional<std::uint32_t> address;
};

class DottedAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(DottedAddress, ParsesOnlyThePlainFourPartForm) {
  EXPECT_EQ(ParseDottedAddress(GetParam().text), GetParam().address);
}

// The last argument names each instance after its case, such as
// Texts/DottedAddress.ParsesOnlyThePlainFourPartForm/Loopback.
INSTANTIATE_TEST_SUITE_P(Texts, DottedAddress,
                         ::testing::Values(AddressCase{"Loopback", "127.0.0.1", kLoopbackAddress},
                                           AddressCase{"Private", "10.1.2.5",
                                                       MakeAddress(10, 1, 2, 5)},
                                           AddressCase{"PartTooLarge", "10.0.0.300", std::nullopt},
                                           AddressCase{"ThreeParts", "10.1.2", std::nullopt},
                                           AddressCase{"Name", "server", std::nullopt},
                                           AddressCase{"Empty", "", std::nullopt}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A connected pair over 127.0.0.1: a listener, a client and the accepted end.
class LoopbackPair : public ::testing::Test {
 protected:
  // Binding to port 0 lets the kernel pick a free port. LocalEndpoint then reads that port into
  // server_ for the tests to connect to.
  void SetUp() override {
    listener_ = posix_.OpenTcp();
    ASSERT_TRUE(posix_.Bind(listener_, Endpoint{kLoopbackAddress, 0}));
    ASSERT_TRUE(posix_.Listen(listener_, 1));
    ASSERT_TRUE(posix_.LocalEndpoint(listener_, &server_));
  }
  // Handles still at kInvalidSocket are ignored by Close, so tests may leave any of the three
  // unset.
  void TearDown() override {
    for (SocketHandle s : {listener_, client_, accepted_}) posix_.Close(s);
  }
  // The client side goes through the given Sockets, which may be the fault injector, while the
  // accept always uses posix_, so faults touch only the client.
  void ConnectThrough(Sockets& sockets) {
    client_ = sockets.OpenTcp();
    ASSERT_TRUE(sockets.Connect(client_, server_));
    Endpoint peer{};
    accepted_ = posix_.Accept(listener_, &peer);
    ASSERT_NE(accepted_, kInvalidSocket);
    EXPECT_EQ(peer.address, kLoopbackAddress);
  }

  PosixSockets posix_;
  // Declared after posix_ because it wraps that object, and members are constructed in declaration
  // order.
  FaultInjectingSockets faulty_{posix_};
  SocketHandle listener_ = kInvalidSocket;
  SocketHandle client_ = kInvalidSocket;
  SocketHandle accepted_ = kInvalidSocket;
  Endpoint server_{};
};

// With the listener closed, nothing listens on server_'s port, so the loopback connect gets
// ECONNREFUSED. listener_ is reset so TearDown does not close it again.
TEST_F(LoopbackPair, ARealRefusalIsReportedAsRefused) {
  const SocketHandle socket = posix_.OpenTcp();
  posix_.Close(listener_);
  listener_ = kInvalidSocket;
  EXPECT_FALSE(posix_.Connect(socket, server_));
  EXPECT_EQ(posix_.last_error(), NetError::kRefused);
  posix_.Close(socket);
}

// The test expects only one refusal: the second connect on the same socket succeeds. It also
// expects the bind to 4321 to fail as in use.
TEST_F(LoopbackPair, InjectedRefusalsAndPortsInUse) {
  FaultPlan plan;
  plan.refuse_connects = 1;
  plan.ports_in_use = {4321};
  faulty_.SetPlan(plan);
  const SocketHandle socket = faulty_.OpenTcp();
  EXPECT_FALSE(faulty_.Bind(socket, Endpoint{0, 4321}));
  EXPECT_EQ(faulty_.last_error(), NetError::kAddressInUse);
  EXPECT_FALSE(faulty_.Connect(socket, server_));
  EXPECT_EQ(faulty_.last_error(), NetError::kRefused);
  EXPECT_TRUE(faulty_.Connect(socket, server_));
  EXPECT_EQ(faulty_.refusals_fired(), 1);
  faulty_.Close(socket);
}

// Sixteen bytes are sent with a threshold of 10. The loop stops at 10, which the test expects to
// be the exact total, and the next read to fail as a reset.
TEST_F(LoopbackPair, AResetHitsTheDownloadAtItsThresholdOnce) {
  FaultPlan plan;
  plan.reset_after = 10;
  faulty_.SetPlan(plan);
  ConnectThrough(faulty_);
  ASSERT_EQ(posix_.Send(accepted_, "0123456789abcdef", 16), 16);
  char buffer[64];
  long total = 0;
  while (total < 10) {
    ASSERT_EQ(faulty_.WaitReadable(client_, Milliseconds(2000)), 1);
    const long n = faulty_.Receive(client_, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    total += n;
  }
  EXPECT_EQ(total, 10);
  EXPECT_EQ(faulty_.Receive(client_, buffer, sizeof buffer), -1);
  EXPECT_EQ(faulty_.last_error(), NetError::kReset);
  EXPECT_EQ(faulty_.resets_fired(), 1);
}

// With stall_after at 0, the wait is expected to time out although 4 bytes are waiting, and a
// 6-byte send is expected to take only 2.
TEST_F(LoopbackPair, AStallTimesOutWaitsAndShortSendsTakePartOfTheBytes) {
  FaultPlan plan;
  plan.stall_after = 0;
  plan.max_send = 2;
  faulty_.SetPlan(plan);
  ConnectThrough(faulty_);
  ASSERT_EQ(posix_.Send(accepted_, "data", 4), 4);
  EXPECT_EQ(faulty_.WaitReadable(client_, Milliseconds(2000)), 0);
  EXPECT_EQ(faulty_.stalls_fired(), 1);
  EXPECT_EQ(faulty_.Send(client_, "abcdef", 6), 2);
}

}  // namespace
}  // namespace platform::device::net
