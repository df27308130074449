#include "client/job/gar_extract.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "client/config/client_state.h"
#include "client/config/split_path.h"
#include "client/job/gar_record_writer.h"
#include "client/job/gar_stream.h"
#include "platform/device/terminal/text.h"

namespace client::core {
namespace fs = std::filesystem;
using gar::ArchiveReader;
using gar::Extraction;
using gar::HostFile;
using gar::RecordWriter;
using platform::device::terminal::EqualsIgnoreCase;
using platform::device::terminal::FileSystem;
using platform::device::terminal::FoundFile;
using platform::device::terminal::kAttributeDirectory;
using platform::device::terminal::kAttributeReadOnly;
using platform::device::terminal::WidenCodePage;

namespace {

std::uint32_t LittleEndian(const unsigned char* bytes, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = count; i-- > 0;) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

// One record header as read from the archive.
struct RecordHeader {
  std::wstring name;
  std::uint32_t size = 0;
  std::uint32_t compressed = 0;
};

// Reads the next record header.  kGarOk with `*end` set at a clean end of
// the archive.
int ReadRecordHeader(ArchiveReader& archive, RecordHeader* header, bool* end) {
  *end = false;
  if (archive.left() == 0) {
    *end = true;
    return kGarOk;
  }
  unsigned char length_bytes[2];
  if (!archive.Read(length_bytes, sizeof length_bytes)) {
    return kGarCutShort;
  }
  // The length is taken as signed: a negative or oversized one cannot be a
  // name the device's buffer holds.
  auto length = static_cast<std::int16_t>(LittleEndian(length_bytes, 2));
  if (length <= 0 || static_cast<std::size_t>(length) > kGarMaxNameBytes) {
    return kGarCutShort;
  }
  std::string name(static_cast<std::size_t>(length), '\0');
  if (!archive.Read(name.data(), name.size())) {
    return kGarCutShort;
  }
  // The device's string ends at the first NUL.
  name.resize(std::min(name.size(), name.find('\0')));
  unsigned char sizes[8];
  if (!archive.Read(sizes, sizeof sizes)) {
    return kGarCutShort;
  }
  header->name = WidenCodePage(name);
  header->size = LittleEndian(sizes, 4);
  header->compressed = LittleEndian(sizes + 4, 4);
  return kGarOk;
}

bool IsFolderRecord(const std::wstring& name) { return !name.empty() && name.back() == L'\\'; }

int LoadInflate(const GarEnvironment& environment, std::wstring_view folder,
                InflateEntryPoints* entry_points) {
  std::wstring library(folder);
  library += L"zlibce.dll";
  auto loaded = environment.loader(environment.files, library);
  if (!loaded) {
    return kGarNoInflateLibrary;
  }
  if (!loaded->init || !loaded->inflate || !loaded->end) {
    return kGarNoInflateEntry;
  }
  *entry_points = *loaded;
  return kGarOk;
}

std::unique_ptr<unsigned char[]> ZeroedPiece() {
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kGarPieceBytes]());
}

// Inflates one record's data without writing it: what the install will
// meet, found before anything is cleared.
int InflateRecord(Extraction& x, ArchiveReader& archive, std::uint32_t size,
                  std::uint32_t compressed) {
  if (!x.StartStream()) {
    return kGarInflateError;
  }
  std::uint64_t produced = 0;
  int result = kGarOk;
  for (std::uint32_t remaining = compressed; remaining > 0 && result == kGarOk;) {
    auto [piece, got] = archive.Next(std::min<std::size_t>(remaining, kGarPieceBytes));
    if (got == 0) {
      return kGarCutShort;
    }
    remaining -= static_cast<std::uint32_t>(got);
    result = gar::InflatePiece(x, piece, got, size, -1, &produced);
  }
  if (result == kGarOk && produced != size) {
    result = kGarWrongSize;
  }
  if (result != kGarOk) {
    // A stream left part-way is not reset into the next record.
    x.DropStream();
  }
  return result;
}

// The folder part of a record name, through its last "\".
std::wstring_view FolderPart(std::wstring_view name) {
  std::size_t cut = name.find_last_of(L'\\');
  return cut == std::wstring_view::npos ? std::wstring_view() : name.substr(0, cut + 1);
}

