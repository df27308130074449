// The three library builds on their own boards, side by side: the road they
// share (formats, statuses, the post-update table, flash contents) runs on
// every build, and where the builds differ a column of the case table says
// what each one does.  The case name is the build.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "flashlib/a/romscribe_a.h"
#include "flashlib/b/romscribe_b.h"
#include "flashlib/c/romscribe_c.h"
#include "flashlib/large_buffer.h"
#include "flashlib/status.h"
#include "flashlib/tests/image_builders.h"
#include "flashlib/tests/request_model.h"
#include "platform/device/hardware/machine.h"

namespace flashlib {
namespace {

using namespace flashlib::testing;
using platform::device::hardware::BoardKind;
using platform::device::hardware::FlashFault;
using platform::device::hardware::HardwareProfile;
using platform::device::hardware::Machine;

constexpr std::uint32_t kPartition = 4;
constexpr std::uint32_t kSplashMask = 0x4;
constexpr std::uint32_t kPowerMicroMask = 0x8;  // the RAM buffer's region

// One build on its board, driven as a client drives the exports.
class Build {
 public:
  virtual ~Build() = default;
  virtual Machine& machine() = 0;
  virtual std::int32_t FlashUpdate(common::FLASH_UPDATE_REQUEST* request) = 0;
  virtual common::LARGE_BUFFER_ENTRY* AllocateLargeBuffer(std::uint32_t size) = 0;
  virtual std::uint32_t FreeLargeBuffer(common::LARGE_BUFFER_ENTRY* table) = 0;
  virtual std::int32_t QueryPostUpdateAction(std::uint32_t mask) = 0;
  virtual PlatformLibrary& library() = 0;
};

struct Display : RegistryReader, DisplayDriver {
  explicit Display(std::string_view key) : key_(key) {}
  bool KeyExists(std::string_view key) override { return key == key_; }
  Dword ReadDword(std::string_view, std::string_view name) override {
    if (name == "CxScreen") return {true, 240, 0};
    if (name == "CyScreen") return {true, 320, 0};
    return {true, 16, 0};
  }
  std::optional<std::uint32_t> FrameBufferAddress() override {
    return platform::device::hardware::kFrameBufferPhysical;
  }
  std::string key_;
};

class BuildA : public Build {
 public:
  explicit BuildA(HardwareProfile profile) : machine_({}, std::move(profile)) {}
  Machine& machine() override { return machine_; }
  std::int32_t FlashUpdate(common::FLASH_UPDATE_REQUEST* r) override {
    return library_.FlashUpdate(r);
  }
  common::LARGE_BUFFER_ENTRY* AllocateLargeBuffer(std::uint32_t n) override {
    return library_.AllocateLargeBuffer(n);
  }
  std::uint32_t FreeLargeBuffer(common::LARGE_BUFFER_ENTRY* t) override {
    return library_.FreeLargeBuffer(t);
  }
  std::int32_t QueryPostUpdateAction(std::uint32_t mask) override { return PostUpdateAction(mask); }
  PlatformLibrary& library() override { return library_; }

 private:
  Machine machine_;
  Display display_{"Drivers\\Display\\Intel"};
  a::Library library_{machine_, {&display_, nullptr, nullptr, {}}, nullptr};
};

class BuildB : public Build {
 public:
  explicit BuildB(HardwareProfile profile) : machine_({}, std::move(profile)) {
    library_.set_reset_hook([](std::uint32_t) {});
  }
  Machine& machine() override { return machine_; }
  std::int32_t FlashUpdate(common::FLASH_UPDATE_REQUEST* r) override {
    return library_.FlashUpdate(r);
  }
  common::LARGE_BUFFER_ENTRY* AllocateLargeBuffer(std::uint32_t n) override {
    return library_.AllocateLargeBuffer(n);
  }
  std::uint32_t FreeLargeBuffer(common::LARGE_BUFFER_ENTRY* t) override {
    return library_.FreeLargeBuffer(t);
  }
  std::int32_t QueryPostUpdateAction(std::uint32_t mask) override {
    return b::QueryPostUpdateAction(mask);
  }
  PlatformLibrary& library() override { return library_; }

