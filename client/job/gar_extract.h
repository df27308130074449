// Extraction of GAR application archives into the terminal's "\Application"
// folder.  An archive is a run of records, each a file's name, its sizes and
// one zlib stream that was flushed but never finished (see the builder's
// writer).  The inflate library comes from the archive's own folder, where
// the package delivers it as "zlibce.dll".
//
// Nothing in an archive is trusted: every name must stay below
// "\Application", a name never exceeds the reader's 1023-byte buffer, and a
// record never writes more than its stated size.  CheckGar walks a whole
// archive and inflates every record without writing anything, so the job
// can make sure an archive installs whole (every record inflates to the size
// it states), and that those sizes fit the terminal's storage, before it
// clears the applications folder.  An extraction that fails
// removes the files it wrote.  InstallGar inflates and writes each file on a
// thread of its own while it reads the archive and creates the next files;
// it returns once every file is written and closed.
//
// The format carries no checksum: bytes changed inside a stored block
// install without an error.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/config/trace.h"
#include "platform/device/terminal/file_system.h"

namespace client::core {

// InstallGar's results; they reach only the trace, the job shows any of
// them as its own -923.
constexpr int kGarOk = 0;
constexpr int kGarNoInflateLibrary = -2;
constexpr int kGarNoInflateEntry = -3;
constexpr int kGarNoInputPiece = -4;
constexpr int kGarNoOutputPiece = -5;
constexpr int kGarCannotOpen = -6;
constexpr int kGarCannotCreate = -7;  // also a name that would leave "\Application"
constexpr int kGarWrongSize = -8;     // also a record that inflates past its stated size
constexpr int kGarInflateError = -9;  // also a stream that ended
constexpr int kGarWriteError = -10;
constexpr int kGarCutShort = -11;  // a header or data cut short, or a name length out of range
constexpr int kGarNoRoom = -12;    // the stated sizes do not fit the terminal's free space
// StageGar only: the archive is not known bad, but cannot be installed
// beside "\Application" (no room for both trees); nothing is left behind.
constexpr int kGarNoRoomBeside = -13;
// StageGar only: the folder beside "\Application" cannot be made (something
// that is no folder holds its name); nothing was read or written.
constexpr int kGarNoStagingFolder = -14;

// MakeFolders' results.
constexpr int kMakeFoldersCannotCreate = -100;
constexpr int kMakeFoldersBadPath = -101;

constexpr std::size_t kGarMaxNameBytes = 1023;
constexpr std::size_t kGarPieceBytes = 65536;

// The three entry points the extraction needs, and one it uses when the
// library has it: a reset readies the stream for the next record without
// giving its memory back (without it, each record ends the stream and
// starts a new one).
struct InflateEntryPoints {
  decltype(&::inflateInit_) init = nullptr;
  decltype(&::inflate) inflate = nullptr;
  decltype(&::inflateEnd) end = nullptr;
  decltype(&::inflateReset) reset = nullptr;
};

// Loads the inflate library at a device path; nothing when it is not there.
using InflateLoader = std::function<std::optional<InflateEntryPoints>(
    const platform::device::terminal::FileSystem& files, std::wstring_view library_path)>;

// The terminal's loader: the library file must be present on the device;
// the system zlib stands in for its code.
std::optional<InflateEntryPoints> LoadDeviceInflate(
    const platform::device::terminal::FileSystem& files, std::wstring_view library_path);

// Bytes free to the caller in a device folder; nothing when the query fails.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(
    const platform::device::terminal::FileSystem& files, std::wstring_view folder)>;

// The terminal's storage: the free space of the file system its folder is on.
std::optional<std::uint64_t> DeviceFreeSpace(const platform::device::terminal::FileSystem& files,
                                             std::wstring_view folder);

struct GarEnvironment {
  const platform::device::terminal::FileSystem& files;
  Trace* trace = nullptr;
  InflateLoader loader = LoadDeviceInflate;
  FreeSpaceQuery free_space = DeviceFreeSpace;
};

// Writes every file of the archive below "\Application".  `folder` is the
// archive's folder, ending in "\", where "zlibce.dll" must lie.  On a
// failure the files it wrote are removed again.
int InstallGar(const GarEnvironment& environment, std::wstring_view archive,
               std::wstring_view folder);

// Everything InstallGar would find wrong in the archive itself: the
// library, every record header and length through to the end of the file,
// every record's data (it must inflate to its stated size, without error),
// and stated sizes that add up to more than the free space plus what
// clearing "\Application" (all but the agent's "veltrak" folder) gives back
// (kGarNoRoom).  Writes nothing.
int CheckGar(const GarEnvironment& environment, std::wstring_view archive,
             std::wstring_view folder);

// The folder beside "\Application" that StageGar installs into.
inline constexpr std::wstring_view kGarStagingFolder = L"\\Application.install~";

// InstallGar into kGarStagingFolder instead of "\Application", which it
// leaves untouched: one pass that finds everything CheckGar would (every
// record inflated to its stated size) while it writes.  The staging folder
// is emptied first; on any failure it is removed again.  kGarNoRoomBeside
// when the stated sizes do not fit the free space beside the old tree.
int StageGar(const GarEnvironment& environment, std::wstring_view archive,
             std::wstring_view folder);

// Moves what StageGar installed into "\Application" (after it was cleared):
// an entry "\Application" does not hold is moved whole, a folder it holds
// is merged into, a file it holds is replaced.  Where the install in place
// would fail (a read-only file, a file where a folder goes) it fails too
// and, as InstallGar, removes what it moved in.  The staging folder is
// removed in every case.
int CommitStagedGar(const GarEnvironment& environment);

// Removes the staging folder and everything below it.
void DiscardStagedGar(const GarEnvironment& environment);

// Creates the missing folders on the way to a file path: 0,
// kMakeFoldersCannotCreate, or kMakeFoldersBadPath.
int MakeFolders(const platform::device::terminal::FileSystem& files, std::wstring_view path);

// True when a record name stays below "\Application" (any case): it starts
// "\Application\" and has no ".." part.
bool IsApplicationPath(std::wstring_view name);

}  // namespace client::core
