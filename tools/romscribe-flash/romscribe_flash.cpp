// romscribe-flash: hands one image file to the terminal's flash-update
// driver the way the update client does (the client's flash back-end layer
// over RSX1:, whose back-end is the staged \Windows\RomScribe.dll).
//
//   romscribe-flash <image file> <partition type code>
//
// The terminal is the one ROMLIFT_TERMINAL names.  Prints the post-update
// action and the result ("discarded" for a power-micro or battery image that
// a board without either reads and drops); exit code 0 when the library took
// the image, 1 when not (the status and the reason go to the standard error
// and the event log), 2 on a usage or set-up error.  When the region asks for
// a reboot now the terminal resets and the program ends there (see the event
// log).
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "client/job/flash_backend.h"
#include "client/targets/reference_profile.h"
#include "common/flash_status_reason.h"
#include "common/partition.h"
#include "common/posix_io.h"
#include "flashlib/terminal_services.h"
#include "platform/device/romscribe_backend/romscribe_backend.h"
#include "platform/device/terminal/terminal.h"

namespace terminal = platform::device::terminal;

namespace {

constexpr const char* kUsage = "usage: romscribe-flash <image file> <partition type code>\n";

// The partition type codes and the names the client gives them.
std::string ValidTypes() {
  std::string list;
  for (int type = 0; type <= 30; ++type) {
    const std::string_view name =
        client::core::RegionName(type, client::targets::kReference.region_trace_names);
    if (name == "Unknown") continue;
    list += (list.empty() ? "" : ", ") + std::to_string(type) + " " + std::string(name);
  }
  return list + "; 16 to 30 have no name";
}

// Says what failed on the standard error and in the terminal's event log.
void ReportFailure(const terminal::Terminal& device, const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  device.events().Append("romscribe-flash", what);
}

// Reads `size` bytes from the start of `fd` into the chunks of `table`, in
// as few calls as the system allows; false when the file holds fewer.
bool ReadInto(int fd, const common::LARGE_BUFFER_ENTRY* table, std::uint32_t size) {
  std::vector<iovec> pieces;
  for (std::uint64_t left = size; left > 0 && table->lpvBuffer != nullptr; ++table) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, table->dwSize));
    pieces.push_back({table->lpvBuffer, n});
    left -= n;
  }
  std::uint64_t done = 0;
  std::size_t next = 0;
  while (done < size && next < pieces.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - next, IOV_MAX));
    const ssize_t n = common::RetryOnEintr(
        [&] { return preadv(fd, pieces.data() + next, count, static_cast<off_t>(done)); });
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
    // Step past what was read; a piece read in part goes on from there.
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      iovec& piece = pieces[next];
      const std::size_t take = std::min(left, piece.iov_len);
      piece.iov_base = static_cast<std::uint8_t*>(piece.iov_base) + take;
      piece.iov_len -= take;
      left -= take;
      if (piece.iov_len == 0) ++next;
    }
  }
  return done == size;
}

// Closes a descriptor when main returns, whichever way.
struct CloseOnReturn {
  int fd;
  ~CloseOnReturn() { close(fd); }
};

// The command line: the image file and the partition type code; the exit
// code 2 when it is wrong.
struct Arguments {
  const char* image;
  std::int32_t type;
};
std::optional<Arguments> ParseArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      std::fprintf(stderr, "romscribe-flash: option %s not understood\n%s", argv[i], kUsage);
      return std::nullopt;
    }
  }
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return std::nullopt;
  }
  char* end = nullptr;
  const long type = std::strtol(argv[2], &end, 0);
  if (*argv[2] == '\0' || *end != '\0' || type < 0 || type > 30) {
    std::fprintf(stderr, "bad partition type code %s: the types are %s\n", argv[2],
                 ValidTypes().c_str());
    return std::nullopt;
  }
  return Arguments{argv[1], static_cast<std::int32_t>(type)};
}

// What the library's events say about the run that began at `from`: the
// image read and dropped, and the ranges left without what they held
// ("range 0x...-0x..." or "ranges 0x...-0x..., ..."; empty when none).
struct LibraryEvents {
  bool discarded = false;
  std::string unwritten;
};
LibraryEvents ReadLibraryEvents(const terminal::Terminal& device, std::size_t from, bool ram_region,
                                bool written) {
  LibraryEvents said;
  const auto events = device.events().ReadAll();
  for (std::size_t i = from; i < events.size(); ++i) {
    const std::string& text = events[i].text;
    if (events[i].source != "romscribe") continue;
    if (ram_region && written && text.starts_with(flashlib::kDiscardedImageEvent))
      said.discarded = true;
    const std::size_t at = text.find(" " + std::string(flashlib::kUnwrittenRangeEvent));
    if (!written && at != std::string::npos) said.unwritten = text.substr(0, at);
  }
  return said;
}

