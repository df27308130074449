/*
 * Creates a file only where no file exists. It writes the file under WholeFile's temporary name,
 * syncs it, then hard-links it to the destination. The link fails with EEXIST when another process
 * got there first, and `taken` reports that. Abandon then drops the temporary name whether the
 * link succeeded or failed.
 */
#include "common/new_whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common {

bool WriteNewWholeFile(const std::string& path, const void* bytes, std::size_t length,
                       std::string* error, bool* taken, const WholeFile::Options& options) {
  if (taken != nullptr) *taken = false;
  const auto fail = [&](int cause) {
    if (error != nullptr) *error = path + ": " + std::strerror(cause);
    if (taken != nullptr) *taken = cause == EEXIST;
    return false;
  };
  // This only saves a write when the path is already taken; the link below still settles a race.
  if (::access(path.c_str(), F_OK) == 0) return fail(EEXIST);
  WholeFile file;
  if (!file.Begin(path, options) || !file.Write(bytes, length)) {
    if (error != nullptr) *error = file.error();
    return false;
  }
  if (file.is_stream()) {
    file.Abandon();
    return fail(EEXIST);
  }
  if (::fsync(file.fd()) != 0 ||
      ::link(file.written_path().c_str(), file.destination().c_str()) != 0) {
    const int cause = errno;
    file.Abandon();
    return fail(cause);
  }
  // The link holds the file; the temporary name goes.
  file.Abandon();
  return true;
}

}  // namespace common
