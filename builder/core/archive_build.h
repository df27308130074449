// Application archives built from a folder: the CAR image through the
// outside tool "carbuild.exe" of the program folder, and batch -W, which
// builds a GAR or a CAR archive while the command line is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "builder/core/builder_state.h"

namespace builder::core {

enum ArchiveStatus : std::int32_t {
  kStatusFolderRequired = 120,
  kStatusImageRequired = 121,
  kStatusNotCar = 122,
  kStatusArchiveFailed = 123,
  kStatusEmptyFile = 124,
  kStatusEmptyFolder = 125,
};

inline constexpr const char* kCarTool = "carbuild.exe";

// The GAR command is offered only when the program folder holds both zlib
// libraries, the desktop's and the one the package ships to the terminal.
bool CanBuildGar(const BuilderState& state);

// The CAR dialog's input: 120 without a root folder, 121 without an image
// file, 122 when the image file's extension is not ".car" (any case); an
// image file without extension gets ".car".  0 when the build may start.
std::int32_t CheckCarInput(const std::string& rootFolder, std::string& imageFile);

// Decides on the first entry of a depth-first walk (names in byte order)
// that settles it: 1 for a file with data; 124 for an empty file, 126 for a
// file that cannot be opened or sized, 125 for a folder with nothing that
// counts (each with the path in `lastErrorText`).  Folders whose names
// start with "." do not count.
std::int32_t CheckCarFolder(BuilderState& state, const std::string& folder);

// Checks the root folder, then runs `programFolder` + "carbuild.exe" with
// the root folder and a file written aside beside the image file
// (common/whole_file.h) as two arguments; the image is put in place whole
// only when the tool ends 0, so a failed build keeps an earlier image.
// 0, 123 (the tool failed or cannot start, its start error in
// `lastErrorCode`), or a check status.
std::int32_t BuildCar(BuilderState& state, const std::string& rootFolder,
                      const std::string& imageFile);

// Batch -W: "<kind>;<input>;<output>" with kind "G" (GAR: source folder and
// destination folder) or "C" (CAR: root folder and image file), in either
// case.  Returns 0 or the build's status, so that a failed archive cannot
// end a batch run as success: 123 for a failed GAR build (its own negative
// code goes to `lastErrorCode`), the CAR statuses as they are, and 20 for a
// specification that names no kind or lacks a ";".
std::int32_t BuildArchiveBatch(BuilderState& state, std::string_view specification);

}  // namespace builder::core
