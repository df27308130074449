#include "client/job/gar_extract.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "client/config/client_state.h"
#include "client/config/split_path.h"
#include "platform/device/terminal/text.h"

namespace client::core {
namespace fs = std::filesystem;
using platform::device::terminal::EqualsIgnoreCase;
using platform::device::terminal::FileSystem;
using platform::device::terminal::kAttributeReadOnly;
using platform::device::terminal::WidenCodePage;

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File OpenHost(const FileSystem& files, std::wstring_view ce_path, const char* mode) {
  auto host = files.Resolve(ce_path);
  std::error_code ec;
  if (!host || fs::is_directory(*host, ec)) {
    return nullptr;
  }
  return File(std::fopen(host->c_str(), mode));
}

std::uint32_t LittleEndian(const unsigned char* bytes, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = count; i-- > 0;) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

voidpf ZeroedAlloc(voidpf, uInt items, uInt size) {
  return std::calloc(items, size);
}

void ZeroedFree(voidpf, voidpf block) {
  std::free(block);
}

// One record header as read from the archive.
struct RecordHeader {
  std::wstring name;
  std::uint32_t size = 0;
  std::uint32_t compressed = 0;
};

// Reads the next record header.  kGarOk with `*end` set at a clean end of
// the archive.
int ReadRecordHeader(std::FILE* archive, RecordHeader* header, bool* end) {
  *end = false;
  unsigned char length_bytes[2];
  std::size_t got = std::fread(length_bytes, 1, sizeof length_bytes, archive);
  if (got == 0) {
    *end = true;
    return kGarOk;
  }
  if (got != sizeof length_bytes) {
    return kGarCutShort;
  }
  // The length is taken as signed: a negative or oversized one cannot be a
  // name the device's buffer holds.
  auto length = static_cast<std::int16_t>(LittleEndian(length_bytes, 2));
  if (length <= 0 || static_cast<std::size_t>(length) > kGarMaxNameBytes) {
    return kGarCutShort;
  }
  std::string name(static_cast<std::size_t>(length), '\0');
  if (std::fread(name.data(), 1, name.size(), archive) != name.size()) {
    return kGarCutShort;
  }
  // The device's string ends at the first NUL.
  name.resize(std::min(name.size(), name.find('\0')));
  unsigned char sizes[8];
  if (std::fread(sizes, 1, sizeof sizes, archive) != sizeof sizes) {
    return kGarCutShort;
  }
  header->name = WidenCodePage(name);
  header->size = LittleEndian(sizes, 4);
  header->compressed = LittleEndian(sizes + 4, 4);
  return kGarOk;
}

bool SkipBytes(std::FILE* archive, std::uint32_t count) {
  long here = std::ftell(archive);
  if (here < 0 || std::fseek(archive, 0, SEEK_END) != 0) {
    return false;
  }
  long end = std::ftell(archive);
  if (end < here || static_cast<std::uint64_t>(end - here) < count) {
    return false;
  }
  return std::fseek(archive, here + static_cast<long>(count), SEEK_SET) == 0;
}

bool IsFolderRecord(const std::wstring& name) {
  return !name.empty() && name.back() == L'\\';
}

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

// The working memory and library of one extraction.
struct Extraction {
  const GarEnvironment& environment;
  InflateEntryPoints zlib;
  std::unique_ptr<unsigned char[]> input;
  std::unique_ptr<unsigned char[]> output;
};

// Inflates one record's data into `out`.  The output piece is drained until
// inflate leaves room in it, whatever input is left: a file whose size is a
// multiple of the piece must not lose its last piece.
int InflateRecord(Extraction& x, std::FILE* archive, const RecordHeader& header,
                  std::FILE* out) {
  z_stream stream{};
  stream.zalloc = ZeroedAlloc;
  stream.zfree = ZeroedFree;
  // The device's library is told its own version and record size; the
  // host's zlib checks for its own.
  if (x.zlib.init(&stream, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) {
    return kGarInflateError;
  }
  int result = kGarOk;
  std::uint64_t written = 0;
  std::uint32_t remaining = header.compressed;
  while (remaining > 0 && result == kGarOk) {
    std::size_t piece = std::min<std::size_t>(remaining, kGarPieceBytes);
    if (std::fread(x.input.get(), 1, piece, archive) != piece) {
      result = kGarCutShort;
      break;
    }
    remaining -= static_cast<std::uint32_t>(piece);
    stream.next_in = x.input.get();
    stream.avail_in = static_cast<uInt>(piece);
    do {
      stream.next_out = x.output.get();
      stream.avail_out = static_cast<uInt>(kGarPieceBytes);
      int status = x.zlib.inflate(&stream, Z_NO_FLUSH);
      if (status == Z_BUF_ERROR) {
        break;  // no progress possible: the piece is used up and nothing is pending
      }
      if (status != Z_OK) {
        result = kGarInflateError;  // the stream's end included: the writer never ends one
        break;
      }
      std::size_t produced = kGarPieceBytes - stream.avail_out;
      written += produced;
      if (written > header.size) {
        result = kGarWrongSize;  // stop before a hostile record fills the device
        break;
      }
      if (produced > 0 && std::fwrite(x.output.get(), 1, produced, out) != produced) {
        result = kGarWriteError;
        break;
      }
    } while (stream.avail_out == 0);
    if (result == kGarOk && stream.avail_in != 0) {
      result = kGarInflateError;
    }
  }
  x.zlib.end(&stream);
  if (result == kGarOk && written != header.size) {
    result = kGarWrongSize;
  }
  return result;
}

// Bytes held by the files below a device folder.
std::uint64_t BytesBelow(const FileSystem& files, const std::wstring& folder, std::wstring_view keep) {
  std::uint64_t total = 0;
  for (const auto& found : files.FindFiles(folder + L"\\*.*")) {
    if (found.name == L"." || found.name == L".." || (!keep.empty() && EqualsIgnoreCase(found.name, keep))) {
      continue;
    }
    std::wstring path = folder + L"\\" + found.name;
    if (found.is_directory) {
      total += BytesBelow(files, path, {});
    } else if (auto size = files.FileSize(path)) {
      total += *size;
    }
  }
  return total;
}

// Installs or, with `install` false, only checks every record.
int WalkArchive(const GarEnvironment& environment, std::wstring_view archive_path,
                std::wstring_view folder, bool install) {
  Extraction x{environment, {}, nullptr, nullptr};
  int result = LoadInflate(environment, folder, &x.zlib);
  if (result != kGarOk) {
    return result;
  }
  if (install) {
    x.input = ZeroedPiece();
    if (!x.input) {
      return kGarNoInputPiece;
    }
    x.output = ZeroedPiece();
    if (!x.output) {
      return kGarNoOutputPiece;
    }
  }
  File archive = OpenHost(environment.files, archive_path, "rb");
  if (!archive) {
    return kGarCannotOpen;
  }
  std::uint64_t stated = 0;        // bytes the file records say they hold
  std::vector<std::wstring> made;  // files this extraction wrote
  for (;;) {
    RecordHeader header;
    bool end = false;
    result = ReadRecordHeader(archive.get(), &header, &end);
    if (result != kGarOk || end) {
      break;
    }
    if (!IsApplicationPath(header.name) || header.name.size() > kMaxPath) {
      if (environment.trace) {
        environment.trace->Format("rlift InstallGar: refused name %s",
                                  platform::device::terminal::ToUtf8(header.name).c_str());
      }
      result = kGarCannotCreate;
      break;
    }
    if (!IsFolderRecord(header.name)) {
      stated += header.size;
    }
    if (!install || IsFolderRecord(header.name)) {
      if (install) {
        MakeFolders(environment.files, header.name);
      }
      // A folder record carries no data; skipping any keeps the walk on the
      // record boundaries.
      if (!SkipBytes(archive.get(), header.compressed)) {
        result = kGarCutShort;
        break;
      }
      continue;
    }
    MakeFolders(environment.files, header.name);
    auto attributes = environment.files.GetAttributes(header.name);
    if (attributes && (*attributes & kAttributeReadOnly)) {
      result = kGarCannotCreate;
      break;
    }
    File out = OpenHost(environment.files, header.name, "wb");
    if (!out) {
      result = kGarCannotCreate;
      break;
    }
    made.push_back(header.name);
    result = InflateRecord(x, archive.get(), header, out.get());
    if (std::fclose(out.release()) != 0 && result == kGarOk) {
      result = kGarWriteError;
    }
    if (result != kGarOk) {
      break;
    }
  }
  if (result == kGarOk && !install && environment.free_space) {
    // A record may state any size up to 4 GiB; what the archive says it
    // holds must fit before anything is cleared or written.
    if (auto free = environment.free_space(environment.files, L"\\Application")) {
      const std::uint64_t reclaimed = BytesBelow(environment.files, L"\\Application", L"veltrak");
      if (stated > *free + reclaimed) {
        result = kGarNoRoom;
      }
    }
  }
  if (result != kGarOk) {
    archive.reset();
    for (const auto& path : made) {
      environment.files.DeleteFile(path);
    }
  }
  if (environment.trace && result != kGarOk) {
    environment.trace->Format("rlift InstallGar: %s failed %d", install ? "install" : "check",
                              result);
  }
  return result;
}

}  // namespace

std::optional<InflateEntryPoints> LoadDeviceInflate(const FileSystem& files,
                                                    std::wstring_view library_path) {
  auto size = files.FileSize(library_path);
  if (!size) {
    return std::nullopt;
  }
  return InflateEntryPoints{&::inflateInit_, &::inflate, &::inflateEnd};
}

std::optional<std::uint64_t> DeviceFreeSpace(const FileSystem& files, std::wstring_view folder) {
  auto host = files.Resolve(folder);
  if (!host) {
    host = files.Resolve(L"\\");
  }
  std::error_code ec;
  // A folder not made yet lies on the terminal's own file system.
  while (host && !fs::exists(*host, ec) && host->has_parent_path() && host->parent_path() != *host) {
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
  if (name.size() < kPrefix.size() ||
      !EqualsIgnoreCase(name.substr(0, kPrefix.size()), kPrefix)) {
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
  return WalkArchive(environment, archive, folder, true);
}

int CheckGar(const GarEnvironment& environment, std::wstring_view archive,
             std::wstring_view folder) {
  return WalkArchive(environment, archive, folder, false);
}

}  // namespace client::core
