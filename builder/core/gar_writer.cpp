#include "builder/core/gar_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "builder/core/status.h"
#include "common/posix_io.h"
#include "common/whole_file.h"
#include "platform/desktop/paths.h"

namespace builder::core {

namespace {

constexpr std::size_t kReadPiece = 256 * 1024;
constexpr int kGarLevel = 6;

// A file descriptor closed on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

void PutLe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

bool IsSafeArchiveName(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool Matches(const struct stat& info) const {
    return info.st_dev == device && info.st_ino == inode;
  }
};

// The archive as it is written: records go out through one buffer, and a
// record's compressed size, known only at its end, is filled in where its
// header was put, in the buffer while the header is still there, in the file
// once it has gone out.
class ArchiveOut {
 public:
  explicit ArchiveOut(int fd) : fd_(fd) { buffer_.reserve(kOutPiece); }

  bool Put(const std::uint8_t* data, std::size_t size) {
    if (buffer_.size() + size > kOutPiece && !Flush()) return false;
    if (size >= kOutPiece) {
      if (!common::WriteAll(fd_, data, size)) return false;
      flushed_ += size;
      return true;
    }
    buffer_.insert(buffer_.end(), data, data + size);
    return true;
  }
  // Where the next byte goes in the archive.
  std::uint64_t offset() const { return flushed_ + buffer_.size(); }
  bool PatchLe32(std::uint64_t at, std::uint32_t value) {
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    // A header goes into the buffer whole, so the field is either still held
    // or wholly written.
    if (at >= flushed_) {
      std::memcpy(buffer_.data() + (at - flushed_), bytes, 4);
      return true;
    }
    return common::PwriteAll(fd_, bytes, 4, at);
  }
  bool Flush() {
    if (buffer_.empty()) return true;
    if (!common::WriteAll(fd_, buffer_.data(), buffer_.size())) return false;
    flushed_ += buffer_.size();
    buffer_.clear();
    return true;
  }

 private:
  static constexpr std::size_t kOutPiece = 256 * 1024;
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t flushed_ = 0;
};

class GarBuilder {
 public:
  GarBuilder(BuilderState& state, int archiveFd, std::vector<FileIdentity> skipped)
      : state_(state),
        out_(archiveFd),
        skipped_(std::move(skipped)),
        piece_(kReadPiece),
        compressed_(kCompressPiece) {}
  ~GarBuilder() {
    if (stream_ready_) deflateEnd(&stream_);
  }
  GarBuilder(const GarBuilder&) = delete;
  GarBuilder& operator=(const GarBuilder&) = delete;

