// usl-flash: a library build's flash back-end on the terminal that
// ROMLIFT_TERMINAL names, as its update job uses it, for tests that follow an
// image through the exports of the staged \Windows\RomScribe.dll into the
// simulated flash.
//
//   usl-flash <build> (<partition type code> <image file> | warm | cold) ...
//
// The program runs as an application (user mode unless the binding switches).
// For each image it allocates a buffer, copies the image in and updates the
// region, and prints "type T written W action A"; "warm" and "cold" ask the
// build's boot and print "warm boot returned R".  Exit code 0 when every
// region was written, 1 when one was not, 2 on a usage or set-up error; when
// the library reboots the terminal the run ends inside it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/config/trace.h"
#include "client/library_binding/binding.h"
#include "platform/device/hardware/kernel_mode.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/modules.h"
#include "platform/device/terminal/named_events.h"
#include "platform/device/terminal/terminal.h"

namespace terminal = platform::device::terminal;
using client::library_binding::BindingProfileOf;
using client::library_binding::BindingServices;
using client::library_binding::LibraryBinding;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: usl-flash <build> (<type> <image> | warm | cold) ...\n");
    return 2;
  }
  const auto* profile = BindingProfileOf(argv[1]);
  if (profile == nullptr) {
    std::fprintf(stderr, "no library build %s; the library builds are %s\n", argv[1],
                 client::library_binding::BindingProfileNames().c_str());
    return 2;
  }
  std::string error;
  auto device = terminal::Terminal::Open(terminal::Terminal::FolderFromEnvironment(), &error);
  if (device == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  platform::device::hardware::BecomeApplicationProcess();
  terminal::Modules modules(device->files(), L"\\Windows");
  terminal::VirtualClock clock;
  terminal::NamedEvents events(clock);
  client::core::FileTrace trace(device->DebugLogPath());
  BindingServices services;
  services.modules = &modules;
  services.clock = &clock;
  services.events = &events;
  services.trace = &trace;
  LibraryBinding binding(*profile, services);

  int exit_code = 0;
  for (int i = 2; i < argc; i += 2) {
    const std::string word = argv[i];
    if (word == "warm" || word == "cold") {
      const int result = word == "warm" ? binding.USL_WarmBoot() : binding.USL_ColdBoot();
      std::printf("%s boot returned %d\n", word.c_str(), result);
      std::fflush(stdout);
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "no image for type %s\n", argv[i]);
      return 2;
    }
    const std::int32_t type = std::atoi(argv[i]);
    std::ifstream in(argv[i + 1], std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(in)), {});
    if (!in.eof() && !in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i + 1]);
      return 2;
    }
    const auto size = static_cast<std::uint32_t>(image.size());
    common::LARGE_BUFFER_ENTRY* table = binding.USL_AllocateBuffer(type, size);
    if (table == nullptr) {
      std::fprintf(stderr, "no buffer of %u bytes\n", size);
      return 2;
    }
    std::uint32_t copied = 0;
    for (auto* entry = table; entry->lpvBuffer != nullptr && copied < size; ++entry) {
      const std::uint32_t n = std::min(entry->dwSize, size - copied);
      std::memcpy(entry->lpvBuffer, image.data() + copied, n);
      copied += n;
    }
    std::int32_t action = 0;
    const int written = binding.USL_UpdateRegion(type, table, size, &action);
    std::printf("type %d written %d action %d\n", type, written, action & 0xFFFF);
    std::fflush(stdout);
    binding.USL_DeallocateBuffer(type, table);
    if (written == 0) exit_code = 1;
  }
  return exit_code;
}
