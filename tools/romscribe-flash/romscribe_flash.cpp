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
#include <string>
#include <vector>

#include "client/job/flash_backend.h"
#include "client/targets/reference_profile.h"
#include "flashlib/status.h"
#include "flashlib/terminal_services.h"
#include "platform/device/romscribe_backend/romscribe_backend.h"
#include "platform/device/terminal/terminal.h"

namespace terminal = platform::device::terminal;

namespace {

// What a failed update's status means, in the words a person at the
// terminal needs.
std::string FailureReason(std::int32_t status) {
  switch (status) {
    case flashlib::kFlashFailed: return "a flash erase or write failed";
    case flashlib::kVerifyMismatch: return "the flash did not read back what was written";
    case flashlib::kOutOfMemory: return "the image does not fit the memory the board gives the flash library";
    case flashlib::kEraseOutsideFlash:
    case flashlib::kWriteOutsideFlash: return "the image lies outside the flash";
    case flashlib::kInvalidParameter: return "the image is not one the flash library takes";
    case common::kFlashLibraryNotLoaded: return "the flash library is not loaded";
    case common::kFlashBackendNotOpen: return "the flash driver is not open";
    default: return "the flash library refused the image";
  }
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
    const ssize_t n = preadv(fd, pieces.data() + next, count, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: romscribe-flash <image file> <partition type code>\n");
    return 2;
  }
  // The image is read straight into the library's own buffer below: no
  // other copy of it in this process.
  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat info{};
  if (in < 0 || fstat(in, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > 0xFFFFFFFFLL) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    if (in >= 0) close(in);
    return 2;
  }
  const auto image_size = static_cast<std::uint32_t>(info.st_size);
  char* end = nullptr;
  const long type = std::strtol(argv[2], &end, 0);
  if (*end != '\0' || type < 0 || type > 30) {
    std::fprintf(stderr, "bad partition type code %s\n", argv[2]);
    close(in);
    return 2;
  }
  std::string error;
  auto device = terminal::Terminal::Open(terminal::Terminal::FolderFromEnvironment(), &error);
  if (!device) {
    std::fprintf(stderr, "no terminal: %s\n", error.c_str());
    return 2;
  }
  auto script = device->LoadDriverScript(&error);
  if (!script) {
    std::fprintf(stderr, "driver script: %s\n", error.c_str());
    return 2;
  }
  const auto library = device->files().Resolve(L"\\Windows\\RomScribe.dll");
  auto back_end = library ? platform::device::romscribe_backend::RomScribeBackEnd::Load(*library, &error) : nullptr;
  if (!back_end) {
    std::fprintf(stderr, "RomScribe.dll not loaded: %s\n", error.c_str());
    return 2;
  }
  terminal::Rsx1StreamDevices devices(device->registry(), device->files(), *script, *back_end);
  client::core::FlashBackEndLayer layer(devices, nullptr, client::targets::kReference);
  if (layer.RSX_LoadUtility() == 0) {
    std::fprintf(stderr, "the flash driver RSX1: did not open\n");
    close(in);
    return 2;
  }
  common::LARGE_BUFFER_ENTRY* table = image_size != 0 ? back_end->AllocateLibraryBuffer(image_size) : nullptr;
  if (table == nullptr) {
    ReportFailure(*device, "no flash buffer of " + std::to_string(image_size) + " bytes for " + argv[1]);
    close(in);
    return 2;
  }
  const bool read = ReadInto(in, table, image_size);
  close(in);
  if (!read) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    back_end->FreeLibraryBuffer(table);
    return 2;
  }
  std::int32_t action = 0;
  // A board with nothing to program a power-micro or battery image into
  // reads it and drops it; only its event says so.
  const bool ram_region = ((1u << type) & 0x1008) != 0;
  const std::size_t events_before = ram_region ? device->events().ReadAll().size() : 0;
  const int written = layer.USL_UpdateRegion(static_cast<std::int32_t>(type), table,
                                             image_size, &action);
  bool discarded = false;
  if (ram_region && written == 1) {
    const auto events = device->events().ReadAll();
    for (std::size_t i = events_before; i < events.size(); ++i)
      if (events[i].source == "romscribe" && events[i].text.starts_with(flashlib::kDiscardedImageEvent))
        discarded = true;
  }
  if (discarded) {
    std::printf("discarded action %d: the flash library read the image and dropped it (this board has no "
                "power micro or battery it programs)\n",
                action);
  } else {
    std::printf("written %d action %d\n", written, action);
  }
  if (written != 1) {
    const std::int32_t status = layer.last_flash_status();
    char code[16];
    std::snprintf(code, sizeof code, "%#010x", static_cast<unsigned>(status));
    ReportFailure(*device, std::string("flashing ") + argv[1] + " (" + std::to_string(image_size) +
                               " bytes) as " + std::string(client::core::RegionName(static_cast<std::int32_t>(type), client::targets::kReference.region_trace_names)) +
                               " failed with error code " + code + " (" + std::to_string(status) + "): " +
                               FailureReason(status));
  }
  back_end->FreeLibraryBuffer(table);
  return written == 1 ? 0 : 1;
}
