/*
 * Builds the client's configuration into ClientState in a fixed order. It parses the command line,
 * then in network mode reads the agent's registry settings, then reads soft keys, builds the
 * server download folder and processes the response file. Last it validates the entries, after
 * moving a GAR archive to the front where the build supports that. Each step runs only while the
 * result is still kOk, and later steps depend on earlier ones. BuildDownloadDir uses packageDir
 * from the server settings, and CheckEntries joins names onto downloadDir. The server address may
 * come from DHCP option 66, or from a partial address completed with the RF adapter's own IP and
 * mask.
 */
#include "client/config/config.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "client/config/options.h"
#include "client/config/password.h"
#include "client/config/response_file.h"
#include "client/config/split_path.h"
#include "client/config/text_value.h"
#include "client/config/trace.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/registry.h"
#include "platform/device/terminal/text.h"

namespace client::core {
namespace {

namespace terminal = platform::device::terminal;

// Prefixed to relative key paths to form full registry paths.
constexpr std::wstring_view kHklm = L"HKEY_LOCAL_MACHINE\\";
constexpr std::wstring_view kStagedLibrary = L"\\Windows\\RomScribe.dll";
constexpr std::wstring_view kStagingCopy = L"\\Windows\\RomScribe.dll.new";
constexpr std::wstring_view kDeliveredLibrary = L"\\Temp\\RomScribe.dll";

// Buffer sizes in bytes of the agent's values, as the device reads them.
constexpr std::size_t kSmallValue = 20;
constexpr std::size_t kServerIpValue = 100;
constexpr std::size_t kPackageDirValue = 400;
constexpr std::size_t kFtpUserValue = 60;
constexpr std::size_t kFtpPasswordValue = 60;
constexpr std::size_t kTcpIpValue = 40;

std::optional<std::wstring> ReadAgentText(const terminal::Registry& registry,
                                          std::wstring_view name, std::size_t buffer_bytes) {
  return registry.QueryString(kAgentKey, name, buffer_bytes);
}

// Only a missing value gives the fallback. A value that exists is parsed as it stands.
std::int32_t ReadAgentNumber(const terminal::Registry& registry, std::wstring_view name,
                             std::int32_t fallback) {
  auto text = ReadAgentText(registry, name, kSmallValue);
  return text ? ParseDecimal(*text) : fallback;
}

// Strict dotted-quad parsing: exactly four decimal parts of 0..255.
std::optional<std::uint32_t> ParseDotted(std::wstring_view text) {
  std::uint32_t address = 0;
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = text.find(L'.', pos);
    std::wstring_view part =
        text.substr(pos, end == std::wstring_view::npos ? text.npos : end - pos);
    // Rejects a fifth part, an empty part (as in "1..2"), more than three digits, or any
    // non-digit.
    if (++parts > 4 || part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
      return std::nullopt;
    }
    std::int32_t value = ParseDecimal(part);
    if (value > 255) {
      return std::nullopt;
    }
    address = (address << 8) | static_cast<std::uint32_t>(value);
    if (end == std::wstring_view::npos) {
      break;
    }
    pos = end + 1;
  }
  // Fewer than four parts, as in "1.2.3", is rejected.
  if (parts != 4) {
    return std::nullopt;
  }
  return address;
}

std::wstring FormatDotted(std::uint32_t address) {
  wchar_t buffer[16];
  std::swprintf(buffer, 16, L"%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
  return buffer;
}

// Replaces the staged library through a side copy, so a copy that fails
// half-way leaves the library that was there.
bool ReplaceLibrary(const terminal::FileSystem& files, std::wstring_view source) {
  // On either failure the side copy is removed and the staged library is left untouched.
  if (!files.CopyFile(source, kStagingCopy)) {
    files.DeleteFile(kStagingCopy);
    return false;
  }
  if (!files.ReplaceFile(kStagingCopy, kStagedLibrary)) {
    files.DeleteFile(kStagingCopy);
    return false;
  }
  return true;
}

bool LocateAdapter(const terminal::Registry& registry, const AdapterLocator& locate,
                   std::wstring* adapter) {
  // A locator supplied in the environment takes the place of the registry search.
  return locate ? locate(adapter) : LocateRfNetwork(registry, adapter);
}

int ReadServerSettings(const terminal::Registry& registry, ClientState& state,
                       const AdapterLocator& locate) {
  // Without the agent's key nothing can be read, and network mode fails.
  if (!registry.KeyExists(kAgentKey)) {
    return kErrAgentSettings;
  }
  auto ignore = ReadAgentText(registry, L"IGNORESERVER", kSmallValue);
  // An IGNORESERVER value starting with '0' takes the server from DHCP and skips SERVERIP. A
  // missing value, an empty value or any other first character uses SERVERIP.
  if (ignore && !ignore->empty() && (*ignore)[0] == L'0') {
    auto address = ServerAddressFromDhcp(registry, locate);
    if (!address || address->empty()) {
      return kErrNoServerAddress;
    }
    state.serverAddress = *address;
  } else {
    auto server = ReadAgentText(registry, L"SERVERIP", kServerIpValue);
    if (!server || HasLineBreak(*server)) {
      return kErrAgentSettings;
    }
    // A leading dot marks a partial address, completed from the adapter's network below.
    if (!server->empty() && (*server)[0] == L'.') {
      auto address = CompleteServerAddress(registry, *server, locate);
      if (!address || address->empty()) {
        return kErrNoServerAddress;
      }
      state.serverAddress = *address;
    } else {
      state.serverAddress = *server;
    }
  }

  auto package_dir = ReadAgentText(registry, L"PACKAGEDIR", kPackageDirValue);
  if (!package_dir || HasLineBreak(*package_dir)) {
    return kErrAgentSettings;
  }
  state.packageDir = *package_dir;
  auto user = ReadAgentText(registry, L"FTPUSER", kFtpUserValue);
  if (!user || HasLineBreak(*user)) {
    return kErrAgentSettings;
  }
  state.ftpUser = *user;
  auto stored_password = ReadAgentText(registry, L"FTPPASSWORD", kFtpPasswordValue);
  if (!stored_password) {
    return kErrAgentSettings;
  }
  std::wstring password;
  bool readable = UnscramblePassword(*stored_password, &password);
  // The password is usable only when it unscrambles, holds no line break and fits kMaxFtpPassword
  // (29) characters. It is stored either way, and an unusable one still fails the load.
  bool usable = readable && !HasLineBreak(password) && password.size() <= kMaxFtpPassword;
  state.ftpPassword.Assign(std::move(password));
  if (!usable) {
    return kErrAgentSettings;
  }
  // TFTP must exist, unlike PASSIVEMODE, FTPPORT and FTPS, which fall back to 0 when absent.
  auto tftp = ReadAgentText(registry, L"TFTP", kSmallValue);
  if (!tftp) {
    return kErrAgentSettings;
  }
  state.useTftp = ParseDecimal(*tftp);
  state.passiveMode = ReadAgentNumber(registry, L"PASSIVEMODE", 0);
  state.ftpPort = ReadAgentNumber(registry, L"FTPPORT", 0);
  state.useFtps = ReadAgentNumber(registry, L"FTPS", 0);
  // The server's certificate is checked unless VERIFYSERVER says 0: an
  // unchecked server could collect the password and hand over any image.
  state.verifyServer = ReadAgentNumber(registry, L"VERIFYSERVER", 1);
  return kOk;
}

void ReadSoftKeys(const terminal::Registry& registry, ClientState& state,
                  const targets::Screens& screens, bool read_agent_key) {
  // The defaults are always set first. Each agent DWORD that is present then overrides its own
  // key, and only when read_agent_key is set.
  state.softKey1 = screens.soft_key1_default;
  state.softKey2 = screens.soft_key2_default;
  state.enterKey = 13;
  if (!read_agent_key) {
    return;
  }
  if (auto key = registry.QueryDword(kAgentKey, L"SOFTKEY1")) {
    state.softKey1 = *key;
  }
  if (auto key = registry.QueryDword(kAgentKey, L"SOFTKEY2")) {
    state.softKey2 = *key;
  }
  if (auto key = registry.QueryDword(kAgentKey, L"ENTERKEY")) {
    state.enterKey = *key;
  }
}

// The package's folder on the server: PACKAGEDIR, its own separator, the
// package name.
int BuildDownloadDir(ClientState& state) {
  std::wstring folder = state.packageDir;
  if (!state.packageName.empty()) {
    // The separator follows PACKAGEDIR's own style. "\pkgs" and "Sample" give "\pkgs\Sample", and
    // "/pkgs/" and "Sample" give "/pkgs/Sample". An empty PACKAGEDIR gives just "Sample", and an
    // empty package name leaves PACKAGEDIR as it is.
    wchar_t separator = folder.find(L'\\') != std::wstring::npos ? L'\\' : L'/';
    if (!folder.empty() && folder.back() != separator) {
      folder.push_back(separator);
    }
    folder += state.packageName;
  }
  // A folder longer than kMaxFolder (199) characters is refused rather than cut.
  if (folder.size() > kMaxFolder) {
    return kErrAgentSettings;
  }
  state.downloadDir = std::move(folder);
  return kOk;
}

}  // namespace

bool LocateRfNetwork(const terminal::Registry& registry, std::wstring* adapter) {
  // Only these miniport names count as the RF adapter. The first match, in the order SubKeys
  // returns, wins.
  static constexpr std::array<std::wstring_view, 3> kWlanMiniports = {L"NETWLAN", L"RXA52ND4",
                                                                      L"RXACE"};
  const std::wstring active = std::wstring(kHklm) + L"Drivers\\Active";
  for (const auto& enumerated : registry.SubKeys(active)) {
    // The device manager numbers its entries with two digits.
    std::wstring name = enumerated.size() == 1 ? L"0" + enumerated : enumerated;
    std::wstring entry = active + L"\\" + name;
    if (!registry.KeyExists(entry)) {
      entry = active + L"\\" + enumerated;
    }
    // The entry's "Key" value names the driver's key relative to HKEY_LOCAL_MACHINE.
    auto driver_key = registry.QueryString(entry, L"Key", 512);
    if (!driver_key) {
      continue;
    }
    std::wstring driver = std::wstring(kHklm) + *driver_key;
    auto prefix = registry.QueryString(driver, L"Prefix", 512);
    // Drivers whose Prefix is not "NDS" are skipped.
    if (!prefix || *prefix != L"NDS") {
      continue;
    }
    auto miniport = registry.QueryString(driver, L"Miniport", 512);
    if (miniport && std::find(kWlanMiniports.begin(), kWlanMiniports.end(), *miniport) !=
                        kWlanMiniports.end()) {
      *adapter = *miniport;
      return true;
    }
  }
  return false;
}

std::optional<std::wstring> ServerAddressFromDhcp(const terminal::Registry& registry,
                                                  const AdapterLocator& locate) {
  std::wstring adapter;
  if (!LocateAdapter(registry, locate, &adapter)) {
    return std::nullopt;
  }
  terminal::RegValue option;
  std::wstring key = std::wstring(kHklm) + L"COMM\\" + adapter + L"1\\Parms\\TcpIp\\DhcpOptions";
  // Fewer than three bytes leaves no room for even one character after the code and length.
  if (registry.Query(key, L"66", kSmallValue, &option) != terminal::RegStatus::kOk ||
      option.data.size() < 3) {
    return std::nullopt;
  }
  // Code and length first, then the name as the server sent it.  A name is
  // printable ASCII; anything else would be carried into the FTP session.
  std::wstring address;
  // The name is read from the third byte up to the first NUL or the end of the data. The length
  // byte is not used to bound it.
  for (std::size_t i = 2; i < option.data.size() && option.data[i] != 0; ++i) {
    std::uint8_t byte = option.data[i];
    // A single byte outside 0x21..0x7E, a space included, rejects the whole address.
    if (byte < 0x21 || byte > 0x7E) {
      return std::nullopt;
    }
    address.push_back(static_cast<wchar_t>(byte));
  }
  return address;
}

std::optional<std::wstring> CompleteServerAddress(const terminal::Registry& registry,
                                                  std::wstring_view value,
                                                  const AdapterLocator& locate) {
  auto dots = static_cast<std::size_t>(std::count(value.begin(), value.end(), L'.'));
  // Only one to three dots after a leading dot are taken: ".5" up to ".2.1.5".
  if (dots == 0 || dots >= 4 || value.empty() || value[0] != L'.') {
    return std::nullopt;
  }
  std::wstring adapter;
  if (!LocateAdapter(registry, locate, &adapter)) {
    return std::nullopt;
  }
  std::wstring key = std::wstring(kHklm) + L"COMM\\" + adapter + L"1\\Parms\\TcpIp";
  auto ip_text = registry.QueryString(key, L"DhcpIPAddress", kTcpIpValue);
  auto mask_text = registry.QueryString(key, L"DhcpSubnetMask", kTcpIpValue);
  if (!ip_text || !mask_text) {
    return std::nullopt;
  }
  auto ip = ParseDotted(*ip_text);
  auto mask = ParseDotted(*mask_text);
  if (!ip || !mask) {
    return std::nullopt;
  }
  // ".2.1.5" fills the last three parts of "0.0.0.0", ".5" only the last.
  std::wstring host = L"0.0.0.0";
  std::size_t skip = 4 - dots;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < skip; ++i) {
    pos = host.find(L'.', pos) + 1;
  }
  host = host.substr(0, pos) + std::wstring(value.substr(1));
  auto host_part = ParseDotted(host);
  if (!host_part) {
    return std::nullopt;
  }
  return FormatDotted((*ip & *mask) | *host_part);
}

