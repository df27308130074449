// The power-micro link driver, the battery programming, the power-micro
// firmware update and the Bluetooth exports against the board's models: each
// case sets the micro or battery up as a terminal could have it, runs the
// library's code and checks the status, what the micro and the battery hold
// afterwards, and that the micro was left monitoring its battery.
#include "flashlib/b/power_micro.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "flashlib/b/battery.h"
#include "flashlib/b/bluetooth.h"
#include "flashlib/b/power_link.h"
#include "flashlib/private_heap.h"
#include "platform/device/hardware/machine.h"

namespace flashlib::b {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::device::hardware::HardwareProfile;
using platform::device::hardware::Machine;
using platform::device::hardware::PowerMicro;
using platform::device::hardware::PowerMicroPart;

// Nanoseconds per millisecond, the virtual clock's unit.
constexpr std::uint64_t kMs = 1'000'000;

// The default board has a 16 KB power micro with 128-byte pages, battery part 2100105 and no flash
// banks.
HardwareProfile Board(PowerMicroPart part = {0x1E9403, 16384, 128},
                      std::uint32_t battery = 2100105) {
  HardwareProfile profile;
  profile.flash_banks.clear();
  profile.power_micro.part = part;
  profile.power_micro.battery_part_number = battery;
  return profile;
}

// Firmware for a part of `size` bytes in a 128 KB RAM buffer: random bytes
// with the marker, the checksum, and an all-0xFF page at `hole` (0: none).
Bytes Firmware(std::uint32_t size, unsigned seed, std::uint32_t hole = 0,
               std::uint32_t hole_size = 0) {
  // A fixed seed makes each image the same on every run.
  std::mt19937 rng(seed);
  Bytes ram(0x20000, 0xFF);
  for (std::uint32_t i = 0; i < size; ++i) ram[i] = static_cast<std::uint8_t>(rng());
  if (hole_size != 0) std::fill_n(ram.begin() + hole, hole_size, 0xFF);
  // The marker byte goes at 66 for 8 KB parts and at 258 for the others; the refusal tests move it
  // to the wrong place.
  ram[size == 8192 ? 66 : 258] = 2;
  ram[1] = 0;
  std::uint8_t sum = 0;
  for (std::uint32_t i = 0; i < size; ++i) sum = static_cast<std::uint8_t>(sum + ram[i]);
  // Byte 1 is set so that the first size bytes sum to 0 mod 256. For example, if they sum to 0x37
  // with byte 1 at 0, byte 1 becomes 0xC9.
  ram[1] = static_cast<std::uint8_t>(0x100 - sum);
  return ram;
}

// Makes the first `size` bytes sum to 0 again through byte 1.
void Resum(Bytes& ram, std::uint32_t size) {
  ram[1] = 0;
  std::uint8_t sum = 0;
  for (std::uint32_t i = 0; i < size; ++i) sum = static_cast<std::uint8_t>(sum + ram[i]);
  ram[1] = static_cast<std::uint8_t>(0x100 - sum);
}

class RecordingProgress : public ProgressSink {
 public:
  // Keeps every percentage in order so tests can check the first value, the last and the midpoint.
  void SetProgress(std::uint32_t percent) override { values.push_back(percent); }
  std::vector<std::uint32_t> values;
};

class LinkFixture : public ::testing::Test {
 protected:
  explicit LinkFixture(HardwareProfile profile = Board()) : machine_({}, std::move(profile)) {}

  PowerMicro& micro() { return machine_.power_micro(); }
  // Virtual seconds since the fixture was built; the time-limit checks use it.
  double Seconds() const { return static_cast<double>(clock_.NowNs() - start_) / 1e9; }
  PowerLink::Trace Tracer() {
    return [this](std::string_view text) { trace_ += text; };
  }
  // Counts the words the micro received whose masked bits equal word; an all-ones mask counts
  // exact matches only.
  std::size_t Count(std::uint32_t mask, std::uint32_t word) {
    const auto& words = micro().received();
    return static_cast<std::size_t>(std::count_if(
        words.begin(), words.end(), [&](std::uint32_t w) { return (w & mask) == word; }));
  }

