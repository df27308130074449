// Fuzzes the cabinet reader over open, enumeration and extraction of every
// file, with the cabinet in memory and the extracted bytes read back and
// dropped (so every byte written is touched, but nothing reaches a disk).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cabinet/cabinet.h"

namespace {

using cabinet::CabinetSource;
using cabinet::DosTime;
using cabinet::FolderState;
using cabinet::MemorySource;
using cabinet::OutputFile;
using cabinet::WriteStatus;

class NullOutput final : public OutputFile {
 public:
  WriteStatus WriteAt(std::uint64_t, const std::uint8_t* bytes, std::size_t length) override {
    for (std::size_t i = 0; i < length; ++i) {
      sum_ += bytes[i];
    }
    return WriteStatus::kOk;
  }
  void SetTimes(DosTime) override {}
  bool Close() override { return sum_ != 1; }

 private:
  std::uint32_t sum_ = 0;
};

class MemorySystem final : public cabinet::CabinetSystem {
 public:
  MemorySystem(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
  std::unique_ptr<CabinetSource> OpenCabinet(std::wstring_view, bool* read_only) override {
    *read_only = true;
    return std::make_unique<MemorySource>(bytes_);
  }
  FolderState LookUpFolder(std::wstring_view) override { return FolderState::kDirectory; }
  std::unique_ptr<OutputFile> CreateOutput(std::wstring_view, std::uint32_t*) override {
    return std::make_unique<NullOutput>();
  }
  bool SetAttributes(std::wstring_view, std::uint32_t) override { return true; }
  void RemoveFile(std::wstring_view) override {}
  void SleepMs(std::uint32_t) override {}
  void Debug(std::string_view) override {}

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemorySystem system(data, size);
  cabinet::CabinetReader reader(system);
  cabinet::CabHandle cab = nullptr;
  if (reader.CabOpen(L"\\Temp\\fuzz.car", &cab) != cabinet::kCabOk) {
    return 0;
  }
  std::vector<std::wstring> names;
  wchar_t name[cabinet::kCabMaxNameChars];
  std::uint32_t length = cabinet::kCabMaxNameChars;
  for (auto hr = reader.CabFindFirst(cab, name, &length); hr == cabinet::kCabOk;
       length = cabinet::kCabMaxNameChars, hr = reader.CabFindNext(cab, name, &length)) {
    names.emplace_back(name);
  }
  for (const auto& member : names) {
    reader.CabExtract(cab, member.c_str(), L"\\application");
  }
  // One step back, so a folder is decoded again from its start.
  if (names.size() > 1) {
    reader.CabExtract(cab, names.front().c_str(), L"\\application");
  }
  reader.CabClose(cab);
  return 0;
}
