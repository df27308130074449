/*
 * Simulates the RSX1: stream driver. ActivateDeviceEx loads it from its registry key when the Dll
 * value names a file in \Windows, and only after that does CreateFile hand out handles.
 * DeviceIoControl then checks the handle and buffers before passing each request to the flash back
 * end. DriverScript parses a line-based control file that can force some steps to fail and maps
 * masks to status and action numbers; ToText writes it back in a form Parse reads. Failures set
 * last_error_ rather than throwing.
 */
#include "platform/device/terminal/stream_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/registry.h"
#include "platform/device/terminal/text.h"

namespace platform::device::terminal {
namespace {

// Compared against the ActivateDeviceEx argument without regard to case; the registry lookup adds
// the HKEY_LOCAL_MACHINE hive in front.
constexpr std::wstring_view kDriverKey = L"\\Drivers\\RomScribe";
constexpr std::wstring_view kDeviceName = L"RSX1:";

// Base 0 accepts "123", "0x7b" and octal "0173", with an optional sign. The empty check is needed
// because strtoll on "" leaves end at the terminator and would pass. Trailing text is rejected,
// and an overflow clamps to a value outside the range.
bool ParseInt(const std::string& text, long long min, long long max, long long* out) {
  if (text.empty()) {
    return false;
  }
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 0);
  if (*end != '\0' || value < min || value > max) {
    return false;
  }
  *out = value;
  return true;
}

}  // namespace

std::string Hex32(std::uint32_t value) {
  char buf[16];
  // For example, 123 gives "0x0000007b", which ParseInt reads back.
  std::snprintf(buf, sizeof buf, "0x%08x", value);
  return buf;
}

// A mask with no entry takes the "*" default.
std::int32_t DriverScript::StatusFor(std::uint32_t mask) const {
  auto it = status_by_mask.find(mask);
  return it == status_by_mask.end() ? default_status : it->second;
}

std::int32_t DriverScript::ActionFor(std::uint32_t mask) const {
  auto it = action_by_mask.find(mask);
  return it == action_by_mask.end() ? default_action : it->second;
}

std::optional<DriverScript> DriverScript::Parse(std::string_view text, std::string* error) {
  DriverScript script;
  std::istringstream in{std::string(text)};
  std::string line;
  int number = 0;
  auto fail = [&](const std::string& why) -> std::optional<DriverScript> {
    if (error != nullptr) {
      *error = "line " + std::to_string(number) + ": " + why;
    }
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    ++number;
    // A '#' anywhere starts a comment; lines left blank are skipped.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb)) {
      continue;
    }
    std::string a;
    std::string b;
    // Missing words stay empty and any words after the second are ignored.
    words >> a >> b;
    // Only "VERB fail" with nothing after it sets a failure flag.
    if (b.empty() && a == "fail") {
      if (verb == "activate") {
        script.activate_fails = true;
      } else if (verb == "open") {
        script.open_fails = true;
      } else if (verb == "query") {
        script.query_fails = true;
      } else if (verb == "update") {
        script.update_call_fails = true;
      } else if (verb == "reboot") {
        script.reboot_fails = true;
      } else {
        return fail("unknown control '" + verb + "'");
      }
      continue;
    }
    if (verb != "status" && verb != "action") {
      return fail("unknown control '" + verb + "'");
    }
    long long mask = 0;
    long long value = 0;
    // The mask must lie in 0..0xFFFFFFFF and the value in the int32 range. For example, "status
    // 0x10 -5" stores -5 for mask 16; a later line for the same mask replaces it.
    if ((a != "*" && !ParseInt(a, 0, 0xFFFFFFFFLL, &mask)) ||
        !ParseInt(b, INT32_MIN, INT32_MAX, &value)) {
      return fail("expected '" + verb + " <mask|*> <value>'");
    }
    auto& table = verb == "status" ? script.status_by_mask : script.action_by_mask;
    auto& fallback = verb == "status" ? script.default_status : script.default_action;
    if (a == "*") {
      fallback = static_cast<std::int32_t>(value);
    } else {
      table[static_cast<std::uint32_t>(mask)] = static_cast<std::int32_t>(value);
    }
  }
  return script;
}

std::optional<DriverScript> DriverScript::Load(const std::filesystem::path& file,
                                               std::string* error) {
  std::ifstream in(file);
  // A missing or unreadable file gives the default script, not an error.
  if (!in) {
    return DriverScript{};
  }
  std::stringstream text;
  text << in.rdbuf();
  return Parse(text.str(), error);
}

std::string DriverScript::ToText() const {
  // Writes the failure flags, then both defaults, then the mask tables, so Parse on this text
  // rebuilds the same script.
  std::string out = "# RSX1: stand-in controls (see stream_driver.h)\n";
  if (activate_fails) out += "activate fail\n";
  if (open_fails) out += "open fail\n";
  if (query_fails) out += "query fail\n";
  if (update_call_fails) out += "update fail\n";
  if (reboot_fails) out += "reboot fail\n";
  out += "status * " + std::to_string(default_status) + "\n";
  out += "action * " + std::to_string(default_action) + "\n";
  for (const auto& [mask, value] : status_by_mask) {
    out += "status " + Hex32(mask) + " " + std::to_string(value) + "\n";
  }
  for (const auto& [mask, value] : action_by_mask) {
    out += "action " + Hex32(mask) + " " + std::to_string(value) + "\n";
  }
  return out;
}

