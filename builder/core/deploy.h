// FTP deployment: puts a generated package on the server that the
// device-management agent and the update client use.
//
// Server layout, with P the package directory ending in its separator S:
//   P + packageName + ".apd"          the package descriptor
//   P + packageName + S + file name   every installed component and every
//                                     included partition image, flat
// The descriptor goes up last, after every file of the package folder, so
// an agent that finds a descriptor never finds a half-filled folder.
//
// One deploy of a package runs at a time: each takes a lock folder beside
// the package ("P/.packageName.lock") with MKD before its first change and
// removes it on its way out; a deploy that finds it ends with 133.
//
// The server address is a host name or address, optionally followed by
// ":port" ("[v6 address]:port" for IPv6); without a port it is 21.
#pragma once

#include <cstdint>
#include <string>

#include "builder/core/builder_state.h"

namespace builder::core {

// Installs the package held in `state.package` (read from its package file
// by the caller) with the server, user, password and package directory of
// `state.settings`; with `installImages` also the project's partition
// images.  0 without doing anything when `packageName` is empty.  Called by
// batch -I and by the menu command's wait-dialog worker.
std::int32_t InstallPackage(BuilderState& state);

// What to do about a deploy lock the last deploy left (`deployLockLeft`).
std::string DeployLockLeftNote(const std::string& lockPath);

// Sets `serverPath` of every component of `state.package` from
// `serverPackageDir` and `packageName`.  Also used by batch -D before the
// descriptor is written.
void ComputeServerPaths(BuilderState& state);

// The descriptor, then every installed component (type 0) and included
// partition image (type 4) of `record`, copied out of `packageFilePath`.
// The descriptor reaches `descriptorServerPath` only once everything else
// is on the server.
std::int32_t UploadPackage(BuilderState& state, const PackageRecord& record,
                           const std::string& packageFilePath,
                           const std::string& descriptorServerPath, const std::string& server,
                           const std::string& user, const std::string& password);

// Every partition row's image into `packageFolderPath`, under the name the
// response file gives it (for a converted bitmap, its record text), under
// the package's deploy lock.  The package's descriptor is taken off first
// and not put back: an agent finds no package rather than a descriptor
// beside images it does not describe; a whole deploy publishes it again.
std::int32_t UploadImages(BuilderState& state, const std::string& packageFolderPath,
                          const std::string& server, const std::string& user,
                          const std::string& password);

}  // namespace builder::core