  // `folder` ends with "/"; `relative` is its path below the source folder
  // in the terminal's form, each level ended by "\".
  std::int32_t AddFolder(const std::string& folder, const std::string& relative) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
      ::closedir(dir);
    } else {
      // A folder that cannot be listed would leave files out unseen: an
      // archive of the rest would install as though it were whole.
      return Fail(folder, kGarNoFolder);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string path = folder + name;
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) continue;  // vanished since the listing
      if (S_ISLNK(info.st_mode)) {
        struct stat target {};
        // A link to a file packs the file; a link to a folder is not
        // followed, so a loop of links cannot make the walk endless.
        if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
        info = target;
      }
      if (S_ISDIR(info.st_mode)) {
        if (name.front() == '.') continue;
        if (!IsSafeArchiveName(name)) return Refuse(path);
        if (const auto status = AddFolder(path + "/", relative + name + "\\"); status != 0) {
          return status;
        }
      } else if (S_ISREG(info.st_mode)) {
        if (IsSkipped(info)) continue;  // the archive being written, or the one it replaces
        if (!IsSafeArchiveName(name)) return Refuse(path);
        if (const auto status = AddFile(path, relative + name); status != 0) return status;
      }
    }
    return kStatusOk;
  }

  // What is still held goes out to the archive.
  bool Finish() { return out_.Flush(); }

 private:
  static constexpr std::size_t kCompressPiece = 256 * 1024;

  bool IsSkipped(const struct stat& info) const {
    return std::any_of(skipped_.begin(), skipped_.end(),
                       [&](const FileIdentity& file) { return file.Matches(info); });
  }

  std::int32_t Refuse(const std::string& path) {
    state_.SetError(path);
    return kGarCannotCreate;
  }

  std::int32_t Fail(const std::string& path, std::int32_t status) {
    state_.SetError(path);
    return status;
  }

  std::int32_t AddFile(const std::string& path, const std::string& relativeName) {
    const std::string name = "\\Application\\" + relativeName;
    if (name.size() > kGarNameMax) return Refuse(path);
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return Refuse(path);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > 0xFFFFFFFFull) {
      return Fail(path, kGarReadFailed);
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);

    // Every record starts a stream of its own: one stream, made once and
    // reset per file, gives the same bytes as a new one each time.
    if (!stream_ready_) {
      if (deflateInit(&stream_, kGarLevel) != Z_OK) return Fail(path, kGarNoMemory);
      stream_ready_ = true;
    } else if (deflateReset(&stream_) != Z_OK) {
      return Fail(path, kGarCompressFailed);
    }

    std::vector<std::uint8_t> header;
    header.reserve(name.size() + 10);
    PutLe16(header, static_cast<std::uint16_t>(name.size()));
    header.insert(header.end(), name.begin(), name.end());
    PutLe32(header, static_cast<std::uint32_t>(size));
    PutLe32(header, 0);  // the compressed size, filled in at the end
    const std::uint64_t size_at = out_.offset() + header.size() - 4;
    if (!out_.Put(header.data(), header.size())) return Fail(path, kGarWriteFailed);

    std::uint64_t read_total = 0;
    std::uint64_t compressed_size = 0;
    bool last = false;
    while (!last) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, size - read_total));
      // The file shrank or could not be read.
      if (!common::ReadAll(in.get(), piece_.data(), want)) return Fail(path, kGarReadFailed);
      read_total += want;
      last = read_total == size;
      stream_.next_in = piece_.data();
      stream_.avail_in = static_cast<uInt>(want);
      const int flush = last ? Z_FULL_FLUSH : Z_NO_FLUSH;
      // Output goes to the archive as it comes; the stream is flushed, never
      // finished.
      do {
        stream_.next_out = compressed_.data();
        stream_.avail_out = static_cast<uInt>(compressed_.size());
        const int result = deflate(&stream_, flush);
        if (result != Z_OK && result != Z_BUF_ERROR) return Fail(path, kGarCompressFailed);
        const std::size_t produced = compressed_.size() - stream_.avail_out;
        compressed_size += produced;
        if (compressed_size > 0xFFFFFFFFull) return Fail(path, kGarWriteFailed);
        if (!out_.Put(compressed_.data(), produced)) return Fail(path, kGarWriteFailed);
      } while (stream_.avail_out == 0 || stream_.avail_in != 0);
    }
    if (!out_.PatchLe32(size_at, static_cast<std::uint32_t>(compressed_size))) {
      return Fail(path, kGarWriteFailed);
    }
    return kStatusOk;
  }

  BuilderState& state_;
  ArchiveOut out_;
  std::vector<FileIdentity> skipped_;
  std::vector<std::uint8_t> piece_;
  std::vector<std::uint8_t> compressed_;
  z_stream stream_{};
  bool stream_ready_ = false;
};

std::string WithoutTrailingSeparators(std::string_view path) {
  std::string text(path);
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

}  // namespace

std::int32_t BuildGar(BuilderState& state, const std::string& sourceFolder,
                      const std::string& archivePath) {
  // A source that is no folder makes no archive, and an earlier archive at
  // the destination stays as it is.
  if (struct stat source{};
      ::stat(sourceFolder.c_str(), &source) != 0 || !S_ISDIR(source.st_mode)) {
    state.SetError(sourceFolder);
    return kGarNoFolder;
  }
  common::WholeFile archive;
  if (!archive.Begin(archivePath)) {
    state.SetError(archivePath, archive.errno_value());
    return kGarCannotCreate;
  }
  struct stat info {};
  ::fstat(archive.fd(), &info);

  std::string root = sourceFolder;
  platform::desktop::AppendSeparator(root, '/');
  // Neither the archive being written nor the one it replaces is packed.
  std::vector<FileIdentity> skipped{{info.st_dev, info.st_ino}};
  if (struct stat old{}; ::stat(archive.destination().c_str(), &old) == 0) {
    skipped.push_back({old.st_dev, old.st_ino});
  }
  GarBuilder builder(state, archive.fd(), std::move(skipped));
  std::int32_t status = kStatusOk;
  try {
    status = builder.AddFolder(root, "");
    if (status == kStatusOk && !builder.Finish()) {
      state.SetError(archivePath);
      status = kGarWriteFailed;
    }
  } catch (const std::bad_alloc&) {
    state.SetError(sourceFolder);
    status = kGarNoMemory;
  }
  if (status == kStatusOk && !archive.Commit()) {
    state.SetError(archivePath, archive.errno_value());
    status = kGarWriteFailed;
  }
  return status;
}

std::string GarArchivePath(std::string_view sourceFolder, std::string_view destinationFolder) {
  using platform::desktop::SplitPath;
  const std::string destinationText = WithoutTrailingSeparators(destinationFolder);
  const auto destination = SplitPath(destinationText);
  const auto source = SplitPath(WithoutTrailingSeparators(sourceFolder));
  // "." and ".." name folders; only a real name loses its extension.
  const std::string last = destination.name + destination.extension;
  std::string path = (last == "." || last == "..")
                         ? destinationText
                         : destination.DriveAndFolder() + destination.name;
  platform::desktop::AppendSeparator(path, '/');
  return path + source.name + ".gar";
}

}  // namespace builder::core
