/*
 * Reads, writes and lays out a terminal kept in a host folder. A profile is a text of "key =
 * value" lines checked against a table of keys, each with its reader and refusal message,
 * optionally followed by raw registry text after a "[registry]" line; ToText writes the keys back
 * in that form. Create builds the folder once: device directories and library files under fs, a
 * registry seeded from the profile and overlaid by its own registry text, and the profile, driver
 * script and empty event log. Open reads the profile and registry back, and the two note methods
 * carry a message about unapplied entries across a reset.
 */
#include "platform/device/terminal/terminal.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/bounded_read.h"
#include "platform/device/terminal/agent.h"
#include "platform/device/terminal/shell_library.h"
#include "platform/device/terminal/text.h"

namespace platform::device::terminal {
namespace fs = std::filesystem;
namespace {

// Registry text of the default profile, merged by Create over the driver entries; every value here
// is a quoted string, including the numeric-looking switches.
constexpr const char* kDefaultRegistry =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELTRAK]\n"
    "\"SERVERIP\"=\"127.0.0.1\"\n"
    "\"PACKAGEDIR\"=\"/packages\"\n"
    "\"FTPUSER\"=\"anonymous\"\n"
    "\"FTPPASSWORD\"=\"terminal@\"\n"
    "\"TFTP\"=\"0\"\n"
    "\"PASSIVEMODE\"=\"1\"\n";

// Strips blanks, tabs and carriage returns at both ends, so CRLF line endings in a profile do no
// harm; "  a b \r" gives "a b", and an all-blank text gives "".
std::string Trim(std::string text) {
  auto first = text.find_first_not_of(" \t\r");
  auto last = text.find_last_not_of(" \t\r");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Accepts decimal digits only, with no sign, blank or hex. The ten-digit cap keeps stoull from
// ever throwing, and the check against max does the rest: with max 255, "0300" fails and "0200"
// reads as 200.
bool ParseUnsigned(const std::string& text, std::uint32_t max, std::uint32_t* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 10) {
    return false;
  }
  unsigned long long value = std::stoull(text);
  if (value > max) {
    return false;
  }
  *out = static_cast<std::uint32_t>(value);
  return true;
}

// Replaces the file's contents; the flush result is false when the stream failed at opening or
// writing.
bool WriteText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// How another program's window or application answers a request to close.
bool ParseAnswer(const std::string& answer, OtherProgramWindow::Answer* out) {
  // Matches exactly, case included; any other text, empty too, leaves *out untouched and fails.
  if (answer == "ignores-close") {
    *out = OtherProgramWindow::Answer::kIgnoresClose;
  } else if (answer == "hangs") {
    *out = OtherProgramWindow::Answer::kHangs;
  } else if (answer == "closes") {
    *out = OtherProgramWindow::Answer::kCloses;
  } else {
    return false;
  }
  return true;
}

// Splits at the first dot, and each part must be 0..99. "7.0" works, while "7" and "7.x" fail;
// "7.0.1" fails too, because "0.1" is not all digits.
bool ReadOsVersion(const std::string& value, DeviceProfile& profile) {
  auto dot = value.find('.');
  return dot != std::string::npos && ParseUnsigned(value.substr(0, dot), 99, &profile.os_major) &&
         ParseUnsigned(value.substr(dot + 1), 99, &profile.os_minor);
}

// Same shape as the version: WIDTHxHEIGHT with a lower-case x, each side 0..4096, e.g. "240x320".
bool ReadScreen(const std::string& value, DeviceProfile& profile) {
  auto x = value.find('x');
  return x != std::string::npos && ParseUnsigned(value.substr(0, x), 4096, &profile.screen_width) &&
         ParseUnsigned(value.substr(x + 1), 4096, &profile.screen_height);
}

// Needs at least three words; the DHCP server is optional and stays empty when absent, and further
// words are ignored. The addresses are stored as given, without checking their form.
bool ReadAdapter(const std::string& value, DeviceProfile& profile) {
  std::istringstream words(value);
  std::string miniport, ip, mask, dhcp;
  if (!(words >> miniport >> ip >> mask)) {
    return false;
  }
  words >> dhcp;
  profile.adapters.push_back({FromUtf8(miniport), FromUtf8(ip), FromUtf8(mask), dhcp});
  return true;
}

bool ReadRadio(const std::string& value, DeviceProfile& profile) {
  if (value != "on" && value != "off" && value != "power-on-fails") {
    return false;
  }
  // "on" clears both flags, so every radio line replaces the whole radio state and the last one
  // wins.
  profile.radio_starts_off = value == "off";
  profile.radio_power_on_fails = value == "power-on-fails";
  return true;
}

// The answer a window or application gives; one that closes needs its name.
bool ReadAnswer(const std::string& answer, bool named, OtherProgramWindow::Answer* out) {
  return ParseAnswer(answer, out) && (*out != OtherProgramWindow::Answer::kCloses || named);
}

// "ANSWER TITLE".
bool ReadWindow(const std::string& value, DeviceProfile& profile) {
  // Splits at the first blank: "hangs Main Window" gives answer "hangs" and title "Main Window",
  // inner blanks kept. With no blank, the whole value is the answer and the title is empty.
  auto blank = value.find(' ');
  std::string title = blank == std::string::npos ? "" : Trim(value.substr(blank + 1));
  OtherProgramWindow window{FromUtf8(title), OtherProgramWindow::Answer::kCloses};
  if (!ReadAnswer(value.substr(0, blank), !title.empty(), &window.answer)) return false;
  profile.windows.push_back(std::move(window));
  return true;
}

// "ANSWER PATH [CLASS]".
bool ReadApplication(const std::string& value, DeviceProfile& profile) {
  std::istringstream words(value);
  std::string answer, path, window_class;
  // Extraction stops at blanks, so a path cannot contain one; missing words leave their strings
  // empty, and an empty answer fails ParseAnswer.
  words >> answer >> path >> window_class;
  ProfileApplication application{FromUtf8(path), FromUtf8(window_class),
                                 OtherProgramWindow::Answer::kCloses};
  if (!ReadAnswer(answer, !path.empty(), &application.answer)) return false;
  profile.applications.push_back(std::move(application));
  return true;
}

bool ReadConfigItem7(const std::string& value, DeviceProfile& profile) {
  std::uint32_t item = 0;
  // "none" clears any earlier value, so of several config_item7 lines the last one wins.
  if (value == "none") {
    profile.config_item7.reset();
  } else if (ParseUnsigned(value, 0xFFFFFFFFu, &item)) {
    profile.config_item7 = item;
  } else {
    return false;
  }
  return true;
}

bool ReadBoardReset(const std::string& value, DeviceProfile& profile) {
  if (value != "works" && value != "ignored") {
    return false;
  }
  profile.board_reset_ignored = value == "ignored";
  return true;
}

bool ReadAgent(const std::string& value, DeviceProfile& profile) {
  // "present" and "no-export" both install the agent and differ only in job completion; "absent"
  // leaves the job-completion flag as it was, and ToText writes "absent" whatever that flag holds.
  if (value == "present") {
    profile.agent_present = true;
    profile.agent_job_completion = true;
  } else if (value == "absent") {
    profile.agent_present = false;
  } else if (value == "no-export") {
    profile.agent_present = true;
    profile.agent_job_completion = false;
  } else {
    return false;
  }
  return true;
}

// One key of a device profile: reads its value into the profile, false
// when the value does not fit, and then `refusal` says what the key takes.
struct ProfileKey {
  std::string_view key;
  // A reader may have changed the profile before refusing; Parse then returns no profile at all,
  // so a partly read value never escapes.
  bool (*read)(const std::string& value, DeviceProfile& profile);
  const char* refusal;
};

// A number of 0..MAX kept in a field of the profile.
template <std::uint32_t DeviceProfile::*kField, std::uint32_t kMax>
bool ReadNumber(const std::string& value, DeviceProfile& profile) {
  // ParseUnsigned writes the field only on success, so "256" for a 255 field fails and leaves the
  // old value.
  return ParseUnsigned(value, kMax, &(profile.*kField));
}

// Keys match case-sensitively and in full. A repeated scalar line overwrites the earlier value,
// while each adapter, window or application line appends one more entry.
constexpr ProfileKey kProfileKeys[] = {
    {"os_version", ReadOsVersion, "os_version must be MAJOR.MINOR"},
    {"oem_info",
     [](const std::string& value, DeviceProfile& profile) {
       // Any text is accepted, empty included, so this key's empty refusal is never shown.
       profile.oem_info = FromUtf8(value);
       return true;
     },
     ""},
    {"screen", ReadScreen, "screen must be WIDTHxHEIGHT"},
    {"ac_line", ReadNumber<&DeviceProfile::ac_line_status, 255>, "ac_line must be 0..255"},
    {"battery_flag", ReadNumber<&DeviceProfile::battery_flag, 255>, "battery_flag must be 0..255"},
    {"battery_percent", ReadNumber<&DeviceProfile::battery_percent, 255>,
     "battery_percent must be 0..255"},
    {"adapter", ReadAdapter, "adapter must be 'MINIPORT IP MASK [DHCP-SERVER]'"},
    {"radio_address_delay", ReadNumber<&DeviceProfile::radio_address_delay_ms, 3600000>,
     "radio_address_delay must be 0..3600000 (milliseconds)"},
    {"radio", ReadRadio, "radio must be on, off or power-on-fails"},
    {"window", ReadWindow, "window must be 'closes|ignores-close|hangs TITLE'"},
    {"application", ReadApplication,
     "application must be 'closes|ignores-close|hangs PATH [CLASS]'"},
    {"config_item7", ReadConfigItem7, "config_item7 must be a number or none"},
    {"board_reset", ReadBoardReset, "board_reset must be works or ignored"},
    {"agent", ReadAgent, "agent must be present, absent or no-export"},
};

const ProfileKey* FindProfileKey(const std::string& key) {
  for (const auto& known : kProfileKeys) {
    if (known.key == key) {
      return &known;
    }
  }
  return nullptr;
}

// Zero-pads to two digits, e.g. 2 gives "02"; numbers from 100 keep all their digits.
std::wstring TwoDigits(std::size_t n) {
  std::wstring text = std::to_wstring(n);
  return text.size() < 2 ? L"0" + text : text;
}

// The registry a new terminal starts from, before the profile's own: the
// flash library's driver, the active drivers, the profile's adapters and
// the display's geometry.
Registry DriverRegistry(const DeviceProfile& profile) {
  Registry registry;
  const std::wstring hklm = L"HKEY_LOCAL_MACHINE\\";
  // Driver key of the flash stream driver: its library, the "RSX" prefix and index 1 combine into
  // the device name "RSX1:".
  registry.SetString(hklm + L"Drivers\\RomScribe", L"Dll", L"RomScribe.dll");
  registry.SetString(hklm + L"Drivers\\RomScribe", L"Prefix", L"RSX");
  registry.SetDword(hklm + L"Drivers\\RomScribe", L"Index", 1);
  registry.SetDword(hklm + L"Drivers\\BuiltIn\\COPYFILES", L"SkipCopy", 1);
  registry.SetDword(hklm + L"Drivers\\BuiltIn\\REGMERGE", L"SkipMerge", 1);
  // Active drivers as the device manager lists them: a serial port first,
  // so an adapter lookup has something to walk past.
  registry.SetString(hklm + L"Drivers\\BuiltIn\\Serial", L"Prefix", L"COM");
  registry.SetString(hklm + L"Drivers\\Active\\01", L"Key", L"Drivers\\BuiltIn\\Serial");
  registry.SetString(hklm + L"Drivers\\Active\\01", L"Name", L"COM1:");
  // Adapter i gets driver key NDISi and active entry i+2, after the serial port's 01; the first
  // adapter is NDIS0, active entry 02, named "NDS0:".
  for (std::size_t i = 0; i < profile.adapters.size(); ++i) {
    const auto& adapter = profile.adapters[i];
    std::wstring driver_key = L"Drivers\\BuiltIn\\NDIS" + std::to_wstring(i);
    std::wstring active = hklm + L"Drivers\\Active\\" + TwoDigits(i + 2);
    registry.SetString(hklm + driver_key, L"Prefix", L"NDS");
    registry.SetString(hklm + driver_key, L"Miniport", adapter.miniport);
    registry.SetString(active, L"Key", driver_key);
    registry.SetString(active, L"Name", L"NDS" + std::to_wstring(i) + L":");
    // The TCP/IP parameters sit under the miniport name with 1 appended; NETWLAN gives
    // Comm\NETWLAN1\Parms\TcpIp.
    std::wstring tcpip = hklm + L"Comm\\" + adapter.miniport + L"1\\Parms\\TcpIp";
    registry.SetString(tcpip, L"DhcpIPAddress", adapter.ip_address);
    registry.SetString(tcpip, L"DhcpSubnetMask", adapter.subnet_mask);
    if (!adapter.dhcp_server.empty()) {
      // Option 66 as the DHCP client stores it: code and length, then text.
      std::vector<std::uint8_t> option = {66,
                                          static_cast<std::uint8_t>(adapter.dhcp_server.size())};
      option.insert(option.end(), adapter.dhcp_server.begin(), adapter.dhcp_server.end());
      registry.SetBinary(tcpip + L"\\DhcpOptions", L"66", option);
    }
  }
  // The display driver's geometry, which the flash libraries read to draw
  // their progress and error screens straight into the frame buffer (16
  // bpp): the older and reference boards' libraries under the driver's own
  // key, the newer board's under the display class key.  Both are there, so
  // each library draws on any terminal; the profile's registry may say
  // otherwise.
  for (const wchar_t* key : {L"Drivers\\Display\\Intel", L"Drivers\\Display"}) {
    registry.SetDword(hklm + key, L"CxScreen", profile.screen_width);
    registry.SetDword(hklm + key, L"CyScreen", profile.screen_height);
    registry.SetDword(hklm + key, L"Bpp", 16);
  }
  return registry;
}

}  // namespace

