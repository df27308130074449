// One way to read a whole file that a program takes as its settings, a
// registry, an event log, a password or a list of faults: never more than a
// largest size the caller states.
//
// - A file past its largest size is refused, naming it; at most that size
//   and one byte are read, so a file that never ends (a device such as
//   /dev/zero, a FIFO fed without end) costs no more than a file of the
//   largest size.
// - A folder is refused naming it, as is any read that fails ("PATH: cause").
// - A missing file is told apart (kMissing), since most callers take it as
//   empty.
// - Opening never waits: a FIFO nobody writes into reads as empty.
// Messages name the path as the caller gave it.
#pragma once

#include <cstddef>
#include <string>

namespace common {

enum class BoundedRead {
  kRead,     // `*text` holds the whole file
  kMissing,  // nothing at that path (`*error` says so)
  kFailed,   // a folder, a file past `limit`, or a read error (`*error` says which)
};

// Reads the whole of `path` into `*text`.  `what` names the file's role in
// the message about a file past `limit` ("PATH is larger than LIMIT bytes,
// the most WHAT holds").
BoundedRead ReadBoundedFile(const std::string& path, std::size_t limit, const char* what,
                            std::string* text, std::string* error);

// Reads from `fd` up to and without the first line feed (a carriage return
// before it is kept) or the end of the input, never more than `limit`
// bytes.  False with `*error` set when no line ended within `limit` bytes
// or the read failed; true at the end of the input with `*line` as read
// (empty when nothing was there).
bool ReadBoundedLine(int fd, std::size_t limit, std::string* line, std::string* error);

// "1 MiB", "64 KiB", "300 bytes": a largest size as messages give it.
std::string SizeText(std::size_t bytes);

}  // namespace common
