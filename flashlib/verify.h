// Verify conditions: facts about the terminal that an image states and that
// must hold before anything of it is erased.  A condition compares the
// 32-bit word at a kernel address with a value; conditions chain with
// joiners into a block:
//   '|'      ORs this condition with the following ones (up to the next
//            '#', 'X' or 'x');
//   '#'      the OR chain so far must hold, else the block is false; a new
//            chain starts;
//   'X', 'x' the same test as '#', and the block ends.
// Operators, two letters in either case: "an" (word & B) != 0, "eq", "ne",
// "gt", "lt" (unsigned).
//
// Two spellings carry them:
//  - a CE .bin image (plain or inside gzip) may start with a line "Verify"
//    and lines of 22 characters "AAAAAAAA op BBBBBBBB j" (positions 9 and 21
//    blank, the separator after the operator not examined), every line
//    ended like the first (LF or CR LF), up to the line whose joiner ends the
//    block; A and B may be written "0x" and six digits;
//  - record text carries one condition per 0xA5 record, 19 characters
//    "AAAAAAAAopBBBBBBBBj".
//
// A word the terminal does not map makes its condition false: an image that
// asks about hardware this terminal lacks is not for this terminal, and the
// library must not fault on it with interrupts off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace flashlib {

// Reads words for the conditions; nothing for an address that is not there.
class VerifyMemory {
 public:
  virtual ~VerifyMemory() = default;
  virtual std::optional<std::uint32_t> ReadWord(std::uint32_t kernel_address) = 0;
};

struct VerifyCondition {
  std::uint32_t address = 0;
  char op[2] = {};
  std::uint32_t value = 0;
  char joiner = 0;
};

// Eight characters of A or B: eight hexadecimal digits, or "0x" and six.
bool ParseVerifyNumber(const std::uint8_t* chars, std::uint32_t& value);
// The 19 characters of an 0xA5 record; false when malformed in layout.
bool ParseVerifyRecord(const std::uint8_t* chars, std::size_t count, VerifyCondition& condition);
// One 22-character line of a CE image's block (without its line end).
bool ParseVerifyLine(const std::uint8_t* chars, VerifyCondition& condition);

// Evaluates the conditions of one block in order.
class VerifyChain {
 public:
  enum class Step { kMore, kPassed, kFailed, kMalformed };

  explicit VerifyChain(VerifyMemory& memory) : memory_(memory) {}
  Step Add(const VerifyCondition& condition);
  void Restart() { pending_ = false; }

 private:
  VerifyMemory& memory_;
  bool pending_ = false;  // the OR of the chain so far
};

// Reads an optional verify block at the start of a CE image, a byte at a
// time as it arrives (the image may be inflated piece by piece).
class VerifyPreamble {
 public:
  enum class State { kReading, kPassed, kFailed };

  explicit VerifyPreamble(VerifyMemory& memory) : chain_(memory) {}
  // Consumes what belongs to the block from [*cursor, end); an image that
  // does not start with "V" has no block and passes with nothing consumed.
  State Feed(const std::uint8_t** cursor, const std::uint8_t* end);
  State state() const { return state_; }
  bool had_block() const { return had_block_; }

 private:
  State Line();

  VerifyChain chain_;
  State state_ = State::kReading;
  bool had_block_ = false;
  bool header_done_ = false;
  std::size_t line_end_ = 0;  // 1 (LF) or 2 (CR LF), known after "Verify"
  std::uint8_t line_[24] = {};
  std::size_t fill_ = 0;
};

}  // namespace flashlib