std::optional<DeviceProfile> DeviceProfile::Parse(std::string_view text, std::string* error) {
  DeviceProfile profile;
  // Starts with no adapters, so the result holds only those its lines list.
  profile.adapters.clear();
  std::istringstream in{std::string(text)};
  std::string line;
  int number = 0;
  auto fail = [&](const std::string& why) -> std::optional<DeviceProfile> {
    if (error != nullptr) {
      *error = "profile line " + std::to_string(number) + ": " + why;
    }
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    ++number;
    std::string trimmed = Trim(line);
    // Everything after this line, comments and blank lines included, is kept verbatim as registry
    // text for Create to merge; no more keys are read.
    if (trimmed == "[registry]") {
      std::stringstream rest;
      rest << in.rdbuf();
      profile.registry = rest.str();
      break;
    }
    if (trimmed.empty() || trimmed[0] == '#') {
      continue;
    }
    // Splits at the first '=', so a value may itself contain '='.
    auto equals = trimmed.find('=');
    if (equals == std::string::npos) {
      return fail("expected 'key = value'");
    }
    std::string key = Trim(trimmed.substr(0, equals));
    std::string value = Trim(trimmed.substr(equals + 1));
    const ProfileKey* known = FindProfileKey(key);
    if (known == nullptr) {
      return fail("unknown key '" + key + "'");
    }
    if (!known->read(value, profile)) {
      return fail(known->refusal);
    }
  }
  return profile;
}

