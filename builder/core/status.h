// Builder status codes, their texts, and where messages are shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace builder::core {

struct BuilderState;

enum Status : std::int32_t {
  kStatusOk = 0,
  kStatusOpenFailed = 1,
  kStatusWriteFailed = 2,
  kStatusReadFailed = 3,
  kStatusVersionTooNew = 4,
  kStatusFtpConnect = 5,
  kStatusFtpOpen = 6,
  kStatusCreateDirectory = 7,
  kStatusFtpPutFile = 9,
  kStatusVersionRequired = 12,
  kStatusNotRlp = 13,
  kStatusInstallCredentials = 15,
  kStatusGetDir = 18,
  kStatusMissingValue = 19,
  kStatusBadSwitch = 20,
  kStatusPackageNameRequired = 101,
  kStatusImageOpen = 103,
  kStatusResponseCreate = 106,
  kStatusUtilityOpen = 107,
  kStatusNoCatalogue = 108,
  kStatusShortcutOpen = 109,
  kStatusDeviceTypeRequired = 112,
  kStatusInvalidFile = 126,
  kStatusUldrSettings = 127,
  kStatusBitmapConvert = 128,
  kStatusBitmapLaunch = 129,
  kStatusZlibMissing = 130,
  // A package name that would be unsafe in the paths and the client command
  // line it flows into.
  kStatusInvalidPackageName = 131,
  // A project row whose type the device's catalogue does not know (an
  // edited project file); the text names the row.
  kStatusUnknownPartitionType = 132,
  // The package's deploy lock is on the server: another deploy of the
  // package holds it, or one that ended without removing it.
  kStatusPackageLocked = 133,
  // The package check (package_check.h): a package a terminal of the
  // device type would refuse or be damaged by; the text names the row or
  // setting, the limit and what to do.
  kStatusTooManyRows = 140,
  kStatusNoRows = 141,
  kStatusUnknownSection = 142,
  kStatusImageOutsidePartition = 143,
  kStatusImageTooLarge = 144,
  kStatusImageNameUnreadable = 145,
  kStatusClientFolderRequired = 146,
  kStatusInvalidPackageFolder = 147,
};

// "[code] text" with `lastErrorText` and `lastErrorCode` filled in.
std::string FormatStatusText(std::int32_t code, std::string_view lastErrorText, long lastErrorCode);
std::string FormatStatusText(const BuilderState& state, std::int32_t code);

inline constexpr const char* kErrorCaption = "ROMLIFT Package Builder Error";
inline constexpr const char* kInformationCaption = "ROMLIFT Package Information Error";

// Where the builder's message boxes go: the GUI shows them, batch mode and
// tests record or print them.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void ShowWarning(std::string_view caption, std::string_view text) = 0;
};

// A status text in the box "ROMLIFT Package Builder Error".
void ShowErrorBox(BuilderState& state, std::string_view text);
// An input or file problem in the box "ROMLIFT Package Information Error".
void ShowInformationError(BuilderState& state, std::string_view text);

}  // namespace builder::core
