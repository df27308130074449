/*
 * Parses verify conditions from fixed positions in record text or in the line block at the start
 * of a CE image, and evaluates them against words read through VerifyMemory. VerifyChain::Add
 * folds each condition into an OR chain kept in pending_ and ends that chain at a '#', 'X' or 'x'
 * joiner. VerifyPreamble::Feed takes bytes as they arrive and checks the "Verify" header and its
 * line end. It buffers each line with its line end, then Line parses it and passes it to the chain
 * until the block passes or fails.
 */
#include "flashlib/verify.h"

#include <cstring>
#include <string_view>

#include "converters/image/record_text.h"

namespace flashlib {
namespace {

using converters::image::HexCase;

char Lower(std::uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

}  // namespace

bool ParseVerifyNumber(const std::uint8_t* chars, std::uint32_t& value) {
  // After "0x" only six digits follow, so both spellings span eight characters.
  if (chars[0] == '0' && (chars[1] == 'x' || chars[1] == 'X'))
    return converters::image::ParseHex(chars + 2, 6, HexCase::kEither, value);
  return converters::image::ParseHex(chars, 8, HexCase::kEither, value);
}

bool ParseVerifyRecord(const std::uint8_t* chars, std::size_t count, VerifyCondition& condition) {
  // 19 characters: eight for A, two for the operator, eight for B and one for the joiner.
  if (count != 19) return false;
  if (!ParseVerifyNumber(chars, condition.address) ||
      !ParseVerifyNumber(chars + 10, condition.value))
    return false;
  condition.op[0] = Lower(chars[8]);
  condition.op[1] = Lower(chars[9]);
  condition.joiner = static_cast<char>(chars[18]);
  return true;
}

bool ParseVerifyLine(const std::uint8_t* chars, VerifyCondition& condition) {
  // Positions 8 and 20 must be blanks, the operator is at 9–10 and B at 12–19; position 11 is not
  // examined.
  if (chars[8] != ' ' || chars[20] != ' ') return false;
  if (!ParseVerifyNumber(chars, condition.address) ||
      !ParseVerifyNumber(chars + 12, condition.value))
    return false;
  condition.op[0] = Lower(chars[9]);
  condition.op[1] = Lower(chars[10]);
  condition.joiner = static_cast<char>(chars[21]);
  return true;
}

VerifyChain::Step VerifyChain::Add(const VerifyCondition& c) {
  const std::string_view op(c.op, 2);
  enum { kAn, kEq, kNe, kGt, kLt } kind;
  if (op == "an")
    kind = kAn;
  else if (op == "eq")
    kind = kEq;
  else if (op == "ne")
    kind = kNe;
  else if (op == "gt")
    kind = kGt;
  else if (op == "lt")
    kind = kLt;
  else
    return Step::kMalformed;
  if (c.joiner != '|' && c.joiner != '#' && c.joiner != 'X' && c.joiner != 'x')
    return Step::kMalformed;

  // A word the memory does not return leaves the condition false.
  bool holds = false;
  if (const auto word = memory_.ReadWord(c.address)) {
    switch (kind) {
      case kAn:
        holds = (*word & c.value) != 0;
        break;
      case kEq:
        holds = *word == c.value;
        break;
      case kNe:
        holds = *word != c.value;
        break;
      case kGt:
        holds = *word > c.value;
        break;
      case kLt:
        holds = *word < c.value;
        break;
    }
  }
  // For example, a false condition joined by '|' followed by a true one joined by '#' leaves
  // pending_ true, so Add returns kMore.
  pending_ = pending_ || holds;
  if (c.joiner == '|') return Step::kMore;
  const bool chain = pending_;
  // Cleared so the next chain after '#' starts from false.
  pending_ = false;
  if (!chain) return Step::kFailed;
  return c.joiner == '#' ? Step::kMore : Step::kPassed;
}

VerifyPreamble::State VerifyPreamble::Line() {
  // A whole line with its line end is in line_.
  const std::uint8_t* end = line_ + 22;
  // With a CR LF header, positions 22 and 23 must hold CR and LF; with an LF header, position 22
  // must hold LF.
  if (line_end_ == 2 ? (end[0] != '\r' || end[1] != '\n') : end[0] != '\n') return State::kFailed;
  VerifyCondition condition;
  if (!ParseVerifyLine(line_, condition)) return State::kFailed;
  switch (chain_.Add(condition)) {
    case VerifyChain::Step::kMore:
      return State::kReading;
    case VerifyChain::Step::kPassed:
      return State::kPassed;
    default:
      return State::kFailed;
  }
}

VerifyPreamble::State VerifyPreamble::Feed(const std::uint8_t** cursor, const std::uint8_t* end) {
  static constexpr char kMark[] = "Verify";
  while (state_ == State::kReading && *cursor < end) {
    const std::uint8_t c = **cursor;
    if (!header_done_) {
      // A first byte other than 'V' means there is no block, so Feed passes without moving the
      // cursor.
      if (fill_ == 0 && !had_block_ && c != 'V') return state_ = State::kPassed;
      had_block_ = true;
      ++*cursor;
      if (fill_ < 6) {
        if (c != static_cast<std::uint8_t>(kMark[fill_])) return state_ = State::kFailed;
        ++fill_;
      } else if (fill_ == 6 && c == '\r') {
        ++fill_;
      } else if (c == '\n') {
        line_end_ = fill_ == 7 ? 2 : 1;
        header_done_ = true;
        fill_ = 0;
      } else {
        return state_ = State::kFailed;
      }
      continue;
    }
    line_[fill_++] = c;
    ++*cursor;
    // The line is 23 or 24 bytes, which fits in line_.
    if (fill_ == 22 + line_end_) {
      fill_ = 0;
      state_ = Line();
    }
  }
  return state_;
}

}  // namespace flashlib
