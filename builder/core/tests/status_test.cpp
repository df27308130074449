/*
 * Checks the status-message table and the wait protocol that runs work away from the calling
 * thread. FormatStatusText builds "[code] text", filling in the file name, the error number, both
 * or neither as the entry needs, and gives "Unknown error" for codes without an entry, such as 4,
 * 108 and -1. RunWaitOperation runs the worker while a HeadlessWaitDialog collects its status
 * lines, then returns the worker's code and, for a failure, shows one error message built from it.
 */
#include "builder/core/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "builder/core/builder_state.h"
#include "builder/core/tests/test_support.h"
#include "builder/core/wait.h"

namespace builder::core {
namespace {

// One table row: test name, status code, and the exact text expected for file C:\out\Pkg.apf and
// error number 12029.
struct TextCase {
  const char* name;
  std::int32_t code;
  const char* expected;
};

class StatusTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(StatusTextTest, FillsCodeFileAndErrorNumber) {
  EXPECT_EQ(FormatStatusText(GetParam().code, "C:\\out\\Pkg.apf", 12029), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusTextTest,
    ::testing::Values(
        TextCase{"OpenWithPath", 1, "[1] Could not open file - C:\\out\\Pkg.apf"},
        TextCase{"WriteKeepsItsSpelling", 2,
                 "[2] Error occured while writing file - C:\\out\\Pkg.apf"},
        TextCase{"Read", 3, "[3] Error occurred while reading file - C:\\out\\Pkg.apf"},
        TextCase{"FtpConnectWithNumber", 5, "[5] FTP connect error: [12029]"},
        TextCase{"DirectoryKeepsDoubleBlank", 7,
                 "[7] Unable to  create directory - C:\\out\\Pkg.apf: [12029]"},
        TextCase{"PutFile", 9, "[9] FTP put file error - C:\\out\\Pkg.apf: [12029]"},
        TextCase{"VersionRequired", 12, "[12] Package Version required"},
        TextCase{"GetDir", 18, "[18] Get dir error: [12029]"},
        TextCase{"NameRequired", 101, "[101] Package Name required"},
        TextCase{"Rec2RawLaunch", 110, "[110] Error launching Rec2Raw utility - [12029]"},
        TextCase{"InvalidFile", 126, "[126] Invalid file - C:\\out\\Pkg.apf"},
        TextCase{"Zlib", 130, "[130] Must install ZLIB dlls"},
        TextCase{"InvalidPackageName", 131, "[131] Invalid package name - C:\\out\\Pkg.apf"},
        TextCase{"VersionTooNewHasNoText", 4, "[4] Unknown error"},
        TextCase{"BatchOnlyCodeHasNoText", 108, "[108] Unknown error"},
        TextCase{"Negative", -1, "[-1] Unknown error"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(WaitProtocol, WorkerStatusIsReadAfterTheDialogEndsAndShownOnce) {
  BuilderState state;
  testing::RecordingSink sink;
  state.messages = &sink;
  HeadlessWaitDialog dialog;
  // Atomic because the worker thread writes it and this thread reads it after the run.
  std::atomic<bool> workerOnOtherThread{false};
  const auto caller = std::this_thread::get_id();
  const auto status = RunWaitOperation(state, dialog, [&] {
    workerOnOtherThread = std::this_thread::get_id() != caller;
    SetWaitStatus(state, "Building response file");
    SetWaitStatus(state, "Creating package file");
    // This error text becomes the file part of the code-2 message checked below.
    state.SetError("/out/Pkg.apf");
    return std::int32_t{2};
  });
  EXPECT_TRUE(workerOnOtherThread);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(state.workerStatus, 2);
  EXPECT_EQ(dialog.StatusLines(),
            (std::vector<std::string>{"Building response file", "Creating package file"}));
  // Exactly one message is shown, built from the worker's code and the error text it set.
  ASSERT_EQ(sink.shown.size(), 1u);
  EXPECT_EQ(sink.shown[0].first, "ROMLIFT Package Builder Error");
  EXPECT_EQ(sink.shown[0].second, "[2] Error occured while writing file - /out/Pkg.apf");

  // Success shows nothing, and a later status text (no dialog) is dropped.
  EXPECT_EQ(RunWaitOperation(state, dialog, [] { return std::int32_t{0}; }), 0);
  EXPECT_EQ(sink.shown.size(), 1u);
  SetWaitStatus(state, "dropped");
  EXPECT_EQ(dialog.StatusLines().size(), 2u);
}

}  // namespace
}  // namespace builder::core
