// Any archive: extraction ends with one of its codes, writes nothing outside
// "\Application", and the check never passes an archive whose headers the
// install then finds cut short.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/job/fuzz/fuzz_scratch.h"
#include "client/job/gar_extract.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Root() { return client::core::fuzz::Scratch("romlift-gar-fuzz"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fs::remove_all(Root());
  fs::create_directories(Root() / "fs" / "Temp");
  platform::device::terminal::FileSystem files(Root() / "fs");
  files.WriteFile(L"\\Temp\\zlibce.dll", "library");
  files.WriteFile(L"\\Temp\\a.gar", std::string_view(reinterpret_cast<const char*>(data), size));
  client::core::GarEnvironment environment{files};
  int checked = client::core::CheckGar(environment, L"\\Temp\\a.gar", L"\\Temp\\");
  int installed = client::core::InstallGar(environment, L"\\Temp\\a.gar", L"\\Temp\\");
  if (installed > 0 || installed < client::core::kGarCutShort) {
    __builtin_trap();
  }
  // Lengths and names are all the check reads, so an install may still fail
  // on data or on the device, but never on a header the check passed.
  if (checked == client::core::kGarOk && installed == client::core::kGarCutShort) {
    __builtin_trap();
  }
  for (const auto& entry : fs::directory_iterator(Root() / "fs")) {
    std::string name = entry.path().filename().string();
    for (char& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (name != "temp" && name != "application") {
      __builtin_trap();
    }
  }
  if (fs::exists(Root() / "fs" / "Temp" / "a.gar") == false) {
    __builtin_trap();
  }
  return 0;
}