// Says on the standard error and in the event log why the image was not
// taken, and whether anything was erased.
void ReportNotWritten(const terminal::Terminal& device, const Arguments& args,
                      std::uint32_t image_size, std::int32_t status, bool ram_region,
                      const std::string& unwritten) {
  char code[16];
  std::snprintf(code, sizeof code, "%#010x", static_cast<unsigned>(status));
  const std::string what = std::string("flashing ") + args.image + " (" +
                           std::to_string(image_size) + " bytes) as " +
                           std::string(client::core::RegionName(
                               args.type, client::targets::kReference.region_trace_names));
  const std::string cause = std::string(code) + " (" + std::to_string(status) +
                            "): " + std::string(common::FlashStatusReason(status, ram_region));
  if (!unwritten.empty()) {
    ReportFailure(device,
                  what + " failed with error code " + cause + "; the " + unwritten +
                      (unwritten.starts_with("ranges ") ? " were erased and are not written"
                                                        : " was erased and is not written"));
  } else if (ram_region && status > 0) {
    // The power micro's or the battery's own programming failed.
    ReportFailure(device, what + " failed with error code " + cause);
  } else {
    ReportFailure(device, what + " was refused with error code " + cause + "; nothing was erased");
  }
}

// Hands the image in `table` to the library as the client does and says
// what became of it; the exit code.
int Update(const terminal::Terminal& device, client::core::FlashBackEndLayer& layer,
           const Arguments& args, common::LARGE_BUFFER_ENTRY* table, std::uint32_t image_size) {
  std::int32_t action = 0;
  // A board with nothing to program a power-micro or battery image into
  // reads it and drops it; a failure after an erase leaves a range blank.
  // Only the library's events say so.
  const bool ram_region = (common::RegionMask(args.type) & common::kRegionRamPath) != 0;
  const std::size_t events_before = device.events().ReadAll().size();
  const bool written = layer.USL_UpdateRegion(args.type, table, image_size, &action) == 1;
  const LibraryEvents said = ReadLibraryEvents(device, events_before, ram_region, written);
  if (said.discarded) {
    std::printf(
        "discarded action %d: the flash library read the image and dropped it (this board has no "
        "power micro or battery it programs)\n",
        action);
  } else if (written) {
    std::printf("written 1 action %d\n", action);
  } else {
    // A request that failed did not reboot: no post-update action ran.
    std::printf("written 0\n");
    ReportNotWritten(device, args, image_size, layer.last_flash_status(), ram_region,
                     said.unwritten);
  }
  return written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> args = ParseArguments(argc, argv);
  if (!args) return 2;
  // The image is read straight into the library's own buffer below: no
  // other copy of it in this process.
  const int in = open(args->image, O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (in < 0 || fstat(in, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > 0xFFFFFFFFLL) {
    std::fprintf(stderr, "cannot read %s\n", args->image);
    if (in >= 0) close(in);
    return 2;
  }
  const CloseOnReturn image_fd{in};
  const auto image_size = static_cast<std::uint32_t>(info.st_size);
  std::string error;
  auto device = terminal::Terminal::Open(terminal::Terminal::FolderFromEnvironment(), &error);
  if (!device) {
    std::fprintf(stderr, "no terminal: %s (set %s to a terminal folder)\n", error.c_str(),
                 terminal::Terminal::kFolderVariable);
    return 2;
  }
  auto script = device->LoadDriverScript(&error);
  if (!script) {
    std::fprintf(stderr, "driver script: %s\n", error.c_str());
    return 2;
  }
  const auto library = device->files().Resolve(L"\\Windows\\RomScribe.dll");
  auto back_end =
      library ? platform::device::romscribe_backend::RomScribeBackEnd::Load(*library, &error)
              : nullptr;
  if (!back_end) {
    std::fprintf(stderr, "RomScribe.dll not loaded: %s\n", error.c_str());
    return 2;
  }
  terminal::Rsx1StreamDevices devices(device->registry(), device->files(), *script, *back_end);
  client::core::FlashBackEndLayer layer(devices, nullptr, client::targets::kReference);
  if (layer.RSX_LoadUtility() == 0) {
    std::fprintf(stderr, "the flash driver RSX1: did not open\n");
    return 2;
  }
  common::LARGE_BUFFER_ENTRY* table =
      image_size != 0 ? back_end->AllocateLibraryBuffer(image_size) : nullptr;
  if (table == nullptr) {
    ReportFailure(*device,
                  "no flash buffer of " + std::to_string(image_size) + " bytes for " + args->image);
    return 2;
  }
  int exit = 2;
  if (ReadInto(in, table, image_size)) {
    exit = Update(*device, layer, *args, table, image_size);
  } else {
    std::fprintf(stderr, "cannot read %s\n", args->image);
  }
  back_end->FreeLibraryBuffer(table);
  return exit;
}
