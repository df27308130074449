/*
 * Reads, writes and compares per-bank flash record files, and drives them from the flash library
 * around an update. FlashRecord is stateless: a record is a header line, a bank-size line, a
 * comment line and one line per noted granule, sorted by offset. UpdateRecord maps kernel
 * addresses to a bank and an offset. Open writes each touched bank's record before anything is
 * erased, and Complete later rereads those records and marks that update's notes done, using the
 * update numbers kept in open_.
 */
#include "platform/device/hardware/flash_record.h"

#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/whole_file.h"
#include "platform/device/hardware/machine.h"

namespace platform::device::hardware {
namespace {

constexpr const char* kHeader = "romlift flash record 1";

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
  return text;
}

}  // namespace

std::uint32_t FlashRecord::Checksum(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), bytes.data(), static_cast<z_size_t>(bytes.size())));
}

std::filesystem::path FlashRecord::File(const std::filesystem::path& hardware_folder,
                                        const std::string& bank) {
  return hardware_folder / ("flash-" + bank + ".record");
}

std::optional<FlashRecord::Contents> FlashRecord::Read(const std::filesystem::path& file,
                                                       std::string* error) {
  Contents contents;
  std::ifstream in(file);
  if (!in) {
    std::error_code ec;
    // Only a file shown to be absent counts as an empty record. An existence check that itself
    // fails is reported as unreadable.
    if (!std::filesystem::exists(file, ec) && !ec) return contents;
    *error = "cannot read " + file.string();
    return std::nullopt;
  }
  auto damaged = [&](const std::string& why) {
    *error = file.string() + " is damaged: " + why;
    return std::nullopt;
  };
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return damaged("no record header");
  if (!std::getline(in, line) ||
      std::sscanf(line.c_str(), "bank size %" SCNu64, &contents.bank_size) != 1)
    return damaged("no bank size");
  while (std::getline(in, line)) {
    // Blank lines and '#' lines, such as the column comment Write puts in, are skipped.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string offset, update, state, before, after, rest;
    if (!(words >> offset >> update >> state >> before >> after) || (words >> rest))
      return damaged("a line of five words expected: " + line);
    Note note;
    try {
      std::size_t used = 0;
      note.offset = static_cast<std::uint32_t>(std::stoul(offset, &used, 16));
      // The offset is hex and must be a multiple of kGranule, so 20000 passes and 18000 does not.
      // Trailing characters after any number also count as damage.
      if (used != offset.size() || note.offset % kGranule != 0) throw std::invalid_argument(offset);
      note.update = std::stoull(update, &used, 10);
      if (used != update.size()) throw std::invalid_argument(update);
      if (before != "-") {
        note.before = static_cast<std::uint32_t>(std::stoul(before, &used, 16));
        if (used != before.size()) throw std::invalid_argument(before);
      }
      note.after = static_cast<std::uint32_t>(std::stoul(after, &used, 16));
      if (used != after.size()) throw std::invalid_argument(after);
    } catch (const std::exception&) {
      return damaged("a number cannot be read: " + line);
    }
    if (state != "done" && state != "open") return damaged("neither done nor open: " + line);
    note.done = state == "done";
    // Offsets must rise strictly, which also rejects a granule listed twice.
    if (!contents.notes.empty() && contents.notes.back().offset >= note.offset)
      return damaged("granules out of order: " + line);
    contents.notes.push_back(note);
  }
  return contents;
}

bool FlashRecord::Write(const std::filesystem::path& file, const Contents& contents,
                        std::string* error) {
  std::string text = std::string(kHeader) + "\nbank size " + std::to_string(contents.bank_size) +
                     "\n# granule (hex), update, state, CRC-32 before (open), CRC-32 after\n";
  for (const Note& note : contents.notes) {
    text += Hex(note.offset) + " " + std::to_string(note.update) + " " +
            (note.done ? "done" : "open") + " " + (note.before ? Hex(*note.before) : "-") + " " +
            Hex(note.after) + "\n";
  }
  std::string why;
  if (!common::WriteWholeFile(file.string(), text.data(), text.size(), &why)) {
    *error = "cannot write " + why;
    return false;
  }
  return true;
}

FlashRecord::Match FlashRecord::Compare(const Note& note, std::span<const std::uint8_t> granule) {
  const std::uint32_t sum = Checksum(granule);
  // A granule matches `after` in any state, but it matches `before` only while the note is open
  // and has a `before` checksum.
  return {sum == note.after, !note.done && note.before && sum == *note.before};
}

bool UpdateRecord::enabled() const { return !machine_.folder().empty(); }

