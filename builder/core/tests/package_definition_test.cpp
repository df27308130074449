// A text package definition fetched from a real FTP server (pyftpdlib) into
// a package record: the fields it sets, the files it fetches, and every
// status it can end with.
#include "builder/core/package_definition.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "builder/core/tests/test_support.h"
#include "platform/desktop/tests/ftp_test_servers.h"

namespace builder::core {
namespace {

namespace fs = std::filesystem;
using platform::desktop::testing::PyFtpServer;
using testing::ReadText;
using testing::WritePattern;
using testing::WriteText;

class PackageDefinitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::ScratchFolder();
    root_ = folder_ / "server";
    // The fetched files land here, so a test can see every one it leaves.
    temporary_ = folder_ / "tmp";
    fs::create_directories(temporary_);
    ::setenv("TMPDIR", temporary_.c_str(), 1);
    WritePattern(root_ / "files" / "client.exe", 3000, 3);
    WriteText(root_ / "files" / "settings.cfg", "key=value\r\n");
    server_ = std::make_unique<PyFtpServer>(root_);
    ASSERT_TRUE(server_->Running());
    state_.settings.serverAddress = server_->Address();
    state_.settings.ftpUser = "deployer";
    state_.settings.ftpPassword = "s3cret-pass";
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  std::int32_t Read(const std::string& definition, const std::string& path = "/defs/Pkg9.def") {
    WriteText(root_ / "defs" / "Pkg9.def", definition);
    return ReadPackageDefinition(state_, record_, path);
  }
  std::vector<fs::path> TemporaryFiles() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(temporary_)) files.push_back(entry.path());
    return files;
  }

  fs::path folder_, root_, temporary_;
  std::unique_ptr<PyFtpServer> server_;
  BuilderState state_;
  PackageRecord record_;
};

TEST_F(PackageDefinitionTest, BuildsTheRecordAndFetchesTheInstalledFiles) {
  ASSERT_EQ(Read("; a package for the depot terminals\r\n"
                 "\r\n"
                 "PACKAGE Pkg9\r\n"
                 "config 2.5, 5000, unused, 7, failsafe, ; the version shipped in May\r\n"
                 "FILE /files/client.exe, \\windows\\client.exe\r\n"
                 "FILE\tfiles/settings.cfg,\\Application\\settings.cfg,,ERASE_ON_PURGE\n"
                 "FILE nothing, \\Temp\\made.log, APP_CREATED, erase_on_discard\r\n"
                 "DELETE \\Temp\\old.log\r\n"),
            0)
      << FormatStatusText(state_, 0) << state_.lastErrorText;
  EXPECT_EQ(record_.headerName, "Pkg9");
  EXPECT_EQ(record_.headerVersion, "2.5");
  EXPECT_EQ(record_.configByte, 7);
  EXPECT_EQ(record_.installMode, 1);
  ASSERT_EQ(record_.components.size(), 3u);
  const auto& client = record_.components[0];
  EXPECT_EQ(client.serverPath, "/files/client.exe");
  EXPECT_EQ(client.devicePath, "\\windows\\client.exe");
  EXPECT_EQ(client.componentType, kComponentInstalled);
  EXPECT_EQ(client.fileSize, 3000u);
  EXPECT_EQ(ReadText(client.localPath), ReadText(root_ / "files" / "client.exe"));
  const auto& settings = record_.components[1];
  EXPECT_EQ(settings.devicePath, "\\Application\\settings.cfg");
  EXPECT_EQ(settings.eraseMode, 1);
  EXPECT_EQ(ReadText(settings.localPath), "key=value\r\n") << "fetched in binary";
  const auto& made = record_.components[2];
  EXPECT_EQ(made.componentType, kComponentAppCreated);
  EXPECT_EQ(made.eraseMode, 2);
  EXPECT_TRUE(made.localPath.empty()) << "nothing to fetch for a file the application makes";
  EXPECT_EQ(record_.totalSize, 3011u);
  EXPECT_EQ(record_.extraSize, 5000u - 3011u);
  // The two fetched files, and no copy of the definition.
  EXPECT_EQ(TemporaryFiles().size(), 2u);
}

TEST_F(PackageDefinitionTest, ReplaceModeAndTheLongestField) {
  const std::string longest(79, 'v');
  ASSERT_EQ(Read("CONFIG " + longest + ",0,,0,REPLACE\r\n"), 0) << state_.lastErrorText;
  EXPECT_EQ(record_.headerVersion, longest);
  EXPECT_EQ(record_.installMode, 0);
  EXPECT_TRUE(record_.components.empty());
}