Rsx1StreamDevices::Rsx1StreamDevices(const Registry& registry, const FileSystem& files,
                                     DriverScript script, FlashDriverBackEnd& back_end)
    : registry_(registry), files_(files), script_(std::move(script)), back_end_(back_end) {}

DeviceHandle Rsx1StreamDevices::ActivateDeviceEx(std::wstring_view registry_key) {
  // Any other key reports file not found.
  if (!EqualsIgnoreCase(registry_key, kDriverKey)) {
    last_error_ = kErrorFileNotFound;
    return 0;
  }
  std::wstring key = L"HKEY_LOCAL_MACHINE" + std::wstring(registry_key);
  auto dll = registry_.QueryString(key, L"Dll", 512);
  // The Dll value must be a non-empty bare file name whose string fits a 512-byte buffer, and that
  // file must exist in \Windows.
  if (!dll || dll->empty() || dll->find_first_of(L"\\/") != std::wstring::npos ||
      !files_.Exists(L"\\Windows\\" + *dll)) {
    last_error_ = kErrorFileNotFound;
    return 0;
  }
  // Checked only after the key and Dll pass, so a missing Dll reports file not found even when
  // activation failure is scripted.
  if (script_.activate_fails) {
    last_error_ = kErrorGenFailure;
    return 0;
  }
  // Activation is what lets CreateFile succeed.
  active_ = true;
  return 1;
}

DeviceHandle Rsx1StreamDevices::CreateFile(std::wstring_view device_name) {
  // Opening requires a prior successful activation.
  if (!active_ || !EqualsIgnoreCase(device_name, kDeviceName)) {
    last_error_ = kErrorFileNotFound;
    return kInvalidDeviceHandle;
  }
  if (script_.open_fails) {
    last_error_ = kErrorGenFailure;
    return kInvalidDeviceHandle;
  }
  // Each open gets the next number and is recorded; DeviceIoControl accepts only recorded handles.
  DeviceHandle handle = next_handle_++;
  open_handles_.push_back(handle);
  return handle;
}

bool Rsx1StreamDevices::DeviceIoControl(DeviceHandle handle, std::uint32_t code, const void* in,
                                        std::uint32_t in_size, void* out, std::uint32_t out_size,
                                        std::uint32_t* returned) {
  // Cleared first so that every failed call reports 0 bytes returned.
  if (returned != nullptr) {
    *returned = 0;
  }
  if (std::find(open_handles_.begin(), open_handles_.end(), handle) == open_handles_.end()) {
    last_error_ = kErrorInvalidHandle;
    return false;
  }
  // Reads the first 4 bytes of the input; a missing or shorter input fails.
  auto word_in = [&](std::uint32_t* value) {
    if (in == nullptr || in_size < sizeof *value) {
      return false;
    }
    std::memcpy(value, in, sizeof *value);
    return true;
  };
  // Writes 4 bytes and reports them as returned; a missing or short output fails.
  auto word_out = [&](std::int32_t value) {
    if (out == nullptr || out_size < sizeof value) {
      return false;
    }
    std::memcpy(out, &value, sizeof value);
    if (returned != nullptr) {
      *returned = sizeof value;
    }
    return true;
  };
  switch (code) {
    case IOCTL_QUERY_POST_UPDATE_ACTION: {
      std::uint32_t mask = 0;
      std::int32_t action = 0;
      // The output is checked up front so the back end is not asked when its answer could not be
      // returned.
      if (!word_in(&mask) || out == nullptr || out_size < sizeof action) {
        last_error_ = kErrorInvalidParameter;
        return false;
      }
      if (!back_end_.QueryPostUpdateAction(mask, &action)) {
        last_error_ = kErrorGenFailure;
        return false;
      }
      return word_out(action);
    }
    case IOCTL_FLASH_UPDATE: {
      if (in == nullptr || in_size < sizeof(common::FLASH_UPDATE_REQUEST) || out == nullptr ||
          out_size < sizeof(std::int32_t)) {
        last_error_ = kErrorInvalidParameter;
        return false;
      }
      common::FLASH_UPDATE_REQUEST request;
      // Copied into a local because the caller's buffer may not be aligned for the struct.
      std::memcpy(&request, in, sizeof request);
      if (script_.update_call_fails) {
        last_error_ = kErrorGenFailure;
        return false;
      }
      std::int32_t status = back_end_.FlashUpdate(request);
      // Written before the outcome is decided, so the caller sees the status even when the call
      // returns false; warnings count as success.
      word_out(status);
      if (status != common::kFlashSuccess && !common::IsStreamDriverWarning(status)) {
        // The driver fails the call but leaves its status for the caller.
        last_error_ = kErrorGenFailure;
        return false;
      }
      return true;
    }
    case IOCTL_FLASH_REBOOT: {
      std::uint32_t how = 0;
      // Only the warm reboot words and kRebootCold are accepted; anything else is rejected before
      // the back end is called.
      if (!word_in(&how) || (!IsWarmRebootWord(how) && how != kRebootCold)) {
        last_error_ = kErrorInvalidParameter;
        return false;
      }
      if (!back_end_.Reboot(how)) {
        last_error_ = kErrorGenFailure;
        return false;
      }
      return true;
    }
    default:
      // Any other control code is reported as not supported.
      last_error_ = kErrorNotSupported;
      return false;
  }
}

}  // namespace platform::device::terminal