 private:
  Machine machine_;
  Display display_{"Drivers\\Display\\Intel"};
  b::Library library_{machine_, display_};
};

class BuildC : public Build {
 public:
  explicit BuildC(HardwareProfile profile) : machine_({}, std::move(profile)) {}
  Machine& machine() override { return machine_; }
  std::int32_t FlashUpdate(common::FLASH_UPDATE_REQUEST* r) override {
    return library_.FlashUpdate(r);
  }
  common::LARGE_BUFFER_ENTRY* AllocateLargeBuffer(std::uint32_t n) override {
    return library_.AllocateLargeBuffer(n);
  }
  std::uint32_t FreeLargeBuffer(common::LARGE_BUFFER_ENTRY* t) override {
    return library_.FreeLargeBuffer(t);
  }
  std::int32_t QueryPostUpdateAction(std::uint32_t mask) override { return PostUpdateAction(mask); }
  PlatformLibrary& library() override { return library_; }

 private:
  Machine machine_;
  Display display_{"Drivers\\Display"};
  c::Library library_{machine_, {&display_, nullptr, &display_, {}}};
};

struct BuildCase {
  const char* name;
  BoardKind board;
  std::function<std::unique_ptr<Build>(HardwareProfile)> make;
  std::uint32_t bank;         // cached kernel address of the flash bank
  std::uint32_t image_start;  // uncached, inside the bank, partition kPartition
  const char* dll;            // the shipped library
  // Columns where the builds part ways.
  std::int32_t lower_case_head;        // a record whose length is written in lower case
  std::int32_t comment_with_any_text;  // an 0xA2 record that does not name the P30 part
  std::int32_t verify_image;           // a CE image behind a verify block that holds
  // A region boundary with flash on both sides (uncached); 0: the board's
  // regions do not meet, so the range over the first region's end is refused.
  std::uint32_t boundary;
  bool survives_four_program_faults;  // five tries
  bool interrupts_per_operation;      // on between erases and writes outside the OS region
  std::uint32_t private_region;       // what AllocateLargeBuffer sets aside with plenty of memory
  std::vector<std::string> unload_trace;  // unloading DSK1 (done) and DSK2 (refused)
  std::set<std::string> exports;
};

std::set<std::string> CommonExports() {
  return {"FlashUpdate",     "QueryPostUpdateAction", "AllocateLargeBuffer",
          "FreeLargeBuffer", "FlashColdBoot",         "FlashWarmBoot",
          "DllEntry"};
}
std::set<std::string> With(std::set<std::string> names, std::initializer_list<const char*> more) {
  names.insert(more.begin(), more.end());
  return names;
}

class Builds : public ::testing::TestWithParam<BuildCase> {
 protected:
  Builds() {
    HardwareProfile profile = HardwareProfile::ForBoard(GetParam().board);
    profile_ = profile;
  }
  Build& build() {
    if (!build_) {
      build_ = GetParam().make(profile_);
      PutPartition(build_->machine().partition_table().bytes(), kPartition, GetParam().image_start,
                   0x40000);
    }
    return *build_;
  }
  ~Builds() override {
    if (build_) {
      EXPECT_TRUE(build_->machine().interrupts().Enabled()) << "interrupts left off";
    }
  }

  std::int32_t Flash(const Bytes& image, std::uint32_t mask = kSplashMask) {
    common::LARGE_BUFFER_ENTRY* table =
        build().AllocateLargeBuffer(static_cast<std::uint32_t>(image.size()));
    EXPECT_NE(table, nullptr);
    EXPECT_TRUE(FillLargeBuffer(table, image.data(), image.size()));
    common::LARGE_BUFFER_INFO info{static_cast<std::uint32_t>(image.size()), table};
    request_ = {7, mask, 0x5A5A, &info};
    const std::int32_t status = build().FlashUpdate(&request_);
    build().FreeLargeBuffer(table);
    return status;
  }
  Bytes At(std::uint32_t address, std::size_t n) {
    const auto all = build().machine().flash(0).contents();
    const std::uint32_t at = (address & ~0x20000000u) - GetParam().bank;
    return {all.begin() + at, all.begin() + at + n};
  }
  std::uint64_t Erases() { return build().machine().flash(0).stats().block_erases; }
  std::uint32_t start() const { return GetParam().image_start; }

