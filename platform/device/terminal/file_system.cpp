#include "platform/device/terminal/file_system.h"

#include <fstream>
#include <system_error>
#include <vector>

#include "platform/device/terminal/text.h"

namespace platform::device::terminal {
namespace fs = std::filesystem;

namespace {

// Splits a CE path into its names; both separators count, since CE accepts
// either.  Returns false for names that cannot stay below the root.
bool SplitNames(std::wstring_view path, std::vector<std::wstring>* names) {
  std::wstring current;
  auto flush = [&]() -> bool {
    if (current.empty() || current == L".") {
      current.clear();
      return true;
    }
    if (current == L"..") {
      return false;
    }
    names->push_back(current);
    current.clear();
    return true;
  };
  for (wchar_t c : path) {
    if (c == L'\\' || c == L'/') {
      if (!flush()) {
        return false;
      }
      continue;
    }
    // A drive or stream name, and control characters, have no place in a
    // device path; refusing them keeps every name a plain file name.
    if (c == L':' || c < 0x20) {
      return false;
    }
    current.push_back(c);
  }
  return flush();
}

}  // namespace

FileSystem::FileSystem(fs::path root) : root_(std::move(root)) {}

std::optional<fs::path> FileSystem::Resolve(std::wstring_view ce_path) const {
  std::vector<std::wstring> names;
  if (!SplitNames(ce_path, &names)) {
    return std::nullopt;
  }
  fs::path host = root_;
  bool exists = true;
  for (const auto& name : names) {
    std::string utf8 = ToUtf8(name);
    fs::path next = host / utf8;
    if (exists) {
      std::error_code ec;
      auto status = fs::symlink_status(next, ec);
      if (!ec && fs::exists(status)) {
        if (fs::is_symlink(status)) {
          return std::nullopt;
        }
      } else {
        // Not there under this case: look for the name under any case.
        bool found = false;
        for (fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) {
          if (EqualsIgnoreCase(FromUtf8(it->path().filename().string()), name)) {
            if (it->is_symlink()) {
              return std::nullopt;
            }
            next = it->path();
            found = true;
            break;
          }
        }
        exists = found;
      }
    }
    host = std::move(next);
  }
  return host;
}

bool FileSystem::Exists(std::wstring_view ce_path) const {
  auto host = Resolve(ce_path);
  std::error_code ec;
  return host && fs::exists(*host, ec);
}

bool FileSystem::IsDirectory(std::wstring_view ce_path) const {
  auto host = Resolve(ce_path);
  std::error_code ec;
  return host && fs::is_directory(*host, ec);
}

std::optional<std::uint64_t> FileSystem::FileSize(std::wstring_view ce_path) const {
  auto host = Resolve(ce_path);
  std::error_code ec;
  if (!host || !fs::is_regular_file(*host, ec)) {
    return std::nullopt;
  }
  auto size = fs::file_size(*host, ec);
  if (ec) {
    return std::nullopt;
  }
  return size;
}

std::optional<std::string> FileSystem::ReadFile(std::wstring_view ce_path,
                                                std::size_t max_bytes) const {
  auto host = Resolve(ce_path);
  std::error_code ec;
  if (!host || !fs::is_regular_file(*host, ec)) {
    return std::nullopt;
  }
  std::ifstream in(*host, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string data;
  char chunk[65536];
  while (data.size() < max_bytes && in) {
    std::size_t want = std::min(sizeof chunk, max_bytes - data.size());
    in.read(chunk, static_cast<std::streamsize>(want));
    data.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    return std::nullopt;
  }
  return data;
}

bool FileSystem::WriteFile(std::wstring_view ce_path, std::string_view bytes) const {
  auto host = Resolve(ce_path);
  if (!host) {
    return false;
  }
  std::ofstream out(*host, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

bool FileSystem::CopyFile(std::wstring_view from, std::wstring_view to) const {
  auto source = Resolve(from);
  auto target = Resolve(to);
  std::error_code ec;
  if (!source || !target || !fs::is_regular_file(*source, ec)) {
    return false;
  }
  return fs::copy_file(*source, *target, fs::copy_options::overwrite_existing, ec) && !ec;
}

bool FileSystem::DeleteFile(std::wstring_view ce_path) const {
  auto host = Resolve(ce_path);
  std::error_code ec;
  if (!host || !fs::is_regular_file(*host, ec)) {
    return false;
  }
  return fs::remove(*host, ec) && !ec;
}

bool FileSystem::ReplaceFile(std::wstring_view from, std::wstring_view to) const {
  auto source = Resolve(from);
  auto target = Resolve(to);
  std::error_code ec;
  if (!source || !target || !fs::is_regular_file(*source, ec) || fs::is_directory(*target, ec)) {
    return false;
  }
  fs::rename(*source, *target, ec);
  return !ec;
}

bool FileSystem::CreateDirectory(std::wstring_view ce_path) const {
  auto host = Resolve(ce_path);
  if (!host) {
    return false;
  }
  std::error_code ec;
  fs::create_directories(*host, ec);
  return !ec && fs::is_directory(*host, ec);
}

}  // namespace platform::device::terminal
