// Package generation: the open project and the package settings become the
// response file, the launch line, and either the package file (".apf") or
// the local-mode layout; bitmap rows are converted to record text on the
// way by the program folder's raw2rec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "builder/core/builder_state.h"

namespace builder::core {

// The converter in the program folder.
inline constexpr const char* kBitmapConverter = "raw2rec";
// Flash partition index of the splash screen in the converter's header record.
inline constexpr const char* kSplashPartitionIndex = "0x1d";

// The record text beside a bitmap: same drive, folder and name, ".hex".
std::string RecordTextPath(std::string_view bitmapPath);

// Converts one bitmap with "raw2rec -p 0x1d <bitmap> <record text>": 0;
// 129 when raw2rec cannot be started (its start error in `lastErrorCode`);
// 128 with the record text path when it fails.  raw2rec writes into a
// unique temporary file beside the record text, which replaces the record
// text only after a clean exit, so a failed conversion never leaves a cut
// record text that a later generation would take for a good one.
std::int32_t ConvertBitmapRow(BuilderState& state, const std::string& bitmapPath);

// The menu conversion of several bitmaps: each in order, beside its
// bitmap, stopping at the first failure with its status (128 or 129).
std::int32_t ConvertBitmaps(BuilderState& state, const std::vector<std::string>& bitmapPaths);

// The generator of batch -G and of both generation commands.  Returns 0 or
// the status of the first failure, with its detail in `lastErrorText` and
// `lastErrorCode`.  It refuses a missing or unsafe package name (101, 131:
// the name becomes a folder and file names on the server and the terminal)
// and a row whose partition type the device type does not know (132, the
// type name in `lastErrorText`: the client would otherwise flash the image
// as type 0), and with Include Images fails with 3 on an image it cannot
// read, since a package that left it out would still name it in its
// response file.  A failure leaves the response file with
// the lines written so far, and removes the package of that name that an
// earlier run left in the output folder (the shortcut always, the package
// file and descriptor in package-file mode), so that nothing beside the
// unfinished response file passes for a whole package.  The project's rows
// are left as they were.  Rows that follow a row whose image reboots the
// terminal as soon as it is written are named in `generationWarning` (see
// RebootOrderWarning); the package is made all the same.
std::int32_t GeneratePackage(BuilderState& state);

// The rows a terminal never writes because an earlier row's image makes the
// flash library reboot the terminal at once (the OS image, and codes above
// the targets' own), with that row named; empty when there are none.
// Application archives and fetched-only files are not flashed, so they
// reboot nothing.
std::string RebootOrderWarning(const BuilderState& state);

}  // namespace builder::core
