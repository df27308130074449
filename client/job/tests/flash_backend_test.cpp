/*
 * Tests FlashBackEndLayer, which drives the terminal's flash driver for buffer allocation, region
 * updates and warm and cold boots. The fixture creates and opens a terminal in a temporary folder;
 * Layer then builds a RecordingFlashBackEnd from a DriverScript, Rsx1StreamDevices over it, and
 * the layer on top, so each test can script statuses, actions and failures and inspect the
 * recorded updates and reboots and the MemoryTrace text. The tests show the driver being opened by
 * the first buffer allocation, and when it cannot be loaded the calls tried return failure and
 * leave the back-end untouched.
 */
#include "client/job/flash_backend.h"

#include <gtest/gtest.h>

#include <cstring>

#include "client/config/trace.h"
#include "client/targets/reference_profile.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace client::core {
namespace {

namespace terminal = platform::device::terminal;

// The layer over the terminal's RSX1: stand-in with a scripted driver.
class FlashBackEndTest : public ::testing::Test {
 protected:
  // Creates a terminal with the default profile under "t" and opens it; either failure stops the
  // test with the error text.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(
        terminal::Terminal::Create(temp_.path() / "t", terminal::DeviceProfile::Default(), &error));
    device_ = terminal::Terminal::Open(temp_.path() / "t", &error);
    ASSERT_TRUE(device_) << error;
  }

  // Each object refers to the one built before it, so they are made in this order and kept alive
  // by the fixture; calling again replaces all three with ones governed by the new script.
  FlashBackEndLayer& Layer(const terminal::DriverScript& script = {}) {
    back_end_ = std::make_unique<terminal::RecordingFlashBackEnd>(script, &device_->events());
    devices_ = std::make_unique<terminal::Rsx1StreamDevices>(device_->registry(), device_->files(),
                                                             script, *back_end_);
    layer_ = std::make_unique<FlashBackEndLayer>(*devices_, &trace_, targets::kReference);
    return *layer_;
  }

  // Allocates a buffer holding `image` and updates one region with it.
  int Update(FlashBackEndLayer& layer, std::int32_t type, std::string_view image,
             std::int32_t* action) {
    // Every update uses one 4096-byte buffer; the image is copied to the start of the table's
    // first entry, so images here must fit in 4096 bytes.
    common::LARGE_BUFFER_ENTRY* table = layer.USL_AllocateBuffer(type, 4096);
    EXPECT_NE(table, nullptr);
    if (table == nullptr) {
      return -1;
    }
    std::memcpy(table[0].lpvBuffer, image.data(), image.size());
    // The image length is passed, not the buffer size, so the back-end records e.g. 5 bytes for
    // "image".
    int result =
        layer.USL_UpdateRegion(type, table, static_cast<std::uint32_t>(image.size()), action);
    // The table is freed whatever the update returned; 1 means it was freed.
    EXPECT_EQ(layer.USL_DeallocateBuffer(type, table), 1);
    return result;
  }

  terminal::testing::TempFolder temp_;
  std::unique_ptr<terminal::Terminal> device_;
  std::unique_ptr<terminal::RecordingFlashBackEnd> back_end_;
  std::unique_ptr<terminal::Rsx1StreamDevices> devices_;
  std::unique_ptr<FlashBackEndLayer> layer_;
  MemoryTrace trace_;
};

// Maps a region type to its expected mask, which is 1 shifted by the type (e.g. 5 gives 32, 17
// gives 0x20000), its download-type value and the region name in the trace.
struct TypeCase {
  const char* name;
  std::int32_t type;
  std::uint32_t mask;
  std::uint32_t download_types;
  const char* region;
};

class DownloadTypeTest : public FlashBackEndTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(DownloadTypeTest, RequestsTheFormatsOfTheRegion) {
  auto& layer = Layer();
  std::int32_t action = -1;
  ASSERT_EQ(Update(layer, GetParam().type, "image", &action), 1);
  ASSERT_EQ(back_end_->updates().size(), 1u);
  EXPECT_EQ(back_end_->updates()[0].region_mask, GetParam().mask);
  EXPECT_EQ(back_end_->updates()[0].download_types, GetParam().download_types);
  EXPECT_EQ(back_end_->updates()[0].size, 5u);
  EXPECT_NE(
      trace_.Joined().find(std::string("Updating region ") + GetParam().region + " was successful"),
      std::string::npos)
      << trace_.Joined();
}

