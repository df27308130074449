/*
 * Backs the flash library's registry, device-manager and named-mutex interfaces with a simulated
 * terminal, and runs one board's machine inside a terminal folder. The registry adapters hold a
 * registry pointer that may be null, and then answer as if every key were absent. Mutexes are lock
 * files taken with flock. TerminalHost builds everything in a fixed order: it opens the terminal,
 * adjusts the board profile, starts the machine, watches the panel, writes the boot partition
 * table into memory and installs the reset handler, which saves state and ends the process. The
 * two free helpers at the end turn a finished request into event-log text.
 */
#include "flashlib/terminal_services.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <thread>
#include <utility>

#include "common/boot_partitions.h"
#include "common/partition.h"

namespace flashlib {
namespace {

namespace terminal = platform::device::terminal;
namespace hardware = platform::device::hardware;

// Each byte becomes one wide character with no multibyte decoding, so only ASCII keys reach the
// registry as written.
std::wstring Widen(std::string_view text) { return std::wstring(text.begin(), text.end()); }

// Callers give keys relative to HKLM (for example "Drivers\\Display"), and every lookup adds this
// prefix.
const std::wstring kHklm = L"HKEY_LOCAL_MACHINE\\";
const std::wstring kActive = kHklm + L"Drivers\\Active";

// Characters at 0x80 and above become '?', so L"DSK1:" stays "DSK1:" but any non-ASCII name loses
// those letters.
std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// A handle owns one open descriptor. The lock is an exclusive flock, given up by Release or when
// the destructor closes the descriptor.
class LockFile : public NamedMutexes::Handle {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  ~LockFile() override { close(fd_); }
  // The lock is tried once before the deadline is checked, so a timeout of 0 still makes one
  // attempt. Only EWOULDBLOCK and EINTR lead to a retry; any other error fails at once.
  bool Wait(std::uint32_t ms) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Release() override { flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

// Where the boot loader of each board puts the partitions the library can
// be asked for: index, start (kernel address), size.
struct BoardPartition {
  std::size_t index;
  std::uint32_t start;
  std::uint32_t size;
};

// Entry p.index fills the 64 bytes at 64 * (index + 1), so index 4 starts at byte 320 and its
// start address sits at bytes 352 to 355. The table must reach at + 49 bytes, because no write
// here is bounds-checked.
void PutPartition(std::vector<std::uint8_t>& table, const BoardPartition& p) {
  const std::size_t at = 64 * (p.index + 1);
  // Writes `width` bytes little-endian, lowest byte first.
  auto put = [&](std::size_t offset, std::uint32_t value, unsigned width) {
    for (unsigned b = 0; b < width; ++b)
      table[offset + b] = static_cast<std::uint8_t>(value >> (8 * b));
  };
  put(at + 32, p.start, 4);
  put(at + 36, p.size, 4);
  put(at + 40, 0x10, 2);  // the start is an address
  table[at + 48] = 0;     // units of one byte
}

}  // namespace

bool TerminalRegistryReader::KeyExists(std::string_view key) {
  return registry_ != nullptr && registry_->KeyExists(kHklm + Widen(key));
}

// A missing registry and a missing value both report error 2, so a caller cannot tell them apart.
RegistryReader::Dword TerminalRegistryReader::ReadDword(std::string_view key,
                                                        std::string_view name) {
  constexpr std::uint32_t kFileNotFound = 2;
  if (registry_ == nullptr) return {false, 0, kFileNotFound};
  const auto value = registry_->QueryDword(kHklm + Widen(key), Widen(name));
  if (!value) return {false, 0, kFileNotFound};
  return {true, *value, 0};
}

// The list is cleared first, so a false return leaves it empty. A subkey without a readable Name
// is skipped, and one without Hnd is listed with handle 0.
bool TerminalDeviceManager::ActiveDrivers(std::vector<ActiveDriver>* drivers) {
  drivers->clear();
  if (registry_ == nullptr || !registry_->KeyExists(kActive)) return false;
  for (const auto& sub : registry_->SubKeys(kActive)) {
    const std::wstring key = kActive + L"\\" + sub;
    // Names of up to 16 characters, as the device's own walk reads them.
    const auto name = registry_->QueryString(key, L"Name", 17 * sizeof(wchar_t));
    if (!name) continue;
    const auto handle = registry_->QueryDword(key, L"Hnd");
    drivers->push_back({Narrow(*name), handle.value_or(0)});
  }
  return true;
}

// Handle 0 is refused because ActiveDrivers reports missing handles as 0. Only the first subkey
// whose Hnd matches is changed. Its Name and Hnd values are deleted but the key stays, so
// ActiveDrivers then skips it.
bool TerminalDeviceManager::DeregisterDevice(std::uint32_t handle) {
  if (registry_ == nullptr || handle == 0) return false;
  for (const auto& sub : registry_->SubKeys(kActive)) {
    const std::wstring key = kActive + L"\\" + sub;
    if (registry_->QueryDword(key, L"Hnd") != handle) continue;
    // The name is read before it is deleted, so the log line can still show it.
    const auto name = registry_->QueryString(key, L"Name", 64 * sizeof(wchar_t));
    registry_->DeleteValue(key, L"Name");
    registry_->DeleteValue(key, L"Hnd");
    if (events_ != nullptr)
      events_->Append("romscribe", "driver unloaded " + Narrow(name.value_or(L"?")));
    return true;
  }
  return false;
}

// The folder is created with errors ignored, because a failure shows up in open. The file is
// created on first use and no lock is taken here; Wait takes it.
std::unique_ptr<NamedMutexes::Handle> TerminalMutexes::Open(std::string_view name,
                                                            std::uint32_t* error) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  const auto path = folder_ / std::string(name);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = static_cast<std::uint32_t>(errno);
    return nullptr;
  }
  return std::make_unique<LockFile>(fd);
}

std::unique_ptr<hardware::Machine> StartMachine(const std::filesystem::path& terminal_folder,
                                                const hardware::HardwareProfile& profile,
                                                const terminal::Terminal* terminal,
                                                hardware::SharedPanel::Report report) {
  try {
    return std::make_unique<hardware::Machine>(hardware::Machine::HardwareFolder(terminal_folder),
                                               profile, std::move(report));
  } catch (const std::exception& failure) {
    // std::_Exit skips destructors. The log stream is a temporary, so it is flushed and closed at
    // the end of its statement, before the exit.
    const std::string line = std::string("the terminal's board cannot start: ") + failure.what();
    std::fprintf(stderr, "romscribe: %s\n", line.c_str());
    std::ofstream(terminal_folder / "debug.log", std::ios::app | std::ios::binary)
        << "romscribe " << line << '\n';
    if (terminal != nullptr) terminal->events().Append("romscribe", line);
    std::_Exit(kHardwareCannotStart);
  }
}

TerminalHost::TerminalHost(const std::filesystem::path& terminal_folder, hardware::BoardKind kind)
    : folder_(terminal_folder),
      display_(hardware::kFrameBufferPhysical),
      mutexes_(terminal_folder / "locks") {
  std::string error;
  // If the terminal fails to open, the board's default profile is used and the registry adapters
  // get null.
  terminal_ = terminal::Terminal::Open(folder_, &error);
  hardware::HardwareProfile profile = hardware::HardwareProfile::ForBoard(kind);
  if (terminal_) {
    profile.screen_width = terminal_->profile().screen_width;
    profile.screen_height = terminal_->profile().screen_height;
    profile.reset_ignored = terminal_->profile().board_reset_ignored;
  }
  // The report callback uses Event, which reads terminal_. That member is set above, before the
  // machine can report anything.
  machine_ = StartMachine(folder_, profile, terminal_.get(), [this](const std::string& problem) {
    Event(problem);
    std::fprintf(stderr, "romscribe: %s\n", problem.c_str());
  });
  screen_saver_ = hardware::WatchPanel(machine_->panel(), folder_ / "screen.png");
  // The boot loader leaves its partition table in memory for the library.
  const std::uint32_t base = profile.flash_base | hardware::kUncachedBit;
  for (const auto& partition : common::kBootPartitions)
    PutPartition(machine_->partition_table().bytes(),
                 {partition.index, base + partition.offset, partition.size});
  // The handler is installed only after the partition table is in memory.
  machine_->set_reset_handler([this](std::string_view cause) { Reset(cause); });

  terminal::Registry* registry = terminal_ ? &terminal_->registry() : nullptr;
  registry_ = std::make_unique<TerminalRegistryReader>(registry);
  devices_ =
      std::make_unique<TerminalDeviceManager>(registry, terminal_ ? &terminal_->events() : nullptr);
}

TerminalHost::~TerminalHost() {
  if (machine_) {
    // The panel is unwatched before the machine is saved.
    hardware::Unwatch(machine_->panel());
    machine_->Save();
  }
}

void TerminalHost::DebugOutput(std::string_view text) const {
  std::ofstream out(folder_ / "debug.log", std::ios::app | std::ios::binary);
  out << "romscribe " << text;
  // A newline is added only when one is missing, so each call writes exactly one line.
  if (text.empty() || text.back() != '\n') out << '\n';
}

void TerminalHost::Event(std::string_view text) const {
  if (terminal_) terminal_->events().Append("romscribe", std::string(text));
}

void TerminalHost::RunWatchdog() {
  auto& timer = machine_->os_timer();
  if (!timer.watchdog_armed()) return;
  // Ten seconds and a little: the longest a library arms it for.
  machine_->RunFor(11'000'000'000ull);
}

void TerminalHost::Reset(std::string_view cause) {
  // std::_Exit below skips ~TerminalHost, so the machine and the screen are saved here, before the
  // process ends.
  machine_->Save();
  // What the terminal shows as it resets is the library's last frame.
  screen_saver_->SaveNow();
  if (terminal_)
    terminal_->events().Append("romscribe",
                               "reboot (" + std::string(cause) + ") by the flash library");
  if (terminal_) terminal_->ReportReset();
  std::_Exit(0);
}

void NoteDiscardedImage(const TerminalHost& host, const common::FLASH_UPDATE_REQUEST* request,
                        std::int32_t status) {
  // The RAM-buffer regions (the power micro and the battery).
  if (request == nullptr || status != 0) return;
  // Only a request with the RAM-path bit set gets the note; "%#x" prints mask 0x8 as "0x8".
  if ((request->dwRegionMask & common::kRegionRamPath) == 0) return;
  char mask[16];
  std::snprintf(mask, sizeof mask, "%#x", static_cast<unsigned>(request->dwRegionMask));
  host.Event(std::string(kDiscardedImageEvent) + " (region mask " + mask +
             "): this board has no power micro or battery the library programs");
}

// Each range is half-open, so its printed end is to - 1. One range from 0xA0200000 to 0xA0240000
// prints as "range <from>-<to - 1>", each given as CachedAddress of that value. The buffer's 32
// bytes hold ", " plus two 10-character addresses, a dash and the terminator.
std::string UnwrittenRangeEvent(std::span<const LostRanges::Range> ranges, std::int32_t status) {
  if (ranges.empty()) return "";
  std::string text = ranges.size() == 1 ? "range " : "ranges ";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    char range[32];
    // Said at the kernel address images are linked for, as the memory map
    // gives it, not at the uncached window the library writes through.
    std::snprintf(range, sizeof range, "%s0x%08X-0x%08X", i == 0 ? "" : ", ",
                  static_cast<unsigned>(common::CachedAddress(ranges[i].from)),
                  static_cast<unsigned>(common::CachedAddress(ranges[i].to - 1)));
    text += range;
  }
  return text + " " + std::string(kUnwrittenRangeEvent) + " (status " + std::to_string(status) +
         ")";
}

}  // namespace flashlib
