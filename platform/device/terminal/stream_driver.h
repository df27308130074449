// The device manager's stream-driver calls as a CE program makes them, and
// the terminal's stand-in for the flash-update stream driver "RSX1:".
//
// The stand-in answers the three control codes the client sends.  Whatever
// sits behind them (writing flash, rebooting) is a pluggable back-end: the
// recording one here notes every request in the event log and answers from a
// script, so a test decides per region mask which status and post-update
// action the driver gives, and whether activation or opening fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/flash_update.h"

namespace platform::device::terminal {

class EventLog;
class FileSystem;
class Registry;

constexpr std::uint32_t IOCTL_FLASH_REBOOT = 0xA2112008;
constexpr std::uint32_t IOCTL_QUERY_POST_UPDATE_ACTION = 0xA211200C;
constexpr std::uint32_t IOCTL_FLASH_UPDATE = 0xA2112010;
constexpr std::uint32_t kRebootWarm = 8;
constexpr std::uint32_t kRebootCold = 1;
// The warm-boot word of the CE 7 terminals' driver.
constexpr std::uint32_t kRebootWarmCe7 = 2;
constexpr bool IsWarmRebootWord(std::uint32_t how) {
  return how == kRebootWarm || how == kRebootWarmCe7;
}

// Win32 error codes the stand-in reports through LastError().
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorNotSupported = 50;

using DeviceHandle = std::uintptr_t;
constexpr DeviceHandle kInvalidDeviceHandle = ~DeviceHandle{0};

// What a CE program reaches of the device manager.
class StreamDevices {
 public:
  virtual ~StreamDevices() = default;
  // Loads the driver registered under a key; 0 when it cannot.
  virtual DeviceHandle ActivateDeviceEx(std::wstring_view registry_key) = 0;
  // Opens a device name such as "RSX1:"; kInvalidDeviceHandle on failure.
  virtual DeviceHandle CreateFile(std::wstring_view device_name) = 0;
  virtual bool DeviceIoControl(DeviceHandle handle, std::uint32_t code, const void* in,
                               std::uint32_t in_size, void* out, std::uint32_t out_size,
                               std::uint32_t* returned) = 0;
  virtual std::uint32_t LastError() const = 0;
};

// How the driver's answers are scripted; kept in "rsx1.conf" in the
// terminal folder so a separate client process follows it too:
//   activate fail            activation fails
//   open fail                "RSX1:" does not open
//   query fail               the post-update action query fails
//   update fail              the update control call itself fails
//   reboot fail              reboot requests fail
//   status <mask|*> <int>    flash status for a region mask (default 0)
//   action <mask|*> <int>    post-update action for a region mask (default 0)
struct DriverScript {
  bool activate_fails = false;
  bool open_fails = false;
  bool query_fails = false;
  bool update_call_fails = false;
  bool reboot_fails = false;
  std::map<std::uint32_t, std::int32_t> status_by_mask;
  std::map<std::uint32_t, std::int32_t> action_by_mask;
  std::int32_t default_status = 0;
  std::int32_t default_action = 0;

  std::int32_t StatusFor(std::uint32_t mask) const;
  std::int32_t ActionFor(std::uint32_t mask) const;

  static std::optional<DriverScript> Parse(std::string_view text, std::string* error);
  // A missing file is the default script.
  static std::optional<DriverScript> Load(const std::filesystem::path& file, std::string* error);
  std::string ToText() const;
};

// What the driver does with a request once it has it.
class FlashDriverBackEnd {
 public:
  virtual ~FlashDriverBackEnd() = default;
  // False when the query fails.
  virtual bool QueryPostUpdateAction(std::uint32_t region_mask, std::int32_t* action) = 0;
  virtual std::int32_t FlashUpdate(const common::FLASH_UPDATE_REQUEST& request) = 0;
  virtual bool Reboot(std::uint32_t how) = 0;
};

struct FlashRequestRecord {
  std::uint32_t download_types = 0;
  std::uint32_t region_mask = 0;
  std::uint32_t size = 0;
  std::string sha256;  // of the dwActualSize image bytes, lower-case hex
  std::int32_t status = 0;
  std::uint64_t position = 0;  // in the event log
};

struct RebootRecord {
  std::uint32_t how = 0;  // kRebootWarm or kRebootCold
  std::uint64_t position = 0;
};

// Notes every request and answers from the script.
class RecordingFlashBackEnd final : public FlashDriverBackEnd {
 public:
  RecordingFlashBackEnd(DriverScript script, const EventLog* events);

  bool QueryPostUpdateAction(std::uint32_t region_mask, std::int32_t* action) override;
  std::int32_t FlashUpdate(const common::FLASH_UPDATE_REQUEST& request) override;
  bool Reboot(std::uint32_t how) override;

  const std::vector<FlashRequestRecord>& updates() const { return updates_; }
  const std::vector<RebootRecord>& reboots() const { return reboots_; }

 private:
  DriverScript script_;
  const EventLog* events_;
  std::vector<FlashRequestRecord> updates_;
  std::vector<RebootRecord> reboots_;
};

// Status the stand-in gives a request whose buffers hold fewer bytes than it
// claims, or that has no buffer description at all.
constexpr std::int32_t kDriverBadRequest = -1;

// The device manager of the terminal with "RSX1:" as its one stream device.
// Activation needs the driver's key ("Dll" value) and that library in
// \Windows, as the device's own loader does.
class Rsx1StreamDevices final : public StreamDevices {
 public:
  Rsx1StreamDevices(const Registry& registry, const FileSystem& files, DriverScript script,
                    FlashDriverBackEnd& back_end);

  DeviceHandle ActivateDeviceEx(std::wstring_view registry_key) override;
  DeviceHandle CreateFile(std::wstring_view device_name) override;
  bool DeviceIoControl(DeviceHandle handle, std::uint32_t code, const void* in,
                       std::uint32_t in_size, void* out, std::uint32_t out_size,
                       std::uint32_t* returned) override;
  std::uint32_t LastError() const override { return last_error_; }

 private:
  const Registry& registry_;
  const FileSystem& files_;
  DriverScript script_;
  FlashDriverBackEnd& back_end_;
  bool active_ = false;
  std::vector<DeviceHandle> open_handles_;
  DeviceHandle next_handle_ = 0x100;
  std::uint32_t last_error_ = 0;
};

// Lower-case hex SHA-256 of the image a request describes, or nothing when
// its buffers hold fewer bytes than dwActualSize.  With the recording
// back-end in a file of its own, a program that never makes one does not
// load the crypto library.
std::optional<std::string> HashRequestImage(const common::FLASH_UPDATE_REQUEST& request);

// "0x" and eight hex digits: a mask as the driver's script and records write it.
std::string Hex32(std::uint32_t value);

}  // namespace platform::device::terminal