std::optional<UpdateRecord::Place> UpdateRecord::Locate(std::uint32_t kernel_address) const {
  // Addresses in [0x80000000, 0xC0000000) lose kUncachedBit, so both aliases of a flash byte
  // resolve to one canonical address before the bank lookup.
  const std::uint32_t canonical = kernel_address >= 0x80000000u && kernel_address < 0xC0000000u
                                      ? kernel_address & ~kUncachedBit
                                      : kernel_address;
  const auto& banks = machine_.profile().flash_banks;
  for (std::size_t i = 0; i < banks.size(); ++i) {
    const std::uint64_t size = machine_.flash(i).size();
    // A bank without a window size is reachable over its whole flash size.
    const std::uint64_t window = banks[i].window_size != 0 ? banks[i].window_size : size;
    if (canonical >= banks[i].kernel_address && canonical - banks[i].kernel_address < window)
      return Place{i, canonical - banks[i].kernel_address};
  }
  return std::nullopt;
}

bool UpdateRecord::Load(std::uint32_t granule, std::span<std::uint8_t> into) const {
  const auto place = Locate(granule);
  // Only granule-aligned offsets inside a bank load. A result whose size differs from `into`
  // returns false and leaves `into` untouched.
  if (!place || place->offset % FlashRecord::kGranule != 0) return false;
  const auto bytes = machine_.flash(place->bank).contents(place->offset, FlashRecord::kGranule);
  if (bytes.size() != into.size()) return false;
  std::copy(bytes.begin(), bytes.end(), into.begin());
  return true;
}

bool UpdateRecord::Open(const std::map<std::uint32_t, std::vector<std::uint8_t>>& planned,
                        std::string* error) {
  // The previous Open is forgotten first, so an early return leaves nothing for Complete to mark.
  open_.clear();
  if (!enabled() || planned.empty()) return true;
  std::map<std::size_t, std::vector<std::pair<std::uint32_t, const std::vector<std::uint8_t>*>>>
      by_bank;
  for (const auto& [granule, bytes] : planned) {
    const auto place = Locate(granule);
    if (!place || place->offset % FlashRecord::kGranule != 0 ||
        bytes.size() != FlashRecord::kGranule) {
      *error = "no flash granule at " + Hex(granule);
      return false;
    }
    by_bank[place->bank].emplace_back(place->offset, &bytes);
  }
  for (const auto& [bank_index, granules] : by_bank) {
    NorFlashBank& bank = machine_.flash(bank_index);
    const auto file =
        FlashRecord::File(machine_.folder(), machine_.profile().flash_banks[bank_index].name);
    std::string unreadable;
    // A record that cannot be read vouches for nothing: what the granules
    // hold now is not known to be whole.
    const auto read = FlashRecord::Read(file, &unreadable);
    FlashRecord::Contents contents = read.value_or(FlashRecord::Contents{});
    contents.bank_size = bank.size();
    std::uint64_t update = 1;
    // The new update number is one past the highest in the record: notes of updates 1 and 3 give
    // 4, and an empty record gives 1.
    for (const auto& note : contents.notes) update = std::max(update, note.update + 1);
    std::map<std::uint32_t, FlashRecord::Note> notes;
    for (const auto& note : contents.notes) notes[note.offset] = note;
    for (const auto& [offset, bytes] : granules) {
      const auto now = bank.contents(offset, FlashRecord::kGranule);
      // Every planned granule gets a fresh open note that replaces any older note at that offset.
      // Notes of other granules are kept as they were.
      FlashRecord::Note note{offset, update, false, std::nullopt, FlashRecord::Checksum(*bytes)};
      const auto old = notes.find(offset);
      // The current bytes count as whole when the record read cleanly and either had no note here
      // or the bytes match that note. Only then is their checksum kept as `before`.
      bool whole = read.has_value();
      if (whole && old != notes.end()) {
        const auto match = FlashRecord::Compare(old->second, now);
        whole = match.after || match.before;
      }
      if (whole) note.before = FlashRecord::Checksum(now);
      notes[offset] = note;
    }
    contents.notes.clear();
    // Rebuilt from the map, the notes come out sorted by offset, as Read requires.
    for (const auto& [offset, note] : notes) contents.notes.push_back(note);
    // A failed write stops here, while banks already written stay in open_ for Complete.
    if (!FlashRecord::Write(file, contents, error)) return false;
    open_[bank_index] = update;
  }
  return true;
}

bool UpdateRecord::Complete(std::string* error) {
  bool ok = true;
  for (const auto& [bank_index, update] : open_) {
    const auto file =
        FlashRecord::File(machine_.folder(), machine_.profile().flash_banks[bank_index].name);
    // The record is read back from disk rather than kept in memory, so Complete updates whatever
    // the file holds now.
    auto contents = FlashRecord::Read(file, error);
    if (!contents) {
      ok = false;
      continue;
    }
    for (auto& note : contents->notes) {
      // Only the open notes of the update Open gave this bank are marked. Dropping `before` means
      // Compare then accepts nothing but `after`.
      if (note.update != update || note.done) continue;
      note.done = true;
      note.before.reset();
    }
    // A failure in one bank does not stop the others, and `error` ends up holding the last
    // failure's message.
    ok = FlashRecord::Write(file, *contents, error) && ok;
  }
  // open_ is cleared even after a failure, so a second Complete does nothing.
  open_.clear();
  return ok;
}

}  // namespace platform::device::hardware
