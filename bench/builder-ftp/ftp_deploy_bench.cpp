// The deployment as one process, for timing it beside other FTP clients.
//
//   ftp_deploy_bench make PACKAGE.apf PAYLOAD
//       writes a package file named after PACKAGE with PAYLOAD as its one
//       installed component
//   ftp_deploy_bench install PACKAGE.apf SERVER USER DIR
//       installs it as batch -I would, with the password taken from the
//       environment variable ROMLIFT_FTP_PASSWORD (kept off the command line)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "builder/core/deploy.h"
#include "builder/core/package_file.h"
#include "builder/core/status.h"
#include "platform/desktop/paths.h"

namespace {

namespace core = builder::core;

int Report(const core::BuilderState& state, std::int32_t status) {
  if (status == 0) return 0;
  std::fprintf(stderr, "%s\n", core::FormatStatusText(state, status).c_str());
  return 1;
}

int Make(const std::string& packagePath, const std::string& payload) {
  core::BuilderState state;
  core::PackageRecord record;
  record.headerName = std::filesystem::path(packagePath).stem().string();
  record.headerVersion = "1.0";
  record.packageType = 1;
  core::PackageComponent component;
  component.localPath = payload;
  component.devicePath = "\\Temp\\" + std::filesystem::path(payload).filename().string();
  component.fileSize = static_cast<std::uint32_t>(std::filesystem::file_size(payload));
  record.totalSize = component.fileSize;
  record.components.push_back(component);
  return Report(state, core::WritePackageFile(state, record, packagePath));
}

int Install(const std::string& packagePath, const char* server, const char* user,
            const char* directory) {
  core::BuilderState state;
  const char* password = std::getenv("ROMLIFT_FTP_PASSWORD");
  const auto parts = platform::desktop::SplitPath(packagePath);
  state.project.packageName = parts.name;
  state.project.outputFolder = parts.DriveAndFolder();
  state.settings.serverAddress = server;
  state.settings.ftpUser = user;
  state.settings.ftpPassword = password ? password : "";
  state.settings.serverPackageDir = directory;
  if (const std::int32_t status = core::ReadPackageFile(state, state.package, packagePath))
    return Report(state, status);
  return Report(state, core::InstallPackage(state));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "make" && argc == 4) return Make(argv[2], argv[3]);
  if (command == "install" && argc == 6) return Install(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: ftp_deploy_bench make PACKAGE.apf PAYLOAD\n"
               "       ftp_deploy_bench install PACKAGE.apf SERVER USER DIR\n");
  return 2;
}
