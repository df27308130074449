/*
 * Reads the archive through one piece-sized buffer, holds the zlib stream reused from record to
 * record, and inflates a record's pieces into its file. Next hands out views into that buffer,
 * valid only until the next Fill. position_ follows the file offset so Skip can seek past bytes
 * the buffer does not hold. StartStream must come before each record's first InflatePiece, and
 * DropStream discards a stream left part-way.
 */
#include "client/job/gar_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/posix_io.h"

namespace client::core::gar {
namespace {

voidpf ZeroedAlloc(voidpf, uInt items, uInt size) { return std::calloc(items, size); }

void ZeroedFree(voidpf, voidpf block) { std::free(block); }

}  // namespace

int HostFile::Close() {
  int status = 0;
  // fd_ is set to -1, so a second Close returns 0 without closing anything.
  if (fd_ >= 0) {
    status = ::close(fd_);
    fd_ = -1;
  }
  return status;
}

std::pair<const unsigned char*, std::size_t> ArchiveReader::Next(std::size_t most) {
  // End of file and a read error both give an empty result.
  if (begin_ == end_ && !Fill()) {
    return {nullptr, 0};
  }
  std::size_t count = std::min(most, end_ - begin_);
  const unsigned char* at = piece_ + begin_;
  begin_ += count;
  position_ += count;
  return {at, count};
}

bool ArchiveReader::Read(void* out, std::size_t count) {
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

bool ArchiveReader::Skip(std::uint64_t count) {
  // Fails without moving when count exceeds left().
  if (count > left()) {
    return false;
  }
  std::size_t held = end_ - begin_;
  if (count <= held) {
    begin_ += static_cast<std::size_t>(count);
    position_ += count;
    return true;
  }
  // Past the buffered bytes the buffer is dropped and the file is sought to the new absolute
  // offset: 10 held bytes and a skip of 100000 seek to the old position_ plus 100000.
  position_ += count;
  begin_ = end_ = 0;
  return ::lseek(fd_, static_cast<off_t>(position_), SEEK_SET) >= 0;
}

bool ArchiveReader::Fill() {
  for (;;) {
    const ssize_t got = common::RetryOnEintr([&] { return ::read(fd_, piece_, kGarPieceBytes); });
    if (got <= 0) {
      return false;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }
}

bool Extraction::StartStream() {
  // A reset keeps the stream's memory; a failed reset falls through to ending the stream and
  // initialising a fresh one.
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

void Extraction::DropStream() {
  if (stream_ready) {
    zlib.end(&stream);
    stream_ready = false;
  }
}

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
    // The running total is checked before the chunk is written: with size 100 and 150 bytes
    // produced, none of those 150 reach the file.
    if (*written > size) {
      return kGarWrongSize;  // stop before a hostile record fills the device
    }
    // A negative out inflates and counts without writing anything.
    if (produced > 0 && out >= 0 && !common::WriteAll(out, x.output.get(), produced)) {
      return kGarWriteError;
    }
  } while (stream.avail_out == 0);
  // Input left over once inflation stalls means the piece did not inflate cleanly.
  return stream.avail_in != 0 ? kGarInflateError : kGarOk;
}

}  // namespace client::core::gar