bool ReorderGarArchive(ClientState& state) {
  // Only the first type-5 entry is examined. If its name is not a ".gar" file, nothing moves and
  // the result is false.
  for (std::size_t i = 0; i < state.entryCount; ++i) {
    if (state.entries[i].type != 5) {
      continue;
    }
    std::wstring_view name = state.entries[i].name;
    std::size_t dot = name.find(L'.');
    // The extension is taken from the first dot, so "app.GAR" matches and "app.v2.gar" does not.
    if (dot == std::wstring_view::npos || !terminal::EqualsIgnoreCase(name.substr(dot), L".gar")) {
      return false;
    }
    // Moves entry i to the front and shifts the entries before it down one: [a, b, g] becomes [g,
    // a, b].
    std::rotate(state.entries.begin(), state.entries.begin() + static_cast<std::ptrdiff_t>(i),
                state.entries.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return true;
  }
  return false;
}

int CheckEntries(ClientState& state, bool gar_mode, const targets::PartitionTypes& accepted,
                 bool file_only_to_file, bool table_after_application, bool staged) {
  state.garSize = 0;
  state.bufferSize = 0;
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < state.entryCount; ++i) {
    const RESPONSE_ENTRY& entry = state.entries[i];
    // A negative size is no file size at all; taken unsigned it would ask
    // for a buffer of gigabytes.
    if (entry.name.empty() || entry.size <= 0) {
      return kErrBadEntry;
    }
    auto type = static_cast<std::uint32_t>(entry.type);
    if (!accepted.Accepts(entry.type)) {
      return kErrBadEntry;
    }
    // A partition table (type 7) must come first. It may come second behind a type-5 archive when
    // table_after_application is set, or anywhere when tableAnywhere is set. Staged builds skip
    // this check.
    if (!staged && type == 7 && i != 0 && !state.tableAnywhere &&
        !(table_after_application && i == 1 && state.entries[0].type == 5)) {
      return kErrPartitionTablePlace;
    }
    // Every path the job will build from this entry must fit, so no name is
    // ever cut into another file's name on the server or the device.
    if (!JoinServerPath(state.downloadDir, entry.name)) {
      return kErrBadEntry;
    }
    bool fetched_to_file = staged || (gar_mode && i == 0) || (type == 99 && file_only_to_file);
    if (state.networkMode && fetched_to_file && !JoinDevicePath(state.garDir, entry.name)) {
      return kErrBadEntry;
    }
    // The GAR archive at the front is kept out of the buffer sizing, and its size goes to garSize
    // instead.
    if (gar_mode && i == 0) {
      state.garSize = static_cast<std::uint32_t>(entry.size);
      continue;
    }
    // The strict comparison lets the earlier of two equal sizes set bufferType.
    if (static_cast<std::uint32_t>(entry.size) > largest) {
      largest = static_cast<std::uint32_t>(entry.size);
      state.bufferType = entry.type;
    }
  }
  state.bufferSize = largest;
  return kOk;
}

