// Puts a file where there is none, whole: it is written aside through
// WholeFile (its temporary name, synced, removed on an error, a signal or an
// exit) and published by a hard link, which fails when the path is taken.
// So the path never holds half a file, and of two processes that make it at
// once exactly one succeeds; the other is told the path was taken and the
// first one's file stays.  For files that are made once and then only read:
// a key, a certificate, an entry of a table that its owner replaces.
#pragma once

#include <cstddef>
#include <string>

#include "common/whole_file.h"

namespace common {

// False with `*error` ("path: cause") set when the file was not put in
// place; `*taken` (when given) then tells whether something was already at
// the path.
bool WriteNewWholeFile(const std::string& path, const void* bytes, std::size_t length,
                       std::string* error, bool* taken = nullptr,
                       const WholeFile::Options& options = {});

}  // namespace common