// A one-adapter terminal carrying the built-in registry text; all other fields keep their declared
// defaults.
DeviceProfile DeviceProfile::Default() {
  DeviceProfile profile;
  profile.adapters.push_back({L"NETWLAN", L"10.1.2.33", L"255.255.255.0", ""});
  profile.registry = kDefaultRegistry;
  return profile;
}

// Writes each key in a form Parse reads back, but board_reset only when ignored, radio only when
// off or failing, and config_item7 only when set. No [registry] section is written; a created
// terminal keeps its registry in registry.reg.
std::string DeviceProfile::ToText() const {
  std::ostringstream out;
  out << "# ROMLIFT terminal profile\n";
  out << "os_version = " << os_major << '.' << os_minor << '\n';
  out << "oem_info = " << ToUtf8(oem_info) << '\n';
  out << "screen = " << screen_width << 'x' << screen_height << '\n';
  out << "ac_line = " << ac_line_status << '\n';
  out << "battery_flag = " << battery_flag << '\n';
  out << "battery_percent = " << battery_percent << '\n';
  if (board_reset_ignored) out << "board_reset = ignored\n";
  for (const auto& adapter : adapters) {
    out << "adapter = " << ToUtf8(adapter.miniport) << ' ' << ToUtf8(adapter.ip_address) << ' '
        << ToUtf8(adapter.subnet_mask);
    if (!adapter.dhcp_server.empty()) {
      out << ' ' << adapter.dhcp_server;
    }
    out << '\n';
  }
  out << "radio_address_delay = " << radio_address_delay_ms << '\n';
  if (radio_starts_off) out << "radio = off\n";
  if (radio_power_on_fails) out << "radio = power-on-fails\n";
  out << "agent = "
      << (!agent_present         ? "absent"
          : agent_job_completion ? "present"
                                 : "no-export")
      << '\n';
  for (const auto& window : windows) {
    const char* answer = window.answer == OtherProgramWindow::Answer::kCloses ? "closes"
                         : window.answer == OtherProgramWindow::Answer::kIgnoresClose
                             ? "ignores-close"
                             : "hangs";
    out << "window = " << answer << ' ' << ToUtf8(window.title) << '\n';
  }
  for (const auto& application : applications) {
    const char* answer = application.answer == OtherProgramWindow::Answer::kCloses ? "closes"
                         : application.answer == OtherProgramWindow::Answer::kIgnoresClose
                             ? "ignores-close"
                             : "hangs";
    out << "application = " << answer << ' ' << ToUtf8(application.path);
    if (!application.window_class.empty()) {
      out << ' ' << ToUtf8(application.window_class);
    }
    out << '\n';
  }
  if (config_item7) {
    out << "config_item7 = " << *config_item7 << '\n';
  }
  return out.str();
}

