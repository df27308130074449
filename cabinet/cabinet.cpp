// Cabinet reading.
//
// What real and hostile cabinets do that the reader has to expect:
//  - Any count, offset or size in the file may point past its end; every read
//    goes through PbData, which refuses what does not lie inside the file.
//  - A cabinet with several folders keeps each file's bytes in the folder
//    its entry names, at its offset in that folder's uncompressed stream;
//    each folder is a stream of its own (an LZX stream starts afresh).
//  - Folders may mix compressions; only stored and LZX are decoded here,
//    MSZIP and Quantum give kCabUnsupportedCompression for their files.
//  - A folder holding only empty files has no data blocks at all.
//  - Names are 8-bit text in the device's code page, or UTF-8 when the
//    entry's attributes say so (0x80); a name may try to
//    climb out of the target folder ("..\..\windows\x", "\x", "a\\b").
//  - Cabinet sets (a folder continued in the next cabinet) are not read.
#include "cabinet/cabinet.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "cabinet/lzx.h"
#include "platform/device/terminal/text.h"

namespace cabinet {
namespace {

using platform::device::terminal::ToUtf8;
using platform::device::terminal::WidenCodePage;

constexpr std::uint32_t kNoBlock = 0xFFFFFFFF;
constexpr std::uint32_t kMaxBlocks = 0xFFFF;  // the block table is indexed by 16 bits
constexpr std::uint32_t kMaxStoredBlock = 32768;
constexpr std::uint32_t kMaxCompressedBlock = 32768 + 6144;
constexpr std::size_t kMaxPath = 260;
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::uint16_t kFlagPrevious = 1;
constexpr std::uint16_t kFlagNext = 2;
constexpr std::uint16_t kFlagReserve = 4;
constexpr std::uint16_t kKeptAttributes = 0x01 | 0x02 | 0x04 | 0x20;
constexpr std::uint32_t kAttributeNormal = 0x80;
constexpr std::uint16_t kAttributeNameIsUtf8 = 0x80;  // in a CFFILE entry
constexpr std::uint32_t kDiskFullRetryMs = 2000;

enum Compression : std::uint16_t {
  kStored = 0,
  kMszip = 1,
  kQuantum = 2,
  kLzx = 3,
};

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct DataBlock {
  std::uint32_t checksum;           // as stored; not verified
  std::uint64_t header_pos;         // of its CFDATA header
  std::uint64_t data_pos;           // of its data (after the data-block reserve)
  std::uint16_t folder;             // index of its folder
  std::uint16_t compressed_size;    // bytes of data in the cabinet
  std::uint16_t uncompressed_size;  // bytes it decodes to
  std::uint64_t folder_offset;      // uncompressed bytes of the folder before it
};

struct FolderEntry {
  std::uint32_t first_block;  // index in the block table
  std::uint32_t block_count;
  std::uint16_t compression;  // type in the low 4 bits, LZX window bits in 8..12
  std::uint64_t size;         // uncompressed bytes of all its blocks
};

struct FileEntry {
  std::uint32_t size;
  std::wstring name;
  std::uint16_t folder;
  std::uint32_t folder_offset;  // where its bytes start in the folder's stream
  DosTime when;
  std::uint16_t attributes;
  std::uint32_t first_block;   // kNoBlock for an empty file
  std::uint32_t first_offset;  // offset of its first byte in that block
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

// True when the path has no empty, "." or ".." part and no character the
// device would read as anything but part of a name, i.e. when the
// canonical form of the path is the path itself.
bool IsCanonical(std::wstring_view path, bool leading_separator_allowed) {
  if (path.empty()) {
    return false;
  }
  std::size_t start = 0;
  if (leading_separator_allowed && path[0] == L'\\') {
    start = 1;
  }
  std::wstring_view rest = path.substr(start);
  if (rest.empty()) {
    return false;
  }
  std::size_t begin = 0;
  while (true) {
    std::size_t end = rest.find(L'\\', begin);
    std::wstring_view part = rest.substr(begin, end == std::wstring_view::npos ? end : end - begin);
    if (part.empty() || part == L"." || part == L"..") {
      return false;
    }
    for (wchar_t c : part) {
      if (c == L'/' || c == L':' || c < 0x20) {
        return false;
      }
    }
    if (end == std::wstring_view::npos) {
      return true;
    }
    begin = end + 1;
  }
}

// Strict UTF-8: an overlong form, a surrogate or a value past U+10FFFF is
// U+FFFD, so a disguised "/" or "." never turns into a real one.
std::wstring DecodeUtf8(std::string_view bytes) {
  std::wstring out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    std::size_t extra = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if (lead < 0x80) {
      out.push_back(static_cast<wchar_t>(lead));
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, value = lead & 0x07, smallest = 0x10000;
    } else {
      out.push_back(L'\uFFFD');
      ++i;
      continue;
    }
    bool ok = i + extra < bytes.size();
    for (std::size_t k = 1; ok && k <= extra; ++k) {
      const auto next = static_cast<std::uint8_t>(bytes[i + k]);
      ok = (next & 0xC0) == 0x80;
      value = (value << 6) | (next & 0x3F);
    }
    if (!ok || value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      out.push_back(L'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(value));
    i += extra + 1;
  }
  return out;
}

}  // namespace

bool CabNameStaysInside(std::wstring_view name) { return IsCanonical(name, false); }

class CCabinet {
 public:
  explicit CCabinet(CabinetSystem& system) : system_(system) {}
  ~CCabinet() { Close(); }
  CCabinet(const CCabinet&) = delete;
  CCabinet& operator=(const CCabinet&) = delete;

