// The client's result codes, one table for every part of the client: the
// configuration, the network code, the update and staging jobs and each
// build's start.  The same codes, with their status texts and what to check,
// are the README's table "The client's codes"; keep the two in step.  Other
// headers give a code a local name only as an alias of an entry here.
#pragma once

namespace client::core {

// The process's own failure: after "Config error [CODE]", another client
// already running, no main window, a whole rlift-d run without its library.
constexpr int kExitFailed = -1;

// The terminal's file system (ERROR LOADING).
constexpr int kErrLocalFileCreate = -801;  // the download folder or file cannot be made
constexpr int kErrLocalFileWrite = -805;   // a fetched file cannot be written (full disk)

// An installed package descriptor is unreadable.
constexpr int kErrDescriptorUnreadable = -802;
constexpr int kErrDescriptorSeek = -803;

// Connecting and logging in (ERROR CONNECTING).
constexpr int kErrUserRefused = -806;
constexpr int kErrPasswordRefused = -807;
constexpr int kErrAccountRefused = -808;
constexpr int kErrTypeRefused = -810;
constexpr int kErrConnect = -811;  // nothing answers, or no greeting
constexpr int kErrResolve = -812;

// Transfers (ERROR LOADING) and the package folder's listing.
constexpr int kErrTransfer = -813;  // a transfer or the control connection broke off
constexpr int kErrListing = -837;   // the server cannot list the package folder
constexpr int kErrUninstallCommand = -842;
constexpr int kErrRestRefused = -850;
constexpr int kErrBufferOverflow = -901;  // an image larger than its -s size

// The update job.
constexpr int kErrBattery = -902;  // LOW BATTERY
constexpr int kErrLocalOpen = -903;
constexpr int kErrLocalTooLarge = -904;
constexpr int kErrLocalRead = -905;
constexpr int kErrActualSize = -907;      // INVALID ACTUAL SIZE
constexpr int kErrFileAccess = -908;      // FILE ACCESS ERROR
constexpr int kErrAllocation = -914;      // ERR ALLOCATING
constexpr int kErrUpdating = -915;        // ERROR UPDATING
constexpr int kErrPackageMissing = -920;  // the -P package's own descriptor is missing
// Shown under "ERROR UPDATING" when an archive cannot be installed; the job
// then ends with kErrUpdating.
constexpr int kErrInstallShown = -923;

// Configuration (Config error).
constexpr int kErrSyntax = -909;         // command line or command file
constexpr int kErrAgentSettings = -910;  // agent key or a required value missing or unusable
constexpr int kErrResponseOpen = -911;   // response file cannot be opened
constexpr int kErrNoServerAddress = -912;
constexpr int kErrBadEntry = -913;
constexpr int kErrResponseSyntax = -916;  // bad option, quote or length in a response line
constexpr int kErrPartitionTablePlace = -917;
constexpr int kErrTooManyEntries = -918;
constexpr int kErrLibraryCopy = -931;

// The client's start.
constexpr int kExitOldSystem = -921;       // the terminal's OS is older than the client supports
constexpr int kExitSnapshotFailed = -933;  // the process list cannot be read

// FTP over TLS (ERROR CONNECTING).
constexpr int kErrTlsSetup = -1011;

}  // namespace client::core