// The folder variable wins when set and non-empty, then HOME/.romlift/terminal, then "terminal"
// relative to the working directory.
fs::path Terminal::FolderFromEnvironment() {
  if (const char* folder = std::getenv(kFolderVariable); folder != nullptr && *folder != '\0') {
    return folder;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".romlift" / "terminal";
  }
  return fs::path("terminal");
}

bool Terminal::Create(const fs::path& folder, const DeviceProfile& profile, std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error != nullptr) {
      *error = why;
    }
    return false;
  };
  std::error_code ec;
  // profile.txt marks a terminal here and in Open, so an existing one is never overwritten; an
  // error while checking counts as no file.
  if (fs::exists(folder / "profile.txt", ec)) {
    return fail(folder.string() + " already holds a terminal");
  }
  fs::create_directories(folder / "fs", ec);
  if (ec) {
    return fail("cannot create " + (folder / "fs").string() + ": " + ec.message());
  }
  FileSystem files(folder / "fs");
  // Each folder is created in the listed order, and the first failure stops Create, leaving
  // whatever was already made.
  for (const wchar_t* dir : {L"\\Windows", L"\\Windows\\vztemp", L"\\Temp", L"\\Application",
                             L"\\Application\\veltrak\\pkg"}) {
    if (!files.CreateDirectory(dir)) {
      return fail("cannot create the device folders");
    }
  }
  // The platform's own copy of the flash library, which a package replaces.
  if (!files.WriteFile(L"\\Windows\\RomScribe.dll", kLibraryPlaceholder) ||
      !AgentStandIn::Install(files, profile.agent_present, profile.agent_job_completion) ||
      !ShellLibraryStandIn::Install(files, true, true)) {
    return fail("cannot write the device files");
  }

  // Driver entries come first and the profile's registry text is merged over them, so the profile
  // can replace values such as the display geometry.
  Registry registry = DriverRegistry(profile);
  std::string merge_error;
  if (!registry.Merge(profile.registry, &merge_error)) {
    return fail("profile registry: " + merge_error);
  }
  // Open reads registry.reg and profile.txt; rsx1.conf starts as the default script, and
  // events.log starts empty.
  if (!WriteText(folder / "registry.reg", registry.ToText()) ||
      !WriteText(folder / "profile.txt", profile.ToText()) ||
      !WriteText(folder / "rsx1.conf", DriverScript{}.ToText()) ||
      !WriteText(folder / "events.log", "")) {
    return fail("cannot write the terminal files in " + folder.string());
  }
  return true;
}

