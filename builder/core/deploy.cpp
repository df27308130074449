#include "builder/core/deploy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "builder/core/catalogue.h"
#include "builder/core/descriptor.h"
#include "builder/core/generation.h"
#include "builder/core/package_check.h"
#include "builder/core/project_file.h"
#include "builder/core/status.h"
#include "builder/core/wait.h"
#include "platform/desktop/ftp_session.h"
#include "platform/desktop/paths.h"

namespace builder::core {
namespace {

namespace fs = std::filesystem;
using platform::desktop::FtpSession;

constexpr std::size_t kResponseTextMax = 255;

// The descriptor's local copy: written into a folder of our own that nobody
// else can guess or enter, and removed with it on every way out.
class DescriptorScratch {
 public:
  ~DescriptorScratch() {
    if (!folder_.empty()) {
      std::error_code ignored;
      fs::remove_all(folder_, ignored);
    }
  }

  std::int32_t Write(BuilderState& state, const PackageRecord& record) {
    std::string pattern = (fs::temp_directory_path() / "romlift-deploy-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
      state.SetError(pattern, errno);
      return kStatusOpenFailed;
    }
    folder_ = buffer.data();
    path_ = (fs::path(folder_) / "descriptor.apd").string();
    return WriteDescriptor(state, record, path_);
  }

  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

std::int32_t FtpOpenSession(BuilderState& state, FtpSession& session, const std::string& server,
                            const std::string& user, const std::string& password) {
  if (session.Open(server, user, password, platform::desktop::FtpDataMode::kActive))
    return kStatusOk;
  state.SetError("", session.ErrorCode());
  switch (session.OpenStage()) {
    case FtpSession::Stage::kInit:
      return kStatusFtpOpen;
    case FtpSession::Stage::kCurrentFolder:
      return kStatusGetDir;
    default:
      return kStatusFtpConnect;
  }
}

// The separator of `path`'s folder part: "/" when it holds one, else "\\"
// when it holds that, else none.
char FolderSeparator(const platform::desktop::PathParts& parts) {
  if (parts.folder.find('/') != std::string::npos) return '/';
  if (parts.folder.find('\\') != std::string::npos) return '\\';
  return '\0';
}

// The login folder as the start of a path that uses `separator`.
std::string LoginFolderPrefix(const FtpSession& session, char separator) {
  std::string prefix = session.LoginFolder();
  if (prefix.empty() || (prefix.back() != '/' && prefix.back() != '\\')) prefix += separator;
  return prefix;
}

// `path` as the server takes it whatever folder it was last sent to: a
// path without a folder, or with one that does not begin with its
// separator, lies in the login folder.
std::string AbsoluteServerPath(const FtpSession& session, const std::string& path) {
  const platform::desktop::PathParts parts = platform::desktop::SplitPath(path);
  const char separator = FolderSeparator(parts);
  if (separator == '\0') return LoginFolderPrefix(session, '/') + path;
  if (parts.folder.front() == separator) return path;
  return LoginFolderPrefix(session, separator) + parts.folder + parts.name + parts.extension;
}

// Makes every missing folder of `path` on the server, level by level, and
// rewrites a path relative to the login folder into an absolute one.
std::int32_t CreateServerFolders(BuilderState& state, FtpSession& session, std::string& path) {
  const platform::desktop::PathParts parts = platform::desktop::SplitPath(path);
  const char separator = FolderSeparator(parts);
  if (separator == '\0') return kStatusOk;  // no folder: the file goes to the login folder

  // `prefix` is the part known to exist: the root, or the login folder.
  std::string prefix;
  std::string rest;
  if (parts.folder.front() == separator) {
    prefix = parts.drive + separator;
    rest = parts.folder.substr(1);
  } else {
    prefix = LoginFolderPrefix(session, separator);
    rest = parts.folder;
    path = prefix + rest + parts.name + parts.extension;
  }
  // A folder that mixes both separators cannot be told apart into levels;
  // refuse it before anything is made.
  if (!rest.empty() && rest.back() != separator) return -1;

  std::string folder = prefix + rest;
  if (folder.size() > 1) folder.pop_back();
  if (session.SetCurrentDirectory(folder)) return kStatusOk;

  std::int32_t status = kStatusOk;
  std::string level = prefix;
  std::size_t start = 0;
  while (start < rest.size()) {
    const std::size_t end = rest.find(separator, start);
    level += rest.substr(start, end - start);
    start = end + 1;
    if (!session.SetCurrentDirectory(level)) {
      if (session.CreateDirectory(level)) {
        status = kStatusOk;
      } else {
        // A level that exists but cannot be entered fails here too; the
        // walk goes on, so the status is that of the deepest level.
        status = kStatusCreateDirectory;
        state.SetError(level, session.ErrorCode());
      }
    }
    level += separator;
  }
  return status;
}

// Sets the error of a failed store and returns its status.
std::int32_t UploadFailure(BuilderState& state, const FtpSession& session,
                           const std::string& serverPath) {
  std::string text = serverPath;
  if (session.ServerRefused()) {
    text = session.LastResponse();
    if (text.size() > kResponseTextMax) text.resize(kResponseTextMax);
  }
  state.SetError(text, session.ErrorCode());
  return kStatusFtpPutFile;
}

std::int32_t FtpUpload(BuilderState& state, FtpSession& session, const std::string& localFile,
                       std::string serverPath, bool text) {
  if (const std::int32_t status = CreateServerFolders(state, session, serverPath); status != 0)
    return status;
  if (session.PutFile(localFile, serverPath, text)) return kStatusOk;
  if (session.LocalFileFailed()) {
    state.SetError(localFile, errno);
    return kStatusOpenFailed;
  }
  return UploadFailure(state, session, serverPath);
}

// A component's bytes, read straight out of the package file, with the
// end-of-file byte that text components must carry added when missing.
class ComponentSource : public platform::desktop::FtpUploadSource {
 public:
  ComponentSource(int fd, std::uint64_t offset, std::uint64_t size, bool addEndByte)
      : fd_(fd), offset_(offset), left_(size), add_end_byte_(addEndByte) {}

