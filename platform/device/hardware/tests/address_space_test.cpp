#include "platform/device/hardware/address_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <vector>

#include "platform/device/hardware/kernel_mode.h"

namespace platform::device::hardware {
namespace {

// What reached a device: which one, where, how wide, and the value written
// (or the value a read returned).
struct Seen {
  int device;
  std::uint32_t offset;
  unsigned width;
  bool write;
  std::uint32_t value;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "device " << s.device << (s.write ? " write " : " read ") << s.width << " at "
             << s.offset << " value " << s.value;
}

// What a device answers at an offset: a fixed function of where and how
// wide, so a read that reaches the wrong device or offset shows.
std::uint32_t Answer(int device, std::uint32_t offset, unsigned width) {
  std::uint32_t value = (offset * 2654435761u) ^ (static_cast<std::uint32_t>(device) << 28);
  return width == 4 ? value : value & ((1u << (8 * width)) - 1);
}

// A device that notes every access, bursts included (which it takes whole,
// noting each access the burst stands for).
class NotingDevice : public BusDevice {
 public:
  NotingDevice(int id, std::vector<Seen>& log) : id_(id), log_(log) {}
  std::uint32_t Read(std::uint32_t offset, unsigned width) override {
    const std::uint32_t value = Answer(id_, offset, width);
    log_.push_back({id_, offset, width, false, value});
    return value;
  }
  void Write(std::uint32_t offset, unsigned width, std::uint32_t value) override {
    log_.push_back({id_, offset, width, true, value});
  }
  bool WriteBurst32(std::uint32_t offset, const std::uint32_t* words,
                    std::uint32_t count) override {
    for (std::uint32_t i = 0; i < count; ++i) Write(offset + 4 * i, 4, words[i]);
    return true;
  }
  bool CompareBurst32(std::uint32_t offset, const std::uint8_t* expected, std::uint32_t count,
                      std::uint32_t* matched) override {
    std::uint32_t i = 0;
    for (; i < count; ++i) {
      std::uint32_t want;
      std::memcpy(&want, expected + 4 * i, 4);
      if (Read(offset + 4 * i, 4) != want) break;
    }
    *matched = i;
    return true;
  }
  bool FillBurst(std::uint32_t offset, unsigned width, std::uint32_t value,
                 std::uint32_t count) override {
    for (std::uint32_t i = 0; i < count; ++i) Write(offset + width * i, width, value);
    return true;
  }

 private:
  int id_;
  std::vector<Seen>& log_;
};

// The bus as a plain table of windows, searched in full on every access.
struct ModelWindow {
  std::uint32_t start;  // cached alias for fixed windows
  std::uint32_t size;
  int device;
  std::uint32_t device_offset;
};

struct Model {
  std::vector<ModelWindow> windows;
  std::vector<Seen> log;
  std::uint64_t accesses = 0;

