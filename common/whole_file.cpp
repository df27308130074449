/*
 * Writes a file so that it ends up either whole or as it was before. Begin follows links to the
 * real destination, checks it against the caller's inputs and its kind, then either opens a FIFO
 * or device for direct streaming or creates a registered temporary file beside it. Write and
 * WriteAt fill that descriptor. Commit syncs, re-checks, renames over the destination and syncs
 * the folder; any failure goes through Fail, which records the error and calls Abandon. Temporary
 * names sit in a fixed table of atomic slots that a signal handler and an atexit hook read to
 * unlink them, and all I/O that tests fault goes through WholeFileCalls.
 */
#include "common/whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>

namespace common {

// Open alone is retried on EINTR here; Write and WriteAt retry their own interrupted calls in
// their loops, and the other calls return EINTR to the caller.
int WholeFileCalls::Open(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}
ssize_t WholeFileCalls::Write(int fd, const void* bytes, std::size_t length) {
  return ::write(fd, bytes, length);
}
ssize_t WholeFileCalls::Pwrite(int fd, const void* bytes, std::size_t length, off_t offset) {
  return ::pwrite(fd, bytes, length, offset);
}
int WholeFileCalls::Fsync(int fd) { return ::fsync(fd); }
int WholeFileCalls::Rename(const char* from, const char* to) { return ::rename(from, to); }
int WholeFileCalls::Close(int fd) { return ::close(fd); }

// One shared instance, built on first use by a function-local static and returned by reference to
// every default-constructed WholeFile.
WholeFileCalls& PosixWholeFileCalls() {
  static WholeFileCalls calls;
  return calls;
}

namespace {

constexpr char kTemporaryMark[] = ".romlift-tmp-";
// The mark's length without its terminating NUL, so that name offsets skip exactly the mark's
// characters.
constexpr std::size_t kTemporaryMarkLength = sizeof(kTemporaryMark) - 1;
// ResolveDestination runs step 0 to 40: a chain of 40 links resolves, and a 41st link ends the
// loop with ELOOP.
constexpr int kLinkSteps = 40;
// A temporary file not written for this long is stale even when a process
// of its id is running (ids are reused).
constexpr std::time_t kStaleAfterSeconds = 24 * 60 * 60;

// The process-wide list of temporary files, read by a signal handler: fixed
// slots, each published by an atomic state once its path is complete.
enum SlotState : int { kFree = 0, kFilling = 1, kHeld = 2 };
// The state gates every read: while it is kFilling the handler skips the slot, so it never unlinks
// a half-copied path. The owner lets a forked child skip its parent's entries.
struct Slot {
  std::atomic<int> state{kFree};
  pid_t owner = 0;
  char path[PATH_MAX] = {};
};
// At most 64 temporary files are listed at once per process; beyond that Register returns -1.
constexpr int kSlotCount = 64;
Slot g_slots[kSlotCount];

// Async-signal-safe: unlink and getpid only.  A forked child that exits
// leaves its parent's files alone.
void RemoveRegistered() {
  const pid_t self = ::getpid();
  for (Slot& slot : g_slots) {
    // The acquire load pairs with the release store in Register, so a slot seen as kHeld has its
    // owner and path fully written.
    if (slot.state.load(std::memory_order_acquire) == kHeld && slot.owner == self) {
      ::unlink(slot.path);
    }
  }
}

void OnSignal(int signal_number) {
  RemoveRegistered();
  // The handler's mask is full and the signal is not deferred, so the raised SIGABRT stays pending
  // until the return below and is then delivered at its default action. _exit gives 128 + n
  // (SIGTERM 15 gives 143) and skips atexit, which would scan the slots again.
  if (signal_number == SIGABRT) {
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
    return;
  }
  ::_exit(128 + signal_number);
}

// Takes over each ending signal still at its default action (a program or a
// caller that chose its own handling keeps it), and SIGXFSZ so a size limit
// fails the write instead of killing the program.
void InstallHandlers() {
  static std::once_flag at_exit;
  // Begin calls this on every write, but atexit is registered only once, so the cleanup is never
  // queued twice.
  std::call_once(at_exit, [] { std::atexit(RemoveRegistered); });
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGABRT}) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) continue;
    // SA_SIGINFO means a sa_sigaction handler is set. Once our own handler is installed,
    // sa_handler is no longer SIG_DFL, so later calls skip the signal and installing stays
    // idempotent.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction ours {};
    ours.sa_handler = OnSignal;
    // All signals are blocked while the handler runs, so a second signal cannot interrupt its scan
    // of the slots.
    sigfillset(&ours.sa_mask);
    ::sigaction(signal_number, &ours, nullptr);
  }
  struct sigaction size_limit {};
  // With SIGXFSZ ignored, a write past the size limit returns EFBIG, which Write turns into Fail
  // and an abandoned temporary.
  if (::sigaction(SIGXFSZ, nullptr, &size_limit) == 0 && (size_limit.sa_flags & SA_SIGINFO) == 0 &&
      size_limit.sa_handler == SIG_DFL) {
    ::signal(SIGXFSZ, SIG_IGN);
  }
}

