// rlcab: extracts every file of a cabinet on a terminal's file system, the
// way the package installer does (folders made below the target first).
//
//   rlcab FS_ROOT CABINET FOLDER
//
// FS_ROOT is the host folder of the terminal's file system; CABINET and
// FOLDER are device paths in it ("\Temp\app.car", "\application").  Prints
// one line per file; exit code 0 when every file was extracted.
#include <cstdio>
#include <string>

#include "cabinet/cabinet.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/text.h"

namespace terminal = platform::device::terminal;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: rlcab FS_ROOT CABINET FOLDER\n");
    return 2;
  }
  terminal::FileSystem files(argv[1]);
  terminal::RealClock clock;
  cabinet::TerminalCabinetSystem system(files, clock, [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
  cabinet::CabinetReader reader(system);
  const std::wstring folder = terminal::FromUtf8(argv[3]);
  cabinet::CabHandle cab = nullptr;
  cabinet::HRESULT hr = reader.CabOpen(terminal::FromUtf8(argv[2]), &cab);
  if (hr != cabinet::kCabOk) {
    std::fprintf(stderr, "rlcab: cannot open %s (0x%08X)\n", argv[2], static_cast<unsigned>(hr));
    return 1;
  }
  int status = 0;
  wchar_t name[cabinet::kCabMaxNameChars];
  std::uint32_t size = cabinet::kCabMaxNameChars;
  for (hr = reader.CabFindFirst(cab, name, &size); hr == cabinet::kCabOk;
       size = cabinet::kCabMaxNameChars, hr = reader.CabFindNext(cab, name, &size)) {
    const std::wstring member(name);
    cabinet::HRESULT result = cabinet::kCabFail;
    if (cabinet::CabNameStaysInside(member)) {
      auto cut = member.rfind(L'\\');
      if (cut != std::wstring::npos) {
        files.CreateDirectory(folder + L"\\" + member.substr(0, cut));
      }
      result = reader.CabExtract(cab, member.c_str(), folder.c_str());
    }
    std::printf("%s 0x%08X\n", terminal::ToUtf8(member).c_str(), static_cast<unsigned>(result));
    if (result != cabinet::kCabOk) {
      status = 1;
    }
  }
  reader.CabClose(cab);
  return status;
}
