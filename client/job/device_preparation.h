// Device preparation: bringing the terminal into a quiet state before
// partitions are written.  Applications are asked to close, files named by
// the package are deleted, the maker's system-configuration word is changed
// for the duration of the update, and on request the boot-time copy and
// registry-merge steps are re-enabled (SetSkipCopyMerge, config.h).
//
// Every step is best effort: a missing library, key, file or window changes
// nothing and reports nothing.  Deletions go through the terminal's file
// system, which refuses any path that would leave the terminal.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/job/housekeeping.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/windows.h"

namespace client::core {

constexpr std::size_t kTitleChars = 49;  // the 50-character title buffer, less its NUL
constexpr platform::device::terminal::Milliseconds kTitleReadLimit{1000};
constexpr int kMaxClosePasses = 5;
constexpr platform::device::terminal::Milliseconds kClosePassPause{1500};

// The titles of the windows that are never asked to close (any case).  The
// OS-update build leaves alone only the first kNeverCloseShared of them.
inline constexpr std::array<std::wstring_view, 33> kNeverClose = {
    L"TalShell",
    L"CursorWindow",
    L"Pegasus Remote API Server",
    L"Taskbar",
    L"R17Activity",
    L"R17EventMonitorWindow",
    L"ReplLog",
    L"gweWinCENotify",
    L"Default Ime",
    L"Desktop",
    L"MS_SIPBUTTON",
    L"VelTRAK2 CE",
    L"VelTRAK2 Synchronize",
    L"VelTRAK CE",
    L"VelTRAK Synchronize",
    L"Programs",
    L"NavQUAD CE",
    L"Fleet Rollout",
    L"ActiveSync",
    L"Programmes",
    L"Programme",
    L"Programas",
    L"Programmi",
    L"Express Setup Wizard",
    L"45Probe",
    L"qpn",
    L"qpn1",
    L"qpn2",
    L"\u7a0b\u5e8f",
    L"\u7a0b\u5e8f",
    L"\u30d7\u30ed\u30b0\u30e9\u30e0",
    L"\u7a0b\u5f0f\u96c6",
    L"\ud504\ub85c\uadf8\ub7a8",
};
inline constexpr std::size_t kNeverCloseShared = 23;

// True for the windows that are never asked to close (any case).
bool OnNeverCloseList(std::wstring_view title);

// Reads a window's title on a thread of its own and waits at most `limit`
// on the clock.  A reader that does not answer in time is abandoned, not
// killed: it finishes on its own into a buffer nobody reads any more, so a
// hung application cannot leave a half-written title behind or take a lock
// with it.  Empty on time-out.
std::wstring ReadTitleWithin(
    platform::device::terminal::Clock& clock,
    const std::shared_ptr<platform::device::terminal::TopLevelWindow>& window,
    platform::device::terminal::Milliseconds limit);

struct CloseEnvironment {
  platform::device::terminal::WindowList& windows;
  platform::device::terminal::Clock& clock;
  StatusLines status;
  std::function<void()> makeFullScreen;  // the status dialog back in front
  // The titles left alone; empty: OnNeverCloseList.
  std::function<bool(std::wstring_view title)> neverClose = {};
};

// One pass over the top-level windows: the number asked to close.
int CloseApplicationsPass(const CloseEnvironment& environment);

// The job's closing step: "Closing applications", then up to five passes;
// after a pass that closed something, 1500 ms, the text again, 1500 ms.
void CloseApplications(const CloseEnvironment& environment);

// Deletes what a pattern with wildcards matches in one folder: files, and
// folders whose names do not begin with "." with everything below them.
// With `clearAttributes` read-only, hidden and system are cleared first, so
// read-only files go too.
// An entry named `keep` (without regard to case) stays.
void DeleteMatchingFiles(const platform::device::terminal::FileSystem& files,
                         std::wstring_view pattern, bool clearAttributes,
                         std::wstring_view keep = {});

// Deletes everything below a folder (not the folder itself), skipping
// folders whose names begin with ".".
void DeleteTree(const platform::device::terminal::FileSystem& files, std::wstring_view folder,
                bool clearAttributes);

// The system-configuration word saved by PrepareDevice, process-wide.
struct SavedSystemConfig {
  std::atomic<bool> saved{false};
  std::atomic<std::uint32_t> word{0};
};

struct PreparationEnvironment {
  const platform::device::terminal::FileSystem& files;
  const platform::device::terminal::EventLog& events;
  SavedSystemConfig& saved;
};

// Saves the word and writes it back without bit 1, then resets the display
// orientation to 0 degrees; nothing at all without the library.
void PrepareDevice(const PreparationEnvironment& environment);

// Writes the saved word back, when one was saved.
void RestoreSystemConfig(const PreparationEnvironment& environment);

}  // namespace client::core
