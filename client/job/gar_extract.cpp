#include "client/job/gar_extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client/config/client_state.h"
#include "client/config/split_path.h"
#include "platform/device/terminal/text.h"

namespace client::core {
namespace fs = std::filesystem;
using platform::device::terminal::EqualsIgnoreCase;
using platform::device::terminal::FileSystem;
using platform::device::terminal::kAttributeDirectory;
using platform::device::terminal::kAttributeReadOnly;
using platform::device::terminal::WidenCodePage;

namespace {

// A file descriptor closed on every path out.
class HostFile {
 public:
  HostFile() = default;
  explicit HostFile(int fd) : fd_(fd) {}
  ~HostFile() { Close(); }
  HostFile(HostFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HostFile& operator=(HostFile&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives up the descriptor without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // 0, or -1 when closing reported an error (a write the host could not keep).
  int Close() {
    int status = 0;
    if (fd_ >= 0) {
      status = ::close(fd_);
      fd_ = -1;
    }
    return status;
  }

 private:
  int fd_ = -1;
};

std::uint32_t LittleEndian(const unsigned char* bytes, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = count; i-- > 0;) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

voidpf ZeroedAlloc(voidpf, uInt items, uInt size) {
  return std::calloc(items, size);
}

void ZeroedFree(voidpf, voidpf block) {
  std::free(block);
}

// The archive, read forward through one piece of memory.  It knows its
// size from the start, so skipping a record's data never asks the host
// where the end is, and data is handed out where it lies in the piece.
class ArchiveReader {
 public:
  ArchiveReader(int fd, std::uint64_t size, unsigned char* piece)
      : fd_(fd), size_(size), piece_(piece) {}

  std::uint64_t left() const { return size_ - position_; }

  // Up to `most` bytes from where the reader stands, without copying them;
  // an empty view at the end or on a read error.
  std::pair<const unsigned char*, std::size_t> Next(std::size_t most) {
    if (begin_ == end_ && !Fill()) {
      return {nullptr, 0};
    }
    std::size_t count = std::min(most, end_ - begin_);
    const unsigned char* at = piece_ + begin_;
    begin_ += count;
    position_ += count;
    return {at, count};
  }

  // Exactly `count` bytes into `out`, or false.
  bool Read(void* out, std::size_t count) {
    auto* to = static_cast<unsigned char*>(out);
    while (count > 0) {
      auto [at, got] = Next(count);
      if (got == 0) {
        return false;
      }
      std::memcpy(to, at, got);
      to += got;
      count -= got;
    }
    return true;
  }

  // Steps over `count` bytes; false when the archive holds fewer.
  bool Skip(std::uint64_t count) {
    if (count > left()) {
      return false;
    }
    std::size_t held = end_ - begin_;
    if (count <= held) {
      begin_ += static_cast<std::size_t>(count);
      position_ += count;
      return true;
    }
    position_ += count;
    begin_ = end_ = 0;
    return ::lseek(fd_, static_cast<off_t>(position_), SEEK_SET) >= 0;
  }

 private:
  bool Fill() {
    for (;;) {
      ssize_t got = ::read(fd_, piece_, kGarPieceBytes);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        return false;
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
      return true;
    }
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;  // of the next byte handed out
  unsigned char* piece_;        // kGarPieceBytes
  std::size_t begin_ = 0;       // the bytes held, piece_[begin_, end_)
  std::size_t end_ = 0;
};

// One record header as read from the archive.
struct RecordHeader {
  std::wstring name;
  std::uint32_t size = 0;
  std::uint32_t compressed = 0;
};

// Reads the next record header.  kGarOk with `*end` set at a clean end of
// the archive.
int ReadRecordHeader(ArchiveReader& archive, RecordHeader* header, bool* end) {
  *end = false;
  if (archive.left() == 0) {
    *end = true;
    return kGarOk;
  }
  unsigned char length_bytes[2];
  if (!archive.Read(length_bytes, sizeof length_bytes)) {
    return kGarCutShort;
  }
  // The length is taken as signed: a negative or oversized one cannot be a
  // name the device's buffer holds.
  auto length = static_cast<std::int16_t>(LittleEndian(length_bytes, 2));
  if (length <= 0 || static_cast<std::size_t>(length) > kGarMaxNameBytes) {
    return kGarCutShort;
  }
  std::string name(static_cast<std::size_t>(length), '\0');
  if (!archive.Read(name.data(), name.size())) {
    return kGarCutShort;
  }
  // The device's string ends at the first NUL.
  name.resize(std::min(name.size(), name.find('\0')));
  unsigned char sizes[8];
  if (!archive.Read(sizes, sizeof sizes)) {
    return kGarCutShort;
  }
  header->name = WidenCodePage(name);
  header->size = LittleEndian(sizes, 4);
  header->compressed = LittleEndian(sizes + 4, 4);
  return kGarOk;
}

bool IsFolderRecord(const std::wstring& name) {
  return !name.empty() && name.back() == L'\\';
}

int LoadInflate(const GarEnvironment& environment, std::wstring_view folder,
                InflateEntryPoints* entry_points) {
  std::wstring library(folder);
  library += L"zlibce.dll";
  auto loaded = environment.loader(environment.files, library);
  if (!loaded) {
    return kGarNoInflateLibrary;
  }
  if (!loaded->init || !loaded->inflate || !loaded->end) {
    return kGarNoInflateEntry;
  }
  *entry_points = *loaded;
  return kGarOk;
}

std::unique_ptr<unsigned char[]> ZeroedPiece() {
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kGarPieceBytes]());
}

// The working memory and library of one extraction.  One inflate stream
// serves every record: reset between records where the library can, ended
// and started again where it cannot.
struct Extraction {
  const GarEnvironment& environment;
  InflateEntryPoints zlib;
  std::unique_ptr<unsigned char[]> input;
  std::unique_ptr<unsigned char[]> output;
  z_stream stream{};
  bool stream_ready = false;

