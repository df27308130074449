// rlcab run as a program on a terminal's file system: every file of the
// cabinet extracted into a target folder that need not exist yet, and the
// messages that name what is wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cabinet/tests/cab_writer.h"
#include "converters/testing/program_runner.h"

namespace cabinet {
namespace {

namespace fs = std::filesystem;
using converters::testing::RunProgram;
using converters::testing::RunResult;
using converters::testing::TempDir;

// Converts text to the byte vector the cabinet builder takes.
testing::Bytes Text(const std::string& text) { return testing::Bytes(text.begin(), text.end()); }

// Reads the whole file as binary; a missing file gives an empty string.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Rlcab : public ::testing::Test {
 protected:
  // root_ plays the terminal's file system, so the device path \Temp\app.car is root_/Temp/app.car
  // on the host.
  void SetUp() override {
    root_ = dir_.path() / "fs";
    fs::create_directories(root_ / "Temp");
    testing::CabSpec spec;
    // Files of the folder itself on both sides of one in a subfolder.
    spec.files = {{"first.txt", Text("first")},
                  {"sub\\inner.txt", Text("inner")},
                  {"last.txt", Text("last")}};
    const testing::Bytes cabinet = testing::BuildCabinet(spec);
    std::ofstream(root_ / "Temp" / "app.car", std::ios::binary)
        .write(reinterpret_cast<const char*>(cabinet.data()),
               static_cast<std::streamsize>(cabinet.size()));
  }

  RunResult RunRlcab(const std::vector<std::string>& arguments) {
    // Runs the built rlcab with the temporary directory as its working folder.
    return RunProgram(RLCAB_PATH, arguments, dir_.path());
  }

  TempDir dir_;
  fs::path root_;
};

TEST_F(Rlcab, ExtractsEveryFileIntoAFolderItMakes) {
  // \application\new does not exist yet and must be created.
  const RunResult result = RunRlcab({root_.string(), "\\Temp\\app.car", "\\application\\new"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // One line per file, in cabinet order, with its name and the result of its extraction in hex.
  EXPECT_EQ(result.output,
            "first.txt 0x00000000\nsub\\inner.txt 0x00000000\nlast.txt 0x00000000\n");
  EXPECT_EQ(ReadText(root_ / "application" / "new" / "first.txt"), "first");
  EXPECT_EQ(ReadText(root_ / "application" / "new" / "sub" / "inner.txt"), "inner");
  EXPECT_EQ(ReadText(root_ / "application" / "new" / "last.txt"), "last");
}

struct MessageCase {
  const char* name;
  // Arguments are given before {FS} is expanded.
  std::vector<std::string> arguments;  // "{FS}" stands for the file system's folder
  int exitCode;
  std::vector<std::string> said;  // each found in the output; "{FS}" expanded
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class RlcabMessages : public Rlcab, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(RlcabMessages, NameWhatIsWrongAndExtractNothing) {
  const MessageCase& c = GetParam();
  auto expand = [&](std::string text) {
    // Each pass replaces the first {FS} still left, until none remain.
    for (std::size_t at; (at = text.find("{FS}")) != std::string::npos;)
      text.replace(at, 4, root_.string());
    return text;
  };
  std::vector<std::string> arguments;
  for (const std::string& argument : c.arguments) arguments.push_back(expand(argument));
  const RunResult result = RunRlcab(arguments);
  EXPECT_EQ(result.exit_code, c.exitCode) << result.output;
  for (const std::string& text : c.said) {
    // Each expected text must appear somewhere in the output, not on a line of its own.
    EXPECT_NE(result.output.find(expand(text)), std::string::npos) << result.output;
  }
  // On any of these errors the target folder is never made.
  EXPECT_FALSE(fs::exists(root_ / "application"));
}

// Usage errors exit with 2 and failures while running exit with 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RlcabMessages,
    ::testing::Values(MessageCase{"UnknownOption",
                                  {"-x"},
                                  2,
                                  {"rlcab: option not understood: -x\n",
                                   "usage: rlcab FS_ROOT CABINET FOLDER"}},
                      MessageCase{"TooFewArguments",
                                  {"{FS}", "\\Temp\\app.car"},
                                  2,
                                  {"FS_ROOT, CABINET and FOLDER are all needed", "usage: rlcab"}},
                      MessageCase{"MissingCabinet",
                                  {"{FS}", "\\Temp\\none.car", "\\application"},
                                  1,
                                  {"rlcab: cannot open \\Temp\\none.car (0x",
                                   "{FS}/Temp/none.car: No such file"}},
                      MessageCase{"CabinetIsAFolder",
                                  {"{FS}", "\\Temp", "\\application"},
                                  1,
                                  {"{FS}/Temp: a folder, not a file"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Rlcab, HelpPrintsTheUsage) {
  const RunResult result = RunRlcab({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  // rfind from position 0 succeeds only when the output starts with the usage line.
  EXPECT_EQ(result.output.rfind("usage: rlcab FS_ROOT CABINET FOLDER\n", 0), 0u) << result.output;
}

}  // namespace
}  // namespace cabinet
