// LoadConfig: from the command line and the agent's registry settings to a
// checked partition list, a server address and a staged flash library.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/config/client_state.h"
#include "client/config/profile.h"

namespace platform::device::terminal {
class FileSystem;
class Registry;
}  // namespace platform::device::terminal

namespace client::core {

class Trace;

// Finds the WLAN adapter whose TCP/IP keys ("COMM\<name>1\Parms\TcpIp")
// give the server address; false when there is none.
using AdapterLocator = std::function<bool(std::wstring* adapter)>;

// What configuration reaches of the terminal.
struct ConfigEnvironment {
  const platform::device::terminal::FileSystem& files;
  platform::device::terminal::Registry& registry;
  Trace* trace = nullptr;
  // Brings the device into a quiet state once configuration succeeded;
  // none on a device without that preparation.
  std::function<void()> prepare_device;
  // The build's own adapter lookup; none: LocateRfNetwork.
  AdapterLocator locate_adapter = {};
  // A build's own -# groups (see OptionActions); none in most builds.
  std::function<int(std::int32_t number, std::wstring_view second, std::wstring_view third)>
      own_hash_group = {};
  // After a syntax error (-909) or a response file that cannot be opened
  // (-911): what was not accepted, for the message to the person; the
  // codes and the screen's text stay as they are.
  std::wstring rejected = {};
};

constexpr std::wstring_view kAgentKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\VELTRAK";

// 0 or the first error: kErrSyntax, kErrAgentSettings, kErrResponseOpen,
// kErrResponseSyntax, kErrTooManyEntries, kErrNoServerAddress, kErrBadEntry,
// kErrPartitionTablePlace, kErrLibraryCopy.
int LoadConfig(std::wstring_view command_line, ConfigEnvironment& environment, ClientState& state,
               const targets::Profile& profile);

// The name of the first WLAN adapter among the active drivers.
bool LocateRfNetwork(const platform::device::terminal::Registry& registry, std::wstring* adapter);

// The server address from DHCP option 66 of the WLAN adapter.
std::optional<std::wstring> ServerAddressFromDhcp(
    const platform::device::terminal::Registry& registry, const AdapterLocator& locate = {});

// ".5", ".1.5" or ".2.1.5" completed with the WLAN adapter's own network.
std::optional<std::wstring> CompleteServerAddress(
    const platform::device::terminal::Registry& registry, std::wstring_view value,
    const AdapterLocator& locate = {});

// Moves the first application entry to the front when it is a GAR archive;
// true when the package is in GAR mode.
bool ReorderGarArchive(ClientState& state);

// Checks every entry and sizes the flash buffer (garSize, bufferSize,
// bufferType): 0, kErrBadEntry or kErrPartitionTablePlace.  A type-99 entry
// counts for the buffer like any other; where `file_only_to_file`, it is
// also fetched into a file whose device path must fit.  A partition table
// may stand second after an application entry only where
// `table_after_application` (the builds that install archives).  In a build
// that stages every file (`staged`) each entry is fetched into garDir and
// there is no partition-table placement rule.
int CheckEntries(ClientState& state, bool gar_mode, const targets::PartitionTypes& accepted,
                 bool file_only_to_file = true, bool table_after_application = true,
                 bool staged = false);

// Copies the package's RomScribe.dll over \Windows\RomScribe.dll; returns
// the result configuration ends with.
int StageFlashLibrary(const platform::device::terminal::FileSystem& files, const ClientState& state,
                      int result);

// Sets SkipCopy and SkipMerge to 0 so the next boot copies files and merges
// the registry again (option -U).
void SetSkipCopyMerge(platform::device::terminal::Registry& registry);

}  // namespace client::core
