// The board's power micro, its smart battery, and the registers around them:
// the synchronous link (control, status, receive and transmit at 0xBF300240),
// the GPIO block whose bit 3 drives the micro's reset line, the link's clock
// register, the 3.6864 MHz counter the link driver times itself with, and the
// Bluetooth module's board control register.
//
// What the models insist on, so that a driver that cuts a corner fails a test:
//  - A word written while the link is still shifting the previous one is lost.
//  - Programming mode is reached only by the reset sequence: reset pin taken
//    from its alternate function, link clock bit cleared, link in raw mode
//    (control 8), reset held low for 20 ms.  Programming Enable before that is
//    answered without its echo, and every other instruction before a good
//    Programming Enable is ignored.
//  - After a chip erase, a page write, a byte write of the part without pages
//    and a fuse write the micro is busy and swallows whatever comes.
//  - Flash programming only clears bits; only a chip erase sets them again.
//  - The battery answers only while monitoring is stopped and its bus open; a
//    byte written while the previous write is still in progress is lost.
//  - A micro whose flash is erased does not run: it answers nothing outside
//    programming mode and ignores reset requests.
// Flash, fuses and battery contents are kept in the hardware folder, so a new
// Machine on the same folder finds them as a reboot would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/device/hardware/address_space.h"
#include "platform/device/hardware/state_file.h"
#include "platform/device/hardware/virtual_clock.h"

namespace platform::device::hardware {

// Kernel addresses of the registers (uncached aliases, as drivers use them).
constexpr std::uint32_t kPowerLinkControl = 0xBF300240;
constexpr std::uint32_t kPowerLinkStatus = 0xBF300244;
constexpr std::uint32_t kPowerLinkReceive = 0xBF300248;
constexpr std::uint32_t kPowerLinkTransmit = 0xBF30024C;
constexpr std::uint32_t kLinkCounterBlock = 0xA6C00000;  // counter at +0x10
constexpr std::uint32_t kLinkCounter = 0xA6C00010;
constexpr std::uint32_t kLinkClockRegister = 0xA6F00004;
constexpr std::uint32_t kGpioBlock = 0xA7000000;
constexpr std::uint32_t kGpioSet = 0xA7000018;
constexpr std::uint32_t kGpioClear = 0xA7000024;
constexpr std::uint32_t kGpioEdgeStatus = 0xA7000048;
constexpr std::uint32_t kGpioAlternateFunction = 0xA7000054;
constexpr std::uint32_t kBluetoothControl = 0xBFAE0000;

// Link status bits.
constexpr std::uint32_t kLinkReceiveWaiting = 0x01;
constexpr std::uint32_t kLinkTransmitReady = 0x02;
constexpr std::uint32_t kLinkBusy = 0x80;

// The 3.6864 MHz free-running counter.
constexpr std::uint64_t kLinkCounterHz = 3'686'400;

// A supported AVR part: its signature, flash size and page size (0: written
// byte by byte).
struct PowerMicroPart {
  std::uint32_t signature;
  std::uint32_t flash_size;
  std::uint32_t page_size;
};
const PowerMicroPart* FindPowerMicroPart(std::uint32_t signature);

struct PowerMicroProfile {
  PowerMicroPart part = {0x1E9403, 16384, 128};
  // The firmware a new terminal ships with; an empty vector: a flash of
  // 0xFF with a small running program at the start (enough to run).
  std::vector<std::uint8_t> firmware;
  std::uint8_t version_major = 1;
  std::uint8_t version_minor = 7;
  // The battery fitted: its part number (bytes 2-5 of its data).
  std::uint32_t battery_part_number = 21'001'05;
  std::uint8_t battery_revision = 4;
};

// How long things take on the model (virtual time).
struct PowerMicroTiming {
  std::uint64_t word_ns = 20'000;                   // one 32-bit transfer on the link
  std::uint64_t programming_delay_ns = 20'000'000;  // reset low before Programming Enable works
  std::uint64_t chip_erase_ns = 30'000'000;
  std::uint64_t page_write_ns = 5'000'000;
  std::uint64_t byte_write_ns = 4'000'000;  // the part without pages
  std::uint64_t fuse_write_ns = 5'000'000;
  std::uint64_t battery_write_ns = 10'000'000;  // per battery byte
};

// Faults a test switches on.
struct PowerMicroFaults {
  // The transmitter stays busy for `ns` once `count` words equal to `word`
  // under `mask` have been received (PowerMicro::StallFor stalls it now).
  struct Stall {
    std::uint32_t mask = 0;
    std::uint32_t word = 0;
    int count = 0;
    std::uint64_t ns = 0;
  };
  std::optional<Stall> stall;
  // The link never becomes ready at all.
  bool link_dead = false;
  // Words equal to `word` under `mask` get no reply (outside programming mode).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> silent;
  // Every reply outside programming mode is preceded by an unsolicited
  // status word of another kind.
  bool chatter = false;
  // Programming Enable answered without its echo this many times.
  int wrong_echo = 0;
  // Programming Enable refused this many times once a chip erase was done
  // (counted over the enables that follow the erase).
  int refuse_after_erase = 0;
  // Bit 0 of the flash byte at this address comes out flipped when written,
  // `flips` times (each chip erase and rewrite is one time).
  std::optional<std::uint32_t> flip_address;
  int flips = 0;
  // Battery bytes that are silently not written, and those whose read gets
  // no reply.
  std::vector<std::uint8_t> battery_write_lost;
  std::vector<std::uint8_t> battery_read_silent;
};

class PowerMicro : public BusDevice {
 public:
  PowerMicro(VirtualClock& clock, std::filesystem::path folder, PowerMicroProfile profile = {},
             PowerMicroTiming timing = {});

