// The update client's one process-wide state record and its error codes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/config/error_codes.h"

namespace client::core {

// Results of configuration: 0, or a negative code of error_codes.h, shown as
// "Config error [%d]".
constexpr int kOk = 0;

// Field limits in characters (the device's fields hold one more for NUL).
constexpr std::size_t kMaxPackageName = 29;
constexpr std::size_t kMaxFolder = 199;  // -D, -Q, -R and every joined server path
constexpr std::size_t kMaxEntryName = 199;
constexpr std::size_t kMaxKeepName = 29;
constexpr std::size_t kMaxPath = 255;  // any device path, -9 patterns included
constexpr std::size_t kMaxKeepList = 10;
constexpr std::size_t kMaxDeleteList = 20;
constexpr std::size_t kMaxEntries = 20;
constexpr std::size_t kMaxOptionText = 999;  // the expanded command line
constexpr std::size_t kMaxServerAddress = 49;
constexpr std::size_t kMaxFtpUser = 29;
constexpr std::size_t kMaxFtpPassword = 29;

constexpr std::int32_t kUnsetPartitionType = -2;

// A text that must never reach a trace, the event log or a screen.  It has
// no stream operator, and its memory is wiped when it is dropped.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::wstring text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = default;
  SecretText& operator=(const SecretText&) = default;
  ~SecretText() { Wipe(); }

  void Assign(std::wstring text) {
    Wipe();
    text_ = std::move(text);
  }
  // For the one place that sends it (the FTP login).
  const std::wstring& reveal() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  void Wipe() {
    volatile wchar_t* p = text_.data();
    for (std::size_t i = 0; i < text_.size(); ++i) {
      p[i] = 0;
    }
    text_.clear();
  }
  std::wstring text_;
};

// A flag of the state record that the job thread changes while other
// threads (the status dialog's finish, the watcher) read it.  Copied with
// the record like a plain bool.
class SharedFlag {
 public:
  SharedFlag(bool value = false) : value_(value) {}  // NOLINT: used as a bool
  SharedFlag(const SharedFlag& other) : value_(other.value_.load()) {}
  SharedFlag& operator=(const SharedFlag& other) {
    value_ = other.value_.load();
    return *this;
  }
  SharedFlag& operator=(bool value) {
    value_ = value;
    return *this;
  }
  operator bool() const { return value_.load(); }

 private:
  std::atomic<bool> value_;
};

// One partition image as the client holds it.
struct RESPONSE_ENTRY {
  std::wstring name;  // at most kMaxEntryName characters
  std::int32_t size = 0;
  std::int32_t type = 0;
};

struct ClientState {
  ClientState() { entries[0].type = kUnsetPartitionType; }

  // Options (command line or "@" command file).
  bool networkMode = true;
  std::wstring packageName;
  std::wstring downloadDir;
  std::wstring garDir;
  std::wstring responseFile;
  std::vector<std::wstring> keepList;
  std::vector<std::wstring> deleteList;
  std::int32_t keepAwakeSeconds = 30;
  std::int32_t retryCount = 0;
  std::int32_t retryDelaySeconds = 0;
  bool removeOtherPackages = false;
  SharedFlag checkBattery = true;
  bool closeApplications = true;
  bool showStartMessage = false;
  bool tableAnywhere = false;
  SharedFlag coldBootAtEnd = false;
  SharedFlag coldBootOption = false;  // -V: each applied partition sets coldBootAtEnd
  bool deleteOwnDescriptor = false;
  bool noAbort = false;
  bool resumeTransfers = true;
  bool keepApplicationFolder = false;
  bool clearAttributes = false;
  SharedFlag warmBootAtEnd = false;
  bool radioOffWhileFlashing = false;  // -N, in the builds that power their radio down

  // Options of the builds that stage every file into the download folder.
  bool allowUpdateOnBattery = false;    // -2
  bool skipLoaderSettings = false;      // -4
  bool clearPersistentStorage = false;  // -o
  bool rebootOnArchiveFailure = false;  // -5
  std::int32_t transferBlockSize = 0;   // -7
  std::int32_t transferPauseMs = 0;     // -8
  bool pollBattery = false;             // -# with 2
  std::int32_t batteryPollSeconds = 0;  // its second value
  bool rebootAtEnd = true;              // -# with 99 clears it

  // The response-entry table: entry 0 may come from -F, -S and -T.
  std::array<RESPONSE_ENTRY, kMaxEntries> entries{};
  std::size_t entryCount = 0;

  // The agent's server settings (network mode) and the keys (both modes).
  std::wstring serverAddress;
  std::wstring packageDir;
  std::wstring ftpUser;
  SecretText ftpPassword;
  std::wstring ftpAccount;  // always empty in this build
  std::int32_t useTftp = 0;
  std::int32_t passiveMode = 0;
  std::int32_t ftpPort = 0;
  std::int32_t useFtps = 0;
  std::int32_t verifyServer = 1;  // on unless VERIFYSERVER is 0
  std::uint32_t softKey1 = 123;
  std::uint32_t softKey2 = 124;
  std::uint32_t enterKey = 13;

  // Derived from the entries.
  std::uint32_t garSize = 0;  // 0 unless the package starts with a GAR archive
  std::uint32_t bufferSize = 0;
  std::int32_t bufferType = 0;
  // The staging builds' room check: the sum of the type-0 entries' sizes,
  // and the size of the last entry in list order that is not type 0.
  std::uint32_t osImageTotal = 0;
  std::uint32_t otherEntrySize = 0;

  // Every field to its default, as each process starts.
  void Reset() { *this = ClientState(); }
};

}  // namespace client::core