  std::optional<std::size_t> Read(char* buffer, std::size_t size) override {
    if (left_ == 0) {
      if (!add_end_byte_ || size == 0) return 0;
      add_end_byte_ = false;
      buffer[0] = 0x1A;
      return 1;
    }
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
    const ssize_t got = ::pread(fd_, buffer, step, static_cast<off_t>(offset_));
    if (got <= 0) {
      short_ = true;
      return std::nullopt;
    }
    offset_ += static_cast<std::uint64_t>(got);
    left_ -= static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }

  bool Short() const { return short_; }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
  bool add_end_byte_;
  bool short_ = false;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ShouldUpload(const PackageComponent& component) {
  return component.componentType == kComponentInstalled ||
         component.componentType == kComponentPartitionImage;
}

// Every installed component and included partition image, in row order.
std::int32_t UploadComponents(BuilderState& state, FtpSession& session, const PackageRecord& record,
                              const std::string& packageFilePath) {
  if (std::none_of(record.components.begin(), record.components.end(), ShouldUpload))
    return kStatusOk;
  FileDescriptor package(::open(packageFilePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (package.get() < 0) {
    state.SetError(packageFilePath, errno);
    return kStatusOpenFailed;
  }
  for (const PackageComponent& component : record.components) {
    if (!ShouldUpload(component)) continue;
    bool addEndByte = false;
    if (component.textMode == 1) {
      unsigned char last = 0;
      addEndByte =
          component.fileSize == 0 ||
          (::pread(package.get(), &last, 1,
                   static_cast<off_t>(component.dataOffset) + component.fileSize - 1) == 1 &&
           last != 0x1A);
    }
    std::string serverPath = component.serverPath;
    if (const std::int32_t status = CreateServerFolders(state, session, serverPath); status != 0)
      return status;
    ComponentSource source(package.get(), component.dataOffset, component.fileSize, addEndByte);
    const std::uint64_t size = std::uint64_t{component.fileSize} + (addEndByte ? 1 : 0);
    if (!session.Put(source, size, serverPath, component.textMode != 0)) {
      if (source.Short()) {
        state.SetError(packageFilePath);
        return kStatusReadFailed;
      }
      return UploadFailure(state, session, serverPath);
    }
  }
  return kStatusOk;
}

// The local file and server name of one partition row: what the response
// file names, so what the update client will ask for.  A bitmap row is
// named there by its record text, written beside the bitmap at generation.
struct RowUpload {
  std::string localPath;
  std::string serverName;
};

RowUpload RowFile(const BuilderState& state, const PartitionRow& row) {
  // The same file generation read: relative to the project's folder, with
  // either separator.
  const std::string image = ResolveImagePath(state, row.imagePath);
  const platform::desktop::PathParts parts = platform::desktop::SplitPath(image);
  RowUpload upload{image, parts.NameAndExtension()};
  if (platform::desktop::EqualsNoCase(parts.extension, ".bmp") &&
      !IsCorvaneDevice(state.project.deviceName)) {
    upload.localPath = RecordTextPath(image);
    upload.serverName = parts.name + ".hex";
  }
  return upload;
}

std::int32_t UploadRows(BuilderState& state, FtpSession& session,
                        const std::string& packageFolderPath) {
  const char separator = packageFolderPath.find('\\') != std::string::npos ? '\\' : '/';
  for (const PartitionRow& row : state.project.rows) {
    const RowUpload upload = RowFile(state, row);
    SetWaitStatus(state, "Uploading image: " + upload.serverName);
    const std::int32_t status = FtpUpload(state, session, upload.localPath,
                                          packageFolderPath + separator + upload.serverName, false);
    if (status != kStatusOk) return status;
  }
  return kStatusOk;
}

// Takes an earlier descriptor off the server before the first file of its
// package folder is replaced: from then until the new descriptor is up, an
// agent finds no package rather than an old descriptor beside new files.
std::int32_t WithdrawDescriptor(BuilderState& state, FtpSession& session,
                                const std::string& descriptorServerPath) {
  const std::string path = AbsoluteServerPath(session, descriptorServerPath);
  if (session.DeleteFile(path)) return kStatusOk;
  // The refusal names the file and the server's reply; the probe below
  // answers in its turn.
  std::string text = path;
  if (session.ServerRefused()) text += ": " + session.LastResponse();
  if (text.size() > kResponseTextMax) text.resize(kResponseTextMax);
  const long code = session.ErrorCode();
  if (session.FileExists(path) == false) return kStatusOk;  // a first deploy
  state.SetError(text, code);
  return kStatusFtpPutFile;
}

// `path` with its last part prefixed by "." and followed by `suffix`: a
// name beside it that no package can have (package names begin with a
// letter, digit or "_") and that listings leave out.
std::string HiddenBeside(const std::string& path, const std::string& suffix) {
  const platform::desktop::PathParts parts = platform::desktop::SplitPath(path);
  return parts.drive + parts.folder + "." + parts.NameAndExtension() + suffix;
}

// One deploy of a package at a time.  The lock is a folder beside the
// package ("/pkgs/.Sample.lock" for "/pkgs/Sample"): MKD is the one step FTP
// makes atomic, since a server refuses to make a folder that is there, so
// of deploys that ask at once exactly one gets it.  It is taken before the
// first change to the package and removed on every way out.
class DeployLock {
 public:
  DeployLock(FtpSession& session, const std::string& packageFolderPath)
      : session_(session),
        path_(HiddenBeside(AbsoluteServerPath(session, packageFolderPath), ".lock")) {}
  DeployLock(const DeployLock&) = delete;
  DeployLock& operator=(const DeployLock&) = delete;

  // Makes the folders the lock lies in, then the lock; 133 when it is there.
  std::int32_t Take(BuilderState& state) {
    std::string inside = path_;
    if (const std::int32_t status = CreateServerFolders(state, session_, inside); status != 0)
      return status;
    // A refused MKD means the lock is there, unless its holder removed it
    // just now (and another deploy may take it again before we look), or
    // the server will not make it at all.  Looking after each refusal
    // tells them apart: a few rounds settle any race among a handful of
    // deploys, and a server that refuses folders refuses every round.
    long code = 0;
    for (int round = 0; round < kRounds; ++round) {
      if (session_.CreateDirectory(path_)) return Held();
      code = session_.ErrorCode();
      if (session_.SetCurrentDirectory(path_)) {
        state.SetError(path_, code);
        return kStatusPackageLocked;
      }
    }
    state.SetError(path_, code);
    return kStatusCreateDirectory;
  }

  // Removes the lock when it was taken; a control connection that broke
  // gets a session of its own for it.  False when the lock is left.
  bool Release(const std::string& server, const std::string& user, const std::string& password) {
    if (!held_) return true;
    if (!session_.RemoveDirectory(path_)) {
      FtpSession again;
      if (!again.Open(server, user, password, platform::desktop::FtpDataMode::kActive) ||
          !again.RemoveDirectory(path_))
        return false;
    }
    held_ = false;
    return true;
  }

  const std::string& path() const { return path_; }

 private:
  static constexpr int kRounds = 5;

  std::int32_t Held() {
    held_ = true;
    return kStatusOk;
  }

  FtpSession& session_;
  std::string path_;
  bool held_ = false;
};

// A name part no other run of this or another deploy uses: the descriptor's
// upload name, so a run never renames another run's descriptor into place.
std::string RunToken() {
  std::random_device entropy;
  char token[32];
  std::snprintf(token, sizeof token, "%08x%08x%d", entropy(), entropy(),
                static_cast<int>(::getpid()));
  return token;
}

// Puts the descriptor up whole or not at all: stored under a name of this
// run's that no agent asks for, then renamed; a server that renames nothing gets it under its
// own name, and a store that fails takes away what it left.
std::int32_t PublishDescriptor(BuilderState& state, FtpSession& session,
                               const DescriptorScratch& descriptor,
                               const std::string& descriptorServerPath) {
  const std::string path = AbsoluteServerPath(session, descriptorServerPath);
  const std::string partial = HiddenBeside(path, "." + RunToken() + ".upload");
  std::int32_t status = FtpUpload(state, session, descriptor.path(), partial, false);
  if (status == kStatusOk && session.Rename(partial, path)) return kStatusOk;
  session.DeleteFile(partial);
  if (status != kStatusOk) return status;
  status = FtpUpload(state, session, descriptor.path(), path, false);
  if (status != kStatusOk) session.DeleteFile(path);
  return status;
}

// The package folder of a descriptor path: the path without ".apd".
std::string PackageFolderOf(const std::string& descriptorServerPath) {
  const platform::desktop::PathParts parts = platform::desktop::SplitPath(descriptorServerPath);
  if (!platform::desktop::EqualsNoCase(parts.extension, ".apd")) return descriptorServerPath;
  return descriptorServerPath.substr(0, descriptorServerPath.size() - parts.extension.size());
}

// Runs `change` on a session that holds the package's deploy lock, and
// removes the lock afterwards whatever the outcome.  A lock that cannot be
// removed is named in `deployLockLeft`; after a change that succeeded it
// also fails the run, since it would stop the next deploy.
std::int32_t UnderDeployLock(BuilderState& state, const std::string& packageFolderPath,
                             const std::string& server, const std::string& user,
                             const std::string& password,
                             const std::function<std::int32_t(FtpSession&)>& change) {
  state.deployLockLeft.clear();
  FtpSession session;
  std::int32_t status = FtpOpenSession(state, session, server, user, password);
  if (status != kStatusOk) return status;
  DeployLock lock(session, packageFolderPath);
  status = lock.Take(state);
  if (status == kStatusOk) status = change(session);
  if (!lock.Release(server, user, password)) {
    state.deployLockLeft = lock.path();
    if (status == kStatusOk) {
      state.SetError(lock.path(), session.ErrorCode());
      status = kStatusPackageLocked;
    }
  }
  session.Close();
  return status;
}

// The whole install over one session, under the package's deploy lock: an
// earlier descriptor first goes, then the package folder's files, and the
// descriptor last, so an agent never sees it beside a folder still filling
// or half replaced.
std::int32_t Deploy(BuilderState& state, const PackageRecord& record,
                    const std::string& packageFilePath, const std::string& descriptorServerPath,
                    const std::string* imageFolderPath, const std::string& server,
                    const std::string& user, const std::string& password) {
  DescriptorScratch descriptor;
  if (const std::int32_t status = descriptor.Write(state, record); status != 0) return status;
  return UnderDeployLock(
      state, PackageFolderOf(descriptorServerPath), server, user, password,
      [&](FtpSession& session) {
        std::int32_t status = WithdrawDescriptor(state, session, descriptorServerPath);
        if (status == kStatusOk) status = UploadComponents(state, session, record, packageFilePath);
        if (status == kStatusOk && imageFolderPath)
          status = UploadRows(state, session, *imageFolderPath);
        if (status == kStatusOk)
          status = PublishDescriptor(state, session, descriptor, descriptorServerPath);
        return status;
      });
}

}  // namespace

std::string DeployLockLeftNote(const std::string& lockPath) {
  return "the deploy's lock " + lockPath +
         " is left on the server: remove that folder before the next deploy of this package";
}

void ComputeServerPaths(BuilderState& state) {
  // The directory keeps the separator it gains here: the descriptor's and
  // the package folder's paths are built from it afterwards.
  // A folder given without a separator ("pkgs") still names a folder: the
  // package goes below it, not beside it as "pkgsName".
  char separator = platform::desktop::AppendSeparator(state.settings.serverPackageDir, '/');
  if (separator == '\0') separator = '/';
  const std::string folder = state.settings.serverPackageDir + state.project.packageName;
  for (PackageComponent& component : state.package.components) {
    component.serverPath =
        folder + separator + platform::desktop::SplitPath(component.devicePath).NameAndExtension();
  }
}

std::int32_t InstallPackage(BuilderState& state) {
  ComputeServerPaths(state);
  const Project& project = state.project;
  if (project.packageName.empty()) return kStatusOk;
  // Nothing reaches the server that a terminal would refuse.
  if (const auto status = CheckPackage(state, CheckStage::kDeploy); status != 0) return status;
  const PackageSettings& settings = state.settings;
  const std::string packageFolder = settings.serverPackageDir + project.packageName;
  const std::string descriptorPath = packageFolder + ".apd";
  // Where generation wrote it: the output folder is already the project's.
  const std::string packageFile = project.outputFolder + project.packageName + ".apf";
  SetWaitStatus(state, "Uploading package");
  return Deploy(state, state.package, packageFile, descriptorPath,
                settings.installImages != 0 ? &packageFolder : nullptr, settings.serverAddress,
                settings.ftpUser, settings.ftpPassword);
}

std::int32_t UploadPackage(BuilderState& state, const PackageRecord& record,
                           const std::string& packageFilePath,
                           const std::string& descriptorServerPath, const std::string& server,
                           const std::string& user, const std::string& password) {
  return Deploy(state, record, packageFilePath, descriptorServerPath, nullptr, server, user,
                password);
}

std::int32_t UploadImages(BuilderState& state, const std::string& packageFolderPath,
                          const std::string& server, const std::string& user,
                          const std::string& password) {
  // The images replace files of a package that may be published: its
  // descriptor goes first, as in a whole deploy; this run puts none up.
  return UnderDeployLock(
      state, packageFolderPath, server, user, password, [&](FtpSession& session) {
        std::int32_t status = WithdrawDescriptor(state, session, packageFolderPath + ".apd");
        if (status == kStatusOk) status = UploadRows(state, session, packageFolderPath);
        return status;
      });
}

}  // namespace builder::core
