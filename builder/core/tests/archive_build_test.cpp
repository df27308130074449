// The CAR side of the application archives: the root folder check, the
// dialog's input rules and the GAR command's enabling rule.  The build
// through the outside tool runs in the rlm tests with a stand-in tool.
#include "builder/core/archive_build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "builder/core/status.h"
#include "builder/core/tests/test_support.h"

namespace builder::core {
namespace {

namespace fs = std::filesystem;
using testing::WriteText;

// One folder-check case: `make` builds the contents under the root, `result` is the status
// CheckCarFolder must return, and an empty `errorTextEnds` skips the error-text check.
struct FolderCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::int32_t result;
  const char* errorTextEnds;  // end of `lastErrorText`, relative to the root
};

// Lets gtest print only the case name, since a std::function has no readable form.
void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class CarFolderCheck : public ::testing::TestWithParam<FolderCase> {};

TEST_P(CarFolderCheck, DecidesOnTheFirstEntryThatSettlesIt) {
  const auto root = testing::ScratchFolder() / "root";
  fs::create_directories(root);
  GetParam().make(root);
  BuilderState state;
  EXPECT_EQ(CheckCarFolder(state, root.string()), GetParam().result);
  const std::string expected = GetParam().errorTextEnds;
  if (!expected.empty()) {
    // The expected text is the root joined with the ending, e.g. root / "a/" for the subfolder
    // case.
    EXPECT_EQ(state.lastErrorText, (root / expected).string());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CarFolderCheck,
    ::testing::Values(
        FolderCase{"FileWithDataFirst",
                   [](const fs::path& r) {
                     // A file with data comes before the empty file, and the check returns 1
                     // without reaching the empty file.
                     WriteText(r / "a.exe", "x");
                     WriteText(r / "b.empty", "");
                   },
                   1, ""},
        FolderCase{"EmptyFileFirstFailsDespiteOthers",
                   [](const fs::path& r) {
                     // The empty file comes first and fails the folder even though a later file
                     // holds data.
                     WriteText(r / "a.empty", "");
                     WriteText(r / "b.exe", "x");
                   },
                   kStatusEmptyFile, "a.empty"},
        FolderCase{"EmptyFolder", [](const fs::path&) {}, kStatusEmptyFolder, ""},
        FolderCase{"OnlyDotFolders",
                   [](const fs::path& r) { WriteText(r / ".svn" / "entries", "x"); },
                   kStatusEmptyFolder, ""},
        FolderCase{"SubfolderDecides",
                   [](const fs::path& r) {
                     // The empty subfolder "a" decides the result, naming "a/", before b.exe is
                     // reached.
                     fs::create_directories(r / "a");
                     WriteText(r / "b.exe", "x");
                   },
                   kStatusEmptyFolder, "a/"},
        FolderCase{"SubfolderWithData",
                   [](const fs::path& r) { WriteText(r / "a" / "x.dll", "x"); }, 1, ""},
        FolderCase{"DanglingLink",
                   [](const fs::path& r) { fs::create_symlink(r / "gone", r / "a.lnk"); },
                   kStatusInvalidFile, "a.lnk"}),
    [](const ::testing::TestParamInfo<FolderCase>& param) {
      // The case names become the test names.
      return std::string(param.param.name);
    });

TEST(CarInput, DialogRules) {
  // CheckCarInput adds ".car" to an image name without an extension, leaves an existing ".CAR" in
  // any case, and refuses another extension.
  std::string image = "out/app";
  EXPECT_EQ(CheckCarInput("", image), kStatusFolderRequired);
  std::string none;
  EXPECT_EQ(CheckCarInput("root", none), kStatusImageRequired);
  EXPECT_EQ(CheckCarInput("root", image), 0);
  EXPECT_EQ(image, "out/app.car");
  std::string upper = "out/APP.CAR";
  EXPECT_EQ(CheckCarInput("root", upper), 0);
  EXPECT_EQ(upper, "out/APP.CAR");
  std::string cab = "out/app.cab";
  EXPECT_EQ(CheckCarInput("root", cab), kStatusNotCar);
}

// CanBuildGar looks for both libraries in programFolder: with only zlib1.dll it is false, and it
// becomes true once zlibce.dll is there too.
TEST(GarCommand, NeedsBothZlibLibraries) {
  const auto folder = testing::ScratchFolder();
  BuilderState state;
  state.programFolder = folder.string();
  WriteText(folder / "zlib1.dll", "desktop zlib");
  EXPECT_FALSE(CanBuildGar(state));
  WriteText(folder / "zlibce.dll", "device zlib");
  EXPECT_TRUE(CanBuildGar(state));
}

}  // namespace
}  // namespace builder::core
