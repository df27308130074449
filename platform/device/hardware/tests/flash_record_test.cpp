// The flash record as the flash library writes it and the flash report
// reads it.
#include "platform/device/hardware/flash_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/device/hardware/tests/temp_folder.h"

namespace platform::device::hardware {
namespace {

TEST(FlashRecord, ReadsBackWhatItWroteAndRefusesWhatIsNotARecord) {
  // Each test gets its own folder, removed at the end unless an ASSERT has already returned.
  const auto folder = testing_support::MakeTempFolder("flash-record");
  ASSERT_FALSE(folder.empty());
  const auto file = FlashRecord::File(folder, "0");
  // The record's name is built from the bank's name.
  EXPECT_EQ(file.filename(), "flash-0.record");
  std::string error;
  auto none = FlashRecord::Read(file, &error);
  // A missing record reads as a valid record with no notes, not as an error.
  ASSERT_TRUE(none) << error;
  EXPECT_TRUE(none->notes.empty()) << "no record: no notes";

  // Each note gives offset, update, done, before and after. One is done with no before, one is
  // open with a known before, and one is open with before unknown.
  FlashRecord::Contents contents{0x2000000,
                                 {{0x40000, 1, true, std::nullopt, 0xDEADBEEF},
                                  {0x50000, 2, false, 0x12345678u, 0x0},
                                  {0x60000, 2, false, std::nullopt, 0xFFFFFFFF}}};
  ASSERT_TRUE(FlashRecord::Write(file, contents, &error)) << error;
  // Writing leaves the record alone in the folder, with nothing written beside it.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_EQ(entry.path(), file) << "left beside the record";
  auto back = FlashRecord::Read(file, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->bank_size, contents.bank_size);
  ASSERT_EQ(back->notes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back->notes[i].offset, contents.notes[i].offset);
    EXPECT_EQ(back->notes[i].update, contents.notes[i].update);
    EXPECT_EQ(back->notes[i].done, contents.notes[i].done);
    EXPECT_EQ(back->notes[i].before, contents.notes[i].before);
    EXPECT_EQ(back->notes[i].after, contents.notes[i].after);
  }

  // A record cut short, written over with anything else, or out of order
  // vouches for nothing.
  const std::string whole = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The first two replace the record entirely. The rest each append one line to a valid record: an
  // unknown state word, an offset going backwards, offset 0x71000, and a line with a trailing
  // field.
  const std::string damaged[] = {
      whole.substr(0, 10),
      std::string(16, '\xFF'),
      whole + "00070000 3 half - 0\n",
      whole + "00040000 3 done - 0\n",
      whole + "00071000 3 done - 0\n",
      whole + "00080000 3 done - 0 extra\n",
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    // The temporary stream closes at the end of this statement, so Read sees the whole text.
    std::ofstream(file, std::ios::trunc) << text;
    error.clear();
    EXPECT_FALSE(FlashRecord::Read(file, &error));
    // Every refusal names the file in its error.
    EXPECT_NE(error.find("flash-0.record is damaged"), std::string::npos) << error;
  }
  std::filesystem::remove_all(folder);
}

// A granule matches the bytes an update leaves there, or (while the
// update has not ended) the bytes it held before, or neither.
TEST(FlashRecord, ComparesAGranuleWithBothSidesOfItsNote) {
  const std::vector<std::uint8_t> old_bytes(FlashRecord::kGranule, 0x5A);
  std::vector<std::uint8_t> new_bytes(FlashRecord::kGranule, 0xA5);
  std::vector<std::uint8_t> mixed = new_bytes;
  // One byte off from the new bytes, so neither checksum matches.
  mixed.back() = 0xFF;
  const FlashRecord::Note open{0, 1, false, FlashRecord::Checksum(old_bytes),
                               FlashRecord::Checksum(new_bytes)};
  EXPECT_TRUE(FlashRecord::Compare(open, new_bytes).after);
  EXPECT_FALSE(FlashRecord::Compare(open, new_bytes).before);
  EXPECT_TRUE(FlashRecord::Compare(open, old_bytes).before);
  EXPECT_FALSE(FlashRecord::Compare(open, old_bytes).after);
  EXPECT_FALSE(FlashRecord::Compare(open, mixed).after || FlashRecord::Compare(open, mixed).before);
  FlashRecord::Note done = open;
  done.done = true;
  // A note marked done ignores its before checksum even though one is set.
  EXPECT_FALSE(FlashRecord::Compare(done, old_bytes).before) << "a done note has no before";
  FlashRecord::Note unknown = open;
  unknown.before.reset();
  // With before unknown, the old bytes match nothing.
  EXPECT_FALSE(FlashRecord::Compare(unknown, old_bytes).before);
}

}  // namespace
}  // namespace platform::device::hardware