  // The link registers, offsets from kPowerLinkControl.
  std::uint32_t Read(std::uint32_t offset, unsigned width) override;
  void Write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  // The reset line and the two registers the programming sequence touches.
  class Gpio : public BusDevice {
   public:
    explicit Gpio(PowerMicro& micro) : micro_(micro) {}
    std::uint32_t Read(std::uint32_t offset, unsigned width) override;
    void Write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

   private:
    PowerMicro& micro_;
  };
  class LinkClock : public BusDevice {
   public:
    explicit LinkClock(PowerMicro& micro) : micro_(micro) {}
    std::uint32_t Read(std::uint32_t offset, unsigned width) override;
    void Write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

   private:
    PowerMicro& micro_;
  };
  Gpio& gpio() { return gpio_; }
  LinkClock& link_clock() { return link_clock_; }

  void Save();
  void StallFor(std::uint64_t ns) { stalled_until_ = clock_.NowNs() + ns; }
  // Called with every word the micro takes off the link, after it acted on
  // it (a test's logic analyser).
  void set_observer(std::function<void(std::uint32_t)> observer) {
    observer_ = std::move(observer);
  }

  // What tests look at.
  std::vector<std::uint8_t>& flash() { return flash_; }
  std::vector<std::uint8_t>& battery() { return battery_; }
  const std::map<std::uint8_t, std::uint8_t>& fuses() const {
    return fuses_;
  }  // by instruction byte 2
  const std::vector<std::uint32_t>& fuse_words() const { return fuse_words_; }
  const std::vector<std::uint32_t>& received() const { return received_; }  // every word taken
  const std::vector<std::uint32_t>& reset_requests() const { return reset_requests_; }
  bool in_programming_mode() const { return enabled_; }
  bool monitoring() const { return monitoring_; }
  bool bus_open() const { return bus_open_; }
  bool running() const;
  std::uint32_t link_control() const { return control_; }
  std::uint32_t gpio_alternate() const { return alternate_; }
  std::uint32_t link_clock_value() const { return clock_register_; }
  bool reset_low() const { return reset_low_; }
  int chip_erases() const { return chip_erases_; }
  int page_writes() const { return page_writes_; }
  int swallowed() const { return swallowed_; }    // instructions lost to a busy micro
  int lost_words() const { return lost_words_; }  // words written while the link was shifting
  PowerMicroFaults& faults() { return faults_; }
  PowerMicroTiming& timing() { return timing_; }
  const PowerMicroProfile& profile() const { return profile_; }