// Opens a record's file for writing: a file already there (under any case)
// is opened as it is, `*existed` set, and the writer empties it in turn,
// after anything still to be written to it.
int CreateRecordFile(const FileSystem& files, const std::wstring& name, HostFile* out,
                     bool* existed) {
  HostFile file(files.OpenForWriting(name, existed));
  if (file.get() < 0) {
    return kGarCannotCreate;
  }
  *out = std::move(file);
  return kGarOk;
}

// Bytes held by the files below a device folder.
std::uint64_t BytesBelow(const FileSystem& files, const std::wstring& folder,
                         std::wstring_view keep) {
  std::uint64_t total = 0;
  for (const auto& found : files.FindFiles(folder + L"\\*.*")) {
    if (found.name == L"." || found.name == L".." ||
        (!keep.empty() && EqualsIgnoreCase(found.name, keep))) {
      continue;
    }
    std::wstring path = folder + L"\\" + found.name;
    if (found.is_directory) {
      total += BytesBelow(files, path, {});
    } else {
      total += found.size;
    }
  }
  return total;
}

// Opens the archive for reading; its size through `size`.
HostFile OpenArchive(const FileSystem& files, std::wstring_view ce_path, std::uint64_t* size) {
  return HostFile(files.OpenForReading(ce_path, size));
}

enum class Walk { kCheck, kInstall, kStage };

// Where a record goes: its own name, or with kStage the same name below the
// staging folder.
std::wstring RecordTarget(const std::wstring& name, Walk walk) {
  constexpr std::size_t kApplication = std::wstring_view(L"\\Application").size();
  if (walk != Walk::kStage) {
    return name;
  }
  return std::wstring(kGarStagingFolder) + name.substr(kApplication);
}

// One walk over an archive that installs, stages or only checks every
// record: what it holds open, the room it has counted and the files it wrote.
class ArchiveWalk {
 public:
  ArchiveWalk(const GarEnvironment& environment, Walk walk)
      : environment_(environment), walk_(walk), install_(walk != Walk::kCheck) {}

  int Run(std::wstring_view archive_path, std::wstring_view folder) {
    int result = Open(archive_path, folder);
    if (result != kGarOk) {
      return result;
    }
    if (walk_ != Walk::kInstall && environment_.free_space) {
      free_ = environment_.free_space(environment_.files, L"\\Application");
    }
    if (install_) {
      writer_.emplace(x_);
    }
    return End(EachRecord());
  }

 private:
  // The inflate library, the two pieces and the archive.
  int Open(std::wstring_view archive_path, std::wstring_view folder) {
    int result = LoadInflate(environment_, folder, &x_.zlib);
    if (result != kGarOk) {
      return result;
    }
    x_.input = ZeroedPiece();
    if (!x_.input) {
      return kGarNoInputPiece;
    }
    x_.output = ZeroedPiece();
    if (!x_.output) {
      return kGarNoOutputPiece;
    }
    std::uint64_t archive_size = 0;
    archive_file_ = OpenArchive(environment_.files, archive_path, &archive_size);
    if (archive_file_.get() < 0) {
      return kGarCannotOpen;
    }
    archive_.emplace(archive_file_.get(), archive_size, x_.input.get());
    return kGarOk;
  }

  int EachRecord() {
    for (;;) {
      RecordHeader header;
      bool end = false;
      int result = ReadRecordHeader(*archive_, &header, &end);
      if (result != kGarOk || end) {
        return result;
      }
      result = CheckName(header.name);
      if (result == kGarOk && !IsFolderRecord(header.name)) {
        result = CountRoom(header.size);
      }
      if (result != kGarOk) {
        return result;
      }
      if (install_) {
        header.name = RecordTarget(header.name, walk_);
      }
      if (IsFolderRecord(header.name)) {
        result = FolderRecord(header);
      } else if (!install_) {
        result = InflateRecord(x_, *archive_, header.size, header.compressed);
      } else {
        result = FileRecord(std::move(header));
        if (result == kGarOk && writer_->failure() != kGarOk) {
          return result;
        }
      }
      if (result != kGarOk) {
        return result;
      }
    }
  }

  int CheckName(const std::wstring& name) const {
    if (IsApplicationPath(name) && name.size() <= kMaxPath) {
      return kGarOk;
    }
    if (environment_.trace) {
      environment_.trace->Format("rlift InstallGar: refused name %s",
                                 platform::device::terminal::ToUtf8(name).c_str());
    }
    return kGarCannotCreate;
  }