int Register(const std::string& absolute_path) {
  // The path plus its NUL must fit in PATH_MAX bytes.
  if (absolute_path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlotCount; ++i) {
    int expected = kFree;
    // The compare-exchange lets only one thread claim a free slot; the memcpy copies the NUL too.
    if (g_slots[i].state.compare_exchange_strong(expected, kFilling)) {
      g_slots[i].owner = ::getpid();
      std::memcpy(g_slots[i].path, absolute_path.c_str(), absolute_path.size() + 1);
      g_slots[i].state.store(kHeld, std::memory_order_release);
      return i;
    }
  }
  return -1;  // still removed by Abandon(), only not on a signal
}

void Unregister(int slot) {
  // A slot of -1 (never registered) is ignored.
  if (slot >= 0) g_slots[slot].state.store(kFree, std::memory_order_release);
}

// Examples: "a/b" gives "a", "b" gives ".", "/b" gives "/".
std::string DirName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The handler and the atexit hook unlink by name, so the registered path must not depend on the
// working directory at that time. If getcwd fails, the relative path is kept.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// The umask, read without changing it (changing it, even briefly, races
// with other threads creating files).
mode_t CurrentUmask() {
  // Parses the octal field, e.g. "Umask:\t0027" gives 027 (stoul skips the tab). Without the file
  // or the line, 022 is assumed.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
  }
  return 022;
}

// The process id in a temporary file's name, or 0 when it is not one.
pid_t TemporaryOwner(const std::string& name) {
  // Accepts only ".NAME" + kTemporaryMark + digits + "-" + six letters or digits, with NAME
  // non-empty. rfind takes the last mark, so a NAME that itself contains the mark still parses.
  if (name.empty() || name[0] != '.') return 0;
  const auto mark = name.rfind(kTemporaryMark);
  if (mark == std::string::npos || mark == 0) return 0;
  std::size_t at = mark + kTemporaryMarkLength;
  long long pid = 0;
  const std::size_t digits_from = at;
  // At most 10 digits are read, so the long long cannot overflow.
  while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - digits_from < 10) {
    pid = pid * 10 + (name[at] - '0');
    ++at;
  }
  if (at == digits_from || at >= name.size() || name[at] != '-') return 0;
  ++at;
  if (name.size() - at != 6) return 0;
  for (; at < name.size(); ++at) {
    const char c = name[at];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 0;
  }
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Removes what runs killed outright left in `folder`.
void RemoveStaleTemporaries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  const std::time_t now = std::time(nullptr);
  // Only names TemporaryOwner accepts are considered. A link or non-regular entry with such a name
  // is left alone, because fstatat does not follow links here.
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const pid_t owner = TemporaryOwner(name);
    if (owner == 0) continue;
    struct stat info {};
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    // kill with signal 0 only probes: ESRCH means no such process, while EPERM (alive under
    // another user) keeps the file.
    const bool owner_gone = ::kill(owner, 0) != 0 && errno == ESRCH;
    const bool old = now - info.st_mtime > kStaleAfterSeconds;
    if (owner_gone || old) ::unlinkat(dir_fd, name.c_str(), 0);
  }
  ::closedir(dir);
}

