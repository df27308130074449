// The rest of the package module: routines that no command of the builder
// reaches today but that belong with the package record (reading a
// descriptor back, the component files of a record, and the package listing
// of earlier versions with its device and OS name conversion).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "builder/core/builder_state.h"
#include "builder/core/package_file.h"

namespace builder::core {

// Reads a package descriptor into `record` (cleared first): 0, 1 (cannot
// open), 3 (short, over-long text) or 4 (version above 3).  Entries are
// components with their server and device paths; the total size lands in
// `totalSize` with `extraSize` 0.
std::int32_t ReadDescriptor(BuilderState& state, PackageRecord& record, const std::string& path);
std::int32_t ReadDescriptorStream(BuilderState& state, PackageRecord& record, InputStream& in,
                                  std::string_view errorPath);

// 0 when every component's `localPath` opens for reading, else 1 with it.
std::int32_t CheckComponentFiles(BuilderState& state, const PackageRecord& record);
// Deletes every component's `localPath`; missing files are no error.
void DeleteComponentFiles(const PackageRecord& record);
// Copies the bytes of every component of type 0 or 4 out of the package
// file into its `localPath`: 0, 1 when a target cannot be created (or has
// no path), 2 or 3 from the copy.
std::int32_t ExtractComponentFiles(BuilderState& state, const PackageRecord& record,
                                   const std::string& packagePath);

bool IsNotVersion3(const PackageRecord& record);
std::int32_t WritePackageFileNoSource(BuilderState& state, const PackageRecord& record,
                                      const std::string& path);

// Earlier name lists: split at ",", at most 50 names of at most 19
// characters (otherwise the result is empty); known names are replaced by
// the model or OS codes they stand for, unknown ones dropped.
std::string ConvertDeviceList(std::string_view list);
std::string ConvertOsList(std::string_view list);

// The package listing, version 3: the package file's header without the
// version text, then per component its local path, device path, six bytes,
// ten texts (date and size empty) and size, without the bytes.  The reader
// also takes versions 1 (no header texts after the uninstall command, no
// entry texts) and 2 (device and OS lists in the earlier names).
std::int32_t WritePackageListing(BuilderState& state, const PackageRecord& record,
                                 const std::string& path);
std::int32_t ReadPackageListing(BuilderState& state, PackageRecord& record,
                                const std::string& path);

}  // namespace builder::core