  // A record may state any size up to 4 GiB; what the archive says it holds
  // must fit before anything is cleared or written, and is refused before a
  // record that states too much is inflated.  What clearing would give back
  // is counted only when the free space alone is short.
  int CountRoom(std::uint32_t size) {
    stated_ += size;
    if (!free_ || stated_ <= *free_) {
      return kGarOk;
    }
    // Beside the old tree only the free space counts.
    if (walk_ == Walk::kStage) {
      return kGarNoRoomBeside;
    }
    if (!clearable_) {
      clearable_ = BytesBelow(environment_.files, L"\\Application", L"veltrak");
    }
    return stated_ > *free_ + *clearable_ ? kGarNoRoom : kGarOk;
  }

  // A folder record carries no data; skipping any keeps the walk on the
  // record boundaries.
  int FolderRecord(const RecordHeader& header) {
    if (install_) {
      MakeFolders(environment_.files, header.name);
    }
    return archive_->Skip(header.compressed) ? kGarOk : kGarCutShort;
  }

  // Files of one folder come one after another: its folders are made once,
  // and again only when a file cannot be created without them.
  int FileRecord(RecordHeader header) {
    std::wstring_view folder_part = FolderPart(header.name);
    if (folder_part != folder_made_) {
      MakeFolders(environment_.files, header.name);
      folder_made_ = folder_part;
    }
    HostFile out;
    bool existed = false;
    int result = CreateRecordFile(environment_.files, header.name, &out, &existed);
    if (result != kGarOk) {
      MakeFolders(environment_.files, header.name);
      result = CreateRecordFile(environment_.files, header.name, &out, &existed);
    }
    if (result != kGarOk) {
      return result;
    }
    made_.push_back(std::move(header.name));
    return writer_->Hand(std::move(out), header.size, header.compressed, existed, *archive_);
  }

  // Waits for the writer and, after a failure, removes what this walk wrote.
  int End(int result) {
    if (writer_) {
      // The writer's failure concerns an earlier record than the walk's.
      int written = writer_->Finish();
      if (written != kGarOk) {
        result = written;
      }
    }
    // A failed stage is removed whole by its caller.
    if (result != kGarOk && walk_ != Walk::kStage) {
      archive_file_.Close();
      for (const auto& path : made_) {
        environment_.files.DeleteFile(path);
      }
    }
    if (environment_.trace && result != kGarOk) {
      environment_.trace->Format("rlift InstallGar: %s failed %d",
                                 walk_ == Walk::kCheck   ? "check"
                                 : walk_ == Walk::kStage ? "stage"
                                                         : "install",
                                 result);
    }
    return result;
  }

  const GarEnvironment& environment_;
  const Walk walk_;
  const bool install_;
  Extraction x_{environment_, {}, nullptr, nullptr};
  HostFile archive_file_;
  std::optional<ArchiveReader> archive_;
  std::uint64_t stated_ = 0;                // bytes the file records say they hold
  std::optional<std::uint64_t> free_;       // the check's room: free space ...
  std::optional<std::uint64_t> clearable_;  // ... and what clearing gives back
  std::vector<std::wstring> made_;          // files this extraction wrote
  std::wstring folder_made_;                // the folder the last file went into, once made
  std::optional<RecordWriter> writer_;
};

int WalkArchive(const GarEnvironment& environment, std::wstring_view archive_path,
                std::wstring_view folder, Walk walk) {
  return ArchiveWalk(environment, walk).Run(archive_path, folder);
}

}  // namespace

std::optional<InflateEntryPoints> LoadDeviceInflate(const FileSystem& files,
                                                    std::wstring_view library_path) {
  auto size = files.FileSize(library_path);
  if (!size) {
    return std::nullopt;
  }
  return InflateEntryPoints{&::inflateInit_, &::inflate, &::inflateEnd, &::inflateReset};
}

std::optional<std::uint64_t> DeviceFreeSpace(const FileSystem& files, std::wstring_view folder) {
  auto host = files.Resolve(folder);
  if (!host) {
    host = files.Resolve(L"\\");
  }
  std::error_code ec;
  // A folder not made yet lies on the terminal's own file system.
  while (host && !fs::exists(*host, ec) && host->has_parent_path() &&
         host->parent_path() != *host) {
    host = host->parent_path();
  }
  if (!host) {
    return std::nullopt;
  }
  auto space = fs::space(*host, ec);
  if (ec) {
    return std::nullopt;
  }
  return space.available;
}

