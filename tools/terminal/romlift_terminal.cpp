// romlift-terminal: makes a simulated terminal folder and shows what happened
// on it.
//
//   romlift-terminal create [--board a|b|c] [--profile FILE] [--server HOST[:PORT]]
//                           [--user NAME] [--package-dir DIR]
//                           [--library FILE | --no-library] [--os-update-library] [FOLDER]
//   romlift-terminal events [FOLDER]
//   romlift-terminal flash [FOLDER]
//   romlift-terminal set-password [--allow-empty] [FOLDER]
//   romlift-terminal default-profile
//   romlift-terminal add-cert FOLDER root CA.pem
//   romlift-terminal add-cert FOLDER my CERT.pem KEY.pem
//
// FOLDER defaults to ROMLIFT_TERMINAL (else ~/.romlift/terminal).  A new
// terminal gets the flash banks of its board (b, the reference board, unless
// told otherwise), erased, and this build's flash library for that board in
// \Windows (or the one named), so the client and romscribe-flash write its
// flash at once.  --os-update-library adds the stand-in of the platform's
// OS-update library that the OS-update call build ends with.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "client/config/config.h"
#include "client/config/password.h"
#include "common/bounded_read.h"
#include "platform/device/hardware/flash_record.h"
#include "platform/device/hardware/machine.h"
#include "platform/device/terminal/cert_stores.h"
#include "platform/device/terminal/os_update_library.h"
#include "platform/device/terminal/terminal.h"
#include "platform/device/terminal/text.h"

