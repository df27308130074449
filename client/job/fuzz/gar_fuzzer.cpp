// Any archive: extraction ends with one of its codes, writes nothing outside
// "\Application", and the check never passes an archive whose headers the
// install then finds cut short.  Installed beside the folder and moved in,
// it succeeds where the install in place does and leaves the same tree;
// where it fails, nothing of it is left.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "client/job/fuzz/fuzz_scratch.h"
#include "client/job/gar_extract.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Root() { return client::core::fuzz::Scratch("romlift-gar-fuzz"); }

// What lies below a host folder: each path and its bytes ("/" for a folder).
std::map<std::string, std::string> Tree(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(folder)) {
    return tree;
  }
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string name = entry.path().lexically_relative(folder).generic_string();
    if (entry.is_directory()) {
      tree[name] = "/";
    } else {
      std::string bytes;
      if (FILE* in = std::fopen(entry.path().c_str(), "rb")) {
        char piece[4096];
        for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, in)) > 0;)
          bytes.append(piece, got);
        std::fclose(in);
      }
      tree[name] = bytes;
    }
  }
  return tree;
}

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
  const auto in_place = Tree(Root() / "fs" / "Application");
  fs::remove_all(Root() / "fs" / "Application");
  int staged = client::core::StageGar(environment, L"\\Temp\\a.gar", L"\\Temp\\");
  if (staged != client::core::kGarNoRoomBeside &&
      (staged == client::core::kGarOk) != (installed == client::core::kGarOk)) {
    __builtin_trap();
  }
  if (staged == client::core::kGarOk) {
    if (client::core::CommitStagedGar(environment) != client::core::kGarOk ||
        Tree(Root() / "fs" / "Application") != in_place) {
      __builtin_trap();
    }
  } else if (fs::exists(Root() / "fs" / "Application")) {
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
