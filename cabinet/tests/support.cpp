/*
 * Test helpers for the cabinet reader. They read and write host files, find and run outside
 * programs with their standard output captured through a temporary file, and ask cabextract for a
 * member's bytes to compare against. Device builds a scratch terminal file system under the test
 * temp folder and removes it when destroyed. ListNames and InstallMember drive a CabinetReader
 * through an open handle.
 */
#include "cabinet/tests/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/device/terminal/text.h"

extern char** environ;

namespace cabinet::testing {
namespace fs = std::filesystem;
using platform::device::terminal::ToUtf8;

fs::path FixtureDir() {
  // An unset or empty variable, or a folder without large-files-cab.cab, gives an empty path, so
  // callers can tell the fixtures are absent.
  const char* dir = std::getenv("ROMLIFT_CAB_FIXTURES");
  if (dir == nullptr || *dir == '\0' || !fs::exists(fs::path(dir) / "large-files-cab.cab")) {
    return {};
  }
  return dir;
}

Bytes ReadHostFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened leaves the stream failed, so this yields empty bytes rather than
  // throwing.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteHostFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Without PATH, only the two standard binary folders are searched.
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The test is "<=" so that an empty entry after a trailing colon is still tried.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry, as in "a::b", stands for the current folder.
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  // Returns an empty string when no entry holds an executable file of that name.
  return "";
}

Run RunProgram(const std::string& program, const std::vector<std::string>& args,
               const fs::path& folder) {
  // The process id and a shared atomic counter give every call, from any thread or process, its
  // own output file.
  static std::atomic<int> counter{0};
  fs::path out_file = fs::path(::testing::TempDir()) /
                      ("cab-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  // argv must end in a null pointer. Its pointers borrow from program and args, which outlive the
  // spawn.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!folder.empty()) {
    // The child changes to the folder before it starts the program. This is a non-portable
    // extension of posix_spawn.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  }
  pid_t pid = 0;
  Run run;
  // When the spawn fails, for example for an empty program path, the Run keeps exit_code -1 and
  // empty output.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal reports -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = AsString(ReadHostFile(out_file));
  }
  posix_spawn_file_actions_destroy(&actions);
  std::error_code ec;
  fs::remove(out_file, ec);
  return run;
}

std::optional<std::string> PeerExtract(const fs::path& cabinet, std::wstring_view member) {
  std::string name = ToUtf8(member);
  for (char& c : name) {
    if (c == '\\') {
      c = '/';
    }
  }
  // "-p" writes the member to standard output and "-F" selects it by name, so run.out holds the
  // member's bytes.
  Run run = RunProgram(FindOnPath("cabextract"), {"-p", "-F", name, cabinet.string()});
  if (run.exit_code != 0) {
    return std::nullopt;
  }
  return run.out;
}

namespace {
fs::path FreshRoot() {
  static std::atomic<int> counter{0};
  fs::path root = fs::path(::testing::TempDir()) /
                  ("cabinet-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Clears any leftover tree from an earlier process that had the same pid.
  fs::remove_all(root);
  fs::create_directories(root / "fs" / "Temp");
  fs::create_directories(root / "fs" / "application");
  return root;
}
}  // namespace

// Members are built in declaration order: root_, files_, clock_, debug_, then system_. So debug_
// already exists when system_ is given the lambda that appends each debug line to it.
Device::Device()
    : root_(FreshRoot()),
      files_(root_ / "fs"),
      clock_(true),
      system_(files_, clock_, [this](std::string_view line) { debug_.emplace_back(line); }) {}

Device::~Device() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(root_, ec);
}

std::wstring Device::Stage(const std::string& name, const Bytes& bytes) {
  WriteHostFile(root_ / "fs" / "Temp" / name, bytes);
  return L"\\Temp\\" + platform::device::terminal::FromUtf8(name);
}

std::optional<std::string> Device::Read(std::wstring_view path) const {
  return files_.ReadFile(path);
}

std::vector<fs::path> Device::FilesOutsideTarget() const {
  std::vector<fs::path> outside;
  const fs::path allowed[] = {root_ / "fs" / "application", root_ / "fs" / "Temp"};
  // Every entry below root_, folders included, is visited. root_ itself is not.
  for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& path = it->path();
    bool inside = false;
    for (const auto& base : allowed) {
      auto rel = path.lexically_relative(base);
      // A path below a base gives a relative path that does not start with "..". For example,
      // fs/Temp/x gives "x" and is inside, while fs/other gives "../other" and is not. The base
      // itself also counts as inside.
      if (path == base || (!rel.empty() && *rel.begin() != "..")) {
        inside = true;
      }
    }
    // fs is the parent of the two allowed folders and is never reported.
    if (!inside && path != root_ / "fs") {
      outside.push_back(path);
    }
  }
  return outside;
}

std::vector<std::wstring> ListNames(CabinetReader& reader, CabHandle handle) {
  std::vector<std::wstring> names;
  wchar_t name[kCabMaxNameChars];
  std::uint32_t size = kCabMaxNameChars;
  // size is passed by pointer, so it is set back to the full buffer before every call. The loop
  // ends at the first result other than kCabOk.
  for (HRESULT hr = reader.CabFindFirst(handle, name, &size); hr == kCabOk;
       size = kCabMaxNameChars, hr = reader.CabFindNext(handle, name, &size)) {
    names.emplace_back(name);
  }
  return names;
}

HRESULT InstallMember(const Device& device, CabinetReader& reader, CabHandle handle,
                      const std::wstring& name) {
  // A name that would leave the folder is refused before any folder is created.
  if (!CabNameStaysInside(name)) {
    return kCabFail;
  }
  auto cut = name.rfind(L'\\');
  if (cut != std::wstring::npos) {
    // Only the part before the last backslash is created, so "a\b\c.txt" makes "a\b" and a name
    // with no backslash makes nothing.
    device.files().CreateDirectory(L"\\Application\\" + name.substr(0, cut));
  }
  return reader.CabExtract(handle, name.c_str(), L"\\application");
}

}  // namespace cabinet::testing