namespace {

namespace hardware = platform::device::hardware;
namespace terminal = platform::device::terminal;

void PrintUsage() {
  std::fprintf(
      stderr,
      "usage: romlift-terminal create [--board a|b|c] [--profile FILE] [--server HOST[:PORT]]\n"
      "                               [--user NAME] [--package-dir DIR]\n"
      "                               [--library FILE | --no-library] [--os-update-library] "
      "[FOLDER]\n"
      "       romlift-terminal events [FOLDER]\n"
      "       romlift-terminal flash [FOLDER]\n"
      "       romlift-terminal set-password [--allow-empty] [FOLDER]\n"
      "              (asks at a terminal without echo; else reads one line of standard input)\n"
      "       romlift-terminal default-profile\n"
      "       romlift-terminal add-cert FOLDER root CA.pem\n"
      "       romlift-terminal add-cert FOLDER my CERT.pem KEY.pem\n");
}

// Says what was not understood, then how the tool is used.
int Usage(const std::string& what) {
  std::fprintf(stderr, "romlift-terminal: %s\n", what.c_str());
  PrintUsage();
  return 2;
}

std::filesystem::path FolderArgument(const std::vector<std::string>& rest) {
  return rest.empty() ? terminal::Terminal::FolderFromEnvironment()
                      : std::filesystem::path(rest[0]);
}

// The boards a terminal can be made of, each with the flash library this
// build made for it (found beside the tool's own build folder).
struct Board {
  const char* name;
  hardware::BoardKind kind;
  const char* library;
};

constexpr Board kBoards[] = {
    {"a", hardware::BoardKind::kA, ROMLIFT_BUILD_LIBRARY_A},
    {"b", hardware::BoardKind::kB, ROMLIFT_BUILD_LIBRARY_B},
    {"c", hardware::BoardKind::kC, ROMLIFT_BUILD_LIBRARY_C},
};

// The library this build made for a board; empty when the tool runs from
// elsewhere.
std::filesystem::path BuildLibrary(const Board& board) {
  std::error_code ec;
  const std::filesystem::path library(board.library);
  return std::filesystem::is_regular_file(library, ec) ? library : std::filesystem::path();
}

// The flash library is checked before anything is made, so that a library
// that cannot be read leaves no terminal behind.
bool LibraryReadable(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  const bool readable = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (fd >= 0) {
    ::close(fd);
  }
  return readable;
}

// A terminal is made only in a folder that does not exist or is empty, so
// neither a terminal in use nor anything else a person keeps is mixed into
// one.
bool FolderIsFree(const std::filesystem::path& folder, std::string* why) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(folder, ec);
  if (!std::filesystem::exists(status)) {
    return true;
  }
  if (!std::filesystem::is_directory(std::filesystem::status(folder, ec))) {
    *why = folder.string() + " is not a folder; a terminal needs a new or empty folder";
    return false;
  }
  if (std::filesystem::exists(folder / "profile.txt", ec)) {
    *why = folder.string() + " already holds a terminal";
    return false;
  }
  if (std::filesystem::directory_iterator(folder, ec) != std::filesystem::directory_iterator()) {
    *why = folder.string() + " is not empty; a terminal needs a new or empty folder";
    return false;
  }
  if (ec) {
    *why = "cannot read " + folder.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// "flash-0.bin 32 MB at 0x9C000000 (its first 19 MB mapped), ..."
std::string BankList(const hardware::HardwareProfile& profile,
                     const std::filesystem::path& hardware_folder) {
  std::string text;
  for (const auto& bank : profile.flash_banks) {
    std::error_code ec;
    const auto size =
        std::filesystem::file_size(hardware_folder / ("flash-" + bank.name + ".bin"), ec);
    char line[160];
    std::snprintf(line, sizeof line, "%sflash-%s.bin %llu MB at 0x%08X", text.empty() ? "" : ", ",
                  bank.name.c_str(), ec ? 0ull : static_cast<unsigned long long>(size >> 20),
                  static_cast<unsigned>(bank.kernel_address));
    text += line;
    if (!ec && bank.window_size != 0 && bank.window_size < size) {
      std::snprintf(line, sizeof line, " (its first %u MB mapped)",
                    static_cast<unsigned>(bank.window_size >> 20));
      text += line;
    }
  }
  return text;
}

// What `create` was asked for.
struct CreateOptions {
  terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
  const Board* board = &kBoards[1];
  std::optional<std::string> server;
  std::optional<std::string> user;
  std::optional<std::string> package_dir;
  std::optional<std::string> library;
  bool no_library = false;
  bool os_update_library = false;
  std::vector<std::string> rest;
  std::string host;  // of --server
  std::string port;  // of --server; empty when it names none
};

bool TakesValue(const std::string& option) {
  return option == "--board" || option == "--profile" || option == "--server" ||
         option == "--user" || option == "--package-dir" || option == "--library";
}

// Takes the value of one of the options TakesValue names; the exit code
// when it cannot be used.
std::optional<int> TakeCreateValue(const std::string& option, const std::string& value,
                                   CreateOptions& options) {
  if (option == "--board") {
    options.board = nullptr;
    for (const Board& known : kBoards) {
      if (value == known.name) options.board = &known;
    }
    if (options.board == nullptr) {
      return Usage("--board takes a, b or c, not '" + value + "'");
    }
  } else if (option == "--profile") {
    std::string text;
    std::string error;
    if (common::ReadBoundedFile(value, terminal::Terminal::kLargestProfile, "a profile", &text,
                                &error) != common::BoundedRead::kRead) {
      std::fprintf(stderr, "romlift-terminal: the profile %s\n", error.c_str());
      return 1;
    }
    auto parsed = terminal::DeviceProfile::Parse(text, &error);
    if (!parsed) {
      std::fprintf(stderr, "romlift-terminal: %s: %s\n", value.c_str(), error.c_str());
      return 1;
    }
    options.profile = std::move(*parsed);
  } else if (option == "--server") {
    options.server = value;
  } else if (option == "--user") {
    options.user = value;
  } else if (option == "--package-dir") {
    options.package_dir = value;
  } else {
    options.library = value;
  }
  return std::nullopt;
}

// Splits --server's HOST or HOST:PORT (a port from 1 to 65535) into the
// options; false when it is neither.
bool SplitServer(CreateOptions& options) {
  const std::string& server = *options.server;
  const auto colon = server.rfind(':');
  options.host = server.substr(0, colon);
  options.port = colon == std::string::npos ? "" : server.substr(colon + 1);
  const std::string& port = options.port;
  // One colon at most: "1.2.3.4:21:22" is no host with a port.
  return !options.host.empty() && options.host.find(':') == std::string::npos &&
         (colon == std::string::npos ||
          (!port.empty() && port.size() <= 5 &&
           port.find_first_not_of("0123456789") == std::string::npos && std::stoul(port) != 0 &&
           std::stoul(port) <= 65535));
}

// Reads create's arguments into `options`; the exit code when they cannot
// be used.
std::optional<int> ParseCreateArguments(const std::vector<std::string>& args,
                                        CreateOptions& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--no-library") {
      options.no_library = true;
    } else if (arg == "--os-update-library") {
      options.os_update_library = true;
    } else if (TakesValue(arg)) {
      if (i + 1 >= args.size()) {
        return Usage(arg + " needs a value");
      }
      if (auto refused = TakeCreateValue(arg, args[++i], options)) {
        return refused;
      }
    } else if (arg.starts_with("-")) {
      return Usage("create does not know the option '" + arg + "'");
    } else {
      options.rest.push_back(arg);
    }
  }
  if (options.rest.size() > 1) {
    return Usage("create takes one FOLDER, not also '" + options.rest[1] + "'");
  }
  if (options.library && options.no_library) {
    return Usage("--library and --no-library exclude each other");
  }
  if (options.server && !SplitServer(options)) {
    std::fprintf(
        stderr,
        "romlift-terminal: --server takes HOST or HOST:PORT (a port from 1 to 65535), not %s\n",
        options.server->c_str());
    return 2;
  }
  return std::nullopt;
}

