// Feeds arbitrary bytes through the record scanner, cut into pieces by the
// first byte, and decodes every record the way each reader would.
#include <cstddef>
#include <cstdint>

#include "converters/image/record_text.h"

using namespace converters::image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  ScannerOptions options;
  // Bits of the first byte pick the options: bit 6 turns colon seeking off, the value mod 3 picks
  // the trailer rule, bit 7 allows upper-case hex only.
  options.seek_colon = (data[0] & 0x40) == 0;
  options.trailer = static_cast<TrailerRule>(data[0] % 3);
  options.hex_case = (data[0] & 0x80) ? HexCase::kUpperOnly : HexCase::kEither;
  RecordScanner scanner(options);
  // Much larger than the 1024 bytes of room given to the decoder, so only the reported size is
  // checked.
  static std::uint8_t out[16100];
  for (std::size_t at = 1; at < size; at += piece) {
    const std::uint8_t* cursor = data + at;
    const std::uint8_t* end = data + (size - at < piece ? size : at + piece);
    for (;;) {
      const auto status = scanner.Scan(&cursor, end);
      if (status != RecordScanner::Status::kRecord) break;
      const RawRecord& r = scanner.record();
      if (!r.characters) continue;
      for (const BraceRule rule : {BraceRule::kSetMode, BraceRule::kToggleMode}) {
        std::size_t produced = 0;
        // Each character record is decoded under both brace readings; the status is ignored, the
        // size must stay within the room.
        DecodeCompressed(r.data, r.length, rule, options.hex_case, out, 1024, produced);
        if (produced > 1024) __builtin_trap();
      }
    }
  }
  scanner.Finish();
  // The encoder must stay inside its record for any input.
  std::uint8_t chars[kCompressedRoom + 1];
  std::size_t consumed = 0;
  // Up to 1024 bytes, option byte included; decoding back under toggling with upper-case digits
  // only requires upper-case hex and exactly the consumed bytes.
  const std::size_t n = EncodeCompressed(data, size < 1024 ? size : 1024, chars, consumed);
  if (n > kCompressedRoom || consumed > size) __builtin_trap();
  std::size_t produced = 0;
  if (DecodeCompressed(chars, n, BraceRule::kToggleMode, HexCase::kUpperOnly, out, sizeof out,
                       produced) != DecodeStatus::kOk ||
      produced != consumed || __builtin_memcmp(out, data, consumed) != 0) {
    __builtin_trap();
  }
  return 0;
}