  bool Open(std::wstring_view path);
  void Close();
  bool is_open() const { return open_; }

  HRESULT Enumerate(bool restart, wchar_t* name, std::uint32_t* size);
  HRESULT Extract(std::wstring_view name, std::wstring_view folder);

 private:
  // The order is that of Extract's table of results.
  enum class Outcome { kOk, kFail, kDiskFull, kNoDecoder, kDataError };

  // Copies [offset, offset + length) of the cabinet; false (nothing read)
  // when the range does not lie inside the file.
  bool PbData(std::uint64_t offset, std::size_t length, void* to) const;
  bool Parse();
  // The optional reserve sizes and header reserve after the fixed header;
  // `*position` moves past them.
  bool ReadReserve(std::uint64_t* position);
  // The folder table from `position` up to the file table, each folder's
  // data blocks with it.
  bool ReadFolders(std::uint64_t position, std::uint32_t files_offset, std::uint16_t folder_count);
  // The data block headers of one folder.
  bool ReadBlocks(std::uint64_t first_data, std::uint16_t folder_index, FolderEntry* folder);
  bool ReadFileTable(std::uint64_t position);
  // The target file's path: the folder, a separator and the name.
  HRESULT TargetPath(std::wstring_view name, std::wstring_view folder, std::wstring* path) const;
  // How a file's folder is compressed: `*window` 0 stored, else LZX with
  // that window.
  HRESULT Method(const FileEntry& file, std::uint32_t* window) const;
  // An LZX decoder of the window, made again when the window changes.
  HRESULT ReadyDecoder(std::uint32_t window);
  // Writes the file and sets its times and attributes; a file that fails is
  // removed.
  Outcome WriteOut(const FileEntry& file, const std::wstring& path, bool lzx);
  Outcome CopyStored(const FileEntry& file, OutputFile& out);
  Outcome DecodeLzx(const FileEntry& file, OutputFile& out);
  Outcome DecodeBlock(std::uint32_t index);
  Outcome Write(OutputFile& out, std::uint64_t offset, const std::uint8_t* bytes,
                std::size_t length);

  CabinetSystem& system_;
  std::unique_ptr<CabinetSource> m_FileCab;  // the cabinet's bytes
  bool open_ = false;                        // view made and cabinet parsed
  bool read_only_ = false;                   // could only be opened for reading
  std::wstring path_;

  std::uint8_t header_[36] = {};  // the fixed header as read
  std::uint16_t header_reserve_size_ = 0;
  std::uint8_t folder_reserve_size_ = 0;
  std::uint8_t block_reserve_size_ = 0;
  std::vector<std::uint8_t> header_reserve_;

