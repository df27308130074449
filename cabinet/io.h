// What the cabinet reader needs from the world, behind small interfaces so
// one reader serves files on the terminal, bytes in memory and the fuzzer:
//  - CabinetSource: the cabinet's bytes, read at an offset.  The reader
//    never holds the whole cabinet; it asks for headers and one data block
//    at a time.
//  - CabinetSystem: opening a cabinet by path, the target folder, creating
//    and writing the extracted files, their attributes, waits and the debug
//    output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::device::terminal {
class Clock;
class FileSystem;
}  // namespace platform::device::terminal

namespace cabinet {

class CabinetSource {
 public:
  virtual ~CabinetSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads exactly `length` bytes at `offset`; false when they cannot all
  // be read (the reader has already checked them against Size()).
  virtual bool ReadAt(std::uint64_t offset, void* to, std::size_t length) const = 0;
};

// A cabinet held in memory (tests, the fuzzer).
class MemorySource final : public CabinetSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(std::uint64_t offset, void* to, std::size_t length) const override;

 private:
  std::vector<std::uint8_t> bytes_;
};

// A cabinet in a host file, read with positioned reads: a file that shrinks
// while it is open gives short reads (a failed extraction), never a fault.
class HostFileSource final : public CabinetSource {
 public:
  // Null when the file cannot be opened for reading.
  static std::unique_ptr<HostFileSource> Open(const std::string& host_path);
  ~HostFileSource() override;
  std::uint64_t Size() const override { return size_; }
  bool ReadAt(std::uint64_t offset, void* to, std::size_t length) const override;

 private:
  HostFileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

enum class WriteStatus { kOk, kDiskFull, kFailed };

// DOS date and time as a cabinet stores them.
struct DosTime {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
};

class OutputFile {
 public:
  virtual ~OutputFile() = default;
  virtual WriteStatus WriteAt(std::uint64_t offset, const std::uint8_t* bytes,
                              std::size_t length) = 0;
  // Creation, last-access and last-write time, taken as UTC.
  virtual void SetTimes(DosTime when) = 0;
  virtual bool Close() = 0;
};

enum class FolderState { kMissing, kDirectory, kNotDirectory };

class CabinetSystem {
 public:
  virtual ~CabinetSystem() = default;
  // The cabinet at `path`, or null when it does not exist or cannot be
  // read.  `read_only` tells whether it could only be opened for reading.
  virtual std::unique_ptr<CabinetSource> OpenCabinet(std::wstring_view path, bool* read_only) = 0;
  virtual FolderState LookUpFolder(std::wstring_view path) = 0;
  // Creates or truncates a file; null on failure with `error` set to the
  // device's error number.
  virtual std::unique_ptr<OutputFile> CreateOutput(std::wstring_view path,
                                                   std::uint32_t* error) = 0;
  // Device attribute bits (read-only 1, hidden 2, system 4, archive 0x20,
  // normal 0x80).
  virtual bool SetAttributes(std::wstring_view path, std::uint32_t attributes) = 0;
  // Removes a file the reader created but could not complete.
  virtual void RemoveFile(std::wstring_view path) = 0;
  virtual void SleepMs(std::uint32_t milliseconds) = 0;
  virtual void Debug(std::string_view line) = 0;
};

// The simulated terminal's file system: every path goes through its
// confinement, so nothing is read or written outside the terminal's folder.
class TerminalCabinetSystem final : public CabinetSystem {
 public:
  using DebugSink = std::function<void(std::string_view)>;
  TerminalCabinetSystem(const platform::device::terminal::FileSystem& files,
                        platform::device::terminal::Clock& clock, DebugSink debug = nullptr);

  std::unique_ptr<CabinetSource> OpenCabinet(std::wstring_view path, bool* read_only) override;
  FolderState LookUpFolder(std::wstring_view path) override;
  std::unique_ptr<OutputFile> CreateOutput(std::wstring_view path, std::uint32_t* error) override;
  bool SetAttributes(std::wstring_view path, std::uint32_t attributes) override;
  void RemoveFile(std::wstring_view path) override;
  void SleepMs(std::uint32_t milliseconds) override;
  void Debug(std::string_view line) override;

 private:
  const platform::device::terminal::FileSystem& files_;
  platform::device::terminal::Clock& clock_;
  DebugSink debug_;
};

}  // namespace cabinet
