// romscribe-flash: hands one image file to the terminal's flash-update
// driver the way the update client does (the client's flash back-end layer
// over RSX1:, whose back-end is the staged \Windows\RomScribe.dll).
//
//   romscribe-flash <image file> <partition type code>
//
// The terminal is the one ROMLIFT_TERMINAL names.  Prints the post-update
// action and the result; exit code 0 when the region was written, 1 when
// not, 2 on a usage or set-up error.  When the region asks for a reboot now
// the terminal resets and the program ends there (see the event log).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/core/flash_backend.h"
#include "platform/device/romscribe_backend/romscribe_backend.h"
#include "platform/device/terminal/terminal.h"

namespace terminal = platform::device::terminal;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: romscribe-flash <image file> <partition type code>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  const std::vector<char> image((std::istreambuf_iterator<char>(in)), {});
  char* end = nullptr;
  const long type = std::strtol(argv[2], &end, 0);
  if (*end != '\0' || type < 0 || type > 30) {
    std::fprintf(stderr, "bad partition type code %s\n", argv[2]);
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
  client::core::FlashBackEndLayer layer(devices, nullptr);
  common::LARGE_BUFFER_ENTRY* table = layer.USL_AllocateBuffer(static_cast<std::int32_t>(type),
                                                               static_cast<std::uint32_t>(image.size()));
  if (table == nullptr) {
    std::fprintf(stderr, "no flash buffer\n");
    return 2;
  }
  std::memcpy(table[0].lpvBuffer, image.data(), image.size());
  std::int32_t action = 0;
  const int written = layer.USL_UpdateRegion(static_cast<std::int32_t>(type), table,
                                             static_cast<std::uint32_t>(image.size()), &action);
  std::printf("written %d action %d\n", written, action);
  layer.USL_DeallocateBuffer(static_cast<std::int32_t>(type), table);
  return written == 1 ? 0 : 1;
}
