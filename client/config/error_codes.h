// The client's result codes, one table for every part of the client: the
// configuration, the network code, the update and staging jobs and each
// build's start.  The same codes, with their status texts and what to check,
// are the README's table "The client's codes"; keep the two in step.  Other
// headers give a code a local name only as an alias of an entry here.  The
// constants are inline: one object each, whichever file includes them.
#pragma once

namespace client::core {

// The process's own failure: after "Config error [CODE]", another client
// already running, no main window, a whole rlift-d run without its library.
inline constexpr int kExitFailed = -1;

// The terminal's file system (ERROR LOADING).
inline constexpr int kErrLocalFileCreate = -801;  // the download folder or file cannot be made
inline constexpr int kErrLocalFileWrite = -805;   // a fetched file cannot be written (full disk)

// An installed package descriptor is unreadable.
inline constexpr int kErrDescriptorUnreadable = -802;
inline constexpr int kErrDescriptorSeek = -803;

// Connecting and logging in (ERROR CONNECTING).
inline constexpr int kErrUserRefused = -806;
inline constexpr int kErrPasswordRefused = -807;
inline constexpr int kErrAccountRefused = -808;
inline constexpr int kErrTypeRefused = -810;
inline constexpr int kErrConnect = -811;  // nothing answers, or no greeting
inline constexpr int kErrResolve = -812;

// Transfers (ERROR LOADING) and the package folder's listing.
inline constexpr int kErrTransfer = -813;  // a transfer or the control connection broke off
inline constexpr int kErrListing = -837;   // the server cannot list the package folder
inline constexpr int kErrUninstallCommand = -842;
inline constexpr int kErrRestRefused = -850;
inline constexpr int kErrBufferOverflow = -901;  // an image larger than its -s size

// The update job.
inline constexpr int kErrBattery = -902;  // LOW BATTERY
inline constexpr int kErrLocalOpen = -903;
inline constexpr int kErrLocalTooLarge = -904;
inline constexpr int kErrLocalRead = -905;
inline constexpr int kErrActualSize = -907;      // INVALID ACTUAL SIZE
inline constexpr int kErrFileAccess = -908;      // FILE ACCESS ERROR
inline constexpr int kErrAllocation = -914;      // ERR ALLOCATING
inline constexpr int kErrUpdating = -915;        // ERROR UPDATING
inline constexpr int kErrPackageMissing = -920;  // the -P package's own descriptor is missing
// Shown under "ERROR UPDATING" when an archive cannot be installed; the job
// then ends with kErrUpdating.
inline constexpr int kErrInstallShown = -923;

// Configuration (Config error).
inline constexpr int kErrSyntax = -909;         // command line or command file
inline constexpr int kErrAgentSettings = -910;  // agent key or a required value missing or unusable
inline constexpr int kErrResponseOpen = -911;   // response file cannot be opened
inline constexpr int kErrNoServerAddress = -912;
inline constexpr int kErrBadEntry = -913;
inline constexpr int kErrResponseSyntax = -916;  // bad option, quote or length in a response line
inline constexpr int kErrPartitionTablePlace = -917;
inline constexpr int kErrTooManyEntries = -918;
inline constexpr int kErrLibraryCopy = -931;

// The client's start.
inline constexpr int kExitOldSystem = -921;  // the terminal's OS is older than the client supports
inline constexpr int kExitSnapshotFailed = -933;  // the process list cannot be read

// FTP over TLS (ERROR CONNECTING).
inline constexpr int kErrTlsSetup = -1011;

}  // namespace client::core