// Says why a step of create failed; its exit code.
int CreateFailed(const std::string& why) {
  std::fprintf(stderr, "romlift-terminal: %s\n", why.c_str());
  return 1;
}

// The terminal folder with its board's flash, erased as from the factory,
// so that its first update writes only what it flashes; null with `error`
// set when it cannot be made.
std::unique_ptr<terminal::Terminal> MakeTerminal(const std::filesystem::path& folder,
                                                 const CreateOptions& options,
                                                 const hardware::HardwareProfile& hardware_profile,
                                                 std::string* error) {
  if (!terminal::Terminal::Create(folder, options.profile, error)) {
    return nullptr;
  }
  if (!hardware::Machine::MakeFlashFiles(hardware::Machine::HardwareFolder(folder),
                                         hardware_profile, error)) {
    return nullptr;
  }
  return terminal::Terminal::Open(folder, error);
}

// Points the agent at the package server the options name; false when the
// registry cannot be saved.
bool PointAgent(terminal::Terminal& device, const CreateOptions& options) {
  const std::wstring agent(client::core::kAgentKey);
  auto& registry = device.registry();
  bool saved = true;
  if (options.server) {
    saved = saved && registry.SetString(agent, L"SERVERIP", terminal::FromUtf8(options.host));
    if (!options.port.empty()) {
      saved = saved && registry.SetString(agent, L"FTPPORT", terminal::FromUtf8(options.port));
    }
  }
  if (options.user) {
    saved = saved && registry.SetString(agent, L"FTPUSER", terminal::FromUtf8(*options.user));
  }
  if (options.package_dir) {
    saved =
        saved && registry.SetString(agent, L"PACKAGEDIR", terminal::FromUtf8(*options.package_dir));
  }
  return saved;
}

// Copies the flash library to \Windows\RomScribe.dll.  It runs to
// megabytes: the host copies it inside the kernel, not through this
// program's memory.
bool StageLibrary(terminal::Terminal& device, const std::string& library_source) {
  const auto staged = device.files().Resolve(L"\\Windows\\RomScribe.dll");
  std::error_code ec;
  return staged &&
         std::filesystem::copy_file(library_source, *staged,
                                    std::filesystem::copy_options::overwrite_existing, ec);
}