  ~Extraction() {
    if (stream_ready) {
      zlib.end(&stream);
    }
  }

  // A stream at the start of a record's data, or false.
  bool StartStream() {
    if (stream_ready && zlib.reset != nullptr && zlib.reset(&stream) == Z_OK) {
      return true;
    }
    if (stream_ready) {
      zlib.end(&stream);
      stream_ready = false;
    }
    stream = z_stream{};
    stream.zalloc = ZeroedAlloc;
    stream.zfree = ZeroedFree;
    // The device's library is told its own version and record size; the
    // host's zlib checks for its own.
    if (zlib.init(&stream, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) {
      return false;
    }
    stream_ready = true;
    return true;
  }
};

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Inflates one piece of a record's data into `out` (nowhere when it is -1:
// the check only counts), counting what it produced in `*written`.  The output piece is drained until inflate leaves room in
// it, whatever input is left: a file whose size is a multiple of the piece
// must not lose its last piece.
int InflatePiece(Extraction& x, const unsigned char* piece, std::size_t count, std::uint32_t size,
                 int out, std::uint64_t* written) {
  z_stream& stream = x.stream;
  stream.next_in = const_cast<unsigned char*>(piece);
  stream.avail_in = static_cast<uInt>(count);
  do {
    stream.next_out = x.output.get();
    stream.avail_out = static_cast<uInt>(kGarPieceBytes);
    int status = x.zlib.inflate(&stream, Z_NO_FLUSH);
    if (status == Z_BUF_ERROR) {
      break;  // no progress possible: the piece is used up and nothing is pending
    }
    if (status != Z_OK) {
      return kGarInflateError;  // the stream's end included: the builder never ends one
    }
    std::size_t produced = kGarPieceBytes - stream.avail_out;
    *written += produced;
    if (*written > size) {
      return kGarWrongSize;  // stop before a hostile record fills the device
    }
    if (produced > 0 && out >= 0 && !WriteAll(out, x.output.get(), produced)) {
      return kGarWriteError;
    }
  } while (stream.avail_out == 0);
  return stream.avail_in != 0 ? kGarInflateError : kGarOk;
}

// Inflates one record's data without writing it: what the install will
// meet, found before anything is cleared.
int InflateRecord(Extraction& x, ArchiveReader& archive, std::uint32_t size, std::uint32_t compressed) {
  if (!x.StartStream()) {
    return kGarInflateError;
  }
  std::uint64_t produced = 0;
  int result = kGarOk;
  for (std::uint32_t remaining = compressed; remaining > 0 && result == kGarOk;) {
    auto [piece, got] = archive.Next(std::min<std::size_t>(remaining, kGarPieceBytes));
    if (got == 0) {
      return kGarCutShort;
    }
    remaining -= static_cast<std::uint32_t>(got);
    result = InflatePiece(x, piece, got, size, -1, &produced);
  }
  if (result == kGarOk && produced != size) {
    result = kGarWrongSize;
  }
  if (result != kGarOk && x.stream_ready) {
    // A stream left part-way is not reset into the next record.
    x.zlib.end(&x.stream);
    x.stream_ready = false;
  }
  return result;
}

// Inflates and writes the records' data on a thread of its own, while the
// walk reads the archive and creates the files: the two halves of a file's
// work overlap with the next file's.  Records go over in batches, in
// archive order, each file's descriptor with its first piece; the writer
// closes every descriptor it was given.  Its first failure stops the
// inflating (later files are only closed) and is the extraction's result,
// as it concerns an earlier record than anything the walk found after it.
// Without a thread to be had, each batch is written where it is handed
// over.
class RecordWriter {
 public:
  explicit RecordWriter(Extraction& x) : x_(x) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // written in turn by Submit
    }
  }
  ~RecordWriter() { Finish(); }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // The first failure met so far, kGarOk without one.
  int failure() const { return failure_.load(std::memory_order_acquire); }