  std::vector<FolderEntry> folders_;
  std::vector<DataBlock> blocks_;  // m_cBlock entries, folder by folder
  std::vector<FileEntry> files_;
  std::uint32_t position_ = 0;  // of the enumeration

  LzxDecoder* decoder_ = nullptr;         // made on first need
  std::uint32_t decoder_window_ = 0;      // its window size
  std::uint32_t held_block_ = kNoBlock;   // block whose bytes `decoded_` holds
  std::vector<std::uint8_t> decoded_;     // the held block, decoded
  std::vector<std::uint8_t> compressed_;  // one block's data as read
};

bool CCabinet::PbData(std::uint64_t offset, std::size_t length, void* to) const {
  std::uint64_t size = m_FileCab->Size();
  if (offset > size || size - offset < length) {
    return false;
  }
  return length == 0 || m_FileCab->ReadAt(offset, to, length);
}

bool CCabinet::Open(std::wstring_view path) {
  m_FileCab = system_.OpenCabinet(path, &read_only_);
  if (!m_FileCab || m_FileCab->Size() == 0) {
    m_FileCab.reset();
    return false;
  }
  path_.assign(path);
  if (!Parse()) {
    Close();
    return false;
  }
  open_ = true;
  return true;
}

void CCabinet::Close() {
  if (decoder_ != nullptr) {
    LzxDestroy(decoder_);
    decoder_ = nullptr;
  }
  held_block_ = kNoBlock;
  m_FileCab.reset();
  folders_.clear();
  blocks_.clear();
  files_.clear();
  header_reserve_.clear();
  decoded_.clear();
  compressed_.clear();
  open_ = false;
}

bool CCabinet::Parse() {
  if (!PbData(0, sizeof header_, header_)) {
    return false;
  }
  const std::uint32_t cabinet_size = U32(header_ + 8);
  const std::uint32_t files_offset = U32(header_ + 16);
  const std::uint16_t folder_count = U16(header_ + 26);
  const std::uint16_t file_count = U16(header_ + 28);
  const std::uint16_t flags = U16(header_ + 30);
  if (std::memcmp(header_, "MSCF", 4) != 0 || cabinet_size > m_FileCab->Size() ||
      files_offset == 0 || header_[24] != 3 || header_[25] != 1 || folder_count == 0 ||
      file_count == 0 || (flags & (kFlagPrevious | kFlagNext)) != 0 || U16(header_ + 34) != 0) {
    return false;
  }
  std::uint64_t position = sizeof header_;
  if ((flags & kFlagReserve) != 0 && !ReadReserve(&position)) {
    return false;
  }
  return ReadFolders(position, files_offset, folder_count) && ReadFileTable(files_offset);
}

bool CCabinet::ReadReserve(std::uint64_t* position) {
  std::uint8_t sizes[4];
  if (!PbData(*position, sizeof sizes, sizes)) {
    return false;
  }
  header_reserve_size_ = U16(sizes);
  folder_reserve_size_ = sizes[2];
  block_reserve_size_ = sizes[3];
  *position += sizeof sizes;
  header_reserve_.resize(header_reserve_size_);
  if (!PbData(*position, header_reserve_.size(), header_reserve_.data())) {
    return false;
  }
  if (header_reserve_size_ >= 4 &&
      U16(header_reserve_.data()) + U16(header_reserve_.data() + 2) + 4 > header_reserve_size_) {
    return false;
  }
  *position += header_reserve_size_;
  return true;
}

bool CCabinet::ReadFolders(std::uint64_t position, std::uint32_t files_offset,
                           std::uint16_t folder_count) {
  // The folder table runs up to the file table.
  const std::uint64_t folder_entry = 8 + folder_reserve_size_;
  if (files_offset < position || files_offset - position < folder_count * folder_entry) {
    return false;
  }
  std::vector<std::uint8_t> table(folder_count * folder_entry);
  if (!PbData(position, table.size(), table.data())) {
    return false;
  }
  folders_.reserve(folder_count);
  for (std::uint16_t i = 0; i < folder_count; ++i) {
    const std::uint8_t* entry = table.data() + i * folder_entry;
    FolderEntry folder{};
    const std::uint32_t first_data = U32(entry);
    folder.block_count = U16(entry + 4);
    folder.compression = U16(entry + 6);
    // A folder with no data block holds nothing its files could come from;
    // a cabinet that has one is not one this reader accepts.
    if (first_data == 0 || folder.block_count == 0) {
      return false;
    }
    if (blocks_.size() + folder.block_count > kMaxBlocks) {
      return false;
    }
    if (!ReadBlocks(first_data, i, &folder)) {
      return false;
    }
    folders_.push_back(folder);
  }
  return true;
}

bool CCabinet::ReadBlocks(std::uint64_t first_data, std::uint16_t folder_index,
                          FolderEntry* folder) {
  folder->first_block = static_cast<std::uint32_t>(blocks_.size());
  std::uint64_t at = first_data;
  for (std::uint32_t b = 0; b < folder->block_count; ++b) {
    std::uint8_t head[8];
    if (!PbData(at, sizeof head, head)) {
      system_.Debug(Format("m_FileCab.PbData() failed %d %d\n", 0, 8));
      return false;
    }
    DataBlock block{};
    block.checksum = U32(head);
    block.compressed_size = U16(head + 4);
    block.uncompressed_size = U16(head + 6);
    block.header_pos = at;
    block.data_pos = at + 8 + block_reserve_size_;
    block.folder = folder_index;
    block.folder_offset = folder->size;
    folder->size += block.uncompressed_size;
    blocks_.push_back(block);
    at = block.data_pos + block.compressed_size;
  }
  return true;
}

bool CCabinet::ReadFileTable(std::uint64_t position) {
  const std::uint16_t file_count = U16(header_ + 28);
  files_.reserve(file_count);
  for (std::uint16_t i = 0; i < file_count; ++i) {
    std::uint8_t entry[16];
    if (!PbData(position, sizeof entry, entry)) {
      return false;
    }
    position += sizeof entry;
    // The name ends with a NUL within 256 bytes and within the file.
    char name[kMaxNameBytes + 1];
    std::size_t available = static_cast<std::size_t>(
        std::min<std::uint64_t>(sizeof name, m_FileCab->Size() - position));
    if (!PbData(position, available, name)) {
      return false;
    }
    const char* end = static_cast<const char*>(std::memchr(name, '\0', available));
    if (end == nullptr) {
      return false;
    }
    FileEntry file{};
    file.size = U32(entry);
    file.folder_offset = U32(entry + 4);
    file.folder = U16(entry + 8);
    file.when.date = U16(entry + 10);
    file.when.time = U16(entry + 12);
    file.attributes = U16(entry + 14);
    const std::string_view stored(name, static_cast<std::size_t>(end - name));
    file.name =
        (file.attributes & kAttributeNameIsUtf8) != 0 ? DecodeUtf8(stored) : WidenCodePage(stored);
    file.first_block = kNoBlock;
    position += static_cast<std::size_t>(end - name) + 1;
    if (file.size != 0) {
      if (file.folder >= folders_.size() || file.folder_offset >= folders_[file.folder].size) {
        system_.Debug(Format("idCurIBlock %d >= m_cBlock %d\n", static_cast<int>(file.folder),
                             static_cast<int>(blocks_.size())));
        return false;
      }
      const FolderEntry& folder = folders_[file.folder];
      if (static_cast<std::uint64_t>(file.folder_offset) + file.size > folder.size) {
        system_.Debug("Not fFound\n");
        return false;
      }
      // The last block starting at or before the file's first byte.
      auto begin = blocks_.begin() + folder.first_block;
      auto stop = begin + folder.block_count;
      auto after = std::upper_bound(begin, stop, static_cast<std::uint64_t>(file.folder_offset),
                                    [](std::uint64_t offset, const DataBlock& block) {
                                      return offset < block.folder_offset;
                                    });
      auto first = after - 1;
      // Blocks that decode to nothing share their offset with the next.
      file.first_block = static_cast<std::uint32_t>(first - blocks_.begin());
      file.first_offset = static_cast<std::uint32_t>(file.folder_offset - first->folder_offset);
    }
    files_.push_back(std::move(file));
  }
  return true;
}

HRESULT CCabinet::Enumerate(bool restart, wchar_t* name, std::uint32_t* size) {
  if (restart) {
    position_ = 0;
  }
  if (position_ >= files_.size()) {
    *size = 0;
    return kCabNoMoreFiles;
  }
  const std::wstring& current = files_[position_].name;
  if (current.size() > kCabMaxNameChars) {
    *size = 0;
    return kCabFail;
  }
  const auto needed = static_cast<std::uint32_t>(current.size() + 2);
  if (name == nullptr) {
    *size = needed;
    return kCabOk;
  }
  if (*size < needed) {
    *size = needed;
    return kCabBufferTooSmall;
  }
  std::copy(current.begin(), current.end(), name);
  name[current.size()] = L'\0';
  *size = needed;
  ++position_;
  return kCabOk;
}

HRESULT CCabinet::Extract(std::wstring_view name, std::wstring_view folder) {
  switch (system_.LookUpFolder(folder)) {
    case FolderState::kMissing:
      return kCabBadTargetFolder;
    case FolderState::kNotDirectory:
      return kCabFail;
    case FolderState::kDirectory:
      break;
  }
  auto found = std::find_if(files_.begin(), files_.end(),
                            [&](const FileEntry& file) { return file.name == name; });
  if (found == files_.end()) {
    return kCabFail;
  }
  const FileEntry& file = *found;
  // Decide how to read the file before anything is created.
  std::wstring path;
  std::uint32_t window = 0;
  HRESULT result = TargetPath(name, folder, &path);
  if (result == kCabOk) result = Method(file, &window);
  if (result == kCabOk && window != 0) result = ReadyDecoder(window);
  if (result != kCabOk) {
    return result;
  }
  // What each outcome returns, in the order of Outcome.
  static constexpr HRESULT kOutcomeResults[] = {kCabOk, kCabFail, kCabDiskFull, kCabOutOfMemory,
                                                kCabDataError};
  return kOutcomeResults[static_cast<std::size_t>(WriteOut(file, path, window != 0))];
}

HRESULT CCabinet::TargetPath(std::wstring_view name, std::wstring_view folder,
                             std::wstring* path) const {
  if (folder.size() + name.size() + 1 >= kMaxPath) {
    return kCabFail;
  }
  path->assign(folder);
  if (path->empty() || path->back() != L'\\') {
    path->push_back(L'\\');
  }
  path->append(name);
  return IsCanonical(*path, true) ? kCabOk : kCabFail;
}

HRESULT CCabinet::Method(const FileEntry& file, std::uint32_t* window) const {
  *window = 0;
  if (file.size == 0) {
    return kCabOk;
  }
  const std::uint16_t compression = folders_[file.folder].compression;
  switch (compression & 0x0F) {
    case kStored:
      return kCabOk;
    case kLzx: {
      const int bits = (compression >> 8) & 0x1F;
      if (bits < 15 || bits > 21) {
        return kCabFail;
      }
      *window = 1u << bits;
      return kCabOk;
    }
    case kMszip:
    case kQuantum:
      return kCabUnsupportedCompression;
    default:
      return kCabFail;
  }
}

HRESULT CCabinet::ReadyDecoder(std::uint32_t window) {
  if (decoder_ != nullptr && decoder_window_ == window) {
    return kCabOk;
  }
  if (decoder_ != nullptr) {
    LzxDestroy(decoder_);
    decoder_ = nullptr;
  }
  held_block_ = kNoBlock;
  if (LzxCreate(kLzxFrameSize, window, 0, DefaultLzxAllocator(), &decoder_, nullptr) !=
      kLzxCreated) {
    decoder_ = nullptr;
    return kCabOutOfMemory;
  }
  decoder_window_ = window;
  return kCabOk;
}

CCabinet::Outcome CCabinet::WriteOut(const FileEntry& file, const std::wstring& path, bool lzx) {
  std::uint32_t error = 0;
  auto out = system_.CreateOutput(path, &error);
  if (!out) {
    system_.Debug(
        Format("Failed to create %s got back %d\n", ToUtf8(path).c_str(), static_cast<int>(error)));
    return Outcome::kFail;
  }
  Outcome outcome = lzx ? DecodeLzx(file, *out) : CopyStored(file, *out);
  if (outcome == Outcome::kOk && !lzx) {
    out->SetTimes(file.when);
  }
  if (!out->Close() && outcome == Outcome::kOk) {
    outcome = Outcome::kFail;
  }
  out.reset();
  if (outcome != Outcome::kOk) {
    // A half-written file must not pass for the real one.
    system_.RemoveFile(path);
  } else if (!lzx) {
    std::uint32_t kept = file.attributes & kKeptAttributes;
    system_.SetAttributes(path, kept != 0 ? kept : kAttributeNormal);
  }
  return outcome;
}

CCabinet::Outcome CCabinet::Write(OutputFile& out, std::uint64_t offset, const std::uint8_t* bytes,
                                  std::size_t length) {
  WriteStatus status = out.WriteAt(offset, bytes, length);
  if (status == WriteStatus::kDiskFull) {
    // Another program may be freeing space: one more try after a pause.
    system_.SleepMs(kDiskFullRetryMs);
    status = out.WriteAt(offset, bytes, length);
  }
  switch (status) {
    case WriteStatus::kOk:
      return Outcome::kOk;
    case WriteStatus::kDiskFull:
      return Outcome::kDiskFull;
    case WriteStatus::kFailed:
      break;
  }
  return Outcome::kFail;
}

CCabinet::Outcome CCabinet::CopyStored(const FileEntry& file, OutputFile& out) {
  if (file.size == 0) {
    return Outcome::kOk;
  }
  const std::uint64_t start = file.folder_offset;
  const std::uint64_t end = start + file.size;
  // Find the file's last block, then copy backwards to its first: the file
  // reaches its full size with the first write, so a full disk shows early.
  std::uint32_t last = file.first_block;
  const FolderEntry& folder = folders_[file.folder];
  while (last + 1 < folder.first_block + folder.block_count &&
         blocks_[last + 1].folder_offset < end) {
    ++last;
  }
  std::vector<std::uint8_t> piece(kMaxStoredBlock);
  for (std::uint32_t index = last + 1; index-- > file.first_block;) {
    const DataBlock& block = blocks_[index];
    if (block.compressed_size != block.uncompressed_size) {
      return Outcome::kDataError;
    }
    const std::uint64_t from = std::max(start, block.folder_offset);
    const std::uint64_t to = std::min(end, block.folder_offset + block.uncompressed_size);
    if (to <= from) {
      continue;
    }
    const auto length = static_cast<std::size_t>(to - from);
    if (!PbData(block.data_pos + (from - block.folder_offset), length, piece.data())) {
      return Outcome::kFail;
    }
    Outcome written = Write(out, from - start, piece.data(), length);
    if (written != Outcome::kOk) {
      return written;
    }
  }
  return Outcome::kOk;
}

CCabinet::Outcome CCabinet::DecodeBlock(std::uint32_t index) {
  const DataBlock& block = blocks_[index];
  held_block_ = kNoBlock;
  if (block.compressed_size > kMaxCompressedBlock || block.uncompressed_size == 0 ||
      block.uncompressed_size > kLzxFrameSize) {
    return Outcome::kDataError;
  }
  compressed_.resize(kMaxCompressedBlock);
  decoded_.resize(kLzxFrameSize);
  if (!PbData(block.data_pos, block.compressed_size, compressed_.data())) {
    return Outcome::kFail;
  }
  std::uint32_t size = block.uncompressed_size;
  if (LzxDecode(decoder_, compressed_.data(), block.compressed_size, decoded_.data(), &size) !=
          kLzxOk ||
      size != block.uncompressed_size) {
    return Outcome::kDataError;
  }
  held_block_ = index;
  return Outcome::kOk;
}

CCabinet::Outcome CCabinet::DecodeLzx(const FileEntry& file, OutputFile& out) {
  const FolderEntry& folder = folders_[file.folder];
  // Each folder is a stream of its own: going back, or into another
  // folder, starts again at the folder's first block.
  std::uint32_t next;
  if (held_block_ == kNoBlock || held_block_ > file.first_block ||
      blocks_[held_block_].folder != file.folder) {
    LzxReset(decoder_);
    held_block_ = kNoBlock;
    next = folder.first_block;
  } else {
    next = held_block_ + 1;
  }
  while (held_block_ != file.first_block) {
    Outcome decoded = DecodeBlock(next++);
    if (decoded != Outcome::kOk) {
      return decoded;
    }
  }
  std::uint64_t written = 0;
  std::uint32_t offset = file.first_offset;
  while (true) {
    const DataBlock& block = blocks_[held_block_];
    const std::uint64_t length =
        std::min<std::uint64_t>(file.size - written, block.uncompressed_size - offset);
    Outcome result =
        Write(out, written, decoded_.data() + offset, static_cast<std::size_t>(length));
    if (result != Outcome::kOk) {
      return result == Outcome::kDiskFull ? Outcome::kFail : result;
    }
    written += length;
    if (written == file.size) {
      return Outcome::kOk;
    }
    // The file's range was checked against its folder at open.
    Outcome decoded = DecodeBlock(held_block_ + 1);
    if (decoded != Outcome::kOk) {
      return decoded;
    }
    offset = 0;
  }
}

CabinetReader::CabinetReader(CabinetSystem& system) : system_(system) {}

CabinetReader::~CabinetReader() = default;

CCabinet* CabinetReader::Find(CabHandle handle) const {
  if (handle == nullptr) {
    return nullptr;
  }
  for (const auto& [path, cabinet] : open_) {
    if (cabinet.get() == handle) {
      return cabinet->is_open() ? cabinet.get() : nullptr;
    }
  }
  return nullptr;
}

HRESULT CabinetReader::CabOpen(std::wstring_view path, CabHandle* handle) {
  if (handle == nullptr || path.empty()) {
    return kCabFail;
  }
  *handle = nullptr;
  try {
    std::wstring key(path);
    auto found = open_.find(key);
    if (found != open_.end()) {
      *handle = found->second.get();
      return kCabOk;
    }
    auto cabinet = std::make_unique<CCabinet>(system_);
    if (!cabinet->Open(path)) {
      return kCabFail;
    }
    *handle = cabinet.get();
    open_.emplace(std::move(key), std::move(cabinet));
    return kCabOk;
  } catch (const std::bad_alloc&) {
    return kCabOutOfMemory;
  }
}

HRESULT CabinetReader::Enumerate(CabHandle handle, bool restart, wchar_t* name,
                                 std::uint32_t* size) {
  if (size == nullptr) {
    return kCabOutOfMemory;
  }
  CCabinet* cabinet = Find(handle);
  if (cabinet == nullptr) {
    *size = 0;
    return kCabFail;
  }
  return cabinet->Enumerate(restart, name, size);
}

HRESULT CabinetReader::CabFindFirst(CabHandle handle, wchar_t* name, std::uint32_t* size) {
  return Enumerate(handle, true, name, size);
}

HRESULT CabinetReader::CabFindNext(CabHandle handle, wchar_t* name, std::uint32_t* size) {
  return Enumerate(handle, false, name, size);
}

HRESULT CabinetReader::CabExtract(CabHandle handle, const wchar_t* name, const wchar_t* folder) {
  CCabinet* cabinet = Find(handle);
  if (cabinet == nullptr) {
    return kCabFail;
  }
  if (name == nullptr || folder == nullptr) {
    return kCabOutOfMemory;
  }
  try {
    return cabinet->Extract(name, folder);
  } catch (const std::bad_alloc&) {
    return kCabOutOfMemory;
  } catch (const std::exception&) {
    return kCabFail;
  }
}

HRESULT CabinetReader::CabClose(CabHandle handle) {
  if (handle == nullptr) {
    return kCabOutOfMemory;
  }
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->second.get() == handle) {
      open_.erase(it);
      break;
    }
  }
  return kCabOk;
}

}  // namespace cabinet
