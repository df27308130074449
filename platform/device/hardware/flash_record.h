// What the flash library wrote to a flash bank, kept beside the bank in the
// hardware folder (flash-<name>.record) as a real update keeps its record in
// a corner of the device, so that a look at the bank afterwards can tell an
// image written whole from one that a power cut, a kill or a chip fault left
// half done, from the bank's own bytes.
//
// The bank is cut into granules of kGranule bytes.  Before an update erases
// anything it notes, for every granule it may change (every granule of the
// blocks its erases wipe):
//   - the checksum of what the granule will hold once the update is done,
//   - the checksum of what it holds now, when that was itself whole (it
//     matched its own note, or had none),
// and marks those granules done after its last program.  A granule that
// matches neither checksum of its note holds neither the old bytes nor the
// new; a granule of a done note that does not match it changed since.
//
// The promise: every change of the record is written whole (through
// common/whole_file: aside, synced, renamed over the record), so a process
// that ends at any moment leaves the record before or after the change,
// never part of it; and the record is written before the first byte it
// speaks of changes.  Checksums are CRC-32 of the granule's bytes: the
// record guards against cuts and kills, not against someone forging bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::device::hardware {

class Machine;

class FlashRecord {
 public:
  static constexpr std::uint32_t kGranule = 0x10000;

  struct Note {
    std::uint32_t offset = 0;  // in the bank, a multiple of kGranule
    std::uint64_t update = 0;  // which update wrote it (counts up per bank)
    bool done = false;
    std::optional<std::uint32_t> before;  // not done: what it held, when whole
    std::uint32_t after = 0;              // what the update leaves (left) there
  };
  // What a bank's record holds: the size of the bank it was kept for and
  // the notes in the order of their offsets.
  struct Contents {
    std::uint64_t bank_size = 0;
    std::vector<Note> notes;
  };

  static std::uint32_t Checksum(std::span<const std::uint8_t> bytes);
  static std::filesystem::path File(const std::filesystem::path& hardware_folder,
                                    const std::string& bank);
  // The record of a bank; no notes when there is no record; nullopt with
  // `error` set when it cannot be read or is not a record.
  static std::optional<Contents> Read(const std::filesystem::path& file, std::string* error);
  static bool Write(const std::filesystem::path& file, const Contents& contents,
                    std::string* error);

  // How a granule's bytes compare with its note.
  struct Match {
    bool after = false;   // the bytes the update leaves (left)
    bool before = false;  // the bytes it held before the update (open notes)
  };
  static Match Compare(const Note& note, std::span<const std::uint8_t> granule);
};

// The flash library's side of the record on one machine: the granules an
// update will change, noted before the first erase, and marked done after
// the last program.  Does nothing on a machine without a hardware folder.
class UpdateRecord {
 public:
  explicit UpdateRecord(Machine& machine) : machine_(machine) {}

  bool enabled() const;
  // The bytes a granule holds now; `granule` is a kernel address (either
  // alias) that kGranule divides; false when it is no flash of the machine.
  bool Load(std::uint32_t granule, std::span<std::uint8_t> into) const;
  // Notes, for each granule (kernel address) what it will hold; false with
  // `error` set when the record cannot be written (the update must not
  // start then).
  bool Open(const std::map<std::uint32_t, std::vector<std::uint8_t>>& planned, std::string* error);
  // Marks the granules of the last Open done.
  bool Complete(std::string* error);

 private:
  struct Place {
    std::size_t bank;
    std::uint32_t offset;
  };
  std::optional<Place> Locate(std::uint32_t kernel_address) const;

  Machine& machine_;
  // The update the last Open noted, per bank; empty when none is open.
  std::map<std::size_t, std::uint64_t> open_;
};

}  // namespace platform::device::hardware
