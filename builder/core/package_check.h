// The package check: what a terminal of the project's device type would
// refuse, or damage itself with, found on the desktop before the package
// leaves it.  Both front ends reach it through the operations: generation
// runs it once the rows' images are final (bitmaps converted) and before
// anything is written beside the response file, the deploy runs it before
// the first connection to the server.
//
// Promise: a package that passes meets every limit below as the clients and
// the flash library of the device type apply them; one that fails gets a
// status of its own, with `lastErrorText` naming the row (or the project
// file or the setting), the limit and what to do, and the operation then
// publishes nothing.  A package that is legal but most likely not what was
// meant passes with a text in `packageWarning` (empty otherwise), which the
// batch prints on standard error and the window shows in its status bar.
//
// The rules, with the device type's own limits:
//  - the project file's sections are [Package] and [Partitions] (a misspelt
//    one loses what it holds; 142), and it has rows (141);
//  - at most 20 rows: the clients' response-entry table (140);
//  - each image's name fits the client's name field (199 characters) and
//    holds no blank or control character, where the client's reader cuts
//    it (145);
//  - each image's size fits the response file's 32-bit size, and a flashed
//    one the client's image buffer (1 GiB) (144);
//  - each image of a row whose type the board's partition table places
//    lies inside that partition of the device type's board: a CE image's
//    declared range and records, or (plain or gzip-compressed) record text's
//    header partition, header size and data (143);
//  - a device type whose client is told its own folder (-q) gets one when
//    the package holds an application archive, which the client unpacks
//    with the zlib in that folder (146);
//  - at a deploy: the package folder on the server (-F) holds no control
//    character and leaves the package's paths within what a client builds
//    (199 characters) (147); none at all, or no images uploaded (-I 0),
//    warns.
#pragma once

#include <cstdint>
#include <string>

#include "builder/core/builder_state.h"

namespace builder::core {

enum class CheckStage { kGeneration, kDeploy };

// The response-entry table of every client build.
inline constexpr std::size_t kClientEntriesMax = 20;
// Longest image name a response entry holds.
inline constexpr std::size_t kClientNameMax = 199;
// Longest remote path a client builds (folder, separators and name).
inline constexpr std::size_t kClientRemotePathMax = 199;
// The largest image buffer a client allocates.
inline constexpr std::uint64_t kClientBufferMax = 0x40000000;

// Runs every rule of `stage` on the open project and the settings; 0 or the
// first failure's status with its explanation in `lastErrorText`.  Sets
// `packageWarning` either way.
std::int32_t CheckPackage(BuilderState& state, CheckStage stage);

// The partition types the project's device type takes, for a message on a
// misspelt one: " (the partition types of KT61 are OS, Splash, ...)", or
// empty when the project has no device type.
std::string ValidPartitionTypes(const BuilderState& state);

// The board whose flash library the device type's terminals run ('a', 'b'
// or 'c'), or '\0' for a device type this builder knows no board of (its
// images' places are then not checked).
char BoardOfDeviceType(std::string_view deviceName);

}  // namespace builder::core