  // Takes a record's file and reads its `compressed` bytes of data from the
  // archive; `empty_first` asks for a file that was there to be emptied.
  // kGarCutShort when the archive ends inside the data.
  int Hand(HostFile file, std::uint32_t size, std::uint32_t compressed, bool empty_first,
           ArchiveReader& archive) {
    Segment segment;
    segment.fd = file.Release();
    segment.size = size;
    segment.first = true;
    segment.empty_first = empty_first;
    std::uint32_t remaining = compressed;
    int result = kGarOk;
    for (;;) {
      segment.begin = filling_.bytes.size();
      if (remaining > 0) {
        auto [piece, got] = archive.Next(std::min<std::size_t>(remaining, kGarPieceBytes));
        if (got == 0) {
          result = kGarCutShort;
          segment.abandoned = true;
        } else {
          filling_.bytes.insert(filling_.bytes.end(), piece, piece + got);
          remaining -= static_cast<std::uint32_t>(got);
        }
      }
      segment.end = filling_.bytes.size();
      segment.last = remaining == 0 || segment.abandoned;
      filling_.segments.push_back(segment);
      if (filling_.segments.size() >= kBatchSegments || filling_.bytes.size() >= kBatchBytes) {
        Submit();
      }
      if (segment.last) {
        return result;
      }
      segment.first = false;
      segment.fd = -1;
    }
  }

  // Hands over what is left and waits for every file to be written and
  // closed; the writer's result.
  int Finish() {
    Submit();
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        closing_ = true;
      }
      ready_.notify_one();
      thread_.join();
    }
    return failure();
  }

 private:
  // A run of one record's data in its batch's bytes.
  struct Segment {
    int fd = -1;              // with the record's first segment
    std::uint32_t size = 0;   // the record's stated size
    std::size_t begin = 0;    // bytes[begin, end)
    std::size_t end = 0;
    bool first = false;
    bool last = false;
    bool empty_first = false;
    bool abandoned = false;   // the archive ended inside the record: close only
  };
  struct Batch {
    std::vector<Segment> segments;
    std::vector<unsigned char> bytes;
  };
  // Open files and held bytes stay bounded: at most kMostQueued batches
  // wait, besides the one filling and the one being written.
  static constexpr std::size_t kBatchSegments = 32;
  static constexpr std::size_t kBatchBytes = 128 * 1024;
  static constexpr std::size_t kMostQueued = 2;