  HardwareProfile profile_;
  std::unique_ptr<Build> build_;
  common::FLASH_UPDATE_REQUEST request_{};
};

// ---------------------------------------------------------------------------
// The shared road

TEST_P(Builds, CeImageIsWrittenAtItsAddresses) {
  const Bytes a = Random(5000, 1), b = Random(70001, 2);
  EXPECT_EQ(Flash(CeImage(start(), 0x40000, {{start(), a}, {start() + 0x20001, b}})), 0);
  EXPECT_EQ(request_.dwResult, 0);
  EXPECT_EQ(At(start(), a.size()), a);
  EXPECT_EQ(At(start() + 0x20001, b.size()), b);
}

TEST_P(Builds, CompressedCeImageIsWrittenAndItsTrailerChecked) {
  const Bytes data = Random(40000, 3);
  const Bytes image = CeImage(start(), 0x40000, {{start() + 3, data}});
  EXPECT_EQ(Flash(Gzip(image)), 0);
  EXPECT_EQ(At(start() + 3, data.size()), data);
  Bytes broken = Gzip(image);
  broken[broken.size() - 1] ^= 1;  // the size in the trailer
  EXPECT_EQ(Flash(broken), kBadChecksum);
}

TEST_P(Builds, EveryGzipMemberOfABufferIsWritten) {
  // Three members one after the other, each an image of its own range; the
  // write steps from member to member over their headers and trailers.
  const Bytes a = Random(3000, 11), b = Random(9000, 12), c = Random(70000, 13);
  Bytes request;
  for (const auto& [offset, data] : {std::pair{0x100u, a}, {0x10000u, b}, {0x20000u, c}}) {
    const Bytes member = Gzip(CeImage(start() + offset, static_cast<std::uint32_t>(data.size()),
                                      {{start() + offset, data}}));
    request.insert(request.end(), member.begin(), member.end());
  }
  EXPECT_EQ(Flash(request), 0);
  EXPECT_EQ(At(start() + 0x100, a.size()), a);
  EXPECT_EQ(At(start() + 0x10000, b.size()), b);
  EXPECT_EQ(At(start() + 0x20000, c.size()), c);
}

TEST_P(Builds, RecordTextIsWrittenIntoItsPartition) {
  const Bytes data = Random(70001, 4);
  EXPECT_EQ(Flash(ToBytes(RecordText(kPartition, data))), 0);
  EXPECT_EQ(At(start(), data.size()), data);
}

TEST_P(Builds, UnknownFormatIsMinusThirtyFiveAndWritesNothing) {
  EXPECT_EQ(Flash(Random(4096, 5)), kUnknownFormat);
  EXPECT_EQ(request_.dwResult, kUnknownFormat);
  EXPECT_EQ(Erases(), 0u);
}

TEST_P(Builds, ImageOutsideTheFlashIsRefusedBeforeAnErase) {
  EXPECT_EQ(Flash(CeImage(0x70000000, 0x40000, {{0x70000000, Random(64, 6)}})), kEraseOutsideFlash);
  EXPECT_EQ(Erases(), 0u);
}

TEST_P(Builds, PostUpdateActionTableIsShared) {
  const std::pair<std::uint32_t, std::int32_t> rows[] = {
      {0, 3},    {0x1, 3},   {0x2, 4},    {0x4, 0},    {0x8, 4},   {0x20, 4},
      {0x80, 2}, {0x100, 0}, {0x1000, 0}, {0x1001, 0}, {0x2000, 3}};
  for (const auto& [mask, action] : rows)
    EXPECT_EQ(build().QueryPostUpdateAction(mask), action) << mask;
}

TEST_P(Builds, UnknownChipFailsTheInitialisation) {
  profile_.flash_device = 0x1234;
  EXPECT_EQ(Flash(CeImage(start(), 0x40000, {{start(), Random(64, 7)}})), kInitFailed);
  EXPECT_EQ(request_.dwResult, 0x5A5A) << "the request is left untouched";
  EXPECT_EQ(Erases(), 0u);
}

TEST_P(Builds, PowerMicroAndBatteryImagesNeverTouchTheFlash) {
  // The older and newer boards have no power micro or battery: such an image
  // is read into the RAM buffer and dropped.  The reference board programs
  // it over its link; the flash stays untouched on every board.
  // Made the way srec_cat makes it (a CE image has no room for data at
  // address 0: a record there is the end record).
  const Bytes image = CeImage(0x80000000, 0x8000, {{0x80000000, Random(0x8000, 14)}});
  for (const std::uint32_t mask : {0x8u, 0x1000u}) {
    const std::int32_t status = Flash(image, mask);
    if (std::string(GetParam().name) != "b") {
      EXPECT_EQ(status, 0) << mask;
    }
  }
  EXPECT_EQ(Erases(), 0u);
}

// ---------------------------------------------------------------------------
// Nothing is erased before the whole request is known to be good

// Every bank of the board, whole.
std::vector<Bytes> Banks(Machine& machine) {
  std::vector<Bytes> banks;
  for (std::size_t i = 0; i < machine.flash_banks(); ++i) {
    const auto contents = machine.flash(i).contents();
    banks.emplace_back(contents.begin(), contents.end());
  }
  return banks;
}

// The banks hold exactly `expected` (compared in place: the banks are large).
bool BanksAre(Machine& machine, const std::vector<Bytes>& expected) {
  if (machine.flash_banks() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto contents = machine.flash(i).contents();
    if (!std::equal(contents.begin(), contents.end(), expected[i].begin(), expected[i].end()))
      return false;
  }
  return true;
}

// `banks` as they should be once `data` is at `address` (either alias).
void Put(Machine& machine, std::vector<Bytes>& banks, std::uint32_t address, const Bytes& data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint32_t at = ((address & ~0x20000000u) + static_cast<std::uint32_t>(i));
    bool placed = false;
    for (std::size_t b = 0; b < banks.size() && !placed; ++b) {
      const auto& spec = machine.profile().flash_banks[b];
      const std::uint64_t decoded = spec.window_size != 0 ? spec.window_size : banks[b].size();
      if (at >= spec.kernel_address && at - spec.kernel_address < decoded) {
        const std::uint32_t base = spec.kernel_address;
        banks[b][at - base] = data[i];
        placed = true;
      }
    }
    ASSERT_TRUE(placed) << std::hex << at;
  }
}

std::uint64_t AllErases(Machine& machine) {
  std::uint64_t erases = 0;
  for (std::size_t i = 0; i < machine.flash_banks(); ++i)
    erases += machine.flash(i).stats().block_erases;
  return erases;
}

TEST_P(Builds, RecordOverARegionBoundaryIsWrittenExactly) {
  const std::uint32_t boundary = GetParam().boundary;
  if (boundary == 0) {
    // The first region ends where the second does not begin: a record over
    // its end is refused before a block is erased.
    const std::uint32_t end =
        build().library().regions()[0].start + build().library().regions()[0].length;
    const std::vector<Bytes> before = Banks(build().machine());
    EXPECT_EQ(Flash(CeImage(end - 0x100, 0x200, {{end - 0x100, Random(0x200, 40)}})),
              kEraseOutsideFlash);
    EXPECT_TRUE(BanksAre(build().machine(), before));
    EXPECT_EQ(AllErases(build().machine()), 0u);
    return;
  }
  struct Case {
    const char* name;
    std::uint32_t from;  // below the boundary
    std::uint32_t size;
  };
  const Case cases[] = {{"512 bytes", boundary - 0x100, 0x200},
                        {"an odd span from an odd address", boundary - 0x3F, 0x10001},
                        {"144 KiB", boundary - 0x12000, 0x24000}};
  unsigned seed = 41;
  std::vector<Bytes> expected = Banks(build().machine());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = Random(c.size, seed++);
    Put(build().machine(), expected, c.from, data);
    EXPECT_EQ(Flash(CeImage(c.from, c.size, {{c.from, data}})), 0);
    EXPECT_TRUE(BanksAre(build().machine(), expected)) << "the image, and nothing else, changed";
    // The same bytes in two records, one on each side, as before.
    const Bytes again = Random(c.size, seed++);
    Put(build().machine(), expected, c.from, again);
    const std::uint32_t low = boundary - c.from;
    EXPECT_EQ(Flash(CeImage(c.from, c.size,
                            {{c.from, Bytes(again.begin(), again.begin() + low)},
                             {boundary, Bytes(again.begin() + low, again.end())}})),
              0);
    EXPECT_TRUE(BanksAre(build().machine(), expected));
  }
  // Record text over the boundary: the partition placed across it.
  PutPartition(build().machine().partition_table().bytes(), kPartition + 1, boundary - 0x10000,
               0x20000);
  const Bytes text_data = Random(0x18000, seed++);
  Put(build().machine(), expected, boundary - 0x10000, text_data);
  Put(build().machine(), expected, boundary - 0x10000 + 0x18000, Bytes(0x8000, 0xFF));
  EXPECT_EQ(Flash(ToBytes(RecordText(kPartition + 1, text_data))), 0);
  EXPECT_TRUE(BanksAre(build().machine(), expected));
}

