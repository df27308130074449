/*
 * Writes the files the boot-time loader reads into the download folder, in order: the package
 * list, the clean persistent-storage image when asked for, the loader settings unless skipped, and
 * an empty marker in network mode. Each file is created, written, synced and closed before the
 * next, the first failure stops the rest, and then all four paths are deleted.
 * TerminalHandoffFiles maps the terminal path to a host path and opens it with POSIX calls, and
 * HostFile owns the resulting descriptor.
 */
#include "client/staging/loader_handoff.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/posix_io.h"
#include "platform/device/terminal/file_system.h"

namespace client::staging {
namespace {

class HostFile final : public HandoffFiles::File {
 public:
  explicit HostFile(int fd) : fd_(fd) {}
  ~HostFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Write(std::string_view bytes) override {
    return common::WriteAll(fd_, bytes.data(), bytes.size());
  }
  // EINVAL from fsync, given for a descriptor that cannot be synced, does not count as a failure;
  // fd_ becomes -1 so the destructor does not close it again.
  bool Close() override {
    const bool synced = ::fsync(fd_) == 0 || errno == EINVAL;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return synced && closed;
  }

 private:
  int fd_;
};

// The name as the loader reads it: 8-bit, at most 260 bytes.
std::string NarrowName(std::wstring_view name) {
  std::string narrow;
  for (wchar_t c : name) {
    if (narrow.size() == kMaxListedNameBytes) break;
    // Characters below 0x100 become one byte each and others become '?', and the name stops at
    // kMaxListedNameBytes.
    narrow.push_back(static_cast<unsigned>(c) < 0x100 ? static_cast<char>(c) : '?');
  }
  return narrow;
}

void Put32(std::uint8_t* at, std::uint32_t value) {
  // Least significant byte first, so 0x200 is stored as 00 02 00 00.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::array<std::uint8_t, kCleanImageBytes> CleanPersistentStorageImage() {
  constexpr std::uint32_t kStart = 0x200;
  constexpr char kRecord[] = "Clean PS";
  // The array is value-initialized, so every byte not written below is 0. After the 7-byte header
  // come 32-bit little-endian fields at offsets 7 to 23, where the field at 23 holds the byte sum
  // of the 8 record characters stored at 27, and then three more fields at 35, 39 and 43.
  std::array<std::uint8_t, kCleanImageBytes> image{};
  std::memcpy(image.data(), "B000FF\n", 7);
  Put32(&image[7], kStart);
  Put32(&image[11], 8);
  Put32(&image[15], kStart);
  Put32(&image[19], 8);
  std::uint32_t sum = 0;
  for (int i = 0; i < 8; ++i) sum += static_cast<std::uint8_t>(kRecord[i]);
  Put32(&image[23], sum);
  std::memcpy(&image[27], kRecord, 8);
  Put32(&image[35], 0);
  Put32(&image[39], kStart);
  Put32(&image[43], 0);
  return image;
}

std::unique_ptr<HandoffFiles::File> TerminalHandoffFiles::Create(std::wstring_view path) {
  auto host = files_.Resolve(path);
  if (!host) return nullptr;
  // O_TRUNC replaces a file left by an earlier hand-off; a path that does not resolve or fails to
  // open gives nullptr.
  const int fd = ::open(host->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  return std::make_unique<HostFile>(fd);
}

void TerminalHandoffFiles::Delete(std::wstring_view path) { files_.DeleteFile(path); }

std::wstring DownloadFolder(std::wstring_view garDir) {
  std::wstring folder(garDir);
  // Adds a trailing backslash when one is missing: "\Temp" becomes "\Temp\", and an empty garDir
  // becomes "\".
  if (folder.empty() || folder.back() != L'\\') folder.push_back(L'\\');
  return folder;
}

bool HandoffWanted(const HandoffRequest& request) {
  if (request.clearPersistentStorage) return true;
  for (const auto& entry : request.entries) {
    if (entry.type == 0) return true;
  }
  return false;
}

int WriteLoaderHandoff(HandoffFiles& files, const HandoffRequest& request) {
  const std::wstring folder = DownloadFolder(request.garDir);
  const std::wstring list_path = folder + std::wstring(kPackageList);
  const std::wstring clean_path = folder + std::wstring(kCleanImage);
  const std::wstring settings_path = folder + std::wstring(kLoaderSettings);
  const std::wstring marker_path = folder + std::wstring(kHandoffMarker);

  // One file: created, written piece by piece, closed; the create and the
  // write failures have codes of their own.
  auto write_file = [&](const std::wstring& path, const std::vector<std::string>& pieces,
                        int create_error, int write_error) {
    auto file = files.Create(path);
    if (!file) return create_error;
    for (const auto& piece : pieces) {
      // Returning here without Close leaves the descriptor to the file's destructor.
      if (!file->Write(piece)) return write_error;  // the list stops at the first failed line
    }
    return file->Close() ? 0 : write_error;
  };

  std::vector<std::string> lines;
  for (const auto& entry : request.entries) {
    if (entry.type == 0) lines.push_back(NarrowName(entry.name) + "\r\n");
  }
  // The clean image's name is listed after every OS image name.
  if (request.clearPersistentStorage) lines.emplace_back("CleanPS.bin\r\n");

  int result = write_file(list_path, lines, kErrListCreate, kErrListWrite);
  if (result == 0 && request.clearPersistentStorage) {
    const auto image = CleanPersistentStorageImage();
    result = write_file(clean_path, {std::string(image.begin(), image.end())}, kErrCleanCreate,
                        kErrCleanWrite);
  }
  if (result == 0 && !request.skipLoaderSettings) {
    // With allowUpdateOnBattery the text is "[ULDR]\r\nAllowUpdateOnBattery = 1", with no final
    // line end.
    const std::string settings = std::string("[ULDR]\r\nAllowUpdateOnBattery = ") +
                                 (request.allowUpdateOnBattery ? "1" : "0");
    result = write_file(settings_path, {settings}, kErrSettingsCreate, kErrSettingsWrite);
  }
  if (result == 0 && request.networkMode) {
    // No pieces are written, so only creation or the closing sync can fail, and both give
    // kErrMarkerCreate.
    result = write_file(marker_path, {}, kErrMarkerCreate, kErrMarkerCreate);
  }
  if (result != 0) {
    // All four paths are deleted, whether or not this call wrote them.
    for (const auto* path : {&list_path, &clean_path, &settings_path, &marker_path}) {
      files.Delete(*path);
    }
  }
  return result;
}

}  // namespace client::staging