  void Submit() {
    if (filling_.segments.empty()) {
      return;
    }
    if (!thread_.joinable()) {
      Write(filling_);
      return;
    }
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queued_.size() < kMostQueued; });
    queued_.push_back(std::move(filling_));
    if (spare_.empty()) {
      filling_ = Batch{};
    } else {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    ready_.notify_one();
  }

  void Run() {
    for (;;) {
      Batch batch;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queued_.empty() || closing_; });
        if (queued_.empty()) {
          return;
        }
        batch = std::move(queued_.front());
        queued_.pop_front();
      }
      room_.notify_one();
      Write(batch);
      std::lock_guard lock(mutex_);
      spare_.push_back(std::move(batch));
    }
  }

  // Writes a batch and empties it for reuse.
  void Write(Batch& batch) {
    for (const Segment& segment : batch.segments) {
      Apply(segment, batch.bytes.data());
    }
    batch.segments.clear();
    batch.bytes.clear();
  }

  void Apply(const Segment& segment, const unsigned char* bytes) {
    if (segment.first) {
      file_ = HostFile(segment.fd);
      written_ = 0;
      live_ = failure() == kGarOk;
      status_ = kGarOk;
      if (live_ && segment.empty_first && ::ftruncate(file_.get(), 0) != 0) {
        status_ = kGarWriteError;
      } else if (live_ && !x_.StartStream()) {
        status_ = kGarInflateError;
      }
    }
    if (live_ && status_ == kGarOk && segment.end > segment.begin) {
      status_ = InflatePiece(x_, bytes + segment.begin, segment.end - segment.begin, segment.size,
                             file_.get(), &written_);
    }
    if (!segment.last) {
      if (live_ && status_ != kGarOk) {
        Fail();
      }
      return;
    }
    if (live_ && status_ == kGarOk && !segment.abandoned && written_ != segment.size) {
      status_ = kGarWrongSize;
    }
    if (file_.Close() != 0 && live_ && status_ == kGarOk && !segment.abandoned) {
      status_ = kGarWriteError;
    }
    if (live_ && status_ != kGarOk) {
      Fail();
    }
  }

  void Fail() {
    // A stream left part-way is not reset into the next record.
    if (x_.stream_ready) {
      x_.zlib.end(&x_.stream);
      x_.stream_ready = false;
    }
    int expected = kGarOk;
    failure_.compare_exchange_strong(expected, status_, std::memory_order_acq_rel);
    live_ = false;
  }

  Extraction& x_;
  Batch filling_;  // the walk's side

  std::mutex mutex_;
  std::condition_variable ready_;  // a batch queued, or closing
  std::condition_variable room_;   // a batch taken
  std::deque<Batch> queued_;
  std::vector<Batch> spare_;
  bool closing_ = false;
  std::atomic<int> failure_{kGarOk};

  // The writer's side: the record being written.
  HostFile file_;
  std::uint64_t written_ = 0;
  int status_ = kGarOk;
  bool live_ = false;

  std::thread thread_;  // started in the constructor's body, every member ready
};

// The folder part of a record name, through its last "\".
std::wstring_view FolderPart(std::wstring_view name) {
  std::size_t cut = name.find_last_of(L'\\');
  return cut == std::wstring_view::npos ? std::wstring_view() : name.substr(0, cut + 1);
}

