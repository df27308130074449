// The deployment against real FTP servers on 127.0.0.1: the server tree is
// compared byte for byte with the package file's components and the
// descriptor the builder writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "builder/core/deploy.h"
#include "builder/core/descriptor.h"
#include "builder/core/package_file.h"
#include "builder/core/status.h"
#include "builder/core/tests/sample_package.h"
#include "builder/core/tests/test_support.h"
#include "builder/core/wait.h"
#include "platform/desktop/tests/ftp_test_servers.h"

namespace builder::core {
namespace {

namespace fs = std::filesystem;
using platform::desktop::testing::PyFtpServer;
using platform::desktop::testing::VsftpdServer;
using testing::ReadBytes;
using testing::ReadText;
using testing::WriteText;

constexpr const char* kPassword = "s3cret-pass";

// pyftpdlib stores ASCII transfers with its own (Unix) line ends.
std::string WithUnixLineEnds(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Whether a stored file's line names the descriptor under an upload name of
// one run's own: hidden beside it, with the run's token.
bool IsDescriptorUpload(const std::string& line) {
  const std::string head = "pkgs/.Pkg1.apd.", tail = ".upload i";
  return line.size() > head.size() + tail.size() && line.rfind(head, 0) == 0 &&
         line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::string text = ReadText(path);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// A generated package: the sample package plus a text component that
// already ends in 0x1A, its package file read back as generation leaves it,
// and project rows for an image and a converted bitmap.
class DeployTest : public ::testing::Test {
 public:  // the failure table's arrangements reach into the fixture
  void SetUp() override {
    folder_ = testing::ScratchFolder();
    source_ = folder_ / "src";
    root_ = folder_ / "server";
    fs::create_directories(source_);
    fs::create_directories(root_);

    PackageRecord record = testing::MakeSamplePackage(source_);
    record.components[1].textMode = 1;  // the response file, no 0x1A at its end
    WriteText(source_ / "notes.txt", "first\r\nsecond\r\n\x1A");
    PackageComponent notes;
    notes.localPath = (source_ / "notes.txt").string();
    notes.devicePath = "\\windows\\notes.txt";
    notes.textMode = 1;
    notes.fileSize = static_cast<std::uint32_t>(fs::file_size(notes.localPath));
    record.components.push_back(notes);
    PackageComponent created;  // made on the device: never uploaded
    created.devicePath = "\\windows\\made-here.log";
    created.componentType = kComponentAppCreated;
    record.components.push_back(created);

    state_.project.packageName = "Pkg1";
    state_.project.deviceName = "KT61";
    state_.project.outputFolder = (folder_ / "out").string() + "/";
    fs::create_directories(folder_ / "out");
    ASSERT_EQ(WritePackageFile(state_, record, packageFile()), 0) << state_.lastErrorText;
    ASSERT_EQ(ReadPackageFile(state_, state_.package, packageFile()), 0) << state_.lastErrorText;

    WriteText(source_ / "logo.bmp", "BM not what the client asks for");
    WriteText(source_ / "logo.hex", ":0400000001020304F2\n:00000001FF\n");
    state_.project.rows = {{"OS", (source_ / "nk.bin").string()},
                           {"Splash", (source_ / "logo.bmp").string()}};

    state_.settings.ftpUser = "deployer";
    state_.settings.ftpPassword = kPassword;
    state_.settings.serverPackageDir = "/pkgs";
  }

  std::string packageFile() const { return (folder_ / "out" / "Pkg1.apf").string(); }

  void StartServer(const std::string& homeSubdir = "",
                   const std::vector<std::string>& faults = {}) {
    server_ = std::make_unique<PyFtpServer>(root_, homeSubdir, folder_ / "stores.log", fs::path(),
                                            faults);
    ASSERT_TRUE(server_->Running());
    state_.settings.serverAddress = server_->Address();
  }

  // The descriptor the builder writes for this package, as bytes.
  std::vector<std::uint8_t> ExpectedDescriptor() {
    BuilderState copy;
    copy.project = state_.project;
    copy.settings = state_.settings;
    copy.package = state_.package;
    ComputeServerPaths(copy);
    const fs::path path = folder_ / "expected.apd";
    EXPECT_EQ(WriteDescriptor(copy, copy.package, path.string()), 0);
    return ReadBytes(path);
  }

  // Each file of the package folder as the server must hold it: text
  // components end in exactly one 0x1A, and pyftpdlib gives them its own
  // line ends (vsftpd keeps them as sent).
  void ExpectPackageFolder(const fs::path& folder, bool unixLineEnds = true) {
    auto text = [&](std::string bytes) {
      if (bytes.empty() || bytes.back() != '\x1A') bytes += '\x1A';
      return unixLineEnds ? WithUnixLineEnds(bytes) : bytes;
    };
    EXPECT_EQ(ReadText(folder / "rlift-f.exe"), ReadText(source_ / "rlift-f.exe"));
    EXPECT_EQ(ReadText(folder / "Pkg1.txt"), text(ReadText(source_ / "Pkg1.txt")));
    EXPECT_EQ(ReadText(folder / "RomScribe.dll"), ReadText(source_ / "RomScribe.dll"));
    EXPECT_EQ(ReadText(folder / "nk.bin"), ReadText(source_ / "nk.bin"));
    EXPECT_EQ(ReadText(folder / "notes.txt"), text(ReadText(source_ / "notes.txt")));
    EXPECT_FALSE(fs::exists(folder / "made-here.log"));
  }

  fs::path folder_, source_, root_;
  BuilderState state_;
  std::unique_ptr<PyFtpServer> server_;
};

TEST_F(DeployTest, InstallsThePackageFolderThenTheDescriptor) {
  StartServer();
  state_.settings.installImages = 1;
  const std::vector<std::uint8_t> expectedDescriptor = ExpectedDescriptor();
  ASSERT_EQ(InstallPackage(state_), 0) << FormatStatusText(state_, 9);

  ExpectPackageFolder(root_ / "pkgs" / "Pkg1");
  EXPECT_EQ(ReadBytes(root_ / "pkgs" / "Pkg1.apd"), expectedDescriptor);
  // The client asks for the record text the response file names.
  EXPECT_EQ(ReadText(root_ / "pkgs" / "Pkg1" / "logo.hex"), ReadText(source_ / "logo.hex"));
  EXPECT_FALSE(fs::exists(root_ / "pkgs" / "Pkg1" / "logo.bmp"));

  // Text components in ASCII mode, the rest binary; the descriptor last,
  // under a name no agent asks for until it is whole; nk.bin twice: from
  // the package file, then from the project row.
  std::vector<std::string> stores = Lines(folder_ / "stores.log");
  ASSERT_FALSE(stores.empty());
  const std::string upload = stores.back();
  EXPECT_TRUE(IsDescriptorUpload(upload)) << upload;
  stores.pop_back();
  EXPECT_EQ(stores, (std::vector<std::string>{"pkgs/Pkg1/rlift-f.exe i", "pkgs/Pkg1/Pkg1.txt a",
                                              "pkgs/Pkg1/RomScribe.dll i", "pkgs/Pkg1/nk.bin i",
                                              "pkgs/Pkg1/notes.txt a", "pkgs/Pkg1/nk.bin i",
                                              "pkgs/Pkg1/logo.hex i"}));
  // Nothing but the package, its descriptor and no lock or upload left.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_ / "pkgs"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Pkg1", "Pkg1.apd"}));
  testing::DecodeEveryPackageIn(root_);

  // Each run stores its descriptor under a name of its own.
  ASSERT_EQ(InstallPackage(state_), 0) << FormatStatusText(state_, 9);
  const std::string again = Lines(folder_ / "stores.log").back();
  EXPECT_TRUE(IsDescriptorUpload(again)) << again;
  EXPECT_NE(again, upload);
}

// Where generation leaves a bitmap as it is, the response file names the
// bitmap, and the bitmap is what goes up.
TEST_F(DeployTest, UnconvertedBitmapGoesUpAsTheBitmap) {
  StartServer();
  state_.project.deviceName = "Corvane";
  state_.settings.installImages = 1;
  ASSERT_EQ(InstallPackage(state_), 0) << FormatStatusText(state_, 9);
  EXPECT_EQ(ReadText(root_ / "pkgs" / "Pkg1" / "logo.bmp"), ReadText(source_ / "logo.bmp"));
  EXPECT_FALSE(fs::exists(root_ / "pkgs" / "Pkg1" / "logo.hex"));
}

TEST_F(DeployTest, IncludedImagesGoUpEvenWithoutInstallImages) {
  StartServer();
  state_.settings.installImages = 0;
  ASSERT_EQ(InstallPackage(state_), 0) << FormatStatusText(state_, 9);
  ExpectPackageFolder(root_ / "pkgs" / "Pkg1");
  EXPECT_FALSE(fs::exists(root_ / "pkgs" / "Pkg1" / "logo.hex"));
  EXPECT_TRUE(IsDescriptorUpload(Lines(folder_ / "stores.log").back()));
}

TEST_F(DeployTest, ReportsEachStepOnTheWaitDialog) {
  StartServer();
  state_.settings.installImages = 1;
  HeadlessWaitDialog dialog;
  ASSERT_EQ(RunWaitOperation(state_, dialog, [&] { return InstallPackage(state_); }), 0);
  EXPECT_EQ(dialog.StatusLines(),
            (std::vector<std::string>{"Uploading package", "Uploading image: nk.bin",
                                      "Uploading image: logo.hex"}));
}

TEST_F(DeployTest, UploadPackageAloneLeavesTheImagesOut) {
  StartServer();
  ComputeServerPaths(state_);
  ASSERT_EQ(UploadPackage(state_, state_.package, packageFile(), "/pkgs/Pkg1.apd",
                          state_.settings.serverAddress, "deployer", kPassword),
            0)
      << state_.lastErrorText;
  ExpectPackageFolder(root_ / "pkgs" / "Pkg1");
  EXPECT_TRUE(fs::exists(root_ / "pkgs" / "Pkg1.apd"));
  EXPECT_FALSE(fs::exists(root_ / "pkgs" / "Pkg1" / "logo.hex"));
}

// Images alone replace files of a published package: its descriptor is
// taken off first and stays off, so no agent takes the old descriptor for
// the new images; the lock is taken and given back as for a whole deploy.
TEST_F(DeployTest, ImagesAloneTakeThePublishedDescriptorOff) {
  StartServer();
  ASSERT_EQ(InstallPackage(state_), 0) << state_.lastErrorText;
  ASSERT_TRUE(fs::exists(root_ / "pkgs" / "Pkg1.apd"));
  ASSERT_EQ(
      UploadImages(state_, "/pkgs/Pkg1", state_.settings.serverAddress, "deployer", kPassword), 0)
      << state_.lastErrorText;
  EXPECT_TRUE(fs::exists(root_ / "pkgs" / "Pkg1" / "logo.hex"));
  EXPECT_FALSE(fs::exists(root_ / "pkgs" / "Pkg1.apd"));
  EXPECT_FALSE(fs::exists(root_ / "pkgs" / ".Pkg1.lock"));

  fs::create_directories(root_ / "pkgs" / ".Pkg1.lock");
  EXPECT_EQ(
      UploadImages(state_, "/pkgs/Pkg1", state_.settings.serverAddress, "deployer", kPassword),
      kStatusPackageLocked);
}

struct LayoutCase {
  const char* name;
  const char* packageDir;
  const char* descriptor;  // relative to the server root
  const char* folder;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class DeployLayoutTest : public DeployTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(DeployLayoutTest, PlacesDescriptorAndFolderWhereTheAgentLooks) {
  const LayoutCase& c = GetParam();
  StartServer();
  state_.settings.serverPackageDir = c.packageDir;
  ASSERT_EQ(InstallPackage(state_), 0) << FormatStatusText(state_, 7);
  EXPECT_TRUE(fs::is_regular_file(root_ / c.descriptor));
  ExpectPackageFolder(root_ / c.folder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeployLayoutTest,
    ::testing::Values(LayoutCase{"Absolute", "/pkgs", "pkgs/Pkg1.apd", "pkgs/Pkg1"},
                      LayoutCase{"Deep", "/a/b/c/", "a/b/c/Pkg1.apd", "a/b/c/Pkg1"},
                      LayoutCase{"RelativeToLogin", "rel/pkgs/", "rel/pkgs/Pkg1.apd",
                                 "rel/pkgs/Pkg1"},
                      LayoutCase{"NoSeparator", "pkgs", "pkgs/Pkg1.apd", "pkgs/Pkg1"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(DeployTest, ExistingFoldersAreReused) {
  fs::create_directories(root_ / "pkgs" / "Pkg1");
  WriteText(root_ / "pkgs" / "Pkg1" / "rlift-f.exe", "an older client");
  StartServer();
  ASSERT_EQ(InstallPackage(state_), 0);
  ExpectPackageFolder(root_ / "pkgs" / "Pkg1");
}

// An earlier package that the server will not take off stays as it was: a
// deploy that cannot withdraw its descriptor stores nothing and gives back
// its lock.  The server here refuses the second DELE it receives: the
// first deploy's DELE finds no descriptor, the second deploy's is refused.
TEST_F(DeployTest, AnEarlierDescriptorThatCannotGoStopsTheDeploy) {
  StartServer("", {"--fail", "DELE", "2", "refuse"});
  const std::string version = state_.package.headerVersion;
  state_.package.headerVersion = "0.9";
  const std::vector<std::uint8_t> first = ExpectedDescriptor();
  ASSERT_EQ(InstallPackage(state_), 0) << FormatStatusText(state_, 9);
  ExpectPackageFolder(root_ / "pkgs" / "Pkg1");
  EXPECT_EQ(ReadBytes(root_ / "pkgs" / "Pkg1.apd"), first);
  const std::size_t stores = Lines(folder_ / "stores.log").size();

  state_.package.headerVersion = version;
  EXPECT_EQ(InstallPackage(state_), kStatusFtpPutFile);
  EXPECT_EQ(state_.lastErrorText.rfind("/pkgs/Pkg1.apd: 550 ", 0), 0u) << state_.lastErrorText;
  EXPECT_EQ(ReadBytes(root_ / "pkgs" / "Pkg1.apd"), first);
  EXPECT_EQ(Lines(folder_ / "stores.log").size(), stores);
  EXPECT_FALSE(fs::exists(root_ / "pkgs" / ".Pkg1.lock"));
  EXPECT_TRUE(state_.deployLockLeft.empty());
}

// The deploy lock: a lock already on the server stops the deploy before
// any change and stays, since another deploy holds it; a lock the server
// will not let go is named, and fails a deploy that otherwise succeeded;
// a user who may not make folders cannot take it.
TEST_F(DeployTest, TheDeployLock) {
  fs::create_directories(root_ / "pkgs" / ".Pkg1.lock");
  WriteText(root_ / "pkgs" / "Pkg1.apd", "an earlier descriptor");
  StartServer("", {"--fail", "RMD", "1+", "refuse"});
  EXPECT_EQ(InstallPackage(state_), kStatusPackageLocked);
  EXPECT_EQ(FormatStatusText(state_, kStatusPackageLocked),
            "[133] Package locked by a deploy - /pkgs/.Pkg1.lock (when no deploy of this package "
            "is running, remove that folder on the server and deploy again)");
  EXPECT_TRUE(fs::is_directory(root_ / "pkgs" / ".Pkg1.lock"));
  EXPECT_EQ(ReadText(root_ / "pkgs" / "Pkg1.apd"), "an earlier descriptor");
  EXPECT_FALSE(fs::exists(folder_ / "stores.log"));
  EXPECT_TRUE(state_.deployLockLeft.empty());  // not this deploy's

  // The lock is cleared as the message says; the server then refuses to
  // remove the new deploy's own lock, on its session and on a new one.
  fs::remove(root_ / "pkgs" / ".Pkg1.lock");
  EXPECT_EQ(InstallPackage(state_), kStatusPackageLocked);
  ExpectPackageFolder(root_ / "pkgs" / "Pkg1");
  EXPECT_EQ(ReadBytes(root_ / "pkgs" / "Pkg1.apd"), ExpectedDescriptor());
  EXPECT_EQ(state_.deployLockLeft, "/pkgs/.Pkg1.lock");
  EXPECT_NE(DeployLockLeftNote(state_.deployLockLeft).find("/pkgs/.Pkg1.lock is left"),
            std::string::npos);

  // A user who may not make folders, with the package folder there.
  fs::remove(root_ / "pkgs" / ".Pkg1.lock");
  state_.settings.ftpUser = "nomkd";
  state_.settings.ftpPassword = "nomkd-pass";
  EXPECT_EQ(InstallPackage(state_), kStatusCreateDirectory);
  EXPECT_EQ(state_.lastErrorText, "/pkgs/.Pkg1.lock");
  EXPECT_FALSE(fs::exists(root_ / "pkgs" / ".Pkg1.lock"));
}

// Deploys racing for the lock: each refused MKD is followed by a look.
// Here the lock is gone at the first look (its holder let go) and taken by
// a third deploy just before the second MKD; the second look finds it, so
// the deploy says the package is locked, changes nothing and leaves the
// other's lock.  Refused with no lock there round after round, the
// deploy keeps asking; a server that never makes it is a folder that
// cannot be made (a user who may not make folders, above).
TEST_F(DeployTest, ALockTakenAndFreedByOthersMeanwhileIsToldApart) {
  fs::create_directories(root_ / "pkgs");
  const fs::path lock = root_ / "pkgs" / ".Pkg1.lock";
  StartServer("", {"--fail", "MKD", "1", "refuse", "--fail", "MKD", "2", "taken"});
  EXPECT_EQ(InstallPackage(state_), kStatusPackageLocked) << state_.lastErrorText;
  EXPECT_EQ(state_.lastErrorText, "/pkgs/.Pkg1.lock");
  EXPECT_TRUE(fs::is_directory(lock));
  EXPECT_FALSE(fs::exists(folder_ / "stores.log"));
  EXPECT_FALSE(fs::exists(root_ / "pkgs" / "Pkg1.apd"));
  EXPECT_TRUE(state_.deployLockLeft.empty());

  // Freed again before each look, four times over: the fifth MKD takes it.
  fs::remove(lock);
  StartServer("", {"--fail", "MKD", "1", "refuse", "--fail", "MKD", "2", "refuse", "--fail", "MKD",
                   "3", "refuse", "--fail", "MKD", "4", "refuse"});
  EXPECT_EQ(InstallPackage(state_), kStatusOk) << state_.lastErrorText;
  ExpectPackageFolder(root_ / "pkgs" / "Pkg1");
  EXPECT_EQ(ReadBytes(root_ / "pkgs" / "Pkg1.apd"), ExpectedDescriptor());
  EXPECT_FALSE(fs::exists(lock));
}

// Failures: each gives its status, text and code, leaves no descriptor on
// the server, and never shows the password.
struct FailureCase {
  const char* name;
  std::function<void(DeployTest&, BuilderState&, const fs::path& root)> arrange;
  std::int32_t status;
  const char* statusText;  // the whole text, or its start when it ends in "*"
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DeployFailureTest : public DeployTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DeployFailureTest, GivesItsStatusAndPublishesNoDescriptor) {
  const FailureCase& c = GetParam();
  StartServer();
  state_.settings.installImages = 1;
  c.arrange(*this, state_, root_);
  const std::int32_t status = InstallPackage(state_);
  EXPECT_EQ(status, c.status);
  const std::string text = FormatStatusText(state_, status);
  std::string expected = c.statusText;
  if (!expected.empty() && expected.back() == '*') {
    expected.pop_back();
    EXPECT_EQ(text.substr(0, expected.size()), expected) << text;
  } else {
    EXPECT_EQ(text, expected);
  }
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  EXPECT_EQ(state_.lastErrorText.find(kPassword), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "pkgs" / "Pkg1.apd"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeployFailureTest,
    ::testing::Values(
        FailureCase{"WrongPassword",
                    [](DeployTest&, BuilderState& s, const fs::path&) {
                      s.settings.ftpPassword = "not-the-password";
                    },
                    kStatusFtpConnect, "[5] FTP connect error: [530]"},
        FailureCase{"UnknownUser",
                    [](DeployTest&, BuilderState& s, const fs::path&) {
                      s.settings.ftpUser = "nobody-here";
                    },
                    kStatusFtpConnect, "[5] FTP connect error: [530]"},
        FailureCase{"NoServer",
                    [](DeployTest&, BuilderState& s, const fs::path&) {
                      s.settings.serverAddress = "127.0.0.1:1";
                    },
                    kStatusFtpConnect, "[5] FTP connect error: [7]"},
        FailureCase{"FolderNotAllowed",
                    [](DeployTest&, BuilderState& s, const fs::path&) {
                      s.settings.ftpUser = "nomkd";
                      s.settings.ftpPassword = "nomkd-pass";
                    },
                    kStatusCreateDirectory, "[7] Unable to  create directory - /pkgs: [550]"},
        FailureCase{"StoreNotAllowed",
                    [](DeployTest&, BuilderState& s, const fs::path&) {
                      s.settings.ftpUser = "nostor";
                      s.settings.ftpPassword = "nostor-pass";
                    },
                    kStatusFtpPutFile, "[9] FTP put file error - 550 *"},
        FailureCase{"CurrentFolderUnreadable",
                    [](DeployTest&, BuilderState& s, const fs::path&) {
                      s.settings.ftpUser = "nopwd";
                      s.settings.ftpPassword = "nopwd-pass";
                    },
                    kStatusGetDir, "[18] Get dir error: [550]"},
        FailureCase{"FileNameTakenByAFolder",
                    [](DeployTest&, BuilderState&, const fs::path& root) {
                      fs::create_directories(root / "pkgs" / "Pkg1" / "RomScribe.dll");
                    },
                    kStatusFtpPutFile, "[9] FTP put file error - 550 *"},
        FailureCase{"BitmapNotConverted",
                    [](DeployTest& test, BuilderState&, const fs::path&) {
                      fs::remove(test.source_ / "logo.hex");
                    },
                    kStatusOpenFailed, "[1] Could not open file - *"},
        FailureCase{"PackageFileMissing",
                    [](DeployTest& test, BuilderState&, const fs::path&) {
                      fs::remove(test.packageFile());
                    },
                    kStatusOpenFailed, "[1] Could not open file - *"},
        FailureCase{"PackageFileCutShort",
                    [](DeployTest& test, BuilderState&, const fs::path&) {
                      // Into the bytes of the text component "notes.txt".
                      fs::resize_file(test.packageFile(),
                                      test.state_.package.components[4].dataOffset + 2);
                    },
                    kStatusReadFailed, "[3] Error occurred while reading file - *"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(DeployTest, ALongServerReplyIsCutForTheErrorText) {
  StartServer();
  state_.settings.ftpUser = "chatty";
  state_.settings.ftpPassword = "chatty-pass";
  EXPECT_EQ(InstallPackage(state_), kStatusFtpPutFile);
  EXPECT_EQ(state_.lastErrorCode, 553);
  EXPECT_EQ(state_.lastErrorText.size(), 255u);
  EXPECT_EQ(state_.lastErrorText.rfind("553 Refused, and here is why at length.", 0), 0u);
}

TEST_F(DeployTest, TheFolderLevelThatFailedIsNamed) {
  fs::create_directories(root_ / "pkgs");
  StartServer();
  state_.settings.ftpUser = "nomkd";
  state_.settings.ftpPassword = "nomkd-pass";
  state_.settings.serverPackageDir = "/pkgs/deeper/";
  EXPECT_EQ(InstallPackage(state_), kStatusCreateDirectory);
  // The level below it is never tried: the deploy lock beside the package
  // needs it first.
  EXPECT_EQ(state_.lastErrorText, "/pkgs/deeper");
  EXPECT_EQ(state_.lastErrorCode, 550);
  EXPECT_TRUE(fs::is_empty(root_ / "pkgs"));
}

TEST_F(DeployTest, AFolderMixingBothSeparatorsIsRefusedBeforeAnythingIsMade) {
  StartServer();
  // The folder part "/pkgs/a\b/c\" holds "/", so its levels must end in
  // "/", but its last one ends in "\".
  state_.package.components[0].serverPath = "/pkgs/a\\b/c\\file.exe";
  EXPECT_EQ(UploadPackage(state_, state_.package, packageFile(), "/x.apd",
                          state_.settings.serverAddress, "deployer", kPassword),
            -1);
  EXPECT_FALSE(fs::exists(root_ / "x.apd"));
}

TEST_F(DeployTest, TheDescriptorCopyIsPrivateAndGone) {
  const fs::path temp = folder_ / "tmp";
  fs::create_directories(temp);
  // A link where a predictable name would have been written.
  WriteText(folder_ / "victim", "keep me");
  fs::create_symlink(folder_ / "victim", temp / "Pkg1.tmp");
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", temp.c_str(), 1);
  StartServer();
  const std::int32_t status = InstallPackage(state_);
  state_.settings.ftpPassword = "wrong";
  const std::int32_t failed = InstallPackage(state_);
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(failed, kStatusFtpConnect);
  EXPECT_EQ(ReadText(folder_ / "victim"), "keep me");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(temp)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"Pkg1.tmp"});
}

TEST_F(DeployTest, ASecondServerHoldsTheSameBytes) {
  const fs::path vsftpdRoot = folder_ / "vsftpd-root";
  VsftpdServer server(vsftpdRoot, folder_);
  if (!server.Running()) GTEST_SKIP() << server.Problem();
  state_.settings.serverAddress = server.Address();
  state_.settings.ftpUser = "anonymous";
  state_.settings.ftpPassword = "guest@";
  state_.settings.serverPackageDir = "/pub/pkgs/";
  state_.settings.installImages = 1;
  const std::vector<std::uint8_t> expectedDescriptor = ExpectedDescriptor();
  // Over an earlier version: its descriptor is taken away and the new one
  // renamed into its place.
  const std::string version = state_.package.headerVersion;
  state_.package.headerVersion = "0.9";
  ASSERT_EQ(InstallPackage(state_), 0) << FormatStatusText(state_, 9);
  ASSERT_NE(ReadBytes(vsftpdRoot / "pub" / "pkgs" / "Pkg1.apd"), expectedDescriptor);
  state_.package.headerVersion = version;
  ASSERT_EQ(InstallPackage(state_), 0) << FormatStatusText(state_, 9);
  // This server keeps ASCII uploads as they came: CRLF, exactly as the
  // package file holds them.
  ExpectPackageFolder(vsftpdRoot / "pub" / "pkgs" / "Pkg1", false);
  EXPECT_EQ(ReadText(vsftpdRoot / "pub" / "pkgs" / "Pkg1" / "logo.hex"),
            ReadText(source_ / "logo.hex"));
  EXPECT_EQ(ReadBytes(vsftpdRoot / "pub" / "pkgs" / "Pkg1.apd"), expectedDescriptor);
  EXPECT_FALSE(fs::exists(vsftpdRoot / "pub" / "pkgs" / "Pkg1.apd.upload"));
}

}  // namespace
}  // namespace builder::core
