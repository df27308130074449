// Test-only cabinet writer with a small LZX encoder, for streams the
// public fixtures do not cover (every block type, odd sizes, E8
// translation, files across frames, several folders).  Every cabinet made
// here is first checked against cabextract in the tests, so the reader is
// never checked only against this encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cabinet::testing {

using Bytes = std::vector<std::uint8_t>;

enum LzxBlockKind : int { kVerbatim = 1, kAligned = 2, kUncompressed = 3 };

struct LzxBlockPlan {
  LzxBlockKind kind;
  std::uint32_t size;  // uncompressed bytes
};

struct LzxOptions {
  int window_bits = 21;
  std::uint32_t e8_size = 0;         // 0: the header says no translation
  std::vector<LzxBlockPlan> blocks;  // empty: one verbatim block; the last
                                     // block takes whatever the plan leaves
};

struct CabFrame {
  Bytes data;
  std::uint16_t uncompressed = 0;
};

// Encodes one folder's stream into data blocks of 32768 output bytes.
std::vector<CabFrame> LzxEncode(const Bytes& stream, const LzxOptions& options);

struct CabFolderSpec {
  bool lzx = false;
  LzxOptions options;
  std::uint16_t compression_override = 0;  // non-zero: written as the type instead
};

struct CabFileSpec {
  std::string name;  // 8-bit, as stored
  Bytes data;
  std::uint16_t folder = 0;
  std::uint16_t date = 0x5A8E;  // 2025-04-14
  std::uint16_t time = 0x6B2F;  // 13:25:30
  std::uint16_t attributes = 0x20;
};

struct CabSpec {
  std::vector<CabFolderSpec> folders{CabFolderSpec{}};
  std::vector<CabFileSpec> files;
  bool reserve = false;
  std::uint16_t header_reserve = 0;
  std::uint8_t folder_reserve = 0;
  std::uint8_t block_reserve = 0;
};

// A whole single cabinet; each folder's files follow each other in its
// stream in the order given.
Bytes BuildCabinet(const CabSpec& spec);

}  // namespace cabinet::testing