// Opens a record's file for writing.  A name the folder does not hold yet
// is created in one step, without asking the host anything more; a file
// already there (under any case) is refused when read-only, as the device
// refuses it, and otherwise opened as it is, `*existed` set: the writer
// empties it in turn, after anything still to be written to it.
int CreateRecordFile(const FileSystem& files, const std::wstring& name, HostFile* out,
                     bool* existed) {
  *existed = false;
  auto host = files.Resolve(name);
  if (!host) {
    return kGarCannotCreate;
  }
  int fd = ::open(host->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    auto attributes = files.GetAttributes(name);
    if (attributes && (*attributes & (kAttributeReadOnly | kAttributeDirectory))) {
      return kGarCannotCreate;
    }
    fd = ::open(host->c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    *existed = true;
  }
  if (fd < 0) {
    return kGarCannotCreate;
  }
  *out = HostFile(fd);
  return kGarOk;
}

// Bytes held by the files below a device folder.
std::uint64_t BytesBelow(const FileSystem& files, const std::wstring& folder, std::wstring_view keep) {
  std::uint64_t total = 0;
  for (const auto& found : files.FindFiles(folder + L"\\*.*")) {
    if (found.name == L"." || found.name == L".." || (!keep.empty() && EqualsIgnoreCase(found.name, keep))) {
      continue;
    }
    std::wstring path = folder + L"\\" + found.name;
    if (found.is_directory) {
      total += BytesBelow(files, path, {});
    } else {
      total += found.size;
    }
  }
  return total;
}

// Opens the archive for reading; its size through `size`.
HostFile OpenArchive(const FileSystem& files, std::wstring_view ce_path, std::uint64_t* size) {
  struct stat info {};
  auto host = files.Resolve(ce_path);
  if (!host) {
    return HostFile();
  }
  HostFile archive(::open(host->c_str(), O_RDONLY | O_CLOEXEC));
  if (archive.get() < 0 || ::fstat(archive.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return HostFile();
  }
  *size = static_cast<std::uint64_t>(info.st_size);
  return archive;
}

enum class Walk { kCheck, kInstall, kStage };

// Where a record goes: its own name, or with kStage the same name below the
// staging folder.
std::wstring RecordTarget(const std::wstring& name, Walk walk) {
  constexpr std::size_t kApplication = std::wstring_view(L"\\Application").size();
  if (walk != Walk::kStage) {
    return name;
  }
  return std::wstring(kGarStagingFolder) + name.substr(kApplication);
}

// Installs, stages or only checks every record.
int WalkArchive(const GarEnvironment& environment, std::wstring_view archive_path,
                std::wstring_view folder, Walk walk) {
  const bool install = walk != Walk::kCheck;
  Extraction x{environment, {}, nullptr, nullptr};
  int result = LoadInflate(environment, folder, &x.zlib);
  if (result != kGarOk) {
    return result;
  }
  x.input = ZeroedPiece();
  if (!x.input) {
    return kGarNoInputPiece;
  }
  x.output = ZeroedPiece();
  if (!x.output) {
    return kGarNoOutputPiece;
  }
  std::uint64_t archive_size = 0;
  HostFile archive_file = OpenArchive(environment.files, archive_path, &archive_size);
  if (archive_file.get() < 0) {
    return kGarCannotOpen;
  }
  ArchiveReader archive(archive_file.get(), archive_size, x.input.get());
  std::uint64_t stated = 0;        // bytes the file records say they hold
  std::optional<std::uint64_t> free;       // the check's room: free space ...
  std::optional<std::uint64_t> clearable;  // ... and what clearing gives back
  if (walk != Walk::kInstall && environment.free_space) {
    free = environment.free_space(environment.files, L"\\Application");
  }
  std::vector<std::wstring> made;  // files this extraction wrote
  std::wstring folder_made;        // the folder the last file went into, once made
  std::optional<RecordWriter> writer;
  if (install) {
    writer.emplace(x);
  }
  for (;;) {
    RecordHeader header;
    bool end = false;
    result = ReadRecordHeader(archive, &header, &end);
    if (result != kGarOk || end) {
      break;
    }
    if (!IsApplicationPath(header.name) || header.name.size() > kMaxPath) {
      if (environment.trace) {
        environment.trace->Format("rlift InstallGar: refused name %s",
                                  platform::device::terminal::ToUtf8(header.name).c_str());
      }
      result = kGarCannotCreate;
      break;
    }
    if (!IsFolderRecord(header.name)) {
      stated += header.size;
      // A record may state any size up to 4 GiB; what the archive says it
      // holds must fit before anything is cleared or written, and is
      // refused before a record that states too much is inflated.  What
      // clearing would give back is counted only when the free space alone
      // is short.
      if (free && stated > *free) {
        // Beside the old tree only the free space counts.
        if (walk == Walk::kStage) {
          result = kGarNoRoomBeside;
          break;
        }
        if (!clearable) {
          clearable = BytesBelow(environment.files, L"\\Application", L"veltrak");
        }
        if (stated > *free + *clearable) {
          result = kGarNoRoom;
          break;
        }
      }
    }
    if (install) {
      header.name = RecordTarget(header.name, walk);
    }
    if (IsFolderRecord(header.name)) {
      if (install) {
        MakeFolders(environment.files, header.name);
      }
      // A folder record carries no data; skipping any keeps the walk on the
      // record boundaries.
      if (!archive.Skip(header.compressed)) {
        result = kGarCutShort;
        break;
      }
      continue;
    }
    if (!install) {
      result = InflateRecord(x, archive, header.size, header.compressed);
      if (result != kGarOk) {
        break;
      }
      continue;
    }
    // Files of one folder come one after another: its folders are made
    // once, and again only when a file cannot be created without them.
    std::wstring_view folder_part = FolderPart(header.name);
    if (folder_part != folder_made) {
      MakeFolders(environment.files, header.name);
      folder_made = folder_part;
    }
    HostFile out;
    bool existed = false;
    result = CreateRecordFile(environment.files, header.name, &out, &existed);
    if (result != kGarOk) {
      MakeFolders(environment.files, header.name);
      result = CreateRecordFile(environment.files, header.name, &out, &existed);
    }
    if (result != kGarOk) {
      break;
    }
    made.push_back(std::move(header.name));
    result = writer->Hand(std::move(out), header.size, header.compressed, existed, archive);
    if (result != kGarOk || writer->failure() != kGarOk) {
      break;
    }
  }
  if (writer) {
    // The writer's failure concerns an earlier record than the walk's.
    int written = writer->Finish();
    if (written != kGarOk) {
      result = written;
    }
  }
  // A failed stage is removed whole by its caller.
  if (result != kGarOk && walk != Walk::kStage) {
    archive_file.Close();
    for (const auto& path : made) {
      environment.files.DeleteFile(path);
    }
  }
  if (environment.trace && result != kGarOk) {
    environment.trace->Format("rlift InstallGar: %s failed %d",
                              walk == Walk::kCheck ? "check" : walk == Walk::kStage ? "stage" : "install",
                              result);
  }
  return result;
}

}  // namespace

std::optional<InflateEntryPoints> LoadDeviceInflate(const FileSystem& files,
                                                    std::wstring_view library_path) {
  auto size = files.FileSize(library_path);
  if (!size) {
    return std::nullopt;
  }
  return InflateEntryPoints{&::inflateInit_, &::inflate, &::inflateEnd, &::inflateReset};
}

std::optional<std::uint64_t> DeviceFreeSpace(const FileSystem& files, std::wstring_view folder) {
  auto host = files.Resolve(folder);
  if (!host) {
    host = files.Resolve(L"\\");
  }
  std::error_code ec;
  // A folder not made yet lies on the terminal's own file system.
  while (host && !fs::exists(*host, ec) && host->has_parent_path() && host->parent_path() != *host) {
    host = host->parent_path();
  }
  if (!host) {
    return std::nullopt;
  }
  auto space = fs::space(*host, ec);
  if (ec) {
    return std::nullopt;
  }
  return space.available;
}

bool IsApplicationPath(std::wstring_view name) {
  constexpr std::wstring_view kPrefix = L"\\Application\\";
  if (name.size() < kPrefix.size() ||
      !EqualsIgnoreCase(name.substr(0, kPrefix.size()), kPrefix)) {
    return false;
  }
  for (wchar_t c : name) {
    if (c < 0x20 || c == L':') {
      return false;
    }
  }
  std::wstring_view rest = name.substr(kPrefix.size());
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t stop = rest.find_first_of(L"\\/", start);
    if (stop == std::wstring_view::npos) {
      stop = rest.size();
    }
    if (rest.substr(start, stop - start) == L"..") {
      return false;
    }
    start = stop + 1;
  }
  return true;
}

