// The boot-time loader's hand-off files as the loader finds them in the
// download folder, byte for byte, and what a failure leaves behind.
#include "client/staging/loader_handoff.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cabinet/tests/support.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/text.h"

namespace client::staging {
namespace {

namespace fs = std::filesystem;
namespace terminal = platform::device::terminal;

// Only the type-0 entries reach the package list, in their listed order: the cases expect "nk.bin"
// then "os2.bin", and leave out app.car (type 5) and ebootpart.nb0 (type 1).
const std::vector<HandoffEntry> kTwoOsImagesAndAnApp = {
    {L"nk.bin", 0}, {L"app.car", 5}, {L"ebootpart.nb0", 1}, {L"os2.bin", 0}};

// One row per scenario: the request fields, then what the loader must find. A null list or
// settings means that file must be absent. clean_image and marker only decide whether the file
// exists; their contents are checked separately in the test.
struct HandoffCase {
  const char* name;
  // The rows use "\\Temp", "\\Temp\\" and the empty root. Read joins each one through
  // DownloadFolder, so a row passes only when the writer places files at that same joined path.
  std::wstring garDir;
  std::vector<HandoffEntry> entries;
  bool clear_ps;
  bool on_battery;
  bool skip_settings;
  bool network;
  const char* list;      // nullptr: no file
  const char* settings;  // nullptr: no file
  // When true, the clean image must also equal CleanPersistentStorageImage() byte for byte.
  bool clean_image;
  // When true, the marker file must also be empty.
  bool marker;
};

// Each test gets a fresh temp folder whose "fs" subfolder backs the terminal file system. \Temp is
// created up front because most rows and every failure case write there.
class HandoffFolder : public ::testing::Test {
 protected:
  HandoffFolder() : files_(temp_.path() / "fs") { files_.CreateDirectory(L"\\Temp"); }
  // Returns nullopt for a file that was not written, which is what the expectations compare
  // against for absent files.
  std::optional<std::string> Read(const std::wstring& folder, std::wstring_view name) const {
    return files_.ReadFile(DownloadFolder(folder) + std::wstring(name));
  }
  // temp_ is declared before files_, so it is constructed first; files_'s initializer reads
  // temp_.path().
  terminal::testing::TempFolder temp_;
  terminal::FileSystem files_;
};

class HandoffTest : public HandoffFolder, public ::testing::WithParamInterface<HandoffCase> {};

// HandoffWanted must accept each request before the write is tried. The write must return 0. Then
// all four hand-off files are compared against the row.
TEST_P(HandoffTest, TheLoaderFindsExactlyTheseFiles) {
  const HandoffCase& c = GetParam();
  HandoffRequest request{c.garDir, c.entries, c.clear_ps, c.on_battery, c.skip_settings, c.network};
  TerminalHandoffFiles files(files_);
  ASSERT_TRUE(HandoffWanted(request));
  ASSERT_EQ(WriteLoaderHandoff(files, request), 0);
  EXPECT_EQ(Read(c.garDir, kPackageList),
            c.list ? std::optional<std::string>(c.list) : std::nullopt);
  EXPECT_EQ(Read(c.garDir, kLoaderSettings),
            c.settings ? std::optional<std::string>(c.settings) : std::nullopt);
  const auto clean = Read(c.garDir, kCleanImage);
  EXPECT_EQ(clean.has_value(), c.clean_image);
  if (clean) {
    const auto image = CleanPersistentStorageImage();
    // The clean image is binary, so it is compared as raw bytes rather than as text.
    EXPECT_EQ(*clean, std::string(image.begin(), image.end()));
  }
  const auto marker = Read(c.garDir, kHandoffMarker);
  EXPECT_EQ(marker.has_value(), c.marker);
  if (marker) {
    EXPECT_TRUE(marker->empty());
  }
}

// OnBattery differs from OsImagesNetwork only in on_battery and the trailing backslash, which
// flips the setting from 0 to 1. Network off drops the marker. skip_settings drops the settings
// file. clear_ps appends CleanPS.bin to the list, after any OS images, and writes the clean image.
// The lambda names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandoffTest,
    ::testing::Values(HandoffCase{"OsImagesNetwork", L"\\Temp", kTwoOsImagesAndAnApp, false, false,
                                  false, true, "nk.bin\r\nos2.bin\r\n",
                                  "[ULDR]\r\nAllowUpdateOnBattery = 0", false, true},
                      HandoffCase{"OnBattery", L"\\Temp\\", kTwoOsImagesAndAnApp, false, true,
                                  false, true, "nk.bin\r\nos2.bin\r\n",
                                  "[ULDR]\r\nAllowUpdateOnBattery = 1", false, true},
                      HandoffCase{"LocalModeHasNoMarker", L"\\Temp", kTwoOsImagesAndAnApp, false,
                                  false, false, false, "nk.bin\r\nos2.bin\r\n",
                                  "[ULDR]\r\nAllowUpdateOnBattery = 0", false, false},
                      HandoffCase{"OwnSettings", L"\\Temp", kTwoOsImagesAndAnApp, false, false,
                                  true, true, "nk.bin\r\nos2.bin\r\n", nullptr, false, true},
                      HandoffCase{"ClearWithoutOsImage",
                                  L"\\Temp",
                                  {{L"app.car", 5}},
                                  true,
                                  false,
                                  false,
                                  true,
                                  "CleanPS.bin\r\n",
                                  "[ULDR]\r\nAllowUpdateOnBattery = 0",
                                  true,
                                  true},
                      HandoffCase{"ClearAfterOsImages", L"\\Temp", kTwoOsImagesAndAnApp, true,
                                  false, false, false, "nk.bin\r\nos2.bin\r\nCleanPS.bin\r\n",
                                  "[ULDR]\r\nAllowUpdateOnBattery = 0", true, false},
                      HandoffCase{"RootFolder",
                                  L"",
                                  {{L"nk.bin", 0}},
                                  false,
                                  false,
                                  false,
                                  true,
                                  "nk.bin\r\n",
                                  "[ULDR]\r\nAllowUpdateOnBattery = 0",
                                  false,
                                  true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Neither non-OS types (5, 99) nor network or battery flags make a hand-off wanted. An empty entry
// list with clear_ps set does.
TEST(HandoffWantedTest, NothingForTheLoaderWithoutAnOsImageOrClearing) {
  EXPECT_FALSE(HandoffWanted(
      HandoffRequest{L"\\Temp", {{L"app.car", 5}, {L"x.dat", 99}}, false, true, false, true}));
  EXPECT_FALSE(HandoffWanted(HandoffRequest{L"\\Temp", {}, false, false, false, true}));
  EXPECT_TRUE(HandoffWanted(HandoffRequest{L"\\Temp", {}, true, false, false, true}));
}

// srec_cat reads the image as -msbin and writes raw binary from address 0. The test expects 0x208
// bytes: 0x200 zero bytes before the record, then the eight bytes "Clean PS".
TEST(CleanImageTest, SrecCatReadsTheCleanImageWithItsRecordAt0x200) {
  const std::string srec_cat = cabinet::testing::FindOnPath("srec_cat");
  // A missing tool fails the test rather than skipping it.
  ASSERT_FALSE(srec_cat.empty()) << "srec_cat is needed (srecord)";
  terminal::testing::TempFolder temp;
  const auto image = CleanPersistentStorageImage();
  cabinet::testing::WriteHostFile(temp.path() / "CleanPS.bin",
                                  cabinet::testing::Bytes(image.begin(), image.end()));
  auto run =
      cabinet::testing::RunProgram(srec_cat, {(temp.path() / "CleanPS.bin").string(), "-msbin",
                                              "-o", (temp.path() / "raw.bin").string(), "-binary"});
  ASSERT_EQ(run.exit_code, 0);
  const std::string raw = terminal::testing::ReadHostFile(temp.path() / "raw.bin");
  ASSERT_EQ(raw.size(), 0x208u);
  EXPECT_EQ(raw.substr(0x200), "Clean PS");
  EXPECT_EQ(raw.substr(0, 0x200), std::string(0x200, '\0'));
}

// A terminal file system whose create or write fails at one hand-off file.
class FailingFiles final : public HandoffFiles {
 public:
  // Wraps a real HandoffFiles, which it holds by reference, so the real one must outlive it. Only
  // the file whose path ends in name_ misbehaves: its Create returns null when fail_create is set,
  // and otherwise its writes fail.
  FailingFiles(HandoffFiles& real, std::wstring name, bool fail_create)
      : real_(real), name_(std::move(name)), fail_create_(fail_create) {}
  std::unique_ptr<File> Create(std::wstring_view path) override {
    // This is a suffix match, so any folder prefix works. For example, "\\Temp\\pkgs.lst" ends
    // with "pkgs.lst".
    const bool target =
        path.size() >= name_.size() && path.substr(path.size() - name_.size()) == name_;
    if (target && fail_create_) return nullptr;
    auto file = real_.Create(path);
    // Other files, and a real Create that already failed, pass through untouched.
    if (!target || !file) return file;
    class Broken final : public File {
     public:
      explicit Broken(std::unique_ptr<File> inner) : inner_(std::move(inner)) {}
      // A partial file is left on disk: 9 bytes write 4 before false is returned. The writer must
      // remove the file, not just stop.
      bool Write(std::string_view bytes) override {
        // The first piece gets half-way, then the disk is full.
        inner_->Write(bytes.substr(0, bytes.size() / 2));
        return false;
      }
      bool Close() override { return inner_->Close(); }

     private:
      std::unique_ptr<File> inner_;
    };
    return std::make_unique<Broken>(std::move(file));
  }
  // Deletes reach the real disk, so the cleanup the writer does is what the test sees afterwards.
  void Delete(std::wstring_view path) override { real_.Delete(path); }

 private:
  HandoffFiles& real_;
  std::wstring name_;
  bool fail_create_;
};

// file is the name suffix to break. fail_create picks a null Create over a half-written file.
// result is the code WriteLoaderHandoff must return.
struct FailureCase {
  const char* name;
  const wchar_t* file;
  bool fail_create;
  int result;
};

class HandoffFailureTest : public HandoffFolder,
                           public ::testing::WithParamInterface<FailureCase> {};

// This request has OS images, clear_ps and network set and settings not skipped, so all four files
// would be written. Whichever step fails, none may remain, including those written before it.
TEST_P(HandoffFailureTest, AFailureLeavesNoHandoffFileBehind) {
  const FailureCase& c = GetParam();
  TerminalHandoffFiles real(files_);
  FailingFiles files(real, c.file, c.fail_create);
  HandoffRequest request{L"\\Temp", kTwoOsImagesAndAnApp, true, false, false, true};
  EXPECT_EQ(WriteLoaderHandoff(files, request), c.result);
  for (auto name : {kPackageList, kCleanImage, kLoaderSettings, kHandoffMarker}) {
    EXPECT_FALSE(files_.Exists(L"\\Temp\\" + std::wstring(name))) << terminal::ToUtf8(name);
  }
}

// Each of the list, clean image and settings is failed at create and at write. The marker is only
// failed at create.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandoffFailureTest,
    ::testing::Values(FailureCase{"ListCreate", L"pkgs.lst", true, kErrListCreate},
                      FailureCase{"ListWrite", L"pkgs.lst", false, kErrListWrite},
                      FailureCase{"CleanCreate", L"CleanPS.bin", true, kErrCleanCreate},
                      FailureCase{"CleanWrite", L"CleanPS.bin", false, kErrCleanWrite},
                      FailureCase{"SettingsCreate", L"ULDRSETTINGS.CFG", true, kErrSettingsCreate},
                      FailureCase{"SettingsWrite", L"ULDRSETTINGS.CFG", false, kErrSettingsWrite},
                      FailureCase{"MarkerCreate", L"veltrak.romlift", true, kErrMarkerCreate}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A folder occupying the list's path makes the real Create fail with kErrListCreate. No settings
// file is left behind either.
TEST_F(HandoffFolder, AFolderWhereTheListGoesFailsTheCreate) {
  files_.CreateDirectory(L"\\Temp\\pkgs.lst");
  TerminalHandoffFiles files(files_);
  EXPECT_EQ(WriteLoaderHandoff(
                files, HandoffRequest{L"\\Temp", {{L"nk.bin", 0}}, false, false, false, true}),
            kErrListCreate);
  EXPECT_FALSE(files_.Exists(L"\\Temp\\ULDRSETTINGS.CFG"));
}

}  // namespace
}  // namespace client::staging
