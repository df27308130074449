#include "platform/device/hardware/state_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/device/hardware/machine.h"
#include "platform/device/hardware/tests/temp_folder.h"

namespace platform::device::hardware {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string HostText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void HostWrite(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

class StateFileTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_ = testing_support::MakeTempFolder("romlift-state-file");
};

// What a file holds after a read and a run of writes, and whether the last
// write reached the file: one written over from outside in between shows a
// write that was (rightly or wrongly) left out.
TEST_F(StateFileTest, WritesWhatChangedAndCutsTheFileToSize) {
  struct Case {
    const char* name;
    const char* on_disk;  // before the read; nullptr: no file
    std::vector<std::string> writes;
    const char* outside;  // written over by another program before the last write
    const char* expected;
  };
  const Case cases[] = {
      {"missing file is made", nullptr, {"abc"}, nullptr, "abc"},
      {"shorter state leaves no tail", "0123456789", {"ab"}, nullptr, "ab"},
      {"longer state", "ab", {"abcdef"}, nullptr, "abcdef"},
      {"empty state empties the file", "abc", {""}, nullptr, ""},
      {"unchanged since the read is not written", "same", {"same"}, "theirs", "theirs"},
      {"unchanged since the last write is not written", "old", {"new", "new"}, "theirs", "theirs"},
      {"changed since the last write is written", "old", {"new", "newer"}, "theirs", "newer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder_ / "state.bin";
    fs::remove(file);
    if (c.on_disk) HostWrite(file, c.on_disk);
    StateFile state(file);
    EXPECT_EQ(state.Read(), Of(c.on_disk ? c.on_disk : ""));
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      if (i + 1 == c.writes.size() && c.outside) HostWrite(file, c.outside);
      EXPECT_TRUE(state.Write(Of(c.writes[i])));
    }
    EXPECT_EQ(HostText(file), c.expected);
  }
}

TEST_F(StateFileTest, AFailedWriteIsTriedAgain) {
  const fs::path file = folder_ / "sub" / "state.bin";
  StateFile state(file);
  EXPECT_TRUE(state.Read().empty());
  EXPECT_FALSE(state.Write(Of("abc"))) << "its folder is missing";
  fs::create_directories(file.parent_path());
  EXPECT_TRUE(state.Write(Of("abc")));
  EXPECT_EQ(HostText(file), "abc");
}

// A machine that ran and showed nothing new leaves its hardware files as
// they were; one whose screen changed stores the screen, whole.
TEST_F(StateFileTest, AMachineStoresOnlyThePartsThatChanged) {
  HardwareProfile profile;
  profile.flash_banks.clear();  // the small parts only
  { Machine first(folder_, profile); }
  ASSERT_TRUE(fs::exists(folder_ / "framebuffer.bin"));
  ASSERT_TRUE(fs::exists(folder_ / "battery.bin"));
  HostWrite(folder_ / "powermicro-fuses.bin", "\x01\x02");
  {
    Machine second(folder_, profile);
    HostWrite(folder_ / "battery.bin", "outside");  // noticed only if written over
    second.frame_buffer().memory()[7] = 0x5A;
  }
  EXPECT_EQ(HostText(folder_ / "battery.bin"), "outside");
  EXPECT_EQ(HostText(folder_ / "powermicro-fuses.bin"), std::string("\x01\x02"));
  Machine third(folder_, profile);
  EXPECT_EQ(third.frame_buffer().bytes()[7], 0x5A);
  EXPECT_EQ(fs::file_size(folder_ / "framebuffer.bin"), third.frame_buffer().bytes().size());
}

}  // namespace
}  // namespace platform::device::hardware
