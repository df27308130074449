// The hand-off files for the boot-time update loader, written into the
// download folder once every file of the package is there:
//
//   pkgs.lst          the OS images to install, one name and CR LF a line,
//                     in package order; "CleanPS.bin" last when persistent
//                     storage is to be cleared
//   CleanPS.bin       a 47-byte CE image whose one record holds "Clean PS"
//   ULDRSETTINGS.CFG  "[ULDR]\r\nAllowUpdateOnBattery = 0" (or 1), no line end
//   veltrak.romlift   an empty marker, network mode only
//
// A failure leaves none of the four behind: a loader must never find a
// list without its settings or a half-written list.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::device::terminal {
class FileSystem;
}

namespace client::staging {

// Results of the hand-off.
constexpr int kErrListCreate = -924;
constexpr int kErrListWrite = -925;
constexpr int kErrCleanCreate = -926;
constexpr int kErrCleanWrite = -927;
constexpr int kErrMarkerCreate = -928;
constexpr int kErrSettingsCreate = -929;
constexpr int kErrSettingsWrite = -930;

constexpr std::wstring_view kPackageList = L"pkgs.lst";
constexpr std::wstring_view kCleanImage = L"CleanPS.bin";
constexpr std::wstring_view kLoaderSettings = L"ULDRSETTINGS.CFG";
constexpr std::wstring_view kHandoffMarker = L"veltrak.romlift";
constexpr std::size_t kMaxListedNameBytes = 260;

// The CE image that tells the loader to clear persistent storage.
constexpr std::size_t kCleanImageBytes = 47;
std::array<std::uint8_t, kCleanImageBytes> CleanPersistentStorageImage();

// One response entry as the hand-off sees it.
struct HandoffEntry {
  std::wstring name;
  std::int32_t type = 0;
};

struct HandoffRequest {
  std::wstring garDir;                  // "\" is appended unless present; empty is the root
  std::vector<HandoffEntry> entries;    // in package order
  bool clearPersistentStorage = false;  // -o
  bool allowUpdateOnBattery = false;    // -2
  bool skipLoaderSettings = false;      // -4
  bool networkMode = true;
};

// Where the files go: created whole or not at all, each write checked.
class HandoffFiles {
 public:
  virtual ~HandoffFiles() = default;
  class File {
   public:
    virtual ~File() = default;
    virtual bool Write(std::string_view bytes) = 0;
    // Flushes and closes; false when what was written did not all reach the file.
    virtual bool Close() = 0;
  };
  // Create-always, write access, no sharing; null when it cannot be created.
  virtual std::unique_ptr<File> Create(std::wstring_view path) = 0;
  virtual void Delete(std::wstring_view path) = 0;
};

// The terminal's file system.
class TerminalHandoffFiles final : public HandoffFiles {
 public:
  explicit TerminalHandoffFiles(const platform::device::terminal::FileSystem& files)
      : files_(files) {}
  std::unique_ptr<File> Create(std::wstring_view path) override;
  void Delete(std::wstring_view path) override;

 private:
  const platform::device::terminal::FileSystem& files_;
};

// The download folder as the job and the hand-off use it: "\" appended.
std::wstring DownloadFolder(std::wstring_view garDir);

// True when the package hands anything to the loader: an OS image, or -o.
bool HandoffWanted(const HandoffRequest& request);

// Writes the files in order; 0, or the code of the first failure after
// every hand-off file has been removed again.
int WriteLoaderHandoff(HandoffFiles& files, const HandoffRequest& request);

}  // namespace client::staging