// Record text with one line changed after its first data record.
std::string AfterFirstDataRecord(std::string text,
                                 const std::function<void(std::string&, std::size_t)>& change) {
  std::size_t records = 0;
  for (std::size_t at = text.find(':'); at != std::string::npos; at = text.find(':', at + 1))
    if (text.compare(at + 7, 2, "82") == 0 && ++records == 2) {
      change(text, at);
      return text;
    }
  ADD_FAILURE() << "no second data record";
  return text;
}

std::size_t LineEnd(const std::string& text, std::size_t at) {
  return text.find_first_of("\r\n", at);
}

TEST_P(Builds, RequestThatCannotBeWrittenWholeIsRefusedBeforeTheFirstErase) {
  const std::uint32_t s = start();
  const Bytes good = Random(60000, 20);
  const Bytes image = CeImage(s, 0x40000, {{s, good}});
  const std::string text = RecordText(kPartition, Random(60000, 21));
  auto cut = [](Bytes bytes, std::size_t n) {
    bytes.resize(n);
    return bytes;
  };
  auto join = [](Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  auto flip = [](Bytes bytes, std::size_t at) {
    bytes[at] ^= 0x55;
    return bytes;
  };
  const Bytes gz = Gzip(image);
  struct Case {
    const char* name;
    Bytes request;
    std::int32_t status;
  };
  const Case cases[] = {
      {"gzip cut at a third", cut(gz, gz.size() / 3), kDownloadError},
      {"gzip with a corrupted deflate stream", flip(gz, gz.size() / 2), kBadChecksum},
      {"gzip whose record lies outside its image",
       Gzip(CeImage(s, 0x1000, {{s + 0x2000, Random(100, 22)}})), kDownloadError},
      {"gzip of an image outside the flash",
       Gzip(CeImage(0x70000000, 0x1000, {{0x70000000, Random(100, 22)}})), kEraseOutsideFlash},
      {"gzip whose trailer CRC is wrong", flip(gz, gz.size() - 8), kBadChecksum},
      {"gzip whose trailer size is wrong", flip(gz, gz.size() - 1), kBadChecksum},
      {"two records overlapping with other data",
       CeImage(s, 0x40000, {{s, Random(4096, 23)}, {s + 2048, Random(4096, 24)}}), kDownloadError},
      {"two images, the second cut short",
       join(CeImage(s + 0x20000, 0x1000, {{s + 0x20000, Random(0x1000, 25)}}),
            cut(CeImage(s, 0x40000, {{s, good}}), 40000)),
       kDownloadError},
      {"two images, the second outside the flash",
       join(CeImage(s + 0x20000, 0x1000, {{s + 0x20000, Random(0x1000, 25)}}),
            CeImage(0x70000000, 0x1000, {{0x70000000, Random(100, 26)}})),
       kEraseOutsideFlash},
      {"records that overlap far back with other bytes",
       [&] {
         std::vector<CeRecord> records;
         for (std::uint32_t i = 0; i < 40; ++i) records.push_back({s + i * 0x100, Bytes(16, 0xA5)});
         records.push_back({s, Bytes(16, 0x5A)});
         return CeImage(s, 0x2710, records);
       }(),
       kDownloadError},
      {"records short of the declared end and no end record",
       CeImage(s, 0x40000, {{s, Random(4096, 27)}}, /*end=*/false), kCantRead},
      {"record text with a bad checksum after its first data record",
       ToBytes(AfterFirstDataRecord(text,
                                    [](std::string& t, std::size_t at) {
                                      const std::size_t end = LineEnd(t, at);
                                      t[end - 1] = t[end - 1] == '0' ? '1' : '0';
                                    })),
       kBadChecksum},
      {"record text with a gap after its first data record",
       ToBytes(AfterFirstDataRecord(text,
                                    [](std::string& t, std::size_t at) {
                                      // A paragraph record that moves the next data on.
                                      t.insert(at, Record(0x02, 0, std::string("\x01\x00", 2)));
                                    })),
       kNotContiguous},
      {"record text with an unknown record type after its first data record",
       ToBytes(AfterFirstDataRecord(text,
                                    [](std::string& t, std::size_t at) {
                                      const std::string odd = Record(0x77, 0, "zz");
                                      t.insert(at, odd);
                                    })),
       kBadRecordType},
      {"record text cut after its first data record",
       ToBytes(
           AfterFirstDataRecord(text, [](std::string& t, std::size_t at) { t.resize(at + 20); })),
       kCantRead},
  };
  ASSERT_EQ(Flash(image), 0);
  const std::vector<Bytes> before = Banks(build().machine());
  const std::uint64_t erases = AllErases(build().machine());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Flash(c.request), c.status);
    EXPECT_EQ(request_.dwResult, c.status);
    EXPECT_EQ(AllErases(build().machine()), erases) << "nothing erased";
    EXPECT_TRUE(BanksAre(build().machine(), before)) << "the flash is as it was";
  }
  // A good request after the refusals is written as before.
  EXPECT_EQ(Flash(ToBytes(text)), 0);
}