  // The device access an access makes, or nothing for a data abort.
  std::optional<Seen> Resolve(std::uint32_t address, unsigned width, bool kernel_mode) const {
    if (address % width != 0) return std::nullopt;
    const bool kernel_space = address >= 0x80000000u && address < 0xC0000000u;
    if (kernel_space && !kernel_mode) return std::nullopt;
    const std::uint32_t canonical = kernel_space ? address & ~kUncachedBit : address;
    for (const ModelWindow& w : windows)
      if (canonical >= w.start &&
          std::uint64_t{canonical} + width <= std::uint64_t{w.start} + w.size)
        return Seen{w.device, w.device_offset + (canonical - w.start), width, false, 0};
    return std::nullopt;
  }
};

// Random accesses of every width to fixed windows through either alias, to
// windows made and taken away by MmMapIoSpace, at window edges, unaligned,
// in gaps and from user mode, mixed with bursts: the bus reaches the device
// and offset a full search would, or faults where it would, and counts time
// and accesses the same.  A driver waiting on a chip alternates two windows,
// which the sequences do often.
TEST(AddressSpaceRandom, ReachesWhatAFullSearchOfTheWindowsReaches) {
  const bool mode_before = SetThreadKernelMode(true);
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    auto below = [&](std::uint32_t n) {
      return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
    };
    std::vector<Seen> log;
    std::vector<std::unique_ptr<NotingDevice>> devices;
    for (int id = 0; id < 6; ++id) devices.push_back(std::make_unique<NotingDevice>(id, log));
    VirtualClock clock;
    AddressSpace bus(clock);
    Model model;
    // Fixed windows, given through either alias; two share a device at
    // different offsets.
    const struct {
      std::uint32_t address, size;
      int device;
      std::uint32_t device_offset;
    } fixed[] = {
        {0x9C000000, 0x00800000, 0, 0},  {0xB0A00000, 0x100, 1, 0}, {0x90A00100, 0x40, 2, 0x40},
        {0xAA000000, 0x1000, 2, 0x1000}, {0x80000000, 0x10, 3, 0},
    };
    for (const auto& f : fixed) {
      bus.MapFixed(f.address, f.size, *devices[static_cast<std::size_t>(f.device)],
                   f.device_offset);
      model.windows.push_back({f.address & ~kUncachedBit, f.size, f.device, f.device_offset});
    }
    bus.AddPhysical(0x40000000, 0x3000, *devices[4]);
    bus.AddPhysical(0x50000000, 0x100, *devices[5]);
    struct Dynamic {
      std::uint32_t address, size;
    };
    std::vector<Dynamic> dynamic;
    bool kernel_mode = true;

    // An address near a window's edges, inside or just outside, in either
    // alias of a fixed window.
    auto pick_address = [&]() -> std::uint32_t {
      if (below(20) == 0) return below(0xFFFFFFFFu);
      const ModelWindow& w = model.windows[below(static_cast<std::uint32_t>(model.windows.size()))];
      std::uint32_t at;
      switch (below(4)) {
        case 0:
          at = w.start + below(8) - 4;  // around the first byte
          break;
        case 1:
          at = w.start + w.size - below(8) + 2;  // around the end
          break;
        default:
          at = w.start + below(std::min<std::uint32_t>(w.size, 0x400));
      }
      if (w.start >= 0x80000000u && w.start < 0xC0000000u && below(2) == 0) at |= kUncachedBit;
      if (below(4) != 0) at &= ~3u;  // mostly aligned
      return at;
    };
    // Where the access just before went, so that two windows are used in
    // turn as a driver polling a chip uses them.
    std::uint32_t previous = 0x9C000000;
    std::size_t checked = 0;  // entries of the logs compared so far

    for (int step = 0; step < 4000; ++step) {
      const std::uint32_t what = below(100);
      if (what < 2 && dynamic.size() < 3) {
        const bool frame = below(2) == 0;
        const std::uint32_t physical = frame ? 0x40000000 + 4 * below(0x400) : 0x50000000;
        const std::uint32_t size = frame ? 0x100 + below(0x1000) : 0x100;
        const std::uint32_t address = bus.MmMapIoSpace(physical, size, below(2) == 0);
        ASSERT_NE(address, 0u);
        dynamic.push_back({address, size});
        model.windows.push_back({address, size, frame ? 4 : 5, frame ? physical - 0x40000000 : 0});
        continue;
      }
      if (what < 4 && !dynamic.empty()) {
        const std::size_t i = below(static_cast<std::uint32_t>(dynamic.size()));
        ASSERT_TRUE(bus.MmUnmapIoSpace(dynamic[i].address, dynamic[i].size));
        previous = dynamic[i].address;  // often tried again next
        model.windows.erase(
            std::find_if(model.windows.begin(), model.windows.end(),
                         [&](const ModelWindow& w) { return w.start == dynamic[i].address; }));
        dynamic.erase(dynamic.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (what < 6) {
        kernel_mode = !kernel_mode;
        SetThreadKernelMode(kernel_mode);
        continue;
      }
      const unsigned width = 1u << below(3);
      const bool write = below(2) == 0;
      std::uint32_t address = below(3) == 0 ? previous : pick_address();
      previous = address;
      if (what < 12) {
        // A burst of 32-bit writes, compares or a fill from here.
        address &= ~3u;
        const std::uint32_t count = 1 + below(12);
        const unsigned kind = below(3);
        const unsigned unit = kind == 2 ? 1 + below(2) : 4;
        std::vector<std::uint32_t> words(count);
        // A compare mostly expects what the words hold, so that it runs on.
        for (std::uint32_t i = 0; i < count; ++i) {
          const auto seen = model.Resolve(address + 4 * i, 4, true);
          words[i] = kind == 1 && seen && below(5) != 0 ? Answer(seen->device, seen->offset, 4)
                                                        : static_cast<std::uint32_t>(random());
        }
        const std::uint16_t fill =
            static_cast<std::uint16_t>(unit == 1 ? words[0] & 0xFF : words[0]);
        bool faulted = false;
        std::uint32_t matched = 0;
        try {
          if (kind == 0) bus.WriteBurst32(address, words.data(), count);
          if (kind == 1)
            matched = bus.CompareBurst32(
                address, reinterpret_cast<const std::uint8_t*>(words.data()), count);
          if (kind == 2) bus.FillBurst(address, unit, fill, count);
        } catch (const BusFault&) {
          faulted = true;
        }
        // The model: the single accesses up to the first fault (or, for a
        // compare, the first word that differs).
        bool model_faulted = false;
        std::uint32_t model_matched = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
          const std::uint32_t at = address + unit * i;
          ++model.accesses;
          auto seen = model.Resolve(at, unit, kernel_mode);
          if (!seen) {
            model_faulted = true;
            break;
          }
          if (kind == 1) {
            seen->value = Answer(seen->device, seen->offset, 4);
            model.log.push_back(*seen);
            if (seen->value != words[i]) break;
            ++model_matched;
            continue;
          }
          seen->write = true;
          seen->value = kind == 0 ? words[i] : fill;
          model.log.push_back(*seen);
        }
        ASSERT_EQ(faulted, model_faulted) << "burst " << kind << " at " << std::hex << address;
        if (kind == 1 && !faulted) {
          ASSERT_EQ(matched, model_matched);
        }
      } else {
        const std::uint32_t value = static_cast<std::uint32_t>(random()) &
                                    (width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1);
        bool faulted = false;
        std::uint32_t read = 0;
        try {
          if (write) {
            width == 4   ? bus.Write32(address, value)
            : width == 2 ? bus.Write16(address, static_cast<std::uint16_t>(value))
                         : bus.Write8(address, static_cast<std::uint8_t>(value));
          } else {
            read = width == 4   ? bus.Read32(address)
                   : width == 2 ? bus.Read16(address)
                                : bus.Read8(address);
          }
        } catch (const BusFault& fault) {
          faulted = true;
          EXPECT_EQ(fault.address(), address);
        }
        ++model.accesses;
        auto seen = model.Resolve(address, width, kernel_mode);
        ASSERT_EQ(faulted, !seen) << (write ? "write " : "read ") << width << " at " << std::hex
                                  << address;
        if (seen) {
          seen->write = write;
          seen->value = write ? value : Answer(seen->device, seen->offset, width);
          if (!write) {
            ASSERT_EQ(read, seen->value) << std::hex << address;
          }
          model.log.push_back(*seen);
        }
      }
      ASSERT_EQ(log.size(), model.log.size()) << "step " << step;
      for (; checked < log.size(); ++checked) {
        ASSERT_EQ(log[checked], model.log[checked]);
      }
      ASSERT_EQ(bus.accesses(), model.accesses);
      ASSERT_EQ(clock.NowNs(), AddressSpace::kAccessNs * model.accesses);
    }
    SetThreadKernelMode(true);
  }
  SetThreadKernelMode(mode_before);
}

}  // namespace
}  // namespace platform::device::hardware