int MakeFolders(const FileSystem& files, std::wstring_view path) {
  std::wstring drive;
  std::wstring folder;
  if (!SplitPath(path, &drive, &folder, nullptr, nullptr)) {
    return kMakeFoldersBadPath;
  }
  std::wstring current = drive;
  std::size_t start = (!folder.empty() && folder[0] == L'\\') ? 1 : 0;
  while (start < folder.size()) {
    std::size_t stop = folder.find(L'\\', start);
    if (stop == std::wstring::npos) {
      return kMakeFoldersBadPath;
    }
    current += L'\\';
    current.append(folder, start, stop - start);
    if (!files.IsDirectory(current) && !files.CreateDirectory(current)) {
      return kMakeFoldersCannotCreate;
    }
    start = stop + 1;
  }
  return 0;
}

int InstallGar(const GarEnvironment& environment, std::wstring_view archive,
               std::wstring_view folder) {
  return WalkArchive(environment, archive, folder, Walk::kInstall);
}

int CheckGar(const GarEnvironment& environment, std::wstring_view archive,
             std::wstring_view folder) {
  return WalkArchive(environment, archive, folder, Walk::kCheck);
}

void DiscardStagedGar(const GarEnvironment& environment) {
  // Only a folder is what an install left there.
  auto host = environment.files.Resolve(kGarStagingFolder);
  struct stat info {};
  std::error_code ec;
  if (host && *host != environment.files.root() && ::lstat(host->c_str(), &info) == 0 &&
      S_ISDIR(info.st_mode)) {
    fs::remove_all(*host, ec);  // never follows a link
  }
}

