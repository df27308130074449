// Checked big-endian input and output shared by the package file, listing
// and descriptor code: every read and write is tested, and the first
// failure sticks.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "builder/core/builder_state.h"
#include "builder/core/package_file.h"
#include "builder/core/status.h"
#include "common/byte_order.h"

namespace builder::core {

// How many characters each text field of a package record holds, its NUL
// not counted: the package file, the listing and the descriptor all lay
// their fields out with these.
namespace width {
inline constexpr std::size_t kHeaderName = 100;
inline constexpr std::size_t kHeaderVersion = 100;
inline constexpr std::size_t kReservedText1 = 255;
inline constexpr std::size_t kCommand = 255;  // the install and uninstall commands
inline constexpr std::size_t kReservedText2 = 49;
inline constexpr std::size_t kAltStorageFolder = 255;
inline constexpr std::size_t kDeviceList = 1999;
inline constexpr std::size_t kOsList = 499;
inline constexpr std::size_t kPackageKind = 1;
inline constexpr std::size_t kReservedText3 = 199;
inline constexpr std::size_t kReservedText4 = 255;
inline constexpr std::size_t kOptionText = 1;
inline constexpr std::size_t kLocalPath = 255;   // the listing's
inline constexpr std::size_t kServerPath = 256;  // the descriptor's
inline constexpr std::size_t kDevicePath = 255;
inline constexpr std::size_t kComponentText = 19;  // the component, date and size texts
inline constexpr std::size_t kOptionChar = 1;
}  // namespace width

class PackageOutput {
 public:
  PackageOutput(BuilderState& state, std::FILE* file, std::string_view path)
      : state_(state), file_(file), path_(path) {}

  std::int32_t status() const { return status_; }
  std::FILE* file() const { return file_; }

  void Bytes(const void* data, std::size_t count) {
    if (status_ != 0 || count == 0) return;
    if (std::fwrite(data, 1, count, file_) != count) Fail();
  }
  void U8(std::uint8_t value) { Bytes(&value, 1); }
  void U16(std::uint16_t value) {
    std::uint8_t bytes[2];
    common::PutU16BE(bytes, value);
    Bytes(bytes, sizeof bytes);
  }
  void U32(std::uint32_t value) {
    std::uint8_t bytes[4];
    common::PutU32BE(bytes, value);
    Bytes(bytes, sizeof bytes);
  }
  // A text cut at its first NUL and at `limit` characters, then its NUL.
  void Text(std::string_view text, std::size_t limit) {
    text = text.substr(0, text.find('\0'));
    text = text.substr(0, limit);
    Bytes(text.data(), text.size());
    U8(0);
  }
  // Takes over a status from a nested step (copying component bytes).
  void SetStatus(std::int32_t status) {
    if (status_ == 0) status_ = status;
  }
  // Flushes and closes; a failure there is a short write too.
  std::int32_t Close() {
    if (file_ != nullptr && std::fclose(file_) != 0 && status_ == 0) Fail();
    file_ = nullptr;
    return status_;
  }

 private:
  void Fail() {
    status_ = kStatusWriteFailed;
    state_.SetError(std::string(path_));
  }

  BuilderState& state_;
  std::FILE* file_;
  std::string path_;
  std::int32_t status_ = 0;
};

// The text fields after the uninstall command, in their order in the
// record, with their widths.
struct RecordText {
  std::string PackageRecord::*field;
  std::size_t width;
};
inline constexpr RecordText kRecordTail[] = {
    {&PackageRecord::reservedText2, width::kReservedText2},
    {&PackageRecord::altStorageFolder, width::kAltStorageFolder},
    {&PackageRecord::deviceList, width::kDeviceList},
    {&PackageRecord::osList, width::kOsList},
    {&PackageRecord::packageKind, width::kPackageKind},
    {&PackageRecord::reservedText3, width::kReservedText3},
    {&PackageRecord::reservedText4, width::kReservedText4},
    {&PackageRecord::optionText1, width::kOptionText},
    {&PackageRecord::optionText2, width::kOptionText},
    {&PackageRecord::optionText3, width::kOptionText},
};

// The record fields that the package file and the package listing share,
// from the total size to the third option text; each writer chooses the
// install and uninstall commands it stores.
inline void WriteRecordFields(PackageOutput& out, const PackageRecord& record,
                              std::string_view installCommand, std::string_view uninstallCommand) {
  out.U32(record.totalSize);
  out.U32(record.extraSize);
  out.U8(record.configByte);
  out.U8(record.installMode);
  out.U8(record.packageType);
  out.Text(record.reservedText1, width::kReservedText1);
  out.Text(installCommand, width::kCommand);
  out.Text(uninstallCommand, width::kCommand);
  for (const auto& [field, limit] : kRecordTail) {
    // The second reserved text is always written empty.
    out.Text(field == &PackageRecord::reservedText2 ? std::string() : record.*field, limit);
  }
}

// A package file opened for reading; owns the FILE.
class FileInput : public InputStream {
 public:
  explicit FileInput(std::FILE* file) : file_(file) {
    struct stat info {};
    if (::fstat(::fileno(file), &info) == 0 && info.st_size > 0) {
      size_ = static_cast<std::uint64_t>(info.st_size);
    }
  }
  ~FileInput() override { std::fclose(file_); }
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;

