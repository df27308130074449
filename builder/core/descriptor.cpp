#include "builder/core/descriptor.h"

#include <unistd.h>

#include <cstdio>

#include "builder/core/package_stream.h"

namespace builder::core {

std::int32_t WriteDescriptor(BuilderState& state, const PackageRecord& record,
                             const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    state.SetError(path);
    return kStatusOpenFailed;
  }
  PackageOutput out(state, file, path);
  out.U16(kPackageFormatVersion);
  out.Text(record.headerVersion, 100);
  out.U32(record.extraSize == 0xFFFFFFFFu ? 0u : record.totalSize + record.extraSize);
  out.U8(record.configByte);
  out.U8(record.installMode);
  out.U8(record.packageType);
  out.U8(0);
  out.U8(1);
  out.Text(record.installCommand, 255);
  out.Text(record.uninstallCommand, 255);
  out.Text("", 49);
  out.Text(record.altStorageFolder, 255);
  out.Text("", 0);
  out.Text("", 0);
  out.Text(record.packageKind, 1);
  out.Text("", 0);
  out.Text(record.reservedText4, 255);
  out.Text(record.optionText1, 1);
  out.Text(record.optionText2, 1);
  out.Text(record.optionText3, 1);

  std::uint16_t count = 0;
  for (const auto& component : record.components) {
    if (component.componentType != kComponentPartitionImage) ++count;
  }
  out.U16(count);
  for (const auto& component : record.components) {
    if (component.componentType == kComponentPartitionImage) continue;
    out.Text(component.serverPath, 256);
    out.Text(component.devicePath, 255);
    out.U8(component.componentType == kComponentDescribedAsInstalled
               ? std::uint8_t{kComponentInstalled}
               : component.componentType);
    out.U8(component.eraseMode);
    out.U8(component.textMode);
    out.U8(component.reservedByte1);
    out.U8(component.reservedByte2);
    out.U8(component.altStorage);
    for (const auto* text : {&component.componentText, &component.dateText, &component.sizeText,
                             &component.optionChar1, &component.optionChar2, &component.optionChar3,
                             &component.optionChar4, &component.optionChar5, &component.optionChar6,
                             &component.optionChar7}) {
      out.Text(*text, 19);
    }
  }
  const std::int32_t status = out.Close();
  if (status != 0) ::unlink(path.c_str());
  return status;
}

}  // namespace builder::core