int StageGar(const GarEnvironment& environment, std::wstring_view archive,
             std::wstring_view folder) {
  // What a run that was stopped part-way left goes first.
  DiscardStagedGar(environment);
  if (!environment.files.CreateDirectory(kGarStagingFolder)) {
    return kGarNoStagingFolder;
  }
  int result = WalkArchive(environment, archive, folder, Walk::kStage);
  if (result != kGarOk) {
    DiscardStagedGar(environment);
  }
  return result;
}

namespace {

// The files and folders of a host folder (name, is a folder); false when
// it cannot be read or holds anything else (a link).
bool ListEntries(const fs::path& folder, std::vector<std::pair<std::string, bool>>* entries) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return false;
  }
  bool plain = true;
  while (const dirent* item = ::readdir(dir)) {
    std::string_view name(item->d_name);
    if (name == "." || name == "..") {
      continue;
    }
    struct stat info {};
    if (::fstatat(::dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode))) {
      plain = false;
      break;
    }
    entries->emplace_back(item->d_name, S_ISDIR(info.st_mode));
  }
  ::closedir(dir);
  return plain;
}

// Moves the entries of host folder `from` into the device folder `to`;
// every host path it moved in (a folder with what is below it) is added to
// `moved`.  kGarOk or kGarCannotCreate.
int MoveEntries(const FileSystem& files, const fs::path& from, const std::wstring& to,
                std::vector<fs::path>* moved) {
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  if (!ListEntries(from, &entries)) {
    return kGarCannotCreate;  // only the install's own files and folders are there
  }
  for (const auto& [name, is_folder] : entries) {
    const std::wstring device = to + L"\\" + platform::device::terminal::FromUtf8(name);
    auto target = files.Resolve(device);
    if (!target) {
      return kGarCannotCreate;
    }
    std::optional<std::uint32_t> attributes = files.GetAttributes(device);
    const fs::path source = from / name;
    if (!attributes) {
      // Not there under any case: the whole entry moves in one step.
      if (::rename(source.c_str(), target->c_str()) != 0) {
        return kGarCannotCreate;
      }
      moved->push_back(*target);
      continue;
    }
    const bool there_is_folder = (*attributes & kAttributeDirectory) != 0;
    if (is_folder && there_is_folder) {
      int result = MoveEntries(files, source, device, moved);
      if (result != kGarOk) {
        return result;
      }
      continue;
    }
    // A file over a file that may be written, as the install in place
    // would empty and write it.
    if (is_folder || there_is_folder || (*attributes & kAttributeReadOnly) != 0 ||
        ::rename(source.c_str(), target->c_str()) != 0) {
      return kGarCannotCreate;
    }
    moved->push_back(*target);
  }
  return kGarOk;
}