// The guarantee itself, on random requests of every format: what the
// test's own decoder finds sound is written exactly as it decodes, and
// nothing else changes; what it finds unsound is refused with every bank as
// it was.  Each request meets the flash the ones before it left.  The same
// request for the power micro, whose image goes to the RAM buffer, meets
// the same rule (an image there must hold records): refused by the reading
// (a negative status) exactly when the decoder finds it unsound, and no
// bank touched either way.
TEST_P(Builds, EveryRequestIsWrittenWholeOrRefusedUntouched) {
  const FormatRules& rules = build().library().profile().format_rules;
  const ModelTarget target{start(), 0x40000, kPartition, rules.upper_case_heads,
                           rules.skip_comment_records};
  constexpr std::uint32_t kRequests = 150;
  std::vector<Bytes> expected = Banks(build().machine());
  unsigned written = 0, refused = 0;
  for (std::uint32_t seed = 1; seed <= kRequests; ++seed) {
    RequestMaker maker(seed * 7919u + static_cast<std::uint32_t>(GetParam().board), target);
    std::string kind;
    const Bytes request = maker.Make(&kind);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + kind + ", " +
                 std::to_string(request.size()) + " bytes");
    bool elsewhere = false;
    const auto decoded = DecodeRequest(request, target, /*empty_allowed=*/true, &elsewhere);
    const std::int32_t status = Flash(request);
    if (decoded && status == 0) {
      ++written;
      for (const ModelOp& op : *decoded)
        Put(build().machine(), expected, op.address, op.erase ? Bytes(op.length, 0xFF) : op.data);
    } else {
      ++refused;
      // Sound and inside the target: taken.  A range outside it may not be
      // flash on this board.
      EXPECT_FALSE(decoded && !elsewhere) << "a sound request refused with " << status;
      EXPECT_NE(status, 0) << "an unsound request taken";
    }
    ASSERT_TRUE(BanksAre(build().machine(), expected)) << "status " << status;

    const bool sound_for_ram =
        DecodeRequest(request, target, /*empty_allowed=*/false, &elsewhere).has_value();
    const std::int32_t ram_status = Flash(request, kPowerMicroMask);
    // What the board then does with the buffer says its own status (0 or a
    // positive code), never a reader's refusal.
    EXPECT_EQ(ram_status >= 0, sound_for_ram) << "the RAM path's status " << ram_status;
    ASSERT_TRUE(BanksAre(build().machine(), expected)) << "the RAM path touched the flash";
  }
  // Both halves of the guarantee were put to the test.
  EXPECT_GT(written, kRequests / 8);
  EXPECT_GT(refused, kRequests / 8);
}