bool IsApplicationPath(std::wstring_view name) {
  constexpr std::wstring_view kPrefix = L"\\Application\\";
  if (name.size() < kPrefix.size() || !EqualsIgnoreCase(name.substr(0, kPrefix.size()), kPrefix)) {
    return false;
  }
  for (wchar_t c : name) {
    if (c < 0x20 || c == L':') {
      return false;
    }
  }
  std::wstring_view rest = name.substr(kPrefix.size());
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t stop = rest.find_first_of(L"\\/", start);
    if (stop == std::wstring_view::npos) {
      stop = rest.size();
    }
    if (rest.substr(start, stop - start) == L"..") {
      return false;
    }
    start = stop + 1;
  }
  return true;
}

int MakeFolders(const FileSystem& files, std::wstring_view path) {
  std::wstring drive;
  std::wstring folder;
  if (!SplitPath(path, &drive, &folder, nullptr, nullptr)) {
    return kMakeFoldersBadPath;
  }
  std::wstring current = drive;
  std::size_t start = (!folder.empty() && folder[0] == L'\\') ? 1 : 0;
  while (start < folder.size()) {
    std::size_t stop = folder.find(L'\\', start);
    if (stop == std::wstring::npos) {
      return kMakeFoldersBadPath;
    }
    current += L'\\';
    current.append(folder, start, stop - start);
    if (!files.IsDirectory(current) && !files.CreateDirectory(current)) {
      return kMakeFoldersCannotCreate;
    }
    start = stop + 1;
  }
  return 0;
}

int InstallGar(const GarEnvironment& environment, std::wstring_view archive,
               std::wstring_view folder) {
  return WalkArchive(environment, archive, folder, Walk::kInstall);
}

int CheckGar(const GarEnvironment& environment, std::wstring_view archive,
             std::wstring_view folder) {
  return WalkArchive(environment, archive, folder, Walk::kCheck);
}

void DiscardStagedGar(const GarEnvironment& environment) {
  // Only a folder is what an install left there.
  if (environment.files.IsDirectory(kGarStagingFolder)) {
    environment.files.RemoveTree(kGarStagingFolder);
  }
}

int StageGar(const GarEnvironment& environment, std::wstring_view archive,
             std::wstring_view folder) {
  // What a run that was stopped part-way left goes first.
  DiscardStagedGar(environment);
  if (!environment.files.CreateDirectory(kGarStagingFolder)) {
    return kGarNoStagingFolder;
  }
  int result = WalkArchive(environment, archive, folder, Walk::kStage);
  if (result != kGarOk) {
    DiscardStagedGar(environment);
  }
  return result;
}