std::string RandomSuffix() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One engine per thread, seeded from random_device mixed with pid and time. A collision is
  // harmless anyway: O_EXCL refuses an existing name and CreateTemporary draws again.
  thread_local std::mt19937_64 engine{std::random_device{}() ^
                                      (static_cast<std::uint64_t>(::getpid()) << 32) ^
                                      static_cast<std::uint64_t>(std::time(nullptr))};
  std::string suffix(6, 'x');
  // sizeof minus 1 drops the NUL, leaving 62 characters to pick from.
  for (char& c : suffix) c = kAlphabet[engine() % (sizeof(kAlphabet) - 1)];
  return suffix;
}

const char* KindName(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

}  // namespace

bool IsWholeFileTemporaryName(const std::string& name) { return TemporaryOwner(name) != 0; }

// After a successful Commit, fd_ is -1 and written_ is empty, so this removes nothing.
WholeFile::~WholeFile() { Abandon(); }

bool WholeFile::Fail(const std::string& about, int error) {
  // An error of 0 becomes EIO, so errno_value() is never 0 after a failure. Returning false lets
  // callers write "return Fail(...)".
  errno_ = error != 0 ? error : EIO;
  error_ = about + ": " + std::strerror(errno_);
  Abandon();
  return false;
}

void WholeFile::Abandon() {
  if (fd_ >= 0) {
    calls_.Close(fd_);
    fd_ = -1;
  }
  // A stream's written_ is the destination itself, so it is closed but never unlinked. Every field
  // ends reset, so repeated calls do nothing more.
  if (!stream_ && !written_.empty()) ::unlink(written_.c_str());
  Unregister(slot_);
  slot_ = -1;
  written_.clear();
}

bool WholeFile::RefuseInput() {
  errno_ = EINVAL;
  error_ = path_ + ": is also an input of this run";
  refused_input_ = true;
  Abandon();
  return false;
}

bool WholeFile::ResolveDestination(const std::string& path) {
  // What is not a regular file is opened by the name given, through its
  // links, as the kernel resolves them (/dev/stdout names a pipe by a link
  // whose text is no path).
  if (struct stat info{}; ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    destination_ = path;
    return true;
  }
  std::string current = path;
  for (int step = 0; step <= kLinkSteps; ++step) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno != ENOENT) return Fail(path, errno);
      // A dangling link's target becomes the destination, so the file is created there and the
      // link stays.
      destination_ = current;  // a new file (the folder is checked on creation)
      return true;
    }
    if (!S_ISLNK(info.st_mode)) {
      destination_ = current;
      return true;
    }
    char target[PATH_MAX];
    const ssize_t length = ::readlink(current.c_str(), target, sizeof target - 1);
    // A zero-length link text is reported as ENOENT.
    if (length <= 0) return Fail(path, length < 0 ? errno : ENOENT);
    const std::string next(target, static_cast<std::size_t>(length));
    // A relative link text is resolved against the link's own folder: link "out" with text
    // "../x/y" gives "./../x/y".
    current = next[0] == '/' ? next : DirName(current) + "/" + next;
  }
  return Fail(path, ELOOP);
}

// Opens the destination without reading or writing it (O_PATH: no FIFO
// waits for a reader, no device acts) and compares it with the inputs.
bool WholeFile::CheckDestination(bool before_rename) {
  const int fd = ::open(destination_.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    // A destination that does not exist yet cannot be an input and needs no further check.
    if (errno == ENOENT) return true;
    return Fail(path_, errno);
  }
  struct stat info {};
  const bool stat_ok = ::fstat(fd, &info) == 0;
  // errno is saved before close can overwrite it.
  const int stat_error = errno;
  ::close(fd);
  if (!stat_ok) return Fail(path_, stat_error);
  for (const Identity& input : inputs_) {
    if (input.device == info.st_dev && input.inode == info.st_ino) return RefuseInput();
  }
  if (S_ISREG(info.st_mode)) {
    // The file is refused if no write bit is set at all, or if the effective user cannot write it.
    // rename would otherwise replace a read-only file in a writable folder.
    if ((info.st_mode & 0222) == 0 ||
        ::faccessat(AT_FDCWD, destination_.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
      errno_ = EACCES;
      error_ = path_ + ": is read-only";
      Abandon();
      return false;
    }
    return true;
  }
  // Just before the rename, anything non-regular is refused, since renaming would replace it. At
  // Begin, a FIFO or device passes back to Begin, which decides by options.special.
  if (before_rename ||
      (!S_ISFIFO(info.st_mode) && !S_ISCHR(info.st_mode) && !S_ISBLK(info.st_mode))) {
    errno_ = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    error_ = path_ + ": is " + KindName(info.st_mode) + ", not a regular file";
    Abandon();
    return false;
  }
  return true;  // a FIFO or device: the caller decides
}

bool WholeFile::OpenStream() {
  // No O_CREAT or O_TRUNC: the existing FIFO or device is written as it is.
  fd_ = calls_.Open(destination_.c_str(), O_WRONLY | O_CLOEXEC, 0);
  if (fd_ < 0) return Fail(path_, errno);
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return Fail(path_, errno);
  if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
    // Swapped for a file between the check and the open: never write a
    // regular file in place.
    return Fail(path_, EAGAIN);
  }
  // Identity is checked again on the descriptor actually opened, since the name may have changed
  // after CheckDestination.
  for (const Identity& input : inputs_) {
    if (input.device == info.st_dev && input.inode == info.st_ino) return RefuseInput();
  }
  stream_ = true;
  written_ = destination_;
  return true;
}

