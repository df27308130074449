// The OS-update build's wildcard delete beside the reference's, on the same
// tree: which files and folders each leaves.
#include "client/staging/os_update_steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "client/config/trace.h"
#include "client/job/terminal_steps.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/tests/temp_folder.h"

namespace client::staging {
namespace {

namespace fs = std::filesystem;
namespace terminal = platform::device::terminal;

// os_update_build picks which steps object runs. pattern is used unless clear_application is set.
// left lists the files expected to remain, relative to the fs root with forward slashes.
struct DeleteCase {
  const char* name;
  bool os_update_build;
  const wchar_t* pattern;
  bool clear_application;  // ClearApplicationFolder instead of the pattern
  std::set<std::string> left;
};

// The tree mixes dot folders (.cache, .cache\.inner, Temp\.old), the agent's package record under
// veltrak\pkg, a read-only file, and files outside \Application, so each case shows what one rule
// keeps.
class WildcardDeleteTest : public ::testing::TestWithParam<DeleteCase> {
 protected:
  // os_update_ is built over reference_, and the declaration order (temp_, files_, trace_,
  // reference_, os_update_) makes everything it uses exist first.
  WildcardDeleteTest()
      : files_(temp_.path() / "fs"), reference_(files_, &trace_), os_update_(files_, reference_) {
    // .cache\.inner stays empty. Left counts only files, so empty folders never appear in the
    // expected sets.
    for (const wchar_t* folder : {L"\\Application\\bin", L"\\Application\\.cache\\.inner",
                                  L"\\Application\\veltrak\\pkg", L"\\Temp\\.old"}) {
      files_.CreateDirectory(folder);
    }
    for (const wchar_t* file :
         {L"\\Application\\a.exe", L"\\Application\\bin\\b.dll", L"\\Application\\.cache\\c.tmp",
          L"\\Application\\veltrak\\pkg\\P.apd", L"\\Application\\locked.dat", L"\\Temp\\x.log",
          L"\\Temp\\.old\\y.log", L"\\root.log"}) {
      files_.WriteFile(file, "x");
    }
    files_.SetAttributes(L"\\Application\\locked.dat", terminal::kAttributeReadOnly);
  }

  // Walks the host folder behind the terminal file system. generic_string gives forward slashes,
  // e.g. "Temp/.old/y.log".
  std::set<std::string> Left() const {
    std::set<std::string> left;
    const fs::path root = temp_.path() / "fs";
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      if (!item.is_directory()) left.insert(fs::relative(item.path(), root).generic_string());
    }
    return left;
  }

  terminal::testing::TempFolder temp_;
  terminal::FileSystem files_;
  core::MemoryTrace trace_;
  core::TerminalJobSteps reference_;
  OsUpdateBuildSteps os_update_;
};

TEST_P(WildcardDeleteTest, LeavesWhatTheBuildKeeps) {
  const DeleteCase& c = GetParam();
  // The cast gives both branches of the conditional the common type JobSteps&.
  core::JobSteps& steps = c.os_update_build ? static_cast<core::JobSteps&>(os_update_) : reference_;
  if (c.clear_application) {
    steps.ClearApplicationFolder();
  } else {
    steps.DeleteMatchingFiles(c.pattern);
  }
  std::set<std::string> left = Left();
  // The host root's attributes.txt is dropped so only the tree's own files are compared.
  left.erase("attributes.txt");
  EXPECT_EQ(left, c.left);
}

// The files outside \Application, which ClearApplicationFolder leaves in both builds.
const std::set<std::string> kOutsideApplication = {"Temp/x.log", "Temp/.old/y.log", "root.log"};

// Returns a copy of base with the extra names. Duplicates collapse in the set.
std::set<std::string> With(std::set<std::string> base, std::initializer_list<const char*> more) {
  for (const char* name : more) base.insert(name);
  return base;
}

// For "\\Temp\\*.*", the reference removes only x.log and keeps .old/y.log, while the OS-update
// build removes both. "*.log" with no folder acts on the root, so only root.log goes. When
// clearing, both builds keep P.apd and the read-only locked.dat. Only the reference also keeps
// .cache/c.tmp.
INSTANTIATE_TEST_SUITE_P(
    Cases, WildcardDeleteTest,
    ::testing::Values(
        DeleteCase{"ReferenceLeavesDotFolders", false, L"\\Temp\\*.*", false,
                   With({"Temp/.old/y.log", "root.log"},
                        {"Application/a.exe", "Application/bin/b.dll", "Application/.cache/c.tmp",
                         "Application/veltrak/pkg/P.apd", "Application/locked.dat"})},
        DeleteCase{"OsUpdateBuildRemovesDotFolders", true, L"\\Temp\\*.*", false,
                   With({"root.log"},
                        {"Application/a.exe", "Application/bin/b.dll", "Application/.cache/c.tmp",
                         "Application/veltrak/pkg/P.apd", "Application/locked.dat"})},
        DeleteCase{"OsUpdateBuildPatternWithoutFolderIsTheRoot", true, L"*.log", false,
                   With({"Temp/x.log", "Temp/.old/y.log"},
                        {"Application/a.exe", "Application/bin/b.dll", "Application/.cache/c.tmp",
                         "Application/veltrak/pkg/P.apd", "Application/locked.dat"})},
        DeleteCase{
            "OsUpdateBuildClearsApplicationButTheAgentsRecordsAndReadOnly", true, nullptr, true,
            With(kOutsideApplication, {"Application/veltrak/pkg/P.apd", "Application/locked.dat"})},
        DeleteCase{
            "ReferenceClearKeepsDotFolders", false, nullptr, true,
            With(kOutsideApplication, {"Application/veltrak/pkg/P.apd", "Application/locked.dat",
                                       "Application/.cache/c.tmp"})}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace client::staging