TEST_P(Builds, RefusedOperatingSystemImageReturnsItsStatusInsteadOfRebooting) {
  const std::uint32_t s = start();
  const Bytes image = CeImage(s, 0x40000, {{s, Random(100000, 30)}});
  const std::vector<Bytes> before = Banks(build().machine());
  struct Case {
    const char* name;
    Bytes request;
    std::int32_t status;
  };
  const Case cases[] = {
      {"cut short", Bytes(image.begin(), image.end() - 1000), kDownloadError},
      {"a header and no record",
       Bytes(image.begin(), image.begin() + converters::image::kCeHeaderSize), kDownloadError},
      {"past the flash", CeImage(0x70000000, 0x1000, {{0x70000000, Random(100, 31)}}),
       kEraseOutsideFlash},
      {"no image at all", Random(4096, 32), kUnknownFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Flash(c.request, 0x1), c.status);
    EXPECT_EQ(request_.dwResult, c.status);
    EXPECT_TRUE(build().machine().resets().empty()) << "nothing was erased: no reason to reboot";
    EXPECT_TRUE(BanksAre(build().machine(), before));
  }
}

// ---------------------------------------------------------------------------
// Where the builds differ

// A plain data record of 0xAB bytes whose length is written in lower case.
std::string LowerCaseLength(const Bytes& data) {
  std::string text = RecordText(kPartition, {});
  const std::string end = Record(0x01, 0, "");
  text.resize(text.size() - end.size());
  std::string hex;
  std::uint32_t sum = 0xAB;
  char pair[3];
  for (std::uint8_t b : data) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    hex += pair;
    sum += b;
  }
  std::snprintf(pair, sizeof pair, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  const std::string record = Record(0x00, 0, "");
  return text + ":ab000000" + hex + pair + record.substr(record.find_last_not_of("\r\n") + 1) + end;
}