std::unique_ptr<Terminal> Terminal::Open(const fs::path& folder, std::string* error) {
  std::string profile_text;
  std::string why;
  // Reads the profile under a size cap; a missing file and a failed read give different messages.
  switch (common::ReadBoundedFile((folder / "profile.txt").string(), kLargestProfile,
                                  "a terminal's profile", &profile_text, &why)) {
    case common::BoundedRead::kMissing:
      if (error != nullptr) *error = folder.string() + " holds no terminal (no profile.txt)";
      return nullptr;
    case common::BoundedRead::kFailed:
      if (error != nullptr) *error = why;
      return nullptr;
    case common::BoundedRead::kRead:
      break;
  }
  // On failure Parse has already put its line-numbered message into error.
  auto profile = DeviceProfile::Parse(profile_text, error);
  if (!profile) {
    return nullptr;
  }
  auto registry = Registry::Open(folder / "registry.reg", error);
  if (!registry) {
    return nullptr;
  }
  return std::unique_ptr<Terminal>(new Terminal(folder, std::move(*registry), std::move(*profile)));
}

// Device files live under fs and the event log in events.log of the same folder, the layout Create
// writes.
Terminal::Terminal(fs::path folder, Registry registry, DeviceProfile profile)
    : folder_(folder),
      files_(folder / "fs"),
      registry_(std::move(registry)),
      events_(folder / "events.log"),
      profile_(std::move(profile)) {}

