// The package file ".apf": the package record followed by every
// component's bytes, so that a package can later be described and uploaded
// from this one file.  Only the builder writes and reads it.
//
// Layout (big-endian integers, 8-bit texts ended by one NUL):
//   u16 version (3) | name | version text | u32 totalSize | u32 extraSize |
//   configByte installMode packageType | reservedText1 | install command |
//   uninstall command | reservedText2 (empty) | altStorageFolder |
//   deviceList | osList | packageKind | reservedText3 | reservedText4 |
//   optionText1..3 | u16 entry count | entries
// Entry:
//   device path | six bytes | componentText | date "MMDDYYYYhhmmss" or "" |
//   size in decimal or "" | optionChar1..7 | u32 fileSize | fileSize bytes
//
// Quirks the reader keeps: versions 0 to 3 read alike; a file that ends
// before its version word reads as version 3 (and then fails on the name).
// A file whose component bytes run past its end is refused, so a cut file
// is caught here rather than at extraction.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "builder/core/builder_state.h"

namespace builder::core {

// A byte source for the reader: a file, or memory (tests, fuzzing).
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads up to `count` bytes; fewer only at the end of the data or on error.
  virtual std::size_t Read(std::uint8_t* out, std::size_t count) = 0;
  // Moves forward; false when that would pass the end.
  virtual bool Skip(std::uint64_t count) = 0;
  virtual std::uint64_t Position() const = 0;
  virtual std::uint64_t Size() const = 0;
};

class MemoryInput : public InputStream {
 public:
  explicit MemoryInput(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t Read(std::uint8_t* out, std::size_t count) override;
  bool Skip(std::uint64_t count) override;
  std::uint64_t Position() const override { return position_; }
  std::uint64_t Size() const override { return data_.size(); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
};

// Reads bytes into `field` until a NUL; kStatusReadFailed with
// `lastErrorText` := `errorPath` when the data ends first or no NUL comes
// within `maxBytes` bytes (the NUL included).
std::int32_t ReadFileString(BuilderState& state, InputStream& in, std::string_view errorPath,
                            std::string& field, std::size_t maxBytes);

// Size and modification time (seconds since 1970) of a file; 3 with the
// path when it cannot be examined or is too large for the 32-bit fields.
std::int32_t GetFileSizeAndTime(BuilderState& state, const std::string& path, std::uint32_t& size,
                                std::uint32_t& time);

// Copies `count` bytes of `sourcePath` from `offset` to `destination`:
// 1 source not openable, 3 source short or not seekable (source path),
// 2 destination short (destination path).  `endsWith1A` tells whether the
// last byte copied is 0x1A.
std::int32_t CopyFileRange(BuilderState& state, std::FILE* destination,
                           std::string_view destinationPath, const std::string& sourcePath,
                           std::uint64_t offset, std::uint64_t count, bool& endsWith1A);

// Writes the record and every component's bytes, read from its `localPath`
// or, when `sourceFile` is given, from that file at its `dataOffset`.
// 0, 1 (cannot create, or a source or script cannot be opened), 2 (short
// write, or more than 200 entries) or 3 (short source).  A failed write
// leaves no file behind.
std::int32_t WritePackageFile(BuilderState& state, const PackageRecord& record,
                              const std::string& path, const std::string* sourceFile = nullptr);

// Reads a package file into `record` (cleared first): 0, 1 (cannot open),
// 3 (short, over-long text, more than 200 entries, bytes past the end) or 4
// (version above 3, with `lastErrorCode` := the version).
std::int32_t ReadPackageFile(BuilderState& state, PackageRecord& record, const std::string& path);
std::int32_t ReadPackage(BuilderState& state, PackageRecord& record, InputStream& in,
                         std::string_view errorPath);

// The entry of one component: fields a to g, then the bytes.
std::int32_t WriteComponentEntry(BuilderState& state, const PackageComponent& component,
                                 bool packageKindIsScript, std::FILE* out,
                                 std::string_view packagePath, const std::string* sourceFile);

// The date text of an entry: "MMDDYYYYhhmmss" in local time, "" for 0.
std::string FormatComponentDate(std::uint32_t modifiedTime);

}  // namespace builder::core