TEST_P(Builds, LowerCaseRecordHead) {
  const Bytes data = Random(0xAB, 8);
  EXPECT_EQ(Flash(ToBytes(LowerCaseLength(data))), GetParam().lower_case_head);
  if (GetParam().lower_case_head == 0) {
    EXPECT_EQ(At(start(), data.size()), data);
  }
}

TEST_P(Builds, CommentRecordThatIsNotAboutTheP30Part) {
  const Bytes data = Random(3000, 9);
  EXPECT_EQ(Flash(ToBytes(RecordText(kPartition, data, Record(0xA2, 0, "hello")))),
            GetParam().comment_with_any_text);
}

TEST_P(Builds, CeImageBehindAVerifyBlock) {
  build().machine().bus().Write32(0x8C1F1F00, 0x12345678);
  const std::string block = "Verify\n8C1F1F00 eq 12345678 X\n";
  Bytes image(block.begin(), block.end());
  const Bytes data = Random(3000, 10);
  const Bytes ce = CeImage(start(), 0x40000, {{start(), data}});
  image.insert(image.end(), ce.begin(), ce.end());
  EXPECT_EQ(Flash(image), GetParam().verify_image);
  if (GetParam().verify_image == 0) {
    EXPECT_EQ(At(start(), data.size()), data);
  }
}

TEST_P(Builds, RecordTextWhoseFirstDataRecordIsBroken) {
  // The image's bytes already in the partition, then a first data record
  // whose checksum is wrong: only a build that erases at the header loses them.
  const Bytes old = Random(256, 11);
  build().machine().flash(0).Fill((start() & ~0x20000000u) - GetParam().bank, old);
  std::string text = RecordText(kPartition, Random(1000, 12));
  std::size_t record = std::string::npos;
  for (std::size_t at = text.find(':'); at != std::string::npos; at = text.find(':', at + 1))
    if (text.compare(at + 7, 2, "82") == 0) {
      record = at;
      break;
    }
  ASSERT_NE(record, std::string::npos);
  const std::size_t line_end = text.find_first_of("\r\n", record);
  text[line_end - 1] = text[line_end - 1] == '0' ? '1' : '0';  // the checksum's last digit
  EXPECT_EQ(Flash(ToBytes(text)), kBadChecksum);
  EXPECT_EQ(At(start(), old.size()), old)
      << "the whole text is read before the partition is erased";
}

TEST_P(Builds, ProgramFaultsThatPassOnTheFifthTry) {
  const Bytes data = Random(4096, 13);
  const std::uint32_t offset = (start() & ~0x20000000u) - GetParam().bank;
  build().machine().flash(0).Inject({FlashFault::Kind::kProgramError, offset, 64, 3, 8});
  const std::int32_t status = Flash(CeImage(start(), 0x40000, {{start(), data}}));
  if (GetParam().survives_four_program_faults) {
    EXPECT_EQ(status, 0);
    EXPECT_EQ(At(start(), data.size()), data);
  } else {
    EXPECT_EQ(status, kDownloadError);
  }
}

TEST_P(Builds, InterruptsComeBackBetweenOperationsOnlyWhereTheBuildSaysSo) {
  // One erase and three writes.  A build that switches interrupts per
  // operation has them off at the start and again for each operation after
  // the first; the others keep them off from the start to the end.  The OS
  // region keeps them off on every build.
  const Bytes a = Random(300, 15), b = Random(500, 16), c = Random(70, 17);
  const Bytes image =
      CeImage(start(), 0x40000, {{start(), a}, {start() + 0x10000, b}, {start() + 0x30000, c}});
  const struct {
    std::uint32_t mask;
    std::uint64_t per_operation, whole;
  } rows[] = {{kSplashMask, 4, 1}, {0x2, 4, 1}, {0x1, 1, 1}};
  auto& interrupts = build().machine().interrupts();
  for (const auto& row : rows) {
    const std::uint64_t before = interrupts.times_disabled();
    Flash(image, row.mask);
    EXPECT_EQ(interrupts.times_disabled() - before,
              GetParam().interrupts_per_operation ? row.per_operation : row.whole)
        << "mask " << row.mask;
    EXPECT_TRUE(interrupts.Enabled()) << row.mask;
    EXPECT_EQ(At(start() + 0x10000, b.size()), b) << row.mask;
  }
}

