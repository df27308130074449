// A full disk: one more try after two seconds, then the disk-full result,
// and no half-written file left behind.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cabinet/cabinet.h"
#include "cabinet/tests/cab_writer.h"
#include "cabinet/tests/support.h"

namespace cabinet::testing {
namespace {

// The terminal's system, with writes that report a full disk a given
// number of times.
class FullDisk final : public CabinetSystem {
 public:
  FullDisk(CabinetSystem& real, int failures) : real_(real), failures_(failures) {}

  std::unique_ptr<CabinetSource> OpenCabinet(std::wstring_view path, bool* read_only) override {
    return real_.OpenCabinet(path, read_only);
  }
  FolderState LookUpFolder(std::wstring_view path) override { return real_.LookUpFolder(path); }
  std::unique_ptr<OutputFile> CreateOutput(std::wstring_view path, std::uint32_t* error) override {
    auto file = real_.CreateOutput(path, error);
    return file ? std::make_unique<Output>(std::move(file), *this) : nullptr;
  }
  bool SetAttributes(std::wstring_view path, std::uint32_t attributes) override {
    return real_.SetAttributes(path, attributes);
  }
  void RemoveFile(std::wstring_view path) override { real_.RemoveFile(path); }
  void SleepMs(std::uint32_t milliseconds) override { sleeps.push_back(milliseconds); }
  void Debug(std::string_view line) override { real_.Debug(line); }

  std::vector<std::uint32_t> sleeps;
  int writes = 0;

 private:
  class Output final : public OutputFile {
   public:
    Output(std::unique_ptr<OutputFile> real, FullDisk& disk)
        : real_(std::move(real)), disk_(disk) {}
    WriteStatus WriteAt(std::uint64_t offset, const std::uint8_t* bytes,
                        std::size_t length) override {
      ++disk_.writes;
      if (disk_.failures_ > 0) {
        --disk_.failures_;
        return WriteStatus::kDiskFull;
      }
      return real_->WriteAt(offset, bytes, length);
    }
    void SetTimes(DosTime when) override { real_->SetTimes(when); }
    bool Close() override { return real_->Close(); }

   private:
    std::unique_ptr<OutputFile> real_;
    FullDisk& disk_;
  };

  CabinetSystem& real_;
  int failures_;
};

Bytes Cabinet(bool lzx) {
  CabSpec spec;
  spec.folders = {CabFolderSpec{lzx, LzxOptions{}, 0}};
  CabFileSpec file;
  file.name = "app.exe";
  file.data.assign(70000, 'a');
  spec.files = {file};
  return BuildCabinet(spec);
}

TEST(DiskFullTest, StoredCopyTriesOnceMoreAfterTwoSeconds) {
  Device device;
  FullDisk disk(device.system(), 1);
  CabinetReader reader(disk);
  CabHandle cab = nullptr;
  ASSERT_EQ(reader.CabOpen(device.Stage("x.cab", Cabinet(false)), &cab), kCabOk);
  EXPECT_EQ(reader.CabExtract(cab, L"app.exe", L"\\application"), kCabOk);
  EXPECT_EQ(disk.sleeps, std::vector<std::uint32_t>{2000});
  EXPECT_EQ(device.Read(L"\\application\\app.exe"), std::string(70000, 'a'));
}

TEST(DiskFullTest, StillFullIsReportedAndLeavesNoFile) {
  Device device;
  FullDisk disk(device.system(), 2);
  CabinetReader reader(disk);
  CabHandle cab = nullptr;
  ASSERT_EQ(reader.CabOpen(device.Stage("x.cab", Cabinet(false)), &cab), kCabOk);
  EXPECT_EQ(reader.CabExtract(cab, L"app.exe", L"\\application"), kCabDiskFull);
  EXPECT_EQ(disk.writes, 2);  // no piece after the one that failed twice
  EXPECT_FALSE(device.files().Exists(L"\\application\\app.exe"));
}

TEST(DiskFullTest, CompressedFileFailsAndLeavesNoFile) {
  Device device;
  FullDisk disk(device.system(), 2);
  CabinetReader reader(disk);
  CabHandle cab = nullptr;
  ASSERT_EQ(reader.CabOpen(device.Stage("x.cab", Cabinet(true)), &cab), kCabOk);
  EXPECT_EQ(reader.CabExtract(cab, L"app.exe", L"\\application"), kCabFail);
  EXPECT_FALSE(device.files().Exists(L"\\application\\app.exe"));
  // Space again: the same handle extracts the file whole.
  EXPECT_EQ(reader.CabExtract(cab, L"app.exe", L"\\application"), kCabOk);
  EXPECT_EQ(device.Read(L"\\application\\app.exe"), std::string(70000, 'a'));
}

}  // namespace
}  // namespace cabinet::testing
