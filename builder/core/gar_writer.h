// The GAR application archive: one record per file of a folder tree, read
// by the update client into the terminal's "\Application" folder.
//
// Record (little-endian integers, no header, index or end marker):
//   u16 name length | name, 8-bit, no NUL ("\Application\" + folder path
//   below the source folder, each level ended by "\", + file name) |
//   u32 uncompressed size | u32 compressed size | compressed data
// The data is one zlib stream at level 6 ended by a full flush and never
// finished (no final block, no Adler-32 trailer): the client inflates it in
// pieces and takes the end of a finished stream as an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "builder/core/builder_state.h"

namespace builder::core {

enum GarStatus : std::int32_t {
  kGarCannotCreate = -3,  // archive not creatable, or a source file not openable
  kGarNoMemory = -4,
  kGarReadFailed = -5,      // a source file cannot be read whole (or passes 4 GiB)
  kGarNoOutputMemory = -6,  // no memory for a file's compressed output
  kGarCompressFailed = -7,
  kGarWriteFailed = -8,  // a write to the archive failed or was short
  kGarNoFolder = -9,     // the source, or a folder in it, cannot be listed
};

// Names the client cannot take apart as the file they are: longer than its
// 1023-byte limit.
inline constexpr std::size_t kGarNameMax = 1023;

// Packs `sourceFolder` depth first (names in byte order, so two runs over
// the same tree give the same archive) into `archivePath`.  Folders whose
// names start with "." are skipped, files whose names start with "." are
// packed; links to folders are not followed.  The archive is written to a
// unique temporary file beside it and renamed into place only when every
// record is written, so a failed build leaves no partial archive and an
// older archive at that path untouched.  When the archive lies inside the
// source folder it is not packed into itself.  A file name holding "\" or a
// control character is refused (-3, the path in `lastErrorText`): on the
// terminal it would name another file, or a folder outside "\Application".
// 0 or a GarStatus, with the file concerned in `lastErrorText`.
std::int32_t BuildGar(BuilderState& state, const std::string& sourceFolder,
                      const std::string& archivePath);

// The archive path of the GAR dialog and of -W: the destination folder
// (without the text after a dot in its last part) + "/" + the source
// folder's last part (without the text after its last dot) + ".gar".
std::string GarArchivePath(std::string_view sourceFolder, std::string_view destinationFolder);

}  // namespace builder::core
