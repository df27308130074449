// The descriptors the package builder writes are what the client's
// housekeeping reads: the builder's own writer against ReadPackageHeader,
// ReadPackageEntry and RemovePackage on a simulated terminal.
#include <gtest/gtest.h>

#include "builder/core/descriptor.h"
#include "client/config/tests/config_fixture.h"
#include "client/job/housekeeping.h"
#include "platform/device/terminal/processes.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace client::core {
namespace {

namespace builder = ::builder::core;
using platform::device::terminal::testing::ReadHostFile;

// Each test writes a descriptor with the builder's own writer through a host temp file and copies
// it onto the simulated terminal. The client's code then reads or removes it.
class DescriptorRoundTripTest : public testing::TerminalFixture {
 protected:
  // The server path is "pkg/" plus the text after the last backslash, e.g. "\\Windows\\a.exe"
  // gives "pkg/a.exe". The component text and size are fixed fillers.
  builder::PackageComponent Component(std::string device, std::uint8_t type, std::uint8_t erase,
                                      std::uint8_t alt) {
    builder::PackageComponent component;
    component.serverPath = "pkg/" + device.substr(device.find_last_of('\\') + 1);
    component.devicePath = device;
    component.componentType = type;
    component.eraseMode = erase;
    component.altStorage = alt;
    component.componentText = "a text the reader skips";
    component.sizeText = "1234";
    return component;
  }

  void WriteWithBuilder(const builder::PackageRecord& record, std::wstring_view device_path) {
    auto host = temp_.path() / "written.apd";
    builder::BuilderState builder_state;
    // The builder returns 0 on success, and the helper stops here otherwise.
    ASSERT_EQ(builder::WriteDescriptor(builder_state, record, host.string()), 0);
    WriteFile(device_path, ReadHostFile(host));
  }
};

// Three components go in but the header counts two, because the type-4 image is dropped; entry
// index 1 is therefore b.dat, not nk.bin.
TEST_F(DescriptorRoundTripTest, ClientReadsWhatTheBuilderWrote) {
  builder::PackageRecord record;
  record.headerVersion = std::string(30, '9');
  record.totalSize = 5000;
  record.extraSize = 0;
  record.uninstallCommand = "\\windows\\frclient.exe -u";
  record.altStorageFolder = "\\Storage Card\\App";
  record.packageKind = "1";
  record.reservedText4 = std::string(300, 'r');  // skipped texts may be of any length
  record.components = {Component("\\Windows\\a.exe", 3, 0, 0),
                       Component("\\Windows\\nk.bin", 4, 0, 0),  // partition images are left out
                       Component("\\Storage Card\\App\\b.dat", 2, 1, 1)};
  WriteWithBuilder(record, L"\\application\\veltrak\\pkg\\APP.apd");

  // Narrow builder texts come back as wide strings, e.g. thirty '9' characters as thirty L'9'.
  PackageHeader header;
  ASSERT_EQ(ReadPackageHeader(device_->files(), L"\\application\\veltrak\\pkg\\APP.apd", &header),
            0);
  EXPECT_EQ(header.version, std::wstring(30, L'9'));
  EXPECT_EQ(header.totalSize, 5000u);
  EXPECT_EQ(header.uninstallCommand, L"\\windows\\frclient.exe -u");
  EXPECT_EQ(header.altStorageFolder, L"\\Storage Card\\App");
  ASSERT_EQ(header.componentCount, 2u);

  // Entries are read by index from the open descriptor, and the header read above is passed to
  // each read.
  auto file = OpenDescriptor(device_->files(), L"\\application\\veltrak\\pkg\\APP.apd");
  ASSERT_TRUE(file);
  PackageEntry first;
  PackageEntry second;
  ASSERT_EQ(ReadPackageEntry(*file, 0, header, &first), 0);
  ASSERT_EQ(ReadPackageEntry(*file, 1, header, &second), 0);
  EXPECT_EQ(first.devicePath, L"\\Windows\\a.exe");
  EXPECT_EQ(first.componentType, 0);  // type 3 is written as 0
  EXPECT_EQ(second.serverPath, L"pkg/b.dat");
  EXPECT_EQ(second.devicePath, L"\\Storage Card\\App\\b.dat");
  EXPECT_EQ(second.eraseMode, 1);
  EXPECT_EQ(second.altStorage(), 1);
}

// Only erase mode 0 is removed here: a.exe (mode 0) goes, b.exe (mode 2) stays, and the descriptor
// itself is deleted. The lower-case name "app" finds the file written as APP.apd.
TEST_F(DescriptorRoundTripTest, RemovalOfABuilderPackageDeletesItsEraseModeZeroFiles) {
  builder::PackageRecord record;
  record.headerVersion = "1.0";
  record.components = {Component("\\Windows\\a.exe", 2, 0, 0),
                       Component("\\Windows\\b.exe", 2, 2, 0)};
  WriteWithBuilder(record, L"\\application\\veltrak\\pkg\\APP.apd");
  WriteFile(L"\\Windows\\a.exe", "a");
  WriteFile(L"\\Windows\\b.exe", "b");
  platform::device::terminal::TerminalProcesses processes(folder_, device_->files(),
                                                          device_->events());
  // The environment gets the test's trace, and its last member is left empty.
  HousekeepingEnvironment environment{device_->files(), processes, &trace_, {}};
  EXPECT_EQ(RemovePackage(environment, kPackageFolder, L"app", kRemoveEraseModeZero, true), 0);
  EXPECT_FALSE(device_->files().Exists(L"\\Windows\\a.exe"));
  EXPECT_TRUE(device_->files().Exists(L"\\Windows\\b.exe"));
  EXPECT_FALSE(device_->files().Exists(L"\\application\\veltrak\\pkg\\APP.apd"));
}

}  // namespace
}  // namespace client::core