void PrintCreated(const std::filesystem::path& folder, const CreateOptions& options,
                  const hardware::HardwareProfile& hardware_profile,
                  const std::string& library_source) {
  std::printf("terminal created in %s\n", folder.c_str());
  std::printf("board %s: %s\n", options.board->name,
              BankList(hardware_profile, hardware::Machine::HardwareFolder(folder)).c_str());
  if (!library_source.empty()) {
    std::printf("flash library: %s staged as \\Windows\\RomScribe.dll\n", library_source.c_str());
  } else {
    std::printf(
        "flash library: a placeholder in \\Windows\\RomScribe.dll (put a RomScribe.dll there to "
        "flash)\n");
  }
  if (options.os_update_library) {
    std::printf(
        "OS-update library: \\windows\\MIRAAPI32.dll (its line 'MIRA_UpdateOS returns 0' sets the "
        "result)\n");
  }
}

// A terminal is built in a folder of its own beside FOLDER and renamed
// into place only when whole, so that an error or a full disk leaves
// nothing at FOLDER and the next create works.  The aside folder is named
//   .NAME.romlift-create-PID-XXXXXX
// and a create removes those of processes that are gone (a kill -9).
// SIGINT, SIGTERM and SIGHUP wait while it is built: they end the program
// once the folder is renamed or removed.  A file-size limit is a full disk.
class AsideFolder {
 public:
  static constexpr const char* kMarker = ".romlift-create-";

  explicit AsideFolder(const std::filesystem::path& folder) : folder_(folder) {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signal);
    sigprocmask(SIG_BLOCK, &ending, &saved_mask_);
    // A file-size limit fails the write (EFBIG) like a full disk, rather
    // than killing the program with the folder half made.
    ::signal(SIGXFSZ, SIG_IGN);
  }
  AsideFolder(const AsideFolder&) = delete;
  AsideFolder& operator=(const AsideFolder&) = delete;
  ~AsideFolder() {
    if (!aside_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(aside_, ignored);
    }
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

  // Makes the aside folder; false with `error` set when it cannot be made.
  bool Make(std::string* error) {
    const auto parent = Parent();
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    RemoveLeftBehind(parent);
    std::string name = (parent / ("." + folder_.filename().string() + kMarker +
                                  std::to_string(::getpid()) + "-XXXXXX"))
                           .string();
    if (::mkdtemp(name.data()) == nullptr) {
      *error = "cannot make a folder beside " + folder_.string() + ": " + std::strerror(errno);
      return false;
    }
    aside_ = name;
    return true;
  }

  // Renames the whole terminal into place (over an empty folder, or where
  // there is none); false with `error` set when something took its place.
  bool Place(std::string* error) {
    if (std::rename(aside_.c_str(), folder_.c_str()) != 0) {
      *error =
          "cannot put the terminal in place at " + folder_.string() + ": " + std::strerror(errno);
      return false;
    }
    aside_.clear();
    return true;
  }

  const std::filesystem::path& path() const { return aside_; }

 private:
  std::filesystem::path Parent() const {
    const auto parent = folder_.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
  }

  // The aside folders a killed create left for this FOLDER.
  void RemoveLeftBehind(const std::filesystem::path& parent) const {
    const std::string prefix = "." + folder_.filename().string() + kMarker;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const std::string rest = name.substr(prefix.size());
      const auto dash = rest.find('-');
      if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash) {
        continue;
      }
      const auto pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
      if (::kill(pid, 0) != 0 && errno == ESRCH) {
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
      }
    }
  }

  std::filesystem::path folder_;
  std::filesystem::path aside_;
  sigset_t saved_mask_{};
};

// Builds the whole terminal in `folder`; empty, or why not.
std::string BuildTerminal(const std::filesystem::path& folder, const CreateOptions& options,
                          const hardware::HardwareProfile& hardware_profile,
                          const std::string& library_source) {
  std::string error;
  auto device = MakeTerminal(folder, options, hardware_profile, &error);
  if (!device) {
    return error;
  }
  if (!PointAgent(*device, options)) {
    return "cannot save the registry";
  }
  if (!library_source.empty() && !StageLibrary(*device, library_source)) {
    return "cannot stage the flash library";
  }
  if (options.os_update_library &&
      !terminal::OsUpdateLibraryStandIn::Install(device->files(), true)) {
    return "cannot write the OS-update library";
  }
  return "";
}