bool WholeFile::CreateTemporary(const Options& options, mode_t existing_mode, bool exists) {
  const std::string folder = DirName(destination_);
  RemoveStaleTemporaries(folder);
  static const mode_t umask_bits = CurrentUmask();
  // Keeps the replaced file's bits, or applies options.mode less the umask (0666 with umask 022
  // gives 0644). existing_mode is only read when exists is true.
  const mode_t mode =
      exists && options.keep_mode ? (existing_mode & 07777) : (options.mode & ~umask_bits & 07777);
  // The name is cut to 160 characters, bounding the temporary name's length once the mark, pid and
  // suffix are added.
  const std::string prefix = folder + "/." + BaseName(destination_).substr(0, 160) +
                             kTemporaryMark + std::to_string(::getpid()) + "-";
  const std::string absolute_prefix = Absolute(prefix);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string suffix = RandomSuffix();
    // Listed before it exists, so a signal between the two removes it too.
    slot_ = Register(absolute_prefix + suffix);
    // O_EXCL and O_NOFOLLOW never open an existing file or a planted link. Mode 0600 holds while
    // writing, and fchmod later sets the final bits, which the umask does not cut.
    fd_ = calls_.Open((prefix + suffix).c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      written_ = prefix + suffix;
      break;
    }
    const int error = errno;
    Unregister(slot_);
    slot_ = -1;
    // Only a name collision is retried; any other error fails at once, naming the folder.
    if (error != EEXIST) return Fail(path_ + ": cannot write in folder " + folder, error);
  }
  // Reached only when all 100 suffixes collided.
  if (fd_ < 0) return Fail(path_, EEXIST);
  if (::fchmod(fd_, mode) != 0) return Fail(written_, errno);
  return true;
}

bool WholeFile::Begin(const std::string& path, const Options& options) {
  // Finishes any earlier write first, so one WholeFile can be reused for several files.
  Abandon();
  path_ = path;
  error_.clear();
  errno_ = 0;
  refused_input_ = false;
  stream_ = false;
  inputs_.clear();
  // Inputs are identified before the destination is opened, so the later comparisons see the files
  // the caller actually holds.
  for (const int input : options.inputs) {
    struct stat info {};
    if (::fstat(input, &info) != 0) return Fail(path, errno);
    inputs_.push_back({info.st_dev, info.st_ino});
  }
  if (path.empty()) return Fail("''", ENOENT);
  InstallHandlers();
  if (!ResolveDestination(path) || !CheckDestination(false)) return false;
  struct stat info {};
  // stat follows links, so a destination kept by its given name still reports the kind of the file
  // it names.
  const bool exists = ::stat(destination_.c_str(), &info) == 0;
  if (exists && !S_ISREG(info.st_mode)) {
    if (options.special == Special::kStream) return OpenStream();
    errno_ = EINVAL;
    error_ = path_ + ": is " + KindName(info.st_mode) + ", not a regular file";
    return false;
  }
  return CreateTemporary(options, info.st_mode, exists);
}