std::optional<DriverScript> Terminal::LoadDriverScript(std::string* error) const {
  return DriverScript::Load(DriverScriptPath(), error);
}

// Overwrites the script file whole, so a client process that reads it next follows the new
// answers.
bool Terminal::SaveDriverScript(const DriverScript& script) const {
  return WriteText(DriverScriptPath(), script.ToText());
}

namespace {
constexpr const char* kNotAppliedFile = "entries-not-applied.txt";
}  // namespace

void Terminal::NoteEntriesNotApplied(const std::string& writing, const std::string& rest) const {
  std::error_code ec;
  // An empty rest removes the note, so a later reset does not report entries left over from an
  // earlier write.
  if (rest.empty()) {
    std::filesystem::remove(folder_ / kNotAppliedFile, ec);
    return;
  }
  // Two lines: what was being written, then the entries left out, which ReportReset reads in that
  // order.
  std::ofstream(folder_ / kNotAppliedFile, std::ios::binary | std::ios::trunc) << writing << '\n'
                                                                               << rest << '\n';
}

void Terminal::ReportReset() const {
  std::ifstream note(folder_ / kNotAppliedFile, std::ios::binary);
  std::string writing;
  std::string rest;
  // Reports only when both lines are present and the second is non-empty; otherwise the note stays
  // as it is.
  if (!std::getline(note, writing) || !std::getline(note, rest) || rest.empty()) return;
  events_.Append("terminal", "the reset after " + writing +
                                 " left entries of the update job not applied: " + rest);
  // The note is closed before removal and removed only after reporting, so each note is reported
  // once.
  note.close();
  std::error_code ec;
  std::filesystem::remove(folder_ / kNotAppliedFile, ec);
}

}  // namespace platform::device::terminal
