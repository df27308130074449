// Server paths of the components and the entry point's do-nothing case.
#include <gtest/gtest.h>

#include <ostream>

#include "builder/core/deploy.h"
#include "builder/core/status.h"

namespace builder::core {
namespace {

// One server-path case: the package folder setting, the component's device path, and the server
// path expected for it.
struct PathCase {
  const char* name;
  const char* packageDir;
  const char* devicePath;
  const char* expected;
};

// Lets gtest print the case name rather than the raw fields.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class ServerPathTest : public ::testing::TestWithParam<PathCase> {};

// ComputeServerPaths joins the package folder, the package name and the last part of the device
// path. The folder's own separator is reused and one is added when it is missing, e.g. "pkgs\\"
// and "\\Temp\\RomScribe.dll" give "pkgs\\Pkg1\\RomScribe.dll".
TEST_P(ServerPathTest, PutsEveryComponentFlatInThePackageFolder) {
  const PathCase& c = GetParam();
  BuilderState state;
  state.project.packageName = "Pkg1";
  state.settings.serverPackageDir = c.packageDir;
  PackageComponent component;
  component.devicePath = c.devicePath;
  state.package.components.push_back(component);
  ComputeServerPaths(state);
  EXPECT_EQ(state.package.components[0].serverPath, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerPathTest,
    ::testing::Values(
        PathCase{"AbsoluteSlash", "/pkgs", "\\windows\\client.exe", "/pkgs/Pkg1/client.exe"},
        PathCase{"TrailingSlash", "/pkgs/", "\\windows\\client.exe", "/pkgs/Pkg1/client.exe"},
        PathCase{"RelativeBackslash", "pkgs\\", "\\Temp\\RomScribe.dll",
                 "pkgs\\Pkg1\\RomScribe.dll"},
        PathCase{"NoSeparator", "pkgs", "\\windows\\client.exe", "pkgs/Pkg1/client.exe"},
        PathCase{"BareDeviceName", "/srv/", "nk.bin", "/srv/Pkg1/nk.bin"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// With no package name, InstallPackage returns kStatusOk even though the server address given is
// unreachable.
TEST(InstallPackage, WithoutAPackageNameUploadsNothingAndSucceeds) {
  BuilderState state;
  state.settings.serverAddress = "127.0.0.1:1";  // nothing listens there
  state.settings.ftpUser = "user";
  state.settings.ftpPassword = "secret";
  state.settings.serverPackageDir = "/pkgs";
  EXPECT_EQ(InstallPackage(state), kStatusOk);
}

}  // namespace
}  // namespace builder::core