int StageFlashLibrary(const terminal::FileSystem& files, const ClientState& state, int result) {
  // In network mode a library delivered to \Temp replaces the staged one. The delivered copy is
  // deleted whether or not the replacement worked, and an earlier error code is kept.
  if (state.networkMode) {
    if (files.Exists(kDeliveredLibrary)) {
      if (!ReplaceLibrary(files, kDeliveredLibrary)) {
        result = kErrLibraryCopy;
      }
      files.DeleteFile(kDeliveredLibrary);
    }
    return result;
  }
  // The name is appended to downloadDir as it stands, with no separator added.
  std::wstring source = state.downloadDir + L"RomScribe.dll";
  // After an earlier error nothing is replaced: the library that is there
  // stays usable rather than being deleted with nothing to take its place.
  if (result == kOk && source.size() <= kMaxPath && files.Exists(source) &&
      !ReplaceLibrary(files, source)) {
    result = kErrLibraryCopy;
  }
  return result;
}

void SetSkipCopyMerge(terminal::Registry& registry) {
  const std::wstring copy_key = std::wstring(kHklm) + L"Drivers\\BuiltIn\\COPYFILES";
  const std::wstring merge_key = std::wstring(kHklm) + L"Drivers\\BuiltIn\\REGMERGE";
  // Each value is written only on a key that already exists, and no key is created.
  if (registry.KeyExists(copy_key)) {
    registry.SetDword(copy_key, L"SkipCopy", 0);
  }
  if (registry.KeyExists(merge_key)) {
    registry.SetDword(merge_key, L"SkipMerge", 0);
  }
}

