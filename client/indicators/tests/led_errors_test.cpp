// LED errors as the person at the terminal sees them: which lights blink,
// 500 ms lit and 500 ms dark, until the box is acknowledged, and every light
// dark within a second afterwards.  Both builds' lights, read back from what
// the terminal recorded: the notification-LED driver's changes in the event
// log, the board registers' writes.  The clock lets no wall time pass, so the
// times are exact.
#include "client/indicators/led_errors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/indicators/status_leds.h"
#include "platform/device/hardware/board_leds.h"
#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/notification_leds.h"

namespace client::indicators {
namespace {

namespace terminal = platform::device::terminal;
namespace hardware = platform::device::hardware;
namespace ui = platform::device::ui;
using terminal::Milliseconds;

// One of the three lights, by its place in the mask.
enum class Light { kConnection = 1, kBattery = 2, kSpace = 4 };
// This array is the order in which each test walks the lights; the values double as their bits in
// the error mask.
constexpr Light kLights[] = {Light::kConnection, Light::kBattery, Light::kSpace};

std::uint32_t NotificationLedOf(Light light) {
  switch (light) {
    case Light::kConnection:
      return NotificationStatusLeds::kLedConnection;
    case Light::kBattery:
      return NotificationStatusLeds::kLedBattery;
    case Light::kSpace:
      return NotificationStatusLeds::kLedSpace;
  }
  // This return is reached only for a value outside the three enumerators, which would be a cast
  // from an arbitrary int.
  return 0;
}

// A terminal with both kinds of lights, a person who acknowledges each box
// after a delay, and the test's own thread counted on the clock.
class LedTerminal {
 public:
  // Members are built in declaration order, so events_ and clock_ already exist when driver_ takes
  // them.
  explicit LedTerminal(const std::filesystem::path& folder)
      : events_(folder / "events.log"), driver_(&events_, clock_), notification_leds_(driver_) {
    std::filesystem::create_directories(folder);
    main_.Bind();
    // Window-system text and register writes go into the same event log as the LED driver, tagged
    // "rlift" and "register"; the LedInit test looks for the "register" lines.
    windows_.SetEventSink([this](const std::string& text) { events_.Append("rlift", text); });
    board_.SetTimeSource([this] { return clock_.Now().count(); });
    board_.SetSink([this](const std::string& text) { events_.Append("register", text); });
    // Each message box takes the next queued delay. Once the queue is empty, a box is acknowledged
    // after 0 ms.
    windows_.SetMessageBoxDelay([this](const ui::MessageBoxRecord&) {
      std::lock_guard lock(mutex_);
      Milliseconds delay = delays_.empty() ? Milliseconds(0) : delays_.front();
      if (!delays_.empty()) {
        delays_.erase(delays_.begin());
      }
      return delay;
    });
  }

  // This replaces the whole queue, and the mutex keeps it from racing the box callback. The first
  // delay goes to the first box shown.
  void AcknowledgeAfter(std::vector<Milliseconds> delays) {
    std::lock_guard lock(mutex_);
    delays_ = std::move(delays);
  }

  // Whether a light is lit at a time, from what the terminal recorded.
  bool NotificationLit(Light light, std::int64_t at) const {
    // Changes are replayed in log order, so the last one at or before `at` decides. Only kOn
    // counts as lit, and a light never changed counts as dark.
    bool lit = false;
    for (const auto& change : terminal::ReadLedChanges(events_)) {
      if (change.led == NotificationLedOf(light) && change.at_ms <= at) {
        lit = change.mode == terminal::LedMode::kOn;
      }
    }
    return lit;
  }
  // The connection and battery lights are single bits in their bytes of window A. The space light
  // is a whole word in window C that must equal kSpaceLit.
  bool RegisterLit(Light light, std::int64_t at) {
    switch (light) {
      case Light::kConnection:
        return (board_.window_a().ValueAt(RegisterStatusLeds::kConnectionByte, 1, at) & 0x02) != 0;
      case Light::kBattery:
        return (board_.window_a().ValueAt(RegisterStatusLeds::kBatteryByte, 1, at) & 0x01) != 0;
      case Light::kSpace:
        return board_.window_c().ValueAt(RegisterStatusLeds::kSpaceLight, 4, at) ==
               RegisterStatusLeds::kSpaceLit;
    }
    return false;
  }