TEST_P(Builds, PrivateRegionSetAsideWithTheBufferTable) {
  common::LARGE_BUFFER_ENTRY* table = build().AllocateLargeBuffer(0x100000);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(build().library().heap().region_size(), GetParam().private_region);
  build().FreeLargeBuffer(table);
  EXPECT_FALSE(build().library().heap().exists());
}

// The platform's drivers as the registry lists them: DSK2 refuses to go.
class PlatformDrivers : public DeviceManager {
 public:
  bool ActiveDrivers(std::vector<ActiveDriver>* drivers) override {
    *drivers = {{"SPI1:", 0x40}, {"DSK1:", 0x41}, {"COM1:", 0x42}, {"DSK2:", 0x43}};
    return true;
  }
  bool DeregisterDevice(std::uint32_t handle) override {
    asked.push_back(handle);
    return handle != 0x43;
  }
  std::vector<std::uint32_t> asked;
};

TEST_P(Builds, UnloadingTheFileSystemDriversIsTracedAsTheBuildDoes) {
  PlatformDrivers devices;
  std::vector<std::string> trace;
  build().library().set_device_manager(&devices);
  build().library().set_trace([&](std::string_view text) {
    if (text.starts_with("Unloading") || text.starts_with("Drivers Unloaded"))
      trace.emplace_back(text);
  });
  EXPECT_EQ(Flash(CeImage(start(), 0x40000, {{start(), Random(64, 18)}}), 0x20), 0);
  EXPECT_EQ(devices.asked, (std::vector<std::uint32_t>{0x41, 0x43}));
  EXPECT_EQ(trace, GetParam().unload_trace);
}

// The names a library's dynamic symbol table defines, read from its ELF file.
std::set<std::string> DefinedFunctions(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
  std::set<std::string> names;
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr& strings = sections[sections[i].sh_link];
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file.data() + sections[i].sh_offset);
    for (std::size_t s = 0; s < sections[i].sh_size / sizeof(Elf64_Sym); ++s) {
      if (symbols[s].st_shndx == SHN_UNDEF || ELF64_ST_BIND(symbols[s].st_info) == STB_LOCAL)
        continue;
      names.insert(file.data() + strings.sh_offset + symbols[s].st_name);
    }
  }
  return names;
}

TEST_P(Builds, LibraryExportsExactlyItsSet) {
  EXPECT_EQ(DefinedFunctions(GetParam().dll), GetParam().exports);
}

INSTANTIATE_TEST_SUITE_P(
    RomScribe, Builds,
    ::testing::Values(
        BuildCase{"a",
                  BoardKind::kA,
                  [](HardwareProfile p) { return std::make_unique<BuildA>(std::move(p)); },
                  0x80000000,
                  0xA0200000,
                  ROMSCRIBE_A_DLL,
                  kInvalidRecord,
                  0,
                  kUnknownFormat,
                  0xA0040000,
                  false,
                  false,
                  0,
                  {"Drivers Unloaded:1\r\n", "Drivers Unloaded:0\r\n"},
                  With(CommonExports(), {"BlueToothDnld", "BlueToothReset"})},
        BuildCase{"b",
                  BoardKind::kB,
                  [](HardwareProfile p) { return std::make_unique<BuildB>(std::move(p)); },
                  0x9C000000,
                  0xBC200000,
                  ROMSCRIBE_B_DLL,
                  0,
                  kInvalidRecord,
                  kUnknownFormat,
                  0xBD300000,
                  false,
                  false,
                  0x60000,
                  {"Unloading driver DSK1:\r\n", "Drivers Unloaded 1\r\n",
                   "Unloading driver DSK2: error\r\n", "Drivers Unloaded 0\r\n"},
                  With(CommonExports(), {"BlueToothDnld", "BlueToothReset"})},
        BuildCase{"c",
                  BoardKind::kC,
                  [](HardwareProfile p) { return std::make_unique<BuildC>(std::move(p)); },
                  0x9C000000,
                  0xBC200000,
                  ROMSCRIBE_C_DLL,
                  0,
                  0,
                  0,
                  0,
                  true,
                  true,
                  0xD0000,
                  {},
                  With(CommonExports(), {"QueryVersionInfo"})}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace flashlib