int Create(const std::vector<std::string>& args) {
  CreateOptions options;
  if (auto refused = ParseCreateArguments(args, options)) {
    return *refused;
  }
  if (!options.rest.empty() && options.rest[0].empty()) {
    return Usage("create needs a FOLDER; '' names none");
  }
  auto folder = FolderArgument(options.rest);
  std::string error;
  if (!FolderIsFree(folder, &error)) {
    return CreateFailed(error);
  }
  // A symbolic link to an empty folder: the terminal goes where it points.
  std::error_code ec;
  if (std::filesystem::is_symlink(folder, ec)) {
    folder = std::filesystem::canonical(folder, ec);
    if (ec) {
      return CreateFailed("cannot follow " + FolderArgument(options.rest).string() + ": " +
                          ec.message());
    }
  }
  std::string library_source;
  if (!options.no_library) {
    library_source = options.library ? *options.library : BuildLibrary(*options.board).string();
    if (!library_source.empty() && !LibraryReadable(library_source)) {
      return CreateFailed("cannot read the flash library " + library_source);
    }
  }
  const auto hardware_profile = hardware::HardwareProfile::ForBoard(options.board->kind);
  AsideFolder aside(folder);
  if (!aside.Make(&error)) {
    return CreateFailed(error);
  }
  if (error = BuildTerminal(aside.path(), options, hardware_profile, library_source);
      !error.empty()) {
    return CreateFailed(error + " (nothing was made at " + folder.string() + ")");
  }
  if (!aside.Place(&error)) {
    return CreateFailed(error);
  }
  PrintCreated(folder, options, hardware_profile, library_source);
  return 0;
}

std::unique_ptr<terminal::Terminal> OpenTerminal(const std::vector<std::string>& args) {
  std::string error;
  auto device = terminal::Terminal::Open(FolderArgument(args), &error);
  if (!device) {
    std::fprintf(stderr, "romlift-terminal: %s\n", error.c_str());
  }
  return device;
}

int Events(const std::vector<std::string>& args) {
  if (!args.empty() && args[0].starts_with("-")) {
    return Usage("events does not know the option '" + args[0] + "'");
  }
  if (args.size() > 1) {
    return Usage("events takes one FOLDER, not also '" + args[1] + "'");
  }
  auto device = OpenTerminal(args);
  if (!device) {
    return 1;
  }
  std::string error;
  const auto events = device->events().ReadAll(&error);
  if (!error.empty()) {
    std::fprintf(stderr, "romlift-terminal: the event log %s\n", error.c_str());
    return 1;
  }
  // Each line: its position, the time on the clock of the program that
  // wrote it (seconds since that program started), the source and the text.
  for (const auto& event : events) {
    char time[32] = "-";
    if (event.time_ms >= 0) {
      std::snprintf(time, sizeof time, "%lld.%03lld s",
                    static_cast<long long>(event.time_ms / 1000),
                    static_cast<long long>(event.time_ms % 1000));
    }
    std::printf("%6llu %10s  %-6s %s\n", static_cast<unsigned long long>(event.position), time,
                event.source.c_str(), event.text.c_str());
  }
  return 0;
}

// What one partition of the first flash bank holds, read from the bank's
// own bytes and checked against the flash library's record of what its
// updates wrote there (flash_record.h).
enum class PartitionState { kErased, kWhole, kHalfWritten, kUnrecorded };

struct PartitionReport {
  PartitionState state;
  std::string why;  // what makes it half written
};

// "0x00040000-0x0007FFFF, 0x00100000-0x0010FFFF": bank offsets [from, to),
// neighbours joined.
class RangeList {
 public:
  void Add(std::uint32_t from, std::uint32_t to) {
    if (!ranges_.empty() && ranges_.back().second == from) {
      ranges_.back().second = to;
    } else {
      ranges_.emplace_back(from, to);
    }
  }
  bool empty() const { return ranges_.empty(); }
  std::string Text() const {
    std::string text;
    for (const auto& [from, to] : ranges_) {
      char range[40];
      std::snprintf(range, sizeof range, "%s0x%08X-0x%08X", text.empty() ? "" : ", ",
                    static_cast<unsigned>(from), static_cast<unsigned>(to - 1));
      text += range;
    }
    return text;
  }

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;
};