  std::vector<terminal::LedChange> Changes(Light light) const {
    std::vector<terminal::LedChange> changes;
    for (const auto& change : terminal::ReadLedChanges(events_)) {
      if (change.led == NotificationLedOf(light)) {
        changes.push_back(change);
      }
    }
    return changes;
  }

  // This returns the latest time of any logged LED change or any write to windows A and C, or -1
  // if there is none. Window B's writes are not counted.
  std::int64_t LastLightChange() {
    std::int64_t last = -1;
    for (const auto& change : terminal::ReadLedChanges(events_)) {
      last = std::max(last, change.at_ms);
    }
    for (auto* window : {&board_.window_a(), &board_.window_c()}) {
      for (const auto& write : window->Writes()) {
        last = std::max(last, write.at_ms);
      }
    }
    return last;
  }

  terminal::SimulatedClock clock_{terminal::SimulatedClock::WallTime::kStands};
  terminal::ClockThread main_{clock_};
  terminal::EventLog events_;
  terminal::NotificationLeds driver_;
  NotificationStatusLeds notification_leds_;
  hardware::LedBoard board_;
  ui::WindowSystem windows_{clock_, 240, 320};
  int job_result_ = 0;

 private:
  std::mutex mutex_;
  std::vector<Milliseconds> delays_;
};

// TearDown destroys the terminal before deleting its folder. SetUp clears any folder left by a
// crashed run.
class LedErrorTest : public ::testing::Test {
 protected:
  std::filesystem::path Folder() const {
    return std::filesystem::path(::testing::TempDir()) /
           ("led_errors_" + std::to_string(::getpid()));
  }
  void SetUp() override {
    std::filesystem::remove_all(Folder());
    terminal_ = std::make_unique<LedTerminal>(Folder());
  }
  void TearDown() override {
    terminal_.reset();
    std::filesystem::remove_all(Folder());
  }
  std::unique_ptr<LedTerminal> terminal_;
};

struct BlinkCase {
  const char* name;
  // The register build's lights stay untouched until LedInit maps them, so the parameterised test
  // calls it before use.
  bool registers;  // rlift-i's board registers, else rlift-c's notification LEDs
  int mask;
  // This is how long the box waits before it is acknowledged, measured from the start of the
  // error.
  std::int64_t acknowledged_after;
};

class LedErrorBlinkTest : public LedErrorTest, public ::testing::WithParamInterface<BlinkCase> {};

TEST_P(LedErrorBlinkTest, TheMaskedLightsBlinkUntilAcknowledgedThenAllGoDarkWithinASecond) {
  const BlinkCase& c = GetParam();
  LedTerminal& t = *terminal_;
  RegisterStatusLeds register_leds(t.board_.io(), t.clock_);
  StatusLeds* leds = &t.notification_leds_;
  if (c.registers) {
    register_leds.LedInit();
    leds = &register_leds;
  }
  // LedsOn runs before the error, so any light outside the mask starts lit. The loop below checks
  // that the blinker darkens it.
  leds->LedsOn();  // the lights are on while the job works
  const std::int64_t start = t.clock_.Now().count();
  t.AcknowledgeAfter({Milliseconds(c.acknowledged_after)});
  {
    LedErrors errors(*leds, t.windows_, t.clock_, [&](int result) { t.job_result_ = result; });
    errors.ShowLedError(c.mask);
    // ShowLedError returns only after the box is acknowledged, so the clock has moved exactly by
    // the queued delay. Through the callback, the job result has been set to -1.
    EXPECT_EQ(t.clock_.Now().count(), start + c.acknowledged_after);
    EXPECT_EQ(t.job_result_, -1);
    EXPECT_FALSE(errors.ledBlinking());
  }
  const std::int64_t acknowledged = start + c.acknowledged_after;
  auto lit = [&](Light light, std::int64_t at) {
    return c.registers ? t.RegisterLit(light, at) : t.NotificationLit(light, at);
  };
  for (Light light : kLights) {
    const bool blinks = (c.mask & static_cast<int>(light)) != 0;
    SCOPED_TRACE("light of mask bit " + std::to_string(static_cast<int>(light)));
    // Sampled in the middle of every half cycle up to the acknowledgement.
    for (std::int64_t at = start + 250; at < acknowledged; at += 500) {
      if (!blinks && !c.registers && at < start + 500) {
        continue;  // rlift-c's blinker leaves the job's lights lit until its first dark half
      }
      // For example, a sample at start + 1250 gives 1250 / 500 = 2, which is even, so it falls in
      // a lit half. A sample at 1750 gives 3, so it falls in a dark one.
      const bool lit_half = ((at - start) / 500) % 2 == 0;
      EXPECT_EQ(lit(light, at), blinks && lit_half) << "at " << at << " ms";
    }
    EXPECT_FALSE(lit(light, acknowledged + 1000));
  }
  // This checks that nothing changes any light after the one-second allowance, not only that every
  // light is dark by then.
  EXPECT_LE(t.LastLightChange(), acknowledged + 1000);
  auto boxes = t.windows_.MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, L"Acknowledge LED Error");
  EXPECT_EQ(boxes[0].caption, L"Update Error");
  EXPECT_EQ(boxes[0].owner, ui::kNoWindow);
  EXPECT_TRUE(boxes[0].topmost);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, LedErrorBlinkTest,
    ::testing::Values(BlinkCase{"notification_connection", false, kLedMaskConnection, 2200},
                      BlinkCase{"notification_battery", false, kLedMaskBattery, 2700},
                      BlinkCase{"notification_space", false, kLedMaskSpace, 1000},
                      BlinkCase{"notification_any", false, kLedMaskAny, 4400},
                      BlinkCase{"registers_connection", true, kLedMaskConnection, 2200},
                      BlinkCase{"registers_battery", true, kLedMaskBattery, 2700},
                      BlinkCase{"registers_space", true, kLedMaskSpace, 1000},
                      BlinkCase{"registers_any", true, kLedMaskAny, 4400}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(LedErrorTest, NotificationLedsChangeExactlyOnTheHalfCycles) {
  LedTerminal& t = *terminal_;
  t.AcknowledgeAfter({Milliseconds(2200)});
  {
    LedErrors errors(t.notification_leds_, t.windows_, t.clock_, {});
    errors.ShowLedError(kLedMaskConnection);
  }
  std::vector<std::pair<terminal::LedMode, std::int64_t>> seen;
  for (const auto& change : t.Changes(Light::kConnection)) {
    seen.emplace_back(change.mode, change.at_ms);
    // Every change, on or off, carries the same blink settings.
    EXPECT_EQ(change.settings.TotalCycleTime, 1000);
    EXPECT_EQ(change.settings.OnTime, 500);
    EXPECT_EQ(change.settings.OffTime, 500);
    EXPECT_EQ(change.settings.MetaCycleOn, 5);
    EXPECT_EQ(change.settings.MetaCycleOff, 5);
  }
  using enum terminal::LedMode;
  // The box is acknowledged at 2200, inside the lit half that starts at 2000. That half still runs
  // its full 500 ms, so the last change is kOff at 2500.
  EXPECT_EQ(seen,
            (std::vector<std::pair<terminal::LedMode, std::int64_t>>{
                {kOn, 0}, {kOff, 500}, {kOn, 1000}, {kOff, 1500}, {kOn, 2000}, {kOff, 2500}}));
  // The other two lights are only ever darkened.
  for (Light other : {Light::kBattery, Light::kSpace}) {
    for (const auto& change : t.Changes(other)) {
      EXPECT_EQ(change.mode, kOff);
    }
  }
}

TEST_F(LedErrorTest, ASecondErrorWaitsForTheFirstBlinkerSoTwoNeverDriveTheLights) {
  LedTerminal& t = *terminal_;
  // The first error is acknowledged in a lit half (its blinker darkens at
  // 3500 and ends at 4000); the second follows at once.
  t.AcknowledgeAfter({Milliseconds(3200), Milliseconds(2200)});
  {
    LedErrors errors(t.notification_leds_, t.windows_, t.clock_, {});
    errors.ShowLedError(kLedMaskConnection);
    errors.ShowLedError(kLedMaskBattery);
  }
  std::int64_t last_connection = -1;
  for (const auto& change : t.Changes(Light::kConnection)) {
    if (change.mode == terminal::LedMode::kOn) {
      last_connection = change.at_ms;
    }
  }
  // The box is acknowledged at 3200, inside the lit half from 3000, so 3000 is the last time the
  // connection light turns on.
  EXPECT_EQ(last_connection, 3000);
  // The battery light's blinking starts once the first blinker is gone, and
  // each lit half lasts its full 500 ms.
  std::vector<std::pair<terminal::LedMode, std::int64_t>> battery;
  for (const auto& change : t.Changes(Light::kBattery)) {
    // Changes before 3200 come from the first error, which only darkens the battery light, so they
    // are dropped here.
    if (change.at_ms >= 3200) {
      battery.emplace_back(change.mode, change.at_ms);
    }
  }
  using enum terminal::LedMode;
  // Battery blinking starts at 4000, when the first blinker ends. The list ends at 6500, which
  // fits a second box shown at 4000 and acknowledged at 4000 + 2200 = 6200, inside the lit half
  // from 6000.
  EXPECT_EQ(battery, (std::vector<std::pair<terminal::LedMode, std::int64_t>>{{kOff, 3500},
                                                                              {kOn, 4000},
                                                                              {kOff, 4500},
                                                                              {kOn, 5000},
                                                                              {kOff, 5500},
                                                                              {kOn, 6000},
                                                                              {kOff, 6500}}));
  auto boxes = t.windows_.MessageBoxes();
  EXPECT_EQ(boxes.size(), 2u);
}

TEST_F(LedErrorTest, RegisterLightsThatWereNeverMappedStayUntouchedButTheBoxStillWaits) {
  LedTerminal& t = *terminal_;
  RegisterStatusLeds leds(t.board_.io(), t.clock_);  // no LedInit
  t.AcknowledgeAfter({Milliseconds(1500)});
  {
    LedErrors errors(leds, t.windows_, t.clock_, {});
    leds.LedsOn();
    errors.ShowLedError(kLedMaskAny);
  }
  // Even with nothing mapped, the full 1500 ms delay passes before the box is acknowledged.
  EXPECT_EQ(t.clock_.Now().count(), 1500);
  EXPECT_TRUE(t.board_.window_a().Writes().empty());
  EXPECT_TRUE(t.board_.window_b().Writes().empty());
  EXPECT_TRUE(t.board_.window_c().Writes().empty());
}

TEST_F(LedErrorTest, LedInitDarkensTheSpaceLightThenWritesTheBoardControlWord100MsLater) {
  LedTerminal& t = *terminal_;
  // The value 0x81 is set before LedInit. LedsOn then yields 0x83 and LedsOff yields 0x81 again,
  // so only bit 0x02 of this byte belongs to the connection light.
  t.board_.window_a().Write(RegisterStatusLeds::kConnectionByte, 1,
                            0x81);  // bits the lights do not own
  RegisterStatusLeds leds(t.board_.io(), t.clock_);
  leds.LedInit();
  auto c = t.board_.window_c().Writes();
  auto b = t.board_.window_b().Writes();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].physical, hardware::kLedWindowC + 4);
  EXPECT_EQ(c[0].value, 50u);
  // The space-light write happens at 0 ms, and the control word follows at 100 ms, so LedInit
  // sleeps 100 ms on the clock between the two.
  EXPECT_EQ(c[0].at_ms, 0);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].physical, hardware::kLedWindowB + 0x180);
  EXPECT_EQ(b[0].value, 0x100u);
  EXPECT_EQ(b[0].at_ms, 100);
  leds.LedsOn();
  EXPECT_EQ(t.board_.window_a().ValueAt(RegisterStatusLeds::kConnectionByte, 1, 100), 0x83u);
  EXPECT_EQ(t.board_.window_a().ValueAt(RegisterStatusLeds::kBatteryByte, 1, 100), 0x01u);
  // The space word at offset 4 of window C is 2 while lit and 50 while dark; 50 is also the value
  // LedInit wrote.
  EXPECT_EQ(t.board_.window_c().ValueAt(4, 4, 100), 2u);
  leds.LedsOff();
  EXPECT_EQ(t.board_.window_a().ValueAt(RegisterStatusLeds::kConnectionByte, 1, 100), 0x81u);
  EXPECT_EQ(t.board_.window_a().ValueAt(RegisterStatusLeds::kBatteryByte, 1, 100), 0x00u);
  EXPECT_EQ(t.board_.window_c().ValueAt(4, 4, 100), 50u);
  // Every write is in the event log too.
  bool logged = false;
  // The board sink writes each register write to the event log as text. This checks for window B's
  // control word among those lines.
  for (const auto& event : t.events_.ReadAll()) {
    logged = logged ||
             (event.source == "register" && event.text == "write32 0x10000180 = 0x100 at 100 ms");
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace client::indicators