struct FailureCase {
  const char* name;
  std::string definition;
  std::string path;
  std::int32_t status;
  std::string errorText;  // "" : not checked
  long errorCode;         // -1: not checked
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class PackageDefinitionFailure : public PackageDefinitionTest,
                                 public ::testing::WithParamInterface<FailureCase> {};

// Every failure says what it met and leaves no fetched file behind.
TEST_P(PackageDefinitionFailure, StatusAndNothingLeft) {
  const auto& c = GetParam();
  EXPECT_EQ(Read(c.definition, c.path), c.status);
  if (!c.errorText.empty()) {
    EXPECT_EQ(state_.lastErrorText, c.errorText);
  }
  if (c.errorCode >= 0) {
    EXPECT_EQ(state_.lastErrorCode, c.errorCode);
  }
  EXPECT_TRUE(TemporaryFiles().empty());
}

const std::string kFile = "FILE /files/client.exe, \\windows\\client.exe\r\n";

INSTANTIATE_TEST_SUITE_P(
    Statuses, PackageDefinitionFailure,
    ::testing::Values(
        FailureCase{"NoName", kFile, "/defs/.def", kStatusDefinitionNoName, "/defs/.def", -1},
        FailureCase{"DefinitionMissing", kFile, "/defs/None.def", kStatusDefinitionFetch,
                    "/defs/None.def", 550},
        FailureCase{"ComponentMissing", kFile + "FILE /files/none.exe, \\Temp\\none.exe\r\n",
                    "/defs/Pkg9.def", kStatusDefinitionFetch, "/files/none.exe", 550},
        FailureCase{"UnknownKeyword", kFile + "COPY a.exe, b.exe\r\n", "/defs/Pkg9.def",
                    kStatusDefinitionSyntax, "COPY a.exe, b.exe", -1},
        FailureCase{"CharacterOutsideTheSet", "FILE a$b.exe, \\x\r\n", "/defs/Pkg9.def",
                    kStatusDefinitionSyntax, "", -1},
        FailureCase{"SemicolonInsideAField", "FILE a;b.exe, \\x\r\n", "/defs/Pkg9.def",
                    kStatusDefinitionSyntax, "", -1},
        FailureCase{"SemicolonAfterAValue", "FILE a.exe ; the client\r\n", "/defs/Pkg9.def",
                    kStatusDefinitionSyntax, "", -1},
        FailureCase{"FieldOf80Characters", "CONFIG " + std::string(80, 'v') + ",0,,0,REPLACE\r\n",
                    "/defs/Pkg9.def", kStatusDefinitionSyntax, "", -1},
        FailureCase{"TenFields", "PACKAGE 1,2,3,4,5,6,7,8,9,10\r\n", "/defs/Pkg9.def",
                    kStatusDefinitionSyntax, "", -1},
        FailureCase{"UnknownInstallMode", kFile + "CONFIG 1.0,100,,0,SOMETIMES\r\n",
                    "/defs/Pkg9.def", kStatusDefinitionInstallMode, "SOMETIMES", -1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PackageDefinitionTest, AServerThatRefusesTheLoginIsAFetchFailure) {
  state_.settings.ftpPassword = "wrong";
  EXPECT_EQ(Read(kFile), kStatusDefinitionFetch);
  EXPECT_EQ(state_.lastErrorText, "/defs/Pkg9.def");
  EXPECT_EQ(state_.lastErrorCode, 530);
}

struct LineCase {
  const char* name;
  std::string text;
  std::string keyword;
  std::vector<std::string> fields;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class DefinitionLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(DefinitionLineTest, CutsKeywordAndFields) {
  DefinitionLine line;
  ASSERT_EQ(ReadDefinitionLine(GetParam().text, line), 0);
  EXPECT_EQ(line.keyword, GetParam().keyword);
  EXPECT_EQ(line.fields, GetParam().fields);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DefinitionLineTest,
    ::testing::Values(LineCase{"Empty", "", "", {}}, LineCase{"BlanksOnly", " \t ", "", {}},
                      LineCase{"Comment", "  ; FILE a$b", "", {}},
                      LineCase{"KeywordAlone", "delete", "DELETE", {}},
                      LineCase{"BlanksAroundFields",
                               "FILE\t a b.exe ,\\x\\y z ",
                               "FILE",
                               {"a b.exe", "\\x\\y z"}},
                      LineCase{"EmptyFields", "CONFIG 1,,,2", "CONFIG", {"1", "", "", "2"}},
                      LineCase{"CommentAfterFields", "FILE a, b, ;c,d", "FILE", {"a", "b"}},
                      LineCase{"EveryAllowedSign", "FILE #*./:\\_~", "FILE", {"#*./:\\_~"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace builder::core