bool WholeFile::Write(const void* bytes, std::size_t length) {
  // After a failure fd_ is -1, so a chained call repeats the first failure's errno rather than
  // EBADF.
  if (fd_ < 0) return Fail(path_, errno_ != 0 ? errno_ : EBADF);
  const auto* from = static_cast<const std::uint8_t*>(bytes);
  while (length > 0) {
    const ssize_t n = calls_.Write(fd_, from, length);
    if (n < 0 && errno == EINTR) continue;
    // Short writes loop on the remainder; a write of 0 bytes is reported as ENOSPC.
    if (n <= 0) return Fail(path_, n == 0 ? ENOSPC : errno);
    from += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WholeFile::WriteAt(std::uint64_t offset, const void* bytes, std::size_t length) {
  if (fd_ < 0) return Fail(path_, errno_ != 0 ? errno_ : EBADF);
  const auto* from = static_cast<const std::uint8_t*>(bytes);
  while (length > 0) {
    // pwrite leaves the file position alone, so the offset is advanced here; Write's position is
    // unaffected.
    const ssize_t n = calls_.Pwrite(fd_, from, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(path_, n == 0 ? ENOSPC : errno);
    from += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WholeFile::Commit() {
  if (fd_ < 0) return Fail(path_, errno_ != 0 ? errno_ : EBADF);
  if (stream_) {
    const int closed = calls_.Close(fd_);
    fd_ = -1;
    written_.clear();
    // A stream has no rename: closing it is the whole commit.
    return closed == 0 || Fail(path_, errno);
  }
  // Syncing before the rename keeps a crash from leaving the destination's name on a file whose
  // data never reached the disk.
  if (calls_.Fsync(fd_) != 0) return Fail(path_, errno);
  const int closed = calls_.Close(fd_);
  fd_ = -1;
  if (closed != 0) return Fail(path_, errno);
  if (!CheckDestination(true)) return false;
  // If the check or the rename fails, written_ is still set, so Abandon inside Fail removes the
  // temporary and the earlier file stays.
  if (calls_.Rename(written_.c_str(), destination_.c_str()) != 0) return Fail(path_, errno);
  // Cleared only after the rename, so the destructor and the handler never unlink the destination
  // under its temporary name.
  Unregister(slot_);
  slot_ = -1;
  written_.clear();
  // The rename itself is durable only once the folder is; a folder that
  // cannot be synced (some file systems refuse) still holds the file whole.
  const int folder =
      calls_.Open(DirName(destination_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (folder >= 0) {
    calls_.Fsync(folder);
    calls_.Close(folder);
  }
  return true;
}

bool WriteWholeFile(const std::string& path, const void* bytes, std::size_t length,
                    std::string* error, const WholeFile::Options& options) {
  WholeFile file;
  // Short-circuits at the first failure; the destructor then removes any temporary.
  const bool ok = file.Begin(path, options) && file.Write(bytes, length) && file.Commit();
  if (!ok && error != nullptr) *error = file.error();
  return ok;
}

bool CopyWholeFile(const std::string& source, const std::string& target, std::string* error,
                   const WholeFile::Options& options) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (in < 0 || ::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    // A failed open or fstat reports errno; a source that is not regular reports EINVAL.
    const int cause = in < 0 || errno != 0 ? errno : EINVAL;
    if (in >= 0) ::close(in);
    if (error != nullptr) *error = source + ": " + std::strerror(cause != 0 ? cause : EINVAL);
    return false;
  }
  WholeFile file;
  // A copy carries its source's permissions (less the umask), as cp does.
  WholeFile::Options with_source = options;
  // keep_mode is false, so the target's earlier bits are not kept; CreateTemporary takes the umask
  // off the source's bits.
  with_source.mode = info.st_mode & 07777;
  with_source.keep_mode = false;
  // The source becomes the sole input, replacing any inputs the caller passed, so copying a file
  // onto itself is refused by RefuseInput.
  const int inputs[] = {in};
  with_source.inputs = inputs;
  bool ok = file.Begin(target, with_source);
  std::vector<char> buffer(1 << 20);
  // A failed Begin or Write ends the loop; a read error abandons the temporary and reports the
  // source instead.
  while (ok) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int cause = errno;
      file.Abandon();
      ::close(in);
      if (error != nullptr) *error = source + ": " + std::strerror(cause);
      return false;
    }
    if (got == 0) break;
    ok = file.Write(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(in);
  // Commit runs only if every write succeeded; a failed Write has already abandoned the temporary.
  ok = ok && file.Commit();
  if (!ok && error != nullptr) *error = file.error();
  return ok;
}

}  // namespace common