  std::size_t Read(std::uint8_t* out, std::size_t count) override {
    const auto n = std::fread(out, 1, count, file_);
    position_ += n;
    return n;
  }
  bool Skip(std::uint64_t count) override {
    if (count > size_ - std::min(position_, size_)) return false;
    if (::fseeko(file_, static_cast<off_t>(position_ + count), SEEK_SET) != 0) return false;
    position_ += count;
    return true;
  }
  std::uint64_t Position() const override { return position_; }
  std::uint64_t Size() const override { return size_; }

 private:
  std::FILE* file_;
  std::uint64_t position_ = 0;
  std::uint64_t size_ = 0;
};

// Checked big-endian input with the reader's sticky state: the first failure
// ends every later read.
class PackageInput {
 public:
  PackageInput(BuilderState& state, InputStream& in, std::string_view path)
      : state_(state), in_(in), path_(path) {}

  std::int32_t status() const { return status_; }
  InputStream& stream() { return in_; }

  void Fail() {
    if (status_ != 0) return;
    status_ = kStatusReadFailed;
    state_.SetError(std::string(path_));
  }
  bool Bytes(std::uint8_t* out, std::size_t count) {
    if (status_ != 0) return false;
    if (in_.Read(out, count) != count) Fail();
    return status_ == 0;
  }
  std::uint8_t U8() {
    std::uint8_t value = 0;
    Bytes(&value, 1);
    return value;
  }
  std::uint16_t U16() {
    std::uint8_t bytes[2] = {};
    return Bytes(bytes, 2) ? common::GetU16BE(bytes) : 0;
  }
  std::uint32_t U32() {
    std::uint8_t bytes[4] = {};
    return Bytes(bytes, 4) ? common::GetU32BE(bytes) : 0;
  }
  // A text of at most `limit` characters and its NUL.
  void Text(std::string& field, std::size_t limit) {
    if (status_ != 0) return;
    status_ = ReadFileString(state_, in_, path_, field, limit + 1);
  }

 private:
  BuilderState& state_;
  InputStream& in_;
  std::string path_;
  std::int32_t status_ = 0;
};

inline void ReadOptionChars(PackageInput& in, PackageComponent& component) {
  for (auto* text : {&component.optionChar1, &component.optionChar2, &component.optionChar3,
                     &component.optionChar4, &component.optionChar5, &component.optionChar6,
                     &component.optionChar7}) {
    in.Text(*text, width::kOptionChar);
  }
}

inline void WriteOptionChars(PackageOutput& out, const PackageComponent& component) {
  for (const auto* text : {&component.optionChar1, &component.optionChar2, &component.optionChar3,
                           &component.optionChar4, &component.optionChar5, &component.optionChar6,
                           &component.optionChar7}) {
    out.Text(*text, width::kOptionChar);
  }
}

// The six bytes after a component's device path, in their order.
inline constexpr std::uint8_t PackageComponent::*kComponentBytes[] = {
    &PackageComponent::componentType, &PackageComponent::eraseMode,
    &PackageComponent::textMode,      &PackageComponent::reservedByte1,
    &PackageComponent::reservedByte2, &PackageComponent::altStorage};

inline void ReadComponentBytes(PackageInput& in, PackageComponent& component) {
  for (const auto field : kComponentBytes) component.*field = in.U8();
}

// `type` is the component type as stored, which the descriptor may give
// differently.
inline void WriteComponentBytes(PackageOutput& out, const PackageComponent& component,
                                std::uint8_t type) {
  for (const auto field : kComponentBytes) {
    out.U8(field == &PackageComponent::componentType ? type : component.*field);
  }
}

// The record fields from the total size to the uninstall command, laid out
// as WriteRecordFields writes them.
inline void ReadRecordHead(PackageInput& in, PackageRecord& record) {
  record.totalSize = in.U32();
  record.extraSize = in.U32();
  record.configByte = in.U8();
  record.installMode = in.U8();
  record.packageType = in.U8();
  in.Text(record.reservedText1, width::kReservedText1);
  in.Text(record.installCommand, width::kCommand);
  in.Text(record.uninstallCommand, width::kCommand);
}

// The record fields after the uninstall command, up to the third option
// text.
inline void ReadRecordTail(PackageInput& in, PackageRecord& record) {
  for (const auto& [field, limit] : kRecordTail) in.Text(record.*field, limit);
}

// A component's text, date and size texts and its option characters.
inline void ReadComponentTexts(PackageInput& in, PackageComponent& component) {
  in.Text(component.componentText, width::kComponentText);
  in.Text(component.dateText, width::kComponentText);
  in.Text(component.sizeText, width::kComponentText);
  ReadOptionChars(in, component);
}

}  // namespace builder::core
