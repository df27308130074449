// What the update job reaches outside itself: the transfers of network mode,
// and the device preparation, package housekeeping and archive extraction
// steps.  Each is an interface so the job runs the same against the real
// steps on a terminal and against fakes in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/config/client_state.h"
#include "common/flash_update.h"

namespace platform::device::terminal {
class FileSystem;
}

namespace client::core {

// The server side of a job (FTP, FTP over TLS or TFTP).  Every call runs on
// the job thread; results are 0 or a negative client error code.
class Transfer {
 public:
  virtual ~Transfer() = default;
  // Uses the server settings of the state (address, user, password,
  // account, port, TFTP, FTPS, server verification).
  virtual int ftp_connect(const ClientState& state) = 0;
  // Safe after a failed connect.
  virtual void ftp_disconnect() = 0;
  // 1 or more when the remote file is there, 0 when the server says it is
  // not, -837 when the check failed on a connection that still answers, or
  // a transfer code (-813) when the connection is lost.
  virtual int ftp_nlst(std::wstring_view remote_path) = 0;
  // Into the flash buffer; `received` counts the bytes placed there.
  virtual int ftp_get_buffer(common::LARGE_BUFFER_ENTRY* table, std::wstring_view remote_path,
                             std::uint32_t expected, std::int64_t* received) = 0;
  // Into a device file.
  virtual int ftp_get_corvane(std::wstring_view local_path, std::wstring_view remote_path,
                              std::uint32_t expected, std::int64_t* received) = 0;
  // Forgets where an interrupted transfer would resume (each new status
  // dialog starts afresh).
  virtual void ClearResumeOffset() = 0;
  // A small server file read whole into memory (the package's descriptor)
  // with the server's modification stamp of it, asked first (MDTM) unless
  // `stamp` is null:
  // - 1: read whole, and `stamp` holds a stamp the server gave whole
  //   (empty over a transfer that has none, TFTP);
  // - 0: the server said the file is not there (550);
  // - kReadNoStamp: the server answered MDTM as a command it does not have
  //   (500, 502, 504); nothing was read;
  // - kReadNotOffered: this transfer has no such read;
  // - else a transfer code: kErrTransfer also for any other answer to MDTM
  //   (426, 450, a 213 without a stamp) and for a RETR not completed (226,
  //   250); a file longer than `limit` is kErrBufferOverflow.
  // "Read whole" is what the transfer saw: a server that ends the data early
  // and says the transfer is complete hands over a short file.  The resume
  // offset of an interrupted image fetch is left as it is.
  static constexpr int kReadNotOffered = 2;
  static constexpr int kReadNoStamp = 3;
  virtual int ReadSmallFile(std::wstring_view /*remote_path*/, std::size_t /*limit*/,
                            std::string* /*bytes*/, std::string* /*stamp*/) {
    return kReadNotOffered;
  }
};

// The existence check of one package file on the server, as often as
// `tries` allows while the server does not list it: 1 when listed, 0 when
// the server said it is missing, else a network failure (-813).  Only the
// server's own answer makes a missing file: checks that failed every time,
// or one that lost the connection (which ends the tries at once), do not.
inline int CheckServerFile(Transfer& transfer, std::wstring_view remote_path, int tries) {
  bool said_missing = tries <= 0;
  for (int attempt = 0; attempt < tries; ++attempt) {
    const int listed = transfer.ftp_nlst(remote_path);
    if (listed >= 1) return 1;
    if (listed == 0) said_missing = true;
    if (listed < 0 && listed != kErrListing) return listed;
  }
  return said_missing ? 0 : kErrTransfer;
}

// Whether one package file can be had: in network mode the server's answer
// (CheckServerFile: 1, 0, or a network failure when the server never said
// it is missing), else a plain file on the terminal (a folder, a hidden or a
// system file is no package file: 1 or 0).
int CheckPackageFile(bool network_mode, Transfer* transfer,
                     const platform::device::terminal::FileSystem& files, std::wstring_view path,
                     int tries);

// Device preparation, housekeeping and archive extraction as the job calls
// them.
class JobSteps {
 public:
  virtual ~JobSteps() = default;
  // One pass over the visible windows not on the never-close list; the
  // number of windows it closed.
  virtual int CloseApplicationsPass() = 0;
  // Deletes what a pattern matches; nothing outside the terminal.
  virtual void DeleteMatchingFiles(std::wstring_view pattern) = 0;
  // Clears "\Application" before an archive is installed, all but the
  // agent's own folder there (its records of the installed packages).
  virtual void ClearApplicationFolder() = 0;
  // Removes or keeps installed packages as -A and -P ask and copies (or
  // with -W deletes) the own descriptor; 0 or -920 when the -P package is
  // not installed.  `descriptor_copy` receives the ".apx" copy made; with
  // none, no copy is made.
  virtual int PackageHousekeeping(std::wstring* descriptor_copy) = 0;
  // Puts back the system configuration saved during configuration.
  virtual void RestoreSystemConfig() = 0;
  // 0 when the archive (and the inflate library in its folder) can be
  // extracted; checked before the applications folder is cleared.
  virtual int CheckGar(std::wstring_view archive, std::wstring_view folder) = 0;
  virtual int InstallGar(std::wstring_view archive, std::wstring_view folder) = 0;
  // The road that checks while it installs: StageGar installs the archive
  // beside "\Application", leaving it untouched (0, or a nonzero code as
  // CheckGar's, nothing left behind); after the folder is cleared,
  // CommitStagedGar moves the files in (0 or InstallGar's codes).  Steps that
  // cannot (the default) answer kStagingNotTaken, and the caller checks,
  // clears and installs in place.
  static constexpr int kStagingNotTaken = 1;
  virtual int StageGar(std::wstring_view /*archive*/, std::wstring_view /*folder*/) {
    return kStagingNotTaken;
  }
  virtual int CommitStagedGar() { return kStagingNotTaken; }
};

// The power state GetSystemPowerStatusEx reports (255 = unknown).
struct PowerStatus {
  std::uint32_t ac_line_status = 1;
  std::uint32_t battery_flag = 1;
  std::uint32_t battery_life_percent = 100;
};

// Enough power to flash: on AC, or a high battery of at least 76 percent.
constexpr bool HasEnoughPower(const PowerStatus& power) {
  constexpr std::uint32_t kUnknown = 255;
  if (power.ac_line_status != kUnknown && (power.ac_line_status & 1) != 0) {
    return true;
  }
  return power.battery_flag != kUnknown && (power.battery_flag & 1) != 0 &&
         power.battery_life_percent != kUnknown && power.battery_life_percent >= 76;
}

}  // namespace client::core