// The other way round: moves what clearing left in host folder `old` (the
// agent's folder, what may not be deleted) into the staged device folder
// `staged`, so that the staged folder can take the old one's place with the
// same result as MoveEntries would give: an entry the staged tree lacks
// moves whole, a folder both hold is merged into (the old spelling kept), a
// file both hold is the staged one under the old spelling.  With `dry_run`
// only finds whether that can be done: a read-only file the archive holds,
// or a folder where the other has a file, cannot.  Each rename made is added
// to `done` (from, to) so that it can be taken back.
bool MoveSurvivors(const FileSystem& files, const fs::path& old, const std::wstring& staged,
                   bool dry_run, std::vector<std::pair<fs::path, fs::path>>* done) {
  std::vector<std::pair<std::string, bool>> entries;
  if (!ListEntries(old, &entries)) {
    return false;
  }
  for (const auto& [name, is_folder] : entries) {
    const fs::path source = old / name;
    const std::wstring device = staged + L"\\" + platform::device::terminal::FromUtf8(name);
    struct stat there {};
    auto target = files.Resolve(device);
    if (!target) {
      return false;
    }
    if (::lstat(target->c_str(), &there) != 0) {
      if (!dry_run) {
        if (::rename(source.c_str(), target->c_str()) != 0) {
          return false;
        }
        done->emplace_back(source, *target);
      }
      continue;
    }
    const bool there_is_folder = S_ISDIR(there.st_mode);
    struct stat here {};
    if (is_folder != there_is_folder || ::lstat(source.c_str(), &here) != 0 ||
        (!is_folder && (here.st_mode & S_IWUSR) == 0)) {
      return false;  // as the install in place would fail on it
    }
    fs::path kept = target->parent_path() / name;
    if (!dry_run && kept != *target) {
      if (::rename(target->c_str(), kept.c_str()) != 0) {
        return false;
      }
      done->emplace_back(*target, kept);
    }
    if (is_folder) {
      const std::wstring merged = staged + L"\\" + platform::device::terminal::FromUtf8(name);
      if (!MoveSurvivors(files, source, merged, dry_run, done)) {
        return false;
      }
      if (!dry_run) {
        ::chmod(kept.c_str(), here.st_mode & 07777);
      }
    }
    // A file both hold: the old one goes with the old folder.
  }
  return true;
}

// Puts the staged tree in the place of "\Application" when that moves fewer
// entries than moving the staged ones in: what clearing left is moved into
// the staged tree, and the two folders swap places in one step.  False (and
// nothing changed) when that cannot be done.
bool SwapStagedIn(const FileSystem& files, const fs::path& staged, const fs::path& application) {
  std::vector<std::pair<std::string, bool>> old_entries;
  std::vector<std::pair<std::string, bool>> new_entries;
  struct stat old_folder {};
  if (::lstat(application.c_str(), &old_folder) != 0 || !S_ISDIR(old_folder.st_mode) ||
      !ListEntries(application, &old_entries) || !ListEntries(staged, &new_entries) ||
      old_entries.size() > new_entries.size()) {
    return false;
  }
  std::vector<std::pair<fs::path, fs::path>> done;
  if (!MoveSurvivors(files, application, std::wstring(kGarStagingFolder), true, &done)) {
    return false;
  }
  bool moved = MoveSurvivors(files, application, std::wstring(kGarStagingFolder), false, &done) &&
               ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, application.c_str(), RENAME_EXCHANGE) == 0;
  if (!moved) {
    for (auto step = done.rbegin(); step != done.rend(); ++step) {
      ::rename(step->second.c_str(), step->first.c_str());
    }
    return false;
  }
  ::chmod(application.c_str(), old_folder.st_mode & 07777);
  return true;
}

}  // namespace

int CommitStagedGar(const GarEnvironment& environment) {
  auto staged = environment.files.Resolve(kGarStagingFolder);
  int result = kGarCannotOpen;
  std::vector<fs::path> moved;
  if (staged && environment.files.IsDirectory(kGarStagingFolder)) {
    if (!environment.files.IsDirectory(L"\\Application")) {
      environment.files.CreateDirectory(L"\\Application");
    }
    auto application = environment.files.Resolve(L"\\Application");
    if (application && SwapStagedIn(environment.files, *staged, *application)) {
      result = kGarOk;  // the old folder, with the files replaced, is removed below
    } else {
      result = MoveEntries(environment.files, *staged, L"\\Application", &moved);
    }
  }
  if (result != kGarOk) {
    std::error_code ec;
    for (const auto& path : moved) {
      fs::remove_all(path, ec);
    }
    if (environment.trace) {
      environment.trace->Format("rlift InstallGar: moving in failed %d", result);
    }
  }
  DiscardStagedGar(environment);
  return result;
}

}  // namespace client::core
