// rlcab: extracts every file of a cabinet on a terminal's file system, the
// way the package installer does (the target folder, and the folders below
// it that the files name, made first).
//
//   rlcab FS_ROOT CABINET FOLDER
//
// FS_ROOT is the host folder of the terminal's file system; CABINET and
// FOLDER are device paths in it ("\Temp\app.car", "\application").  Prints
// one line per file; exit code 0 when every file was extracted.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cabinet/cabinet.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/text.h"

namespace terminal = platform::device::terminal;

namespace {

constexpr const char kUsage[] =
    "usage: rlcab FS_ROOT CABINET FOLDER\n"
    "  FS_ROOT  the host folder of the terminal's file system\n"
    "  CABINET  the cabinet's device path, for example \"\\Temp\\app.car\"\n"
    "  FOLDER   the device folder to extract into, made when missing, for example "
    "\"\\application\"\n";

// Why a cabinet cannot be opened, in the host's words: the host file it
// stands for, and what the system says of it.
std::string WhyNotOpened(const terminal::FileSystem& files, const std::wstring& cabinet) {
  const auto host = files.Resolve(cabinet);
  if (!host) return "the path leaves the terminal's file system";
  struct stat info {};
  std::string reason;
  if (::stat(host->c_str(), &info) != 0) {
    reason = std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    reason = "a folder, not a file";
  } else {
    reason = "not a cabinet this reader takes";
  }
  return host->string() + ": " + reason;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "-h" || argument == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Device paths begin with "\" and host folders seldom with "-": one
    // that does is an option this program does not have.
    if (argument.size() > 1 && argument.front() == '-') {
      std::fprintf(stderr, "rlcab: option not understood: %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  if (argc != 4) {
    std::fprintf(stderr, "rlcab: %s\n%s",
                 argc < 4 ? "FS_ROOT, CABINET and FOLDER are all needed" : "too many arguments",
                 kUsage);
    return 2;
  }
  terminal::FileSystem files(argv[1]);
  terminal::RealClock clock;
  cabinet::TerminalCabinetSystem system(files, clock, [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
  cabinet::CabinetReader reader(system);
  const std::wstring folder = terminal::FromUtf8(argv[3]);
  const std::wstring cabinetPath = terminal::FromUtf8(argv[2]);
  cabinet::CabHandle cab = nullptr;
  cabinet::HRESULT hr = reader.CabOpen(cabinetPath, &cab);
  if (hr != cabinet::kCabOk) {
    std::fprintf(stderr, "rlcab: cannot open %s (0x%08X): %s\n", argv[2], static_cast<unsigned>(hr),
                 WhyNotOpened(files, cabinetPath).c_str());
    return 1;
  }
  // Every file lands in the target folder, the first ones as much as those
  // in subfolders: the folder is made before any of them.
  if (!files.CreateDirectory(folder)) {
    const auto host = files.Resolve(folder);
    std::fprintf(stderr, "rlcab: cannot make the folder %s%s%s\n", argv[3],
                 host ? " at " : " (it leaves the terminal's file system)",
                 host ? host->c_str() : "");
    reader.CabClose(cab);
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