// Judges a partition's bytes (`bytes`, at bank offset `offset`) granule by
// granule against the record's notes (by offset).  All ones is erased,
// whatever a note says.  A granule holds what the last update wrote there,
// what it held before an update that did not end, or neither; a partition
// is whole when each update that wrote into it is found there either
// wholly written or not at all begun.
PartitionReport JudgePartition(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                               const std::map<std::uint32_t, hardware::FlashRecord::Note>& notes) {
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; }))
    return {PartitionState::kErased, ""};
  constexpr std::uint32_t kGranule = hardware::FlashRecord::kGranule;
  RangeList changed, neither;
  // Per update that did not end: the granules found written, and those
  // found as they were before it.
  std::map<std::uint64_t, std::pair<RangeList, RangeList>> open;
  bool recorded = false;
  for (std::size_t at = 0; at < bytes.size(); at += kGranule) {
    const auto granule = static_cast<std::uint32_t>(offset + at);
    const auto note = notes.find(granule);
    if (note == notes.end()) continue;
    recorded = true;
    const auto match = hardware::FlashRecord::Compare(
        note->second, bytes.subspan(at, std::min<std::size_t>(kGranule, bytes.size() - at)));
    if (note->second.done) {
      if (!match.after) changed.Add(granule, granule + kGranule);
    } else if (!match.after && !match.before) {
      neither.Add(granule, granule + kGranule);
    } else if (match.after != match.before) {
      auto& [written, as_before] = open[note->second.update];
      (match.after ? written : as_before).Add(granule, granule + kGranule);
    }
  }
  if (!recorded) return {PartitionState::kUnrecorded, ""};
  if (!neither.empty())
    return {PartitionState::kHalfWritten, "an update stopped part way: " + neither.Text() +
                                              " hold neither what it wrote nor what they held"};
  for (const auto& [update, sides] : open) {
    if (!sides.first.empty() && !sides.second.empty())
      return {PartitionState::kHalfWritten, "an update stopped part way: " + sides.first.Text() +
                                                " hold what it wrote, " + sides.second.Text() +
                                                " what they held before"};
  }
  if (!changed.empty())
    return {PartitionState::kHalfWritten,
            changed.Text() + " changed since the update that wrote them ended"};
  return {PartitionState::kWhole, ""};
}

// The size the first bank must have: what its record says, else that of
// any board's first bank (a terminal made before banks had records).
bool BankSizeFits(std::uint64_t size, const hardware::FlashRecord::Contents& record) {
  if (record.bank_size != 0) return size == record.bank_size;
  for (const Board& board : kBoards) {
    const auto& first = hardware::HardwareProfile::ForBoard(board.kind).flash_banks.front();
    const hardware::ChipGeometry* chip = hardware::FindChipGeometry(first.device_id);
    if (chip != nullptr && size == std::uint64_t{first.bus_width / 16} * chip->size) return true;
  }
  return false;
}