  Machine machine_;
  // Declared after machine_, so the machine exists when these are initialised; the timer and the
  // link share its bus.
  platform::device::hardware::VirtualClock& clock_ = machine_.clock();
  std::uint64_t start_ = machine_.clock().NowNs();
  LinkTimer timer_{machine_.bus()};
  PowerLink link_{machine_.bus(), timer_};
  std::string trace_;
};

// ---------------------------------------------------------------------------
// Link timer and driver

struct DelayCase {
  const char* name;
  std::uint32_t counter_at_start;
  std::uint32_t ms;
};

class LinkDelay : public LinkFixture, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(LinkDelay, LastsItsTimeWhereverTheCounterStands) {
  // Presets the link counter so the wait starts at a chosen point, including just before the
  // 32-bit wrap.
  machine_.link_counter().Preset(GetParam().counter_at_start);
  const std::uint64_t before = clock_.NowNs();
  timer_.Delay(GetParam().ms);
  const std::uint64_t took = clock_.NowNs() - before;
  // The lower bound allows a slightly slow tick: 20 ms must take at least 20 × 3686 / 3686.4 ms,
  // about 19.998 ms. The upper bound allows one millisecond extra.
  EXPECT_GE(took, GetParam().ms * kMs * 3686 / 3686.4);
  EXPECT_LE(took, GetParam().ms * kMs + kMs);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkDelay,
                         ::testing::Values(DelayCase{"Plain", 1000, 20},
                                           DelayCase{"EndWrapsPastZero", 0xFFFFFF00u, 10},
                                           DelayCase{"StartsJustBeforeTheWrap", 0xFFFFFFFFu, 1},
                                           DelayCase{"LongWaitAcrossTheWrap", 0xFFF00000u, 1000}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(LinkFixture, ElapsedMillisecondsAcrossTheWrapAndForLongSpans) {
  // Starts 0x1000 ticks before the wrap so the 50 ms span crosses it.
  machine_.link_counter().Preset(0xFFFFF000u);
  const std::uint32_t start = timer_.Now();
  clock_.Advance(50 * kMs);
  EXPECT_EQ(timer_.ElapsedMs(start), 50u);
  // Past 429,496,728 ticks (about 116 s) the multiplication by 10 would
  // overflow: the other branch keeps the count right.
  clock_.Advance(200'000 * kMs);
  // The total is 50 + 200,000 = 200,050 ms, checked to within 60 ms.
  EXPECT_NEAR(timer_.ElapsedMs(start), 200'050u, 60u);
}

TEST_F(LinkFixture, SendDiscardsWhatTheMicroSentUnasked) {
  // chatter makes the micro put words nobody asked for on the link.
  micro().faults().chatter = true;
  ASSERT_EQ(link_.Send(kQuery), 0);  // its reply comes with a status word before it
  clock_.Advance(kMs);
  ASSERT_EQ(link_.Send(kStopMonitoring), 0);  // both are thrown away first
  std::uint32_t word = 0;
  EXPECT_EQ(link_.Receive(&word), -1) << "nothing of the query's answer may be left";
  EXPECT_FALSE(micro().monitoring());
}

TEST_F(LinkFixture, QueryLooksPastOtherKindsOfWords) {
  micro().faults().chatter = true;
  std::uint16_t version = 0;
  EXPECT_TRUE(link_.Query(Tracer(), &version));
  // Query still picks out the version among the chatter, and it sends only one query word.
  EXPECT_EQ(version, 0x0107);
  EXPECT_EQ(Count(0xFFFFFFFF, kQuery), 1u);
}

TEST_F(LinkFixture, DeadLinkOrSilentMicroFailsWithinTheLimit) {
  micro().faults().link_dead = true;
  EXPECT_EQ(link_.Send(kQuery), -1);
  // A dead link makes Send give up after about 0.2 s, and Receive after about another 0.2 s.
  EXPECT_NEAR(Seconds(), 0.2, 0.01);
  std::uint32_t word = 0;
  EXPECT_EQ(link_.Receive(&word), -1);
  EXPECT_NEAR(Seconds(), 0.4, 0.02);
  micro().faults().link_dead = false;
  // With the link working but the micro ignoring queries, Query must retry and then give up within
  // three seconds.
  micro().faults().silent = {{0xFF000000, kQuery}};
  EXPECT_FALSE(link_.Query(Tracer()));
  EXPECT_EQ(Count(0xFFFFFFFF, kQuery), 10u) << "ten tries";
  EXPECT_NE(trace_.find("Couldn't get PM response"), std::string::npos);
  EXPECT_LT(Seconds(), 3.0);
}

// ---------------------------------------------------------------------------
// Smart battery

class BatteryFixture : public LinkFixture {
 protected:
  BatteryFixture() {
    // The heap must exist and be empty before the battery's bytes are taken from it. original_
    // keeps the battery's contents for comparison.
    EXPECT_TRUE(heap_.Create());
    EXPECT_TRUE(heap_.Reset());
    original_ = micro().battery();
  }

  // A good image for the fitted battery: new data in bytes 15-150, its own
  // values in the kept ranges (which must not reach the battery), checksum.
  Bytes Image(std::uint32_t part_number = 2100177) {
    Bytes ram(0x20000, 0xFF);
    // Bytes 0-255 get a pattern that differs from the battery's own values.
    for (std::size_t i = 0; i < 256; ++i) ram[i] = static_cast<std::uint8_t>(i ^ 0xA5);
    // Byte 1 is 4; the revision cases below change it on either side.
    ram[1] = 4;
    // Bytes 2-5 hold the part number, lowest byte first.
    for (int i = 0; i < 4; ++i) ram[2 + i] = static_cast<std::uint8_t>(part_number >> (8 * i));
    ram[0] = 0;
    // Byte 0 is computed from BatteryChecksum taken with byte 0 at zero.
    ram[0] = static_cast<std::uint8_t>(0x100 - BatteryChecksum(ram));
    return ram;
  }
  std::int32_t Program(Bytes& ram) {
    return ProgramBatteryData(link_, heap_, ram, &progress_, Tracer());
  }
  // A run must end with monitoring back on and the battery bus closed.
  bool Resumed() { return micro().monitoring() && !micro().bus_open(); }

  PrivateHeap heap_{machine_.memory()};
  RecordingProgress progress_;
  Bytes original_;
};

TEST_F(BatteryFixture, NewDataAreWrittenAroundTheBatterysOwnBytesWithANewChecksum) {
  Bytes ram = Image();
  const Bytes sent = ram;
  ASSERT_EQ(Program(ram), 0) << trace_;
  const Bytes& battery = micro().battery();
  for (std::size_t i = 0; i < 256; ++i) {
    // Bytes 6-14, 160-164 and 168-172 must keep the battery's own values. Byte 0 is skipped
    // because it becomes a new checksum.
    const bool kept = (i >= 6 && i <= 14) || (i >= 160 && i <= 164) || (i >= 168 && i <= 172);
    if (i == 0) continue;
    EXPECT_EQ(battery[i], kept ? original_[i] : sent[i]) << "byte " << i;
  }
  EXPECT_EQ(BatteryChecksum(battery), 0) << "the checksum covers the kept bytes too";
  EXPECT_NE(battery[0], sent[0]);
  EXPECT_TRUE(Resumed());
  EXPECT_EQ(progress_.values.front(), 0u);
  EXPECT_EQ(progress_.values.back(), 100u);
  EXPECT_NE(std::find(progress_.values.begin(), progress_.values.end(), 50u),
            progress_.values.end());
  // 256 writes of 20 ms, and the settle times.
  EXPECT_GT(Seconds(), 5.1);
  EXPECT_NE(trace_.find("Battery programmed successfully"), std::string::npos);
}

TEST_F(BatteryFixture, PartNumberOfAnotherFamilyIsRefusedAndOneOfTheSameAccepted) {
  // The case below reads 2099985 as family 20999. By that reading 2100205 is family 21002, while
  // the fitted 2100105 and 2100199 are both 21001. The refused image must leave the battery
  // untouched.
  Bytes other = Image(2100205);
  EXPECT_EQ(Program(other), kBatteryPartMismatch);
  EXPECT_EQ(micro().battery(), original_);
  Bytes same = Image(2100199);
  EXPECT_EQ(Program(same), 0);
}

struct BatteryCase {
  const char* name;
  std::int32_t status;
  // Sets the fault up; may change the image.
  void (*arrange)(PowerMicro& micro, Bytes& image);
  bool written;  // some bytes of the battery changed
};

class BatteryFailure : public BatteryFixture, public ::testing::WithParamInterface<BatteryCase> {};

using PMF = platform::device::hardware::PowerMicroFaults;

// Builds a Stall from the mask, the word, the count and a 400 ms hold.
PMF::Stall StallAfter(std::uint32_t mask, std::uint32_t word, int count) {
  return {mask, word, count, 400 * kMs};
}

// There is a case for each status from 1 to 14 except 2, which is tested separately; 14 appears
// twice. Only the two status-14 cases leave the battery changed.
const BatteryCase kBatteryCases[] = {
    {"NoRamBuffer", 1, [](PowerMicro&, Bytes& image) { image.resize(255); }, false},
    {"StopRefused", 3, [](PowerMicro& m, Bytes&) { m.StallFor(400 * kMs); }, false},
    {"BusOpenRefused", 4,
     [](PowerMicro& m, Bytes&) { m.faults().stall = StallAfter(~0u, 0x12000000, 1); }, false},
    {"ReadCommandRefused", 5,
     [](PowerMicro& m, Bytes&) { m.faults().stall = StallAfter(~0u, 0x12010000, 1); }, false},
    {"ByteNeverAnswered", 6, [](PowerMicro& m, Bytes&) { m.faults().battery_read_silent = {77}; },
     false},
    {"BatteryRevision", 7, [](PowerMicro& m, Bytes&) { m.battery()[1] = 3; }, false},
    {"ImageRevision", 8,
     [](PowerMicro&, Bytes& image) {
       image[1] = 5;
       // Byte 0 is lowered by as much as the revision was raised, so the checksum still passes and
       // only the revision is wrong.
       image[0] = static_cast<std::uint8_t>(image[0] - 1);
     },
     false},
    {"BatteryOfNoKnownFamily", 9,
     [](PowerMicro& m, Bytes& image) {
       m.battery()[2] = 0x11;  // 2100113 -> 2099985, family 20999
       m.battery()[3] = 0x0B;
       (void)image;
     },
     false},
    {"ImageOfAnotherFamily", 10,
     [](PowerMicro&, Bytes& image) {
       // Changing the part number's low byte moves it to another family. Taking the same 100 from
       // byte 0 keeps the checksum passing.
       image[2] = static_cast<std::uint8_t>(image[2] + 100);
       image[0] = static_cast<std::uint8_t>(image[0] - 100);
     },
     false},
    {"ImageChecksum", 11, [](PowerMicro&, Bytes& image) { image[100] ^= 0x10; }, false},
    {"SecondStopRefused", 12,
     [](PowerMicro& m, Bytes&) { m.faults().stall = StallAfter(~0u, 0x12020000, 1); }, false},
    {"SecondBusOpenRefused", 13,
     [](PowerMicro& m, Bytes&) { m.faults().stall = StallAfter(~0u, 0x12000000, 2); }, false},
    {"WriteRefused", 14,
     [](PowerMicro& m, Bytes&) {
       // Stalls 330 ms on a write word matched under mask 0xFFFF0000.
       m.faults().stall = {0xFFFF0000, 0x13400000, 1, 330 * kMs};
     },
     true},
    {"WriteLostFoundByReadBack", 14,
     [](PowerMicro& m, Bytes&) { m.faults().battery_write_lost = {200}; }, true},
};

TEST_P(BatteryFailure, StopsWithItsStatusAndLeavesMonitoringOn) {
  Bytes image = Image();
  GetParam().arrange(micro(), image);
  const Bytes before = micro().battery();
  EXPECT_EQ(Program(image), GetParam().status) << trace_;
  EXPECT_TRUE(Resumed()) << "battery monitoring left off";
  // The written field states whether any byte of the battery may change on this path.
  EXPECT_EQ(micro().battery() != before, GetParam().written);
  EXPECT_LT(Seconds(), 10.0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, BatteryFailure, ::testing::ValuesIn(kBatteryCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(BatteryFixture, NoHeapRoomForTheBatterysBytesIs2) {
  // Exhausts the heap in 4 KB blocks so the battery's copy cannot be allocated. The check must
  // come before any word is sent.
  while (heap_.Allocate(4096) != nullptr) {
  }
  Bytes image = Image();
  EXPECT_EQ(Program(image), kBatteryNoMemory);
  EXPECT_TRUE(micro().received().empty()) << "nothing sent";
}

// ---------------------------------------------------------------------------
// Power-micro firmware

class PowerMicroFixture : public LinkFixture {
 protected:
  explicit PowerMicroFixture(PowerMicroPart part = {0x1E9403, 16384, 128})
      : LinkFixture(Board(part)) {
    // The micro's flash before the update, so the refusal tests can show it was left untouched.
    original_ = micro().flash();
  }
  std::int32_t Update(Bytes& ram) {
    PowerMicroProgrammer programmer(link_, Tracer(), &progress_);
    return programmer.Update(ram);
  }
  bool Holds(const Bytes& ram) {
    // Compares the micro's whole flash with the start of the RAM image.
    return std::equal(micro().flash().begin(), micro().flash().end(), ram.begin());
  }
  // Programming mode left and the micro's registers as they were.
  void ExpectLeft() {
    EXPECT_FALSE(micro().reset_low());
    EXPECT_EQ(micro().gpio_alternate(), 0x0000A00Cu);
    EXPECT_EQ(micro().link_clock_value(), 0x200u);
    EXPECT_EQ(micro().link_control(), 16u);
  }

  RecordingProgress progress_;
  Bytes original_;
};

struct PartCase {
  const char* name;
  PowerMicroPart part;
  std::vector<std::uint32_t> fuses;
};

class PowerMicroParts : public PowerMicroFixture, public ::testing::WithParamInterface<PartCase> {
 protected:
  PowerMicroParts() : PowerMicroFixture(GetParam().part) {}
};

TEST_P(PowerMicroParts, FirmwareIsWrittenVerifiedAndItsFusesSet) {
  const auto& part = GetParam().part;
  // A hole of one page (or of 64 bytes on the part without pages).
  const std::uint32_t hole = part.page_size != 0 ? part.page_size : 64;
  // The hole starts at byte 4 × hole, the fifth page; on the 128-byte part that is bytes 512-639.
  Bytes ram = Firmware(part.flash_size, 3, 4 * hole, hole);
  ASSERT_EQ(Update(ram), 0) << trace_;
  EXPECT_TRUE(Holds(ram));
  EXPECT_EQ(micro().fuse_words(), GetParam().fuses);
  EXPECT_EQ(micro().chip_erases(), 1);
  EXPECT_EQ(micro().swallowed(), 0) << "an instruction reached a busy micro";
  EXPECT_EQ(micro().lost_words(), 0);
  // Nothing of the hole was loaded or written.
  for (std::uint32_t at = 4 * hole; at < 5 * hole; at += 2)
    EXPECT_EQ(Count(0xF7FFFF00, 0x40000000 | (at / 2) << 8), 0u) << "load at byte " << at;
  if (part.page_size != 0) {
    // Every page except the hole holds data. On the 16 KB part that is 16384 / 128 − 1 = 127 page
    // writes.
    const std::uint32_t pages_with_data = part.flash_size / part.page_size - 1;
    EXPECT_EQ(micro().page_writes(), static_cast<int>(pages_with_data));
  }
  // An empty fuse list marks a part the programmer has no fuses for. The trace must say so, but
  // the update still succeeds.
  if (GetParam().fuses.empty()) {
    EXPECT_NE(trace_.find("Unknown PM device"), std::string::npos);
  }
  EXPECT_EQ(progress_.values.back(), 100u);
  ExpectLeft();
  EXPECT_TRUE(micro().running());
  EXPECT_NE(trace_.find("Update Complete"), std::string::npos);
}

// Words8K has page size 0, so its firmware goes in word by word; it gets a single fuse word.
INSTANTIATE_TEST_SUITE_P(
    Signatures, PowerMicroParts,
    ::testing::Values(PartCase{"Words8K", {0x1E9303, 8192, 0}, {0xACBE0000}},
                      PartCase{"Pages8K", {0x1E9308, 8192, 64}, {0xACA80051, 0xACA000DF}},
                      PartCase{"Pages16K", {0x1E9403, 16384, 128}, {0xACA800D8, 0xACA000DF}},
                      PartCase{"Pages64K", {0x1E9602, 65536, 256}, {}},
                      PartCase{"Pages128K", {0x1E9702, 131072, 256}, {}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

class WordPart : public PowerMicroFixture {
 protected:
  WordPart() : PowerMicroFixture({0x1E9303, 8192, 0}) {}
};

TEST_F(WordPart, ErasedWordsAreSkippedButAWordWithOneErasedByteIsWritten) {
  Bytes ram = Firmware(8192, 4);
  ram[100] = ram[101] = 0xFF;  // word 50: skipped
  ram[200] = 0xFF;             // word 100: written, both bytes
  ram[201] = 0x12;
  Resum(ram, 8192);
  ASSERT_EQ(Update(ram), 0) << trace_;
  EXPECT_TRUE(Holds(ram));
  // Word 50 is 0x32 and word 100 is 0x64 in bits 8 and up. Word 50 gets neither a 0x40 nor a 0x48
  // word, while word 100 gets one of each.
  EXPECT_EQ(Count(0xFFFFFF00, 0x40003200), 0u);
  EXPECT_EQ(Count(0xFFFFFF00, 0x48003200), 0u);
  EXPECT_EQ(Count(0xFFFFFF00, 0x40006400), 1u);
  EXPECT_EQ(Count(0xFFFFFF00, 0x48006400), 1u);
  EXPECT_EQ(micro().swallowed(), 0);
}

TEST_F(WordPart, ImageMarkedAtTheLargerPartsOffsetIsRefusedBeforeTheErase) {
  Bytes ram = Firmware(8192, 11);
  // Moves the marker to the larger parts' offset. An 8 KB part must refuse it with status 1 before
  // erasing.
  ram[66] = 0;
  ram[258] = 2;
  Resum(ram, 8192);
  EXPECT_EQ(Update(ram), 1);
  EXPECT_EQ(micro().chip_erases(), 0);
  EXPECT_NE(trace_.find("Incorrect firmware for this device"), std::string::npos);
}

struct ImageCase {
  const char* name;
  void (*spoil)(Bytes& ram);
};

class BadFirmware : public PowerMicroFixture, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(BadFirmware, IsRefusedBeforeAnythingIsErased) {
  Bytes ram = Firmware(16384, 5);
  GetParam().spoil(ram);
  EXPECT_EQ(Update(ram), 1);
  EXPECT_EQ(micro().chip_erases(), 0);
  EXPECT_EQ(micro().flash(), original_);
  EXPECT_TRUE(micro().running());
  ExpectLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Checks, BadFirmware,
    ::testing::Values(ImageCase{"Checksum", [](Bytes& ram) { ram[5000] ^= 1; }},
                      ImageCase{"MarkerMissing",
                                [](Bytes& ram) {
                                  // The marker value is 3 instead of 2, and the image is resummed
                                  // so that only the marker check fails.
                                  ram[258] = 3;
                                  Resum(ram, 16384);
                                }},
                      ImageCase{"MarkerOfThe8KParts",
                                [](Bytes& ram) {
                                  ram[258] = 0;
                                  ram[66] = 2;
                                  Resum(ram, 16384);
                                }},
                      ImageCase{"DataPastTheFirmwareSize", [](Bytes& ram) { ram[0x1FFFF] = 0; }},
                      ImageCase{"ImageFor8KPartOn16KPart",
                                [](Bytes& ram) {
                                  // Blanks the upper half so the data fill only 8 KB of the 16 KB
                                  // part; resumming keeps the checksum right.
                                  std::fill(ram.begin() + 8192, ram.begin() + 16384, 0xFF);
                                  Resum(ram, 16384);
                                }},
                      ImageCase{"ShortRamBuffer", [](Bytes& ram) { ram.resize(0x1FFFF); }}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(PowerMicroFixture, UnknownSignatureIsNeitherErasedNorWritten) {
  // A separate machine whose part signature is not in the programmer's list. Tracer still writes
  // into this fixture's trace_.
  Machine other({}, Board({0x1E9105, 2048, 32}));
  LinkTimer timer(other.bus());
  PowerLink link(other.bus(), timer);
  PowerMicroProgrammer programmer(link, Tracer(), nullptr);
  Bytes ram = Firmware(16384, 6);
  EXPECT_EQ(programmer.Update(ram), 1);
  EXPECT_EQ(other.power_micro().chip_erases(), 0);
  EXPECT_NE(trace_.find("Cannot identify PM"), std::string::npos);
  EXPECT_FALSE(other.power_micro().reset_low());
}

TEST_F(PowerMicroFixture, EchoMissingThreeTimesIsRetriedAndFourTimesFails) {
  // wrong_echo spoils the first n echoes. Three are retried, and four exhaust the tries.
  micro().faults().wrong_echo = 3;
  EXPECT_EQ(PowerMicroProgrammer(link_, Tracer(), nullptr).Identify(), 0x1E9403u);
  micro().faults().wrong_echo = 4;
  EXPECT_EQ(PowerMicroProgrammer(link_, Tracer(), nullptr).Identify(), std::nullopt);
  EXPECT_NE(trace_.find("Error: Can't init Power Micro, Data Back"), std::string::npos);
  ExpectLeft();
}

TEST_F(PowerMicroFixture, ProgrammingModeRefusedAfterTheEraseIsRecovered) {
  // Refused for the four tries after the erase, and once more.
  micro().faults().refuse_after_erase = 5;
  Bytes ram = Firmware(16384, 7);
  ASSERT_EQ(Update(ram), 0) << trace_;
  EXPECT_TRUE(Holds(ram));
  // Recovery costs a second chip erase. The two fuse words of this part are still written only
  // once.
  EXPECT_EQ(micro().chip_erases(), 2);
  EXPECT_EQ(micro().fuse_words().size(), 2u);
}

TEST_F(PowerMicroFixture, ProgrammingModeNeverBackAfterTheEraseFailsAfterBoundedAttempts) {
  // So many refusals outlast any retry, so the update must stop on its own count and within ten
  // seconds.
  micro().faults().refuse_after_erase = 1000;
  Bytes ram = Firmware(16384, 7);
  EXPECT_EQ(Update(ram), 1);
  EXPECT_EQ(micro().chip_erases(), 1);
  EXPECT_TRUE(micro().fuse_words().empty());
  EXPECT_FALSE(micro().running()) << "the model keeps an erased micro dead";
  EXPECT_LT(Seconds(), 10.0);
  ExpectLeft();
}

TEST_F(PowerMicroFixture, ReadBackMismatchIsProgrammedAgainOrFailsWithoutFuses) {
  Bytes ram = Firmware(16384, 8);
  // One flip at byte 9000 makes the first verify fail; the next attempt erases again and passes.
  micro().faults().flip_address = 9000;
  micro().faults().flips = 1;
  ASSERT_EQ(Update(ram), 0) << trace_;
  EXPECT_TRUE(Holds(ram));
  EXPECT_EQ(micro().chip_erases(), 2);

  // Endless flips make every attempt fail verify, adding kProgramAttempts erases. The fuses must
  // stay as they were.
  micro().faults().flips = 1000;
  const std::size_t fuses = micro().fuse_words().size();
  EXPECT_EQ(Update(ram), 1);
  EXPECT_EQ(micro().chip_erases(), 2 + kProgramAttempts);
  EXPECT_EQ(micro().fuse_words().size(), fuses) << "fuses written over a wrong firmware";
  EXPECT_NE(trace_.find("Verify failed"), std::string::npos);
}

TEST_F(PowerMicroFixture, SilentMicroFailsInBoundedTimeWithoutErasing) {
  micro().faults().link_dead = true;
  Bytes ram = Firmware(16384, 9);
  EXPECT_EQ(Update(ram), 1);
  EXPECT_EQ(micro().chip_erases(), 0);
  // Identification fails on the dead link before any erase, within two seconds.
  EXPECT_LT(Seconds(), 2.0);
}

TEST_F(PowerMicroFixture, LinkLostDuringTheLoadsEndsInBoundedTime) {
  Bytes ram = Firmware(16384, 10);
  // At the first load the link dies for good: the waits for it must end.
  micro().set_observer([this](std::uint32_t word) {
    // The first word with top byte 0x40, a load, kills the link after the erase.
    if ((word >> 24) == 0x40) micro().faults().link_dead = true;
  });
  EXPECT_EQ(Update(ram), 1);
  // The erase happened before the link died, so there is exactly one.
  EXPECT_EQ(micro().chip_erases(), 1);
  EXPECT_LT(Seconds(), 30.0);
  ExpectLeft();
}

// ---------------------------------------------------------------------------
// Bluetooth

struct BluetoothCase {
  const char* name;
  int mode;  // -1: BlueToothReset
  std::uint32_t result;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> changes;  // ms after the call, value
  std::string messages;
};

class Bluetooth : public ::testing::TestWithParam<BluetoothCase> {};

TEST_P(Bluetooth, BitsSleepsMessagesAndResult) {
  Machine machine({}, Board());
  // The module starts held in download mode, so each sequence has bits to set.
  machine.bus().Write32(kBluetoothControl, 0x0);
  const std::uint64_t start = machine.clock().NowNs();
  // Only changes after the setup write are compared.
  const std::size_t before = machine.bluetooth().changes().size();
  std::string messages;
  std::vector<std::uint32_t> sleeps;
  BluetoothModule module(
      machine.bus(),
      [&](std::uint32_t ms) {
        // Every sleep must come with interrupts enabled. Advancing the clock gives each change its
        // millisecond stamp.
        EXPECT_TRUE(machine.interrupts().Enabled());
        sleeps.push_back(ms);
        machine.clock().Advance(ms * kMs);
      },
      [&](std::string_view text) { messages += text; });
  const auto& p = GetParam();
  EXPECT_EQ(p.mode < 0 ? module.Reset() : module.Download(static_cast<std::uint32_t>(p.mode)),
            p.result);
  EXPECT_EQ(messages, p.messages);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> changes;
  for (std::size_t i = before; i < machine.bluetooth().changes().size(); ++i) {
    const auto& change = machine.bluetooth().changes()[i];
    // Each change's time becomes whole milliseconds after the call.
    changes.emplace_back((change.ns - start) / kMs, change.value);
  }
  EXPECT_EQ(changes, p.changes);
}

// EnterDownloadMode, for example, writes 0xB at once, 0x9 at 200 ms, 0x8 at 500 ms and 0x9 at 1000
// ms. A wrong mode writes nothing and returns 0.
INSTANTIATE_TEST_SUITE_P(
    Exports, Bluetooth,
    ::testing::Values(
        BluetoothCase{
            "LeaveDownloadMode", 0, 1, {{0, 0xB}}, "+BlueToothDnld\r\n-BlueToothDnldDisable\r\n"},
        BluetoothCase{"EnterDownloadMode",
                      1,
                      1,
                      {{0, 0xB}, {200, 0x9}, {500, 0x8}, {1000, 0x9}},
                      "+BlueToothDnld\r\n-BlueToothDnldEnable\r\n"},
        BluetoothCase{"WrongMode", 2, 0, {}, "+BlueToothDnld\r\nWrong mode\r\n"},
        BluetoothCase{"Reset",
                      -1,
                      1,
                      {{0, 0xB}, {200, 0xA}, {700, 0xB}},
                      "+BlueToothReset\r\n-BlueToothReset\r\n"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace flashlib::b
