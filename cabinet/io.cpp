/*
 * Connects the cabinet reader to the simulated terminal and to memory. TerminalCabinetSystem
 * resolves each device path through the terminal file system, then works on host descriptors:
 * HostFileSource serves cabinet bytes with positioned reads, and HostOutputFile takes extracted
 * bytes with positioned writes and stamps DOS times. Failures become device error numbers or
 * WriteStatus values for the reader to map onto its results. MemorySource answers reads from its
 * own byte vector.
 */
#include "cabinet/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/posix_io.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/file_system.h"

namespace cabinet {
namespace terminal = platform::device::terminal;

namespace {

// Device error numbers that CreateOutput writes to its error out-parameter.
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorDiskFull = 112;

class HostOutputFile final : public OutputFile {
 public:
  explicit HostOutputFile(int fd) : fd_(fd) {}
  ~HostOutputFile() override { Close(); }

  WriteStatus WriteAt(std::uint64_t offset, const std::uint8_t* bytes,
                      std::size_t length) override {
    if (common::PwriteAll(fd_, bytes, length, offset)) return WriteStatus::kOk;
    // Quota exhaustion counts as a full disk too; any other errno gives kFailed.
    return (errno == ENOSPC || errno == EDQUOT) ? WriteStatus::kDiskFull : WriteStatus::kFailed;
  }

  void SetTimes(DosTime when) override {
    std::tm fields{};
    // The date packs year minus 1980 in bits 9-15, month 1-12 in bits 5-8 and day in bits 0-4; the
    // time packs hour, minute and seconds halved. Example: time 0x6B4F gives hour 13, minute 26
    // and 15 * 2 = 30 seconds.
    fields.tm_year = 80 + (when.date >> 9);
    fields.tm_mon = ((when.date >> 5) & 15) - 1;
    fields.tm_mday = when.date & 31;
    fields.tm_hour = when.time >> 11;
    fields.tm_min = (when.time >> 5) & 63;
    fields.tm_sec = (when.time & 31) * 2;
    // A date the device cannot represent leaves the file's time as it is.
    if (fields.tm_mon < 0 || fields.tm_mon > 11 || fields.tm_mday < 1 || fields.tm_hour > 23 ||
        fields.tm_min > 59 || fields.tm_sec > 59) {
      return;
    }
    // timegm may normalize the fields it is given, so it works on a copy; a day that changed shows
    // the date does not exist.
    std::tm check = fields;
    std::time_t seconds = ::timegm(&check);
    if (check.tm_mday != fields.tm_mday) {  // 31 February and the like
      return;
    }
    struct timespec times[2];
    // Access and modification times get the same value, and a failing futimens is ignored.
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ::futimens(fd_, times);
  }

  bool Close() override {
    // A second Close, such as the destructor's after an explicit one, does nothing and reports
    // success.
    if (fd_ < 0) {
      return true;
    }
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0;
  }

 private:
  int fd_;
};

}  // namespace

bool MemorySource::ReadAt(std::uint64_t offset, void* to, std::size_t length) const {
  // The offset is checked first so that size minus offset cannot wrap; with size 10, offset 8 and
  // length 3, only 2 bytes remain and the read fails.
  if (offset > bytes_.size() || bytes_.size() - offset < length) {
    return false;
  }
  std::memcpy(to, bytes_.data() + offset, length);
  return true;
}

std::unique_ptr<HostFileSource> HostFileSource::Open(const std::string& host_path) {
  // O_NOFOLLOW refuses a symbolic link as the last path part, and the S_ISREG check refuses
  // folders and devices, so the size taken from fstat is a regular file's length.
  int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<HostFileSource>(
      new HostFileSource(fd, static_cast<std::uint64_t>(info.st_size)));
}

HostFileSource::~HostFileSource() { ::close(fd_); }

bool HostFileSource::ReadAt(std::uint64_t offset, void* to, std::size_t length) const {
  return common::PreadAll(fd_, to, length, offset);
}

TerminalCabinetSystem::TerminalCabinetSystem(const terminal::FileSystem& files,
                                             terminal::Clock& clock, DebugSink debug)
    : files_(files), clock_(clock), debug_(std::move(debug)) {}

std::unique_ptr<CabinetSource> TerminalCabinetSystem::OpenCabinet(std::wstring_view path,
                                                                  bool* read_only) {
  auto host = files_.Resolve(path);
  if (!host) {
    return nullptr;
  }
  auto attributes = files_.GetAttributes(path);
  // Missing attributes count as writable.
  if (read_only != nullptr) {
    *read_only = attributes && (*attributes & terminal::kAttributeReadOnly) != 0;
  }
  // The path can resolve and still give null when the host file cannot be opened.
  return HostFileSource::Open(host->string());
}

FolderState TerminalCabinetSystem::LookUpFolder(std::wstring_view path) {
  if (!files_.Exists(path)) {
    return FolderState::kMissing;
  }
  return files_.IsDirectory(path) ? FolderState::kDirectory : FolderState::kNotDirectory;
}

std::unique_ptr<OutputFile> TerminalCabinetSystem::CreateOutput(std::wstring_view path,
                                                                std::uint32_t* error) {
  auto host = files_.Resolve(path);
  if (!host) {
    *error = kErrorPathNotFound;
    return nullptr;
  }
  // The device refuses to replace a read-only file or a folder.
  if (auto attributes = files_.GetAttributes(path)) {
    if ((*attributes & (terminal::kAttributeReadOnly | terminal::kAttributeDirectory)) != 0) {
      *error = kErrorAccessDenied;
      return nullptr;
    }
  }
  // A file without attributes does not exist yet and is created; an existing one is truncated.
  int fd = ::open(host->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = errno == ENOSPC   ? kErrorDiskFull
             : errno == ENOENT ? kErrorPathNotFound
                               : kErrorAccessDenied;
    return nullptr;
  }
  return std::make_unique<HostOutputFile>(fd);
}

bool TerminalCabinetSystem::SetAttributes(std::wstring_view path, std::uint32_t attributes) {
  return files_.SetAttributes(path, attributes);
}

void TerminalCabinetSystem::RemoveFile(std::wstring_view path) { files_.DeleteFile(path); }

void TerminalCabinetSystem::SleepMs(std::uint32_t milliseconds) {
  clock_.SleepFor(terminal::Milliseconds(milliseconds));
}

void TerminalCabinetSystem::Debug(std::string_view line) {
  // Without a sink, debug lines are dropped.
  if (debug_) {
    debug_(line);
  }
}

}  // namespace cabinet