 private:
  std::uint32_t Status();
  void Take(std::uint32_t word);
  void Command(std::uint32_t word);
  std::uint32_t Instruction(std::uint32_t word);
  void Reply(std::uint32_t word);
  bool ReplyReady() const;
  void SetResetLine(bool low);
  bool ProgrammingConditions() const;
  void Program(std::uint32_t address, std::uint8_t byte);
  bool Busy() const { return clock_.NowNs() < busy_until_; }

  VirtualClock& clock_;
  std::filesystem::path folder_;
  // Where flash_, fuses_ and battery_ are kept between runs.
  StateFile flash_file_;
  StateFile fuses_file_;
  StateFile battery_file_;
  PowerMicroProfile profile_;
  PowerMicroTiming timing_;
  PowerMicroFaults faults_;
  Gpio gpio_{*this};
  LinkClock link_clock_{*this};

  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> page_;
  std::map<std::uint8_t, std::uint8_t> fuses_;
  std::vector<std::uint8_t> battery_;

  std::uint32_t control_ = 16;
  std::uint32_t alternate_ = 0x0000A00C;  // reset pin (bit 3's pair) on its alternate function
  std::uint32_t clock_register_ = 0x00000200;
  bool reset_low_ = false;
  std::uint64_t reset_low_since_ = 0;
  bool enabled_ = false;  // Programming Enable accepted
  int refusals_left_ = 0;
  std::uint64_t busy_until_ = 0;
  std::uint64_t shifting_until_ = 0;
  std::uint64_t stalled_until_ = 0;
  int stall_seen_ = 0;
  struct Received {
    std::uint32_t word;
    std::uint64_t ready_ns;
  };
  std::vector<Received> rx_;
  std::size_t rx_head_ = 0;
  std::uint32_t last_reply_ = 0;
  std::uint8_t last_byte_out_ = 0;

  bool monitoring_ = true;
  bool bus_open_ = false;
  std::uint64_t battery_busy_until_ = 0;

  std::vector<std::uint32_t> fuse_words_;
  std::vector<std::uint32_t> received_;
  std::vector<std::uint32_t> reset_requests_;
  int chip_erases_ = 0;
  int page_writes_ = 0;
  int swallowed_ = 0;
  int lost_words_ = 0;
  std::function<void(std::uint32_t)> observer_;
};

// A free-running 32-bit counter at `hz`, driven by virtual time.
class FreeRunningCounter : public BusDevice {
 public:
  FreeRunningCounter(VirtualClock& clock, std::uint64_t hz, std::uint32_t offset)
      : clock_(clock), hz_(hz), offset_(offset) {}
  std::uint32_t Read(std::uint32_t offset, unsigned width) override;
  void Write(std::uint32_t, unsigned, std::uint32_t) override {}
  // Counts from this value at the current time (tests start near a wrap).
  void Preset(std::uint32_t value);

 private:
  std::uint64_t Ticks() const;

  VirtualClock& clock_;
  std::uint64_t hz_;
  std::uint32_t offset_;
  std::uint32_t base_ = 0;
};

// The Bluetooth module's board control register: every change is kept with
// the virtual time it happened at.
class BluetoothControl : public BusDevice {
 public:
  struct Change {
    std::uint64_t ns;
    std::uint32_t value;
  };
  explicit BluetoothControl(VirtualClock& clock) : clock_(clock) {}
  std::uint32_t Read(std::uint32_t offset, unsigned width) override;
  void Write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
  std::uint32_t value() const { return value_; }
  const std::vector<Change>& changes() const { return changes_; }

 private:
  VirtualClock& clock_;
  std::uint32_t value_ = 0x0B;  // module out of reset, normal boot
  std::vector<Change> changes_;
};

}  // namespace platform::device::hardware
