/*
 * Writes a package record's descriptor in one pass through a PackageOutput over a file opened by
 * an OutputStream. The fixed header comes first, then a count, then one entry per component that
 * is not a partition image. The output is committed only when every write succeeded.
 */
#include "builder/core/descriptor.h"

#include <unistd.h>

#include <cstdio>

#include "builder/core/output_stream.h"
#include "builder/core/package_stream.h"

namespace builder::core {

std::int32_t WriteDescriptor(BuilderState& state, const PackageRecord& record,
                             const std::string& path) {
  OutputStream output;
  std::FILE* file = output.Open(state, path);
  // Nothing has been written yet, so no partial file exists to clean up.
  if (file == nullptr) return kStatusOpenFailed;
  PackageOutput out(state, file, path);
  out.U16(kPackageFormatVersion);
  out.Text(record.headerVersion, width::kHeaderVersion);
  // An all-ones extraSize marks the size as unknown and writes 0; otherwise the two sizes are
  // summed, for example 1000 + 24 gives 1024.
  out.U32(record.extraSize == 0xFFFFFFFFu ? 0u : record.totalSize + record.extraSize);
  out.U8(record.configByte);
  out.U8(record.installMode);
  out.U8(record.packageType);
  out.U8(0);
  out.U8(1);
  out.Text(record.installCommand, width::kCommand);
  out.Text(record.uninstallCommand, width::kCommand);
  out.Text("", width::kReservedText2);
  out.Text(record.altStorageFolder, width::kAltStorageFolder);
  out.Text("", 0);
  out.Text("", 0);
  out.Text(record.packageKind, width::kPackageKind);
  out.Text("", 0);
  out.Text(record.reservedText4, width::kReservedText4);
  out.Text(record.optionText1, width::kOptionText);
  out.Text(record.optionText2, width::kOptionText);
  out.Text(record.optionText3, width::kOptionText);

  // The count comes before the entries, so it needs its own pass with the same filter as the
  // writing loop below; if the two filters ever differed, a reader would misparse the stream.
  std::uint16_t count = 0;
  for (const auto& component : record.components) {
    if (component.componentType != kComponentPartitionImage) ++count;
  }
  out.U16(count);
  for (const auto& component : record.components) {
    if (component.componentType == kComponentPartitionImage) continue;
    out.Text(component.serverPath, width::kServerPath);
    out.Text(component.devicePath, width::kDevicePath);
    // A component of type kComponentDescribedAsInstalled is recorded with kComponentInstalled's
    // value; every other type is written as it is.
    WriteComponentBytes(out, component,
                        component.componentType == kComponentDescribedAsInstalled
                            ? std::uint8_t{kComponentInstalled}
                            : component.componentType);
    for (const auto* text : {&component.componentText, &component.dateText, &component.sizeText}) {
      out.Text(*text, width::kComponentText);
    }
    WriteOptionChars(out, component);
  }
  // Put in place only whole; a failed write keeps an earlier descriptor.
  if (out.status() == 0 && !output.Commit(state)) return kStatusWriteFailed;
  // Any earlier write failure is returned here without committing.
  return out.status();
}

}  // namespace builder::core