// Says for each partition of the terminal's first flash bank whether it
// holds an image whole, is erased, is half written (its bytes are neither
// what the last update of it wrote nor what they held before an update that
// did not end), or holds bytes no recorded update wrote; a bank file of the
// wrong size is damaged.  The terminal would start when its boot loader and
// OS are whole (a boot loader left erased, as the simulated board has it,
// counts as whole).
int Flash(const std::vector<std::string>& args) {
  if (!args.empty() && args[0].starts_with("-")) {
    return Usage("flash does not know the option '" + args[0] + "'");
  }
  if (args.size() > 1) {
    return Usage("flash takes one FOLDER, not also '" + args[1] + "'");
  }
  auto device = OpenTerminal(args);
  if (!device) {
    return 1;
  }
  const auto hardware_folder = hardware::Machine::HardwareFolder(device->folder());
  const auto file = hardware_folder / "flash-0.bin";
  std::ifstream bank(file, std::ios::binary | std::ios::ate);
  if (!bank) {
    std::fprintf(stderr, "romlift-terminal: cannot read %s\n", file.c_str());
    return 1;
  }
  const auto size = static_cast<std::uint64_t>(bank.tellg());
  std::string unreadable;
  auto record =
      hardware::FlashRecord::Read(hardware::FlashRecord::File(hardware_folder, "0"), &unreadable);
  if (!record) {
    // Nothing it vouched for is known: the bytes are judged without it.
    std::printf("%s; no partition is known whole\n", unreadable.c_str());
    record.emplace();
  }
  std::map<std::uint32_t, hardware::FlashRecord::Note> notes;
  for (const auto& note : record->notes) notes[note.offset] = note;
  const bool damaged = !BankSizeFits(size, *record);
  if (damaged) {
    std::printf("flash-0.bin is damaged: it holds %llu bytes, not the %llu of its chips\n",
                static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(record->bank_size));
  }
  std::string why_not;
  std::vector<std::uint8_t> bytes;
  for (const auto& partition : hardware::kBootPartitions) {
    const std::string name = partition.name;
    std::printf("flash-0.bin 0x%08X-0x%08X %-11s ", static_cast<unsigned>(partition.offset),
                static_cast<unsigned>(partition.offset + partition.size - 1), name.c_str());
    const bool start_needs_it = name == "boot loader" || name == "OS";
    bytes.resize(partition.size);
    if (damaged || !bank.seekg(partition.offset) ||
        !bank.read(reinterpret_cast<char*>(bytes.data()), partition.size)) {
      bank.clear();
      std::printf("damaged\n");
      if (why_not.empty() && start_needs_it) why_not = "its flash-0.bin is damaged";
      continue;
    }
    const PartitionReport report = JudgePartition(bytes, partition.offset, notes);
    switch (report.state) {
      case PartitionState::kErased:
        std::printf("erased\n");
        if (why_not.empty() && name == "OS") why_not = "it holds no OS";
        break;
      case PartitionState::kWhole:
        std::printf("holds an image whole\n");
        break;
      case PartitionState::kHalfWritten:
        std::printf("half written (%s)\n", report.why.c_str());
        if (why_not.empty() && start_needs_it) why_not = "its " + name + " is half written";
        break;
      case PartitionState::kUnrecorded:
        std::printf("holds bytes no recorded update wrote\n");
        if (why_not.empty() && start_needs_it) why_not = "its " + name + " is not known whole";
        break;
    }
  }
  if (why_not.empty()) {
    std::printf("the terminal would start\n");
  } else {
    std::printf("the terminal would not start: %s\n", why_not.c_str());
  }
  return 0;
}

// The longest line read as a password: far more than a password holds, so
// that a longer one is told it is too long, and standard input that never
// ends (/dev/zero) is not read on.
constexpr std::size_t kLongestPasswordLine = 1024;

// One line of standard input; nothing, with `*error` set, when it cannot
// be read or is longer than kLongestPasswordLine.
std::optional<std::string> ReadPasswordLine(std::string* error) {
  std::string line;
  if (!common::ReadBoundedLine(STDIN_FILENO, kLongestPasswordLine, &line, error)) {
    return std::nullopt;
  }
  return line;
}

// Stores the agent's FTP password in its scrambled form, as the agent does,
// so the plain text is in neither the registry file nor the shell history.
// Reads one line from a terminal with its echo off.
std::optional<std::string> AskWithoutEcho(const char* prompt, std::string* error) {
  // Echo goes off before the prompt shows, so nothing typed after it is
  // flushed or echoed.
  termios saved{};
  const bool restore = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  auto line = ReadPasswordLine(error);
  if (restore) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  }
  return line;
}