int LoadConfig(std::wstring_view command_line, ConfigEnvironment& environment, ClientState& state,
               const targets::Profile& profile) {
  // Every field starts from its default, so nothing from an earlier load carries over.
  state.Reset();
  OptionActions actions;
  actions.letters = profile.options;
  actions.hash_group = profile.staging.hash_group;
  actions.command_file_alone = profile.staging.command_file_alone;
  actions.own_hash_group = environment.own_hash_group;
  actions.set_skip_copy_merge = [&environment] { SetSkipCopyMerge(environment.registry); };
  // Cleared here so that only this load's parser or response-file messages remain.
  environment.rejected.clear();
  actions.rejected = &environment.rejected;
  int result = ParseCommandLine(command_line, environment.files, state, actions);

  if (result == kOk && state.networkMode) {
    result = ReadServerSettings(environment.registry, state, environment.locate_adapter);
  }
  if (result == kOk) {
    ReadSoftKeys(environment.registry, state, profile.screens,
                 state.networkMode || profile.staging.agent_key_in_local_mode);
  }
  // The server folder is built only when the options left downloadDir empty.
  if (result == kOk && state.networkMode && state.downloadDir.empty()) {
    result = BuildDownloadDir(state);
  }
  if (result == kOk) {
    result = ProcessResponseFile(environment.files, state);
    if (result == kErrResponseOpen && state.packageName.empty() &&
        state.responseFile == L"\\windows\\.txt") {
      // Nothing on the command line named a package: the default response
      // file has no name to be made from.
      environment.rejected =
          L"no package named: -pNAME (the package on the server) or -rFILE (a response file on "
          L"the terminal) is expected";
    } else if (result == kErrResponseOpen) {
      // Any other open failure names the response file that was tried.
      environment.rejected = L"response file " + state.responseFile + L" (missing or unreadable)";
    }
  }
  bool gar_mode = false;
  const bool staged = profile.staging.staged;
  if (result == kOk) {
    // A build without archives has no GAR mode: a ".gar" entry stays an
    // ordinary entry of its type, in its place; nor has a build without a
    // flash buffer, which installs an archive where it stands in the list.
    gar_mode = !staged && profile.archives->gar && ReorderGarArchive(state);
    result = CheckEntries(state, gar_mode, profile.accepted_types,
                          !profile.job->every_entry_into_buffer, profile.archives->gar, staged);
  }
  // The builds that load the flash library themselves load it by its plain
  // name; only the stream driver's library is staged, and a build that
  // stages its files has none: it sizes its download folder instead.
  if (staged) {
    state.osImageTotal = 0;
    state.otherEntrySize = 0;
    // The loop stops at the first error. For example, type-0 sizes 100 and 200 followed by other
    // entries of 50 and then 30 give osImageTotal 300 and otherEntrySize 30.
    for (std::size_t i = 0; result == kOk && i < state.entryCount; ++i) {
      const auto size = static_cast<std::uint32_t>(state.entries[i].size);
      if (state.entries[i].type == 0) {
        state.osImageTotal += size;
      } else {
        state.otherEntrySize = size;  // the last one, not the largest
      }
    }
  } else if (profile.flash_back_end == targets::FlashBackEndKind::kStreamDriver) {
    // The current result is passed in, so in local mode an earlier error keeps the existing
    // library.
    result = StageFlashLibrary(environment.files, state, result);
  }

  if (environment.trace != nullptr) {
    // The password is left out of the trace, and the trace is written whatever the result.
    environment.trace->Format(
        "rlift config %d: %s mode, server \"%s\", folder \"%s\", user \"%s\", tftp %d, ftps %d, "
        "%zu entries, buffer %u, gar %u\r\n",
        result, state.networkMode ? "network" : "local",
        terminal::ToUtf8(state.serverAddress).c_str(), terminal::ToUtf8(state.downloadDir).c_str(),
        terminal::ToUtf8(state.ftpUser).c_str(), state.useTftp, state.useFtps, state.entryCount,
        state.bufferSize, state.garSize);
  }
  // The device is prepared only on success, and only when both the environment supplies the
  // callback and the profile asks for it.
  if (result == kOk && environment.prepare_device && profile.staging.prepares_device) {
    environment.prepare_device();
  }
  return result;
}

}  // namespace client::core
