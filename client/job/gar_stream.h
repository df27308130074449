// What the walk over a GAR archive and its record writer share: a host
// descriptor closed on every path out, the archive read forward through one
// piece of memory, and the one inflate stream that serves every record.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "client/job/gar_extract.h"

namespace client::core::gar {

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
  int Close();

 private:
  int fd_ = -1;
};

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
  std::pair<const unsigned char*, std::size_t> Next(std::size_t most);
  // Exactly `count` bytes into `out`, or false.
  bool Read(void* out, std::size_t count);
  // Steps over `count` bytes; false when the archive holds fewer.
  bool Skip(std::uint64_t count);

 private:
  bool Fill();

  int fd_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;  // of the next byte handed out
  unsigned char* piece_;        // kGarPieceBytes
  std::size_t begin_ = 0;       // the bytes held, piece_[begin_, end_)
  std::size_t end_ = 0;
};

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
  bool StartStream();
  // Ends a stream left part-way, so that it is not reset into the next
  // record.
  void DropStream();
};

// Inflates one piece of a record's data into `out` (nowhere when it is -1:
// the check only counts), counting what it produced in `*written`.  The
// output piece is drained until inflate leaves room in it, whatever input
// is left: a file whose size is a multiple of the piece must not lose its
// last piece.
int InflatePiece(Extraction& x, const unsigned char* piece, std::size_t count, std::uint32_t size,
                 int out, std::uint64_t* written);

}  // namespace client::core::gar