int SetPassword(std::vector<std::string> args) {
  bool allow_empty = false;
  if (!args.empty() && args[0] == "--allow-empty") {
    allow_empty = true;
    args.erase(args.begin());
  }
  if (!args.empty() && args[0].starts_with("-")) {
    return Usage("set-password does not know the option '" + args[0] + "'");
  }
  if (args.size() > 1) {
    return Usage("set-password takes one FOLDER, not also '" + args[1] + "'");
  }
  auto device = OpenTerminal(args);
  if (!device) {
    return 1;
  }
  std::string line;
  std::string error;
  if (isatty(STDIN_FILENO)) {
    auto first = AskWithoutEcho("The agent's FTP password: ", &error);
    auto again = first ? AskWithoutEcho("The same again: ", &error) : std::nullopt;
    if (!first || !again) {
      std::fprintf(stderr, "romlift-terminal: no password given%s%s\n", error.empty() ? "" : ": ",
                   error.c_str());
      return 1;
    }
    if (*first != *again) {
      std::fprintf(stderr, "romlift-terminal: the two passwords differ; nothing was changed\n");
      return 1;
    }
    line = *first;
  } else if (auto read = ReadPasswordLine(&error)) {
    line = *read;
  } else {
    std::fprintf(stderr,
                 "romlift-terminal: the password on standard input: %s; nothing was changed\n",
                 error.c_str());
    return 1;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  if (line.empty() && !allow_empty) {
    std::fprintf(stderr,
                 "romlift-terminal: the password is empty; nothing was changed "
                 "(set-password --allow-empty stores an empty one)\n");
    return 1;
  }
  std::wstring password = terminal::FromUtf8(line);
  // The stored form holds 29 characters: marker, selector and 13 bytes.
  constexpr std::size_t kMaxScrambled = 13;
  if (password.size() > kMaxScrambled) {
    std::fprintf(stderr, "romlift-terminal: a password holds at most %zu characters\n",
                 kMaxScrambled);
    return 1;
  }
  for (wchar_t c : password) {
    if (c > 0xFF || c < 0x20) {
      std::fprintf(stderr, "romlift-terminal: the password must be printable Latin-1 text\n");
      return 1;
    }
  }
  std::random_device random;
  auto selector = static_cast<std::uint8_t>(random());
  if (!device->registry().SetString(client::core::kAgentKey, L"FTPPASSWORD",
                                    client::core::ScramblePassword(password, selector))) {
    std::fprintf(stderr, "romlift-terminal: cannot save the registry\n");
    return 1;
  }
  return 0;
}

// Puts a CA certificate into the terminal's Root store, or a certificate
// with its key into MY, as an administrator would install them.
int AddCert(const std::vector<std::string>& args) {
  const bool root = args.size() == 3 && args[1] == "root";
  const bool my = args.size() == 4 && args[1] == "my";
  if (!root && !my) {
    if (args.size() >= 2 && args[1] != "root" && args[1] != "my") {
      return Usage("add-cert puts a certificate into the store root or my, not '" + args[1] + "'");
    }
    if (args.size() < 2) {
      return Usage("add-cert needs FOLDER and a store, root or my");
    }
    return Usage(args[1] == "root" ? "add-cert root takes one file, CA.pem"
                                   : "add-cert my takes two files, CERT.pem and KEY.pem");
  }
  auto device = OpenTerminal({args[0]});
  if (!device) {
    return 1;
  }
  terminal::CertificateStores stores(device->folder());
  std::string error;
  if (root ? !stores.AddRoot(args[2], &error) : !stores.AddMy(args[2], args[3], &error)) {
    std::fprintf(stderr, "romlift-terminal: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return Usage("no command given");
  }
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "create") {
    return Create(args);
  }
  if (command == "events") {
    return Events(args);
  }
  if (command == "flash") {
    return Flash(args);
  }
  if (command == "set-password") {
    return SetPassword(args);
  }
  if (command == "add-cert") {
    return AddCert(args);
  }
  if (command == "default-profile") {
    if (!args.empty()) {
      return Usage("default-profile takes nothing, not '" + args[0] + "'");
    }
    auto profile = terminal::DeviceProfile::Default();
    std::printf("%s[registry]\n%s", profile.ToText().c_str(), profile.registry.c_str());
    return 0;
  }
  return Usage("no command '" + command +
               "' (create, events, flash, set-password, default-profile, add-cert)");
}
