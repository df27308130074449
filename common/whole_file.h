// One way to write a file that a user or another program keeps.  Every
// program and library of the project writes its outputs through this piece,
// so that what it promises holds the same everywhere:
//
// Whole or as it was.  The new content is written aside, in a temporary file
// beside the destination, synced, and renamed over the destination only by
// Commit(); the folder is then synced too.  However a run ends (an error, a
// full disk, a file-size limit, SIGINT, SIGTERM, SIGHUP, an exception that
// unwinds or aborts, a crash of the machine after Commit() returned), the
// destination then holds the new file whole or its earlier content exactly.
// A failed or interrupted run never removes or truncates an earlier file.
//
// Nothing left beside it.  Every temporary file is registered process-wide.
// It is removed by Abandon(), by the destructor, at exit(), and by the
// handler this piece installs for SIGINT, SIGTERM, SIGHUP (and SIGABRT, so
// an uncaught exception removes it as well) wherever the program left that
// signal at its default action.  After removing them the handler ends the
// program with 128 + the signal's number (130, 143, 129; SIGABRT re-raises
// and ends as an abort).  SIGXFSZ is ignored once a write begins, so a
// file-size limit fails the write (EFBIG), which keeps the earlier file,
// instead of killing the program half way.
//
// What a kill -9 leaves.  A temporary file is named
//   .NAME.romlift-tmp-PID-XXXXXX
// (a hidden file; NAME is the destination's name, cut to fit, PID the
// writing process, XXXXXX random).  Every Begin() removes such files in its
// folder whose process is gone, or which have not been written for a day (a
// process id can be reused); the temporary files of a run still going are
// kept, so two runs writing in one folder never remove each other's.
//
// Only a regular file is replaced.  A destination that is a FIFO, a
// character or a block device is written into directly when the caller
// streams its output (Options::special == kStream) and refused naming it
// otherwise; a folder, a socket and anything else is refused.  A read-only
// file (no write permission bit, or not writable by this user) is refused,
// not replaced.
//
// A symbolic link at the destination is followed, for every program: the
// file it names is replaced (or created, when the link dangles) and the link
// stays.  A chain of links is followed up to 40 steps; a loop is refused
// (ELOOP) naming the destination.
//
// An output never destroys an input.  The caller hands in its open inputs;
// each is compared, by device and inode from fstat on the open descriptor,
// with the destination opened (O_PATH) after the inputs were, and again
// just before the rename.  Since the output goes to a new file and the
// inputs are read through their own descriptors, a link or rename swapped
// in between can never truncate or change an input's bytes.
//
// Two runs writing one path at once each write their own temporary file and
// rename it; the path ends holding one of the two results whole.
//
// The new file's permissions are those of the file it replaces, or
// Options::mode less the umask for a new one.
//
// Errors are explained where they happen: error() holds the path concerned
// and the cause ("out.bin: No space left on device"), errno_value() the
// errno.  All system calls go through WholeFileCalls, which a test replaces
// to inject a fault at any step.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace common {

// The system calls a write makes, each a seam where a test injects a fault.
// Each returns what the POSIX call returns and sets errno the same way.
class WholeFileCalls {
 public:
  virtual ~WholeFileCalls() = default;
  virtual int Open(const char* path, int flags, mode_t mode);
  virtual ssize_t Write(int fd, const void* bytes, std::size_t length);
  virtual ssize_t Pwrite(int fd, const void* bytes, std::size_t length, off_t offset);
  virtual int Fsync(int fd);
  virtual int Rename(const char* from, const char* to);
  virtual int Close(int fd);
};

// The plain POSIX calls.
WholeFileCalls& PosixWholeFileCalls();

class WholeFile {
 public:
  enum class Special {
    kRefuse,  // a FIFO or device as destination is refused
    kStream,  // ... is written into directly (a program that streams its output)
  };
  struct Options {
    Special special = Special::kRefuse;
    // Permissions of a new file, less the umask.
    mode_t mode = 0666;
    // Keep the permissions of the file replaced (false: always `mode`).
    bool keep_mode = true;
    // Open descriptors of every input; none may be the destination.
    std::span<const int> inputs = {};
  };

  explicit WholeFile(WholeFileCalls& calls = PosixWholeFileCalls()) : calls_(calls) {}
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;
  // Abandons a write not committed.
  ~WholeFile();

  // Starts writing `path`.  False (with error()) when the destination is
  // refused or no temporary file can be made; nothing is then changed.
  bool Begin(const std::string& path, const Options& options);
  bool Begin(const std::string& path) { return Begin(path, Options{}); }

  // Appends at the current end of what was written.
  bool Write(const void* bytes, std::size_t length);
  // Writes at `offset` (the file grows with zeros); not for a stream.
  bool WriteAt(std::uint64_t offset, const void* bytes, std::size_t length);

  // Puts the file in place: sync, rename over the destination, sync the
  // folder.  On false the earlier file is kept and the temporary removed.
  // A stream is closed.
  bool Commit();
  // Removes the temporary file; the earlier file stays.  Idempotent.
  void Abandon();

  // The descriptor being written, for code that writes by descriptor
  // (position: after what Write() wrote).  Do not close it.
  int fd() const { return fd_; }
  // The name being written (the temporary file, or the stream itself), for
  // code that can only write by name (a child process, a library).  It
  // writes the file in place (no O_EXCL, no rename of its own needed).
  const std::string& written_path() const { return written_; }
  // The file that Commit() replaces (after following links).
  const std::string& destination() const { return destination_; }
  bool is_stream() const { return stream_; }
  bool active() const { return fd_ >= 0; }

  const std::string& error() const { return error_; }
  int errno_value() const { return errno_; }
  // The destination was refused because it is one of the inputs.
  bool refused_input() const { return refused_input_; }

 private:
  bool Fail(const std::string& about, int error);
  bool ResolveDestination(const std::string& path);
  bool CheckDestination(bool before_rename);
  bool OpenStream();
  bool CreateTemporary(const Options& options, mode_t existing_mode, bool exists);
  bool RefuseInput();

  WholeFileCalls& calls_;
  std::string path_;         // as the caller named it
  std::string destination_;  // after following links
  std::string written_;      // the temporary file, or the stream
  int fd_ = -1;
  int slot_ = -1;  // in the process-wide list of temporary files
  bool stream_ = false;
  std::uint64_t position_ = 0;
  std::string error_;
  int errno_ = 0;
  bool refused_input_ = false;
  // Identities (device, inode) of the inputs, taken at Begin().
  struct Identity {
    dev_t device;
    ino_t inode;
  };
  std::vector<Identity> inputs_;
};

// Writes `bytes` as the whole content of `path` (Begin, Write, Commit).
// False with `error` ("path: cause") set when it was not put in place.
bool WriteWholeFile(const std::string& path, const void* bytes, std::size_t length,
                    std::string* error, const WholeFile::Options& options = {});

// Copies the regular file `source` as the whole content of `target` (never
// onto `source` itself), with the source's permissions less the umask.
// False with `error` set when it was not put in place.
bool CopyWholeFile(const std::string& source, const std::string& target, std::string* error,
                   const WholeFile::Options& options = {});

// True when `name` is how this piece names a temporary file.
bool IsWholeFileTemporaryName(const std::string& name);

}  // namespace common