// Type 17 has no region name of its own and is traced as "Unknown".
INSTANTIATE_TEST_SUITE_P(Types, DownloadTypeTest,
                         ::testing::Values(TypeCase{"OperatingSystem", 0, 1, 5, "Operating System"},
                                           TypeCase{"Ipl", 1, 2, 5, "IPL"},
                                           TypeCase{"Splash", 2, 4, 2, "Splash Screen"},
                                           TypeCase{"PowerMicro", 3, 8, 1, "Micro Processor"},
                                           TypeCase{"Platform", 4, 16, 7, "Platform"},
                                           TypeCase{"Application", 5, 32, 7, "Application"},
                                           TypeCase{"PartitionTable", 7, 128, 2, "Partition Table"},
                                           TypeCase{"Qsn", 15, 0x8000, 2, "QSN"},
                                           TypeCase{"Type17", 17, 0x20000, 2, "Unknown"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Pairs a scripted driver status and queried action with the expected result and the action handed
// back to the caller.
struct StatusCase {
  const char* name;
  std::int32_t status;
  std::int32_t queried_action;
  int result;
  std::int32_t action;
};

class StatusTest : public FlashBackEndTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, SuccessSetAndWarningPromotion) {
  terminal::DriverScript script;
  // Mask 16 is region type 4, the type Update is called with below.
  script.status_by_mask[16] = GetParam().status;
  script.action_by_mask[16] = GetParam().queried_action;
  auto& layer = Layer(script);
  std::int32_t action = -1;
  EXPECT_EQ(Update(layer, 4, "platform image", &action), GetParam().result);
  EXPECT_EQ(action, GetParam().action);
  bool warned = trace_.Joined().find("However, there were warnings") != std::string::npos;
  // Only statuses from -104 to -101 count as success with warnings.
  EXPECT_EQ(warned, GetParam().status <= -101 && GetParam().status >= -104);
}

// Traced through the cases: 0 hands back the queried action; -101 to -103 turn 0 or 2 into 1 and 4
// into 3; -104 keeps 1 and 3; -100, -105, 1 and -34 return 0 with the queried action still handed
// back, e.g. -100 with 2 gives 2.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusTest,
    ::testing::Values(StatusCase{"Success", 0, 2, 1, 2}, StatusCase{"SuccessColdAtEnd", 0, 4, 1, 4},
                      StatusCase{"Warning101NoneBecomesWarmNow", -101, 0, 1, 1},
                      StatusCase{"Warning102NoneBecomesWarmNow", -102, 0, 1, 1},
                      StatusCase{"Warning103WarmAtEndBecomesWarmNow", -103, 2, 1, 1},
                      StatusCase{"Warning102ColdAtEndBecomesColdNow", -102, 4, 1, 3},
                      StatusCase{"Warning104KeepsWarmNow", -104, 1, 1, 1},
                      StatusCase{"Warning104KeepsColdNow", -104, 3, 1, 3},
                      StatusCase{"Minus100Fails", -100, 2, 0, 2},
                      StatusCase{"Minus105Fails", -105, 0, 0, 0},
                      StatusCase{"OneFails", 1, 0, 0, 0}, StatusCase{"NotOpenFails", -34, 0, 0, 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Pairs a driver script text that makes loading fail with the trace line expected for it.
struct LoadFailureCase {
  const char* name;
  const char* script;
  const char* trace;
};

class DriverUnavailableTest : public FlashBackEndTest,
                              public ::testing::WithParamInterface<LoadFailureCase> {};

TEST_P(DriverUnavailableTest, NothingIsAllocatedUpdatedOrBooted) {
  std::string error;
  auto script = terminal::DriverScript::Parse(GetParam().script, &error);
  ASSERT_TRUE(script) << error;
  auto& layer = Layer(*script);
  EXPECT_EQ(layer.USL_AllocateBuffer(0, 4096), nullptr);
  EXPECT_FALSE(layer.loaded());
  std::int32_t action = 77;
  char byte = 0;
  // A one-byte table closed by a null, zero-size entry, so the update has usable input and fails
  // only because nothing is loaded.
  common::LARGE_BUFFER_ENTRY table[] = {{&byte, 1}, {nullptr, 0}};
  EXPECT_EQ(layer.USL_UpdateRegion(0, table, 1, &action), 0);
  EXPECT_EQ(action, 77);  // not written when the back-end is not loaded
  EXPECT_EQ(layer.USL_WarmBoot(), 0);
  EXPECT_EQ(layer.USL_ColdBoot(), 0);
  // The raw call with no open driver reports kFlashBackendNotOpen rather than 0.
  EXPECT_EQ(layer.RSX_FlashUpdate(nullptr), common::kFlashBackendNotOpen);
  EXPECT_EQ(layer.RSX_QueryPostUpdateAction(1), 0);
  EXPECT_TRUE(back_end_->updates().empty());
  EXPECT_TRUE(back_end_->reboots().empty());
  std::string trace = trace_.Joined();
  EXPECT_NE(trace.find(GetParam().trace), std::string::npos) << trace;
  EXPECT_NE(trace.find("USL_AllocateBuffer: lpBufferTable = 0x0"), std::string::npos) << trace;
  EXPECT_NE(trace.find("USL_UpdateRegion: RSX not loaded!!!!!!!!!!!"), std::string::npos) << trace;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DriverUnavailableTest,
    ::testing::Values(LoadFailureCase{"NotActivated", "activate fail",
                                      "RSX_LoadUtility ActivateDeviceEx unsuccessful Error = 0x1f"},
                      LoadFailureCase{"NotOpening", "open fail",
                                      "RSX_LoadUtility CreateFile unsuccessful Error = 0x1f"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(FlashBackEndTest, ADriverMissingFromTheDeviceIsNotLoaded) {
  // With the driver file deleted, activation fails with its own error code rather than a scripted
  // one.
  ASSERT_TRUE(device_->files().DeleteFile(L"\\Windows\\RomScribe.dll"));
  auto& layer = Layer();
  EXPECT_EQ(layer.USL_AllocateBuffer(0, 16), nullptr);
  EXPECT_NE(trace_.Joined().find("ActivateDeviceEx unsuccessful Error = 0x2"), std::string::npos);
}

// Two tables can be live at once, and freeing one leaves the other usable.
TEST_F(FlashBackEndTest, BuffersBelongToTheCaller) {
  auto& layer = Layer();
  EXPECT_EQ(layer.USL_DeallocateBuffer(0, nullptr), 0);  // before any allocation
  common::LARGE_BUFFER_ENTRY* first = layer.USL_AllocateBuffer(0, 1 << 20);
  common::LARGE_BUFFER_ENTRY* second = layer.USL_AllocateBuffer(0, 256);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(layer.loaded());
  EXPECT_EQ(first[0].dwSize, 1u << 20);
  // The table ends with an entry of null buffer and size 0.
  EXPECT_EQ(first[1].lpvBuffer, nullptr);
  EXPECT_EQ(first[1].dwSize, 0u);
  EXPECT_EQ(second[0].dwSize, 256u);
  // Writing all 1 MiB checks the first entry really holds the size asked for.
  std::memset(first[0].lpvBuffer, 0xAB, 1 << 20);
  EXPECT_EQ(layer.USL_DeallocateBuffer(0, second), 1);
  EXPECT_EQ(layer.USL_DeallocateBuffer(0, second), 0);  // a table is freed once
  std::int32_t action = 0;
  EXPECT_EQ(layer.USL_UpdateRegion(0, first, 1 << 20, &action), 1);  // the other table is intact
  EXPECT_EQ(layer.USL_DeallocateBuffer(0, first), 1);
  // A zero size allocates nothing.
  EXPECT_EQ(layer.USL_AllocateBuffer(0, 0), nullptr);
}

// When the update call itself fails no status is read back; the trace shows 0xffffffde, which is
// -34 as an unsigned 32-bit value, the status the NotOpenFails case scripts.
TEST_F(FlashBackEndTest, AFailedUpdateCallWithoutStatusReadsAsNotOpen) {
  terminal::DriverScript script;
  script.update_call_fails = true;
  auto& layer = Layer(script);
  std::int32_t action = 0;
  EXPECT_EQ(Update(layer, 0, "nk", &action), 0);
  EXPECT_NE(trace_.Joined().find("RSX_FlashUpdate IOCTL_FLASH_UPDATE call failed!!!!!!!"),
            std::string::npos);
  EXPECT_NE(trace_.Joined().find("Complete with error code 0xffffffde"), std::string::npos)
      << trace_.Joined();
}

// A failed action query gives action 0 although the script's default is 3, and the update still
// counts as a success.
TEST_F(FlashBackEndTest, AFailedActionQueryCountsAsNoAction) {
  terminal::DriverScript script;
  script.query_fails = true;
  script.default_action = 3;
  auto& layer = Layer(script);
  std::int32_t action = 9;
  EXPECT_EQ(Update(layer, 0, "nk", &action), 1);
  EXPECT_EQ(action, 0);
  EXPECT_NE(trace_.Joined().find("RSX_QueryPostUpdateAction IOCTL call failed!!!!!!!"),
            std::string::npos);
}

// The raw warm boot fails while nothing is open; after an allocation the USL boots reach the
// back-end in call order, warm then cold.
TEST_F(FlashBackEndTest, BootsAreSentToTheDriver) {
  auto& layer = Layer();
  EXPECT_EQ(layer.RSX_WarmBoot(), 0);  // nothing open yet
  ASSERT_NE(layer.USL_AllocateBuffer(0, 256), nullptr);
  EXPECT_EQ(layer.USL_WarmBoot(), 1);
  EXPECT_EQ(layer.USL_ColdBoot(), 1);
  ASSERT_EQ(back_end_->reboots().size(), 2u);
  EXPECT_EQ(back_end_->reboots()[0].how, terminal::kRebootWarm);
  EXPECT_EQ(back_end_->reboots()[1].how, terminal::kRebootCold);
  std::string trace = trace_.Joined();
  EXPECT_NE(trace.find("RSX_WarmBoot failed - RSX not loaded"), std::string::npos);
  EXPECT_NE(trace.find("Perform USL warm boot ... "), std::string::npos);
  EXPECT_NE(trace.find("RSX_ColdBoot +"), std::string::npos);
}

// A driver that refuses the reboot makes USL_ColdBoot return 0 and traces the failure.
TEST_F(FlashBackEndTest, ARefusedBootIsAFailure) {
  terminal::DriverScript script;
  script.reboot_fails = true;
  auto& layer = Layer(script);
  ASSERT_NE(layer.USL_AllocateBuffer(0, 256), nullptr);
  EXPECT_EQ(layer.USL_ColdBoot(), 0);
  EXPECT_NE(trace_.Joined().find("RSX_ColdBoot failed"), std::string::npos);
}

}  // namespace
}  // namespace client::core