namespace {

// A device path below a folder.
std::wstring Below(const std::wstring& folder, const std::wstring& name) {
  return folder + L"\\" + name;
}

// Moves the entries of the device folder `from` into the device folder
// `to`; every path it moved in (a folder with what is below it) is added
// to `moved`.  kGarOk or kGarCannotCreate.
int MoveEntries(const FileSystem& files, const std::wstring& from, const std::wstring& to,
                std::vector<std::wstring>* moved) {
  std::vector<FoundFile> entries;
  if (!files.ListEntries(from, &entries)) {
    return kGarCannotCreate;  // only the install's own files and folders are there
  }
  for (const FoundFile& entry : entries) {
    const std::wstring target = Below(to, entry.name);
    if (!files.Resolve(target)) {
      return kGarCannotCreate;
    }
    std::optional<std::uint32_t> attributes = files.GetAttributes(target);
    const std::wstring source = Below(from, entry.name);
    if (!attributes) {
      // Not there under any case: the whole entry moves in one step.
      if (!files.MoveEntry(source, target)) {
        return kGarCannotCreate;
      }
      moved->push_back(target);
      continue;
    }
    const bool there_is_folder = (*attributes & kAttributeDirectory) != 0;
    if (entry.is_directory && there_is_folder) {
      int result = MoveEntries(files, source, target, moved);
      if (result != kGarOk) {
        return result;
      }
      continue;
    }
    // A file over a file that may be written, as the install in place
    // would empty and write it.
    if (entry.is_directory || there_is_folder || (*attributes & kAttributeReadOnly) != 0 ||
        !files.MoveEntry(source, target)) {
      return kGarCannotCreate;
    }
    moved->push_back(target);
  }
  return kGarOk;
}

// One move MoveSurvivors made, taken back by moving `to` to `from`.
struct Move {
  std::wstring from;
  std::wstring to;
};

// The other way round: moves what clearing left in the device folder `old`
// (the agent's folder, what may not be deleted) into the staged folder
// `staged`, so that the staged folder can take the old one's place with the
// same result as MoveEntries would give: an entry the staged tree lacks
// moves whole, a folder both hold is merged into (the old spelling kept), a
// file both hold is the staged one under the old spelling.  With `dry_run`
// only finds whether that can be done: a read-only file the archive holds,
// or a folder where the other has a file, cannot.  Each move made is added
// to `done` so that it can be taken back.
bool MoveSurvivors(const FileSystem& files, const std::wstring& old, const std::wstring& staged,
                   bool dry_run, std::vector<Move>* done) {
  std::vector<FoundFile> entries;
  if (!files.ListEntries(old, &entries)) {
    return false;
  }
  for (const FoundFile& entry : entries) {
    const std::wstring source = Below(old, entry.name);
    const std::wstring target = Below(staged, entry.name);
    if (!files.Resolve(target)) {
      return false;
    }
    std::optional<FoundFile> there = files.LookUp(target);
    if (!there) {
      if (!dry_run) {
        if (!files.MoveEntry(source, target)) {
          return false;
        }
        done->push_back({source, target});
      }
      continue;
    }
    std::optional<FoundFile> here = files.LookUp(source);
    if (entry.is_directory != there->is_directory || !here ||
        (!entry.is_directory && (here->attributes & kAttributeReadOnly) != 0)) {
      return false;  // as the install in place would fail on it
    }
    // The staged entry takes the old one's spelling.
    if (!dry_run && there->name != entry.name) {
      if (!files.MoveEntry(target, target)) {
        return false;
      }
      done->push_back({Below(staged, there->name), target});
    }
    if (entry.is_directory) {
      if (!MoveSurvivors(files, source, target, dry_run, done)) {
        return false;
      }
      if (!dry_run) {
        files.CopyPermissions(source, target);
      }
    }
    // A file both hold: the old one goes with the old folder.
  }
  return true;
}

// Puts the staged tree in the place of "\Application" when that moves fewer
// entries than moving the staged ones in: what clearing left is moved into
// the staged tree, and the two folders swap places in one step.  False (and
// nothing changed) when that cannot be done.
bool SwapStagedIn(const FileSystem& files) {
  const std::wstring staged(kGarStagingFolder);
  const std::wstring application = L"\\Application";
  std::vector<FoundFile> old_entries;
  std::vector<FoundFile> new_entries;
  if (!files.IsDirectory(application) || !files.ListEntries(application, &old_entries) ||
      !files.ListEntries(staged, &new_entries) || old_entries.size() > new_entries.size()) {
    return false;
  }
  std::vector<Move> done;
  if (!MoveSurvivors(files, application, staged, true, &done)) {
    return false;
  }
  bool moved = MoveSurvivors(files, application, staged, false, &done) &&
               files.ExchangeEntries(staged, application);
  if (!moved) {
    for (auto step = done.rbegin(); step != done.rend(); ++step) {
      files.MoveEntry(step->to, step->from);
    }
    return false;
  }
  // The old folder, now where the staged one was, lends "\Application" its
  // permissions.
  files.CopyPermissions(staged, application);
  return true;
}

}  // namespace

int CommitStagedGar(const GarEnvironment& environment) {
  const FileSystem& files = environment.files;
  int result = kGarCannotOpen;
  std::vector<std::wstring> moved;
  if (files.IsDirectory(kGarStagingFolder)) {
    if (!files.IsDirectory(L"\\Application")) {
      files.CreateDirectory(L"\\Application");
    }
    if (files.Resolve(L"\\Application") && SwapStagedIn(files)) {
      result = kGarOk;  // the old folder, with the files replaced, is removed below
    } else {
      result = MoveEntries(files, std::wstring(kGarStagingFolder), L"\\Application", &moved);
    }
  }
  if (result != kGarOk) {
    for (const auto& path : moved) {
      files.RemoveTree(path);
    }
    if (environment.trace) {
      environment.trace->Format("rlift InstallGar: moving in failed %d", result);
    }
  }
  DiscardStagedGar(environment);
  return result;
}

}  // namespace client::core
