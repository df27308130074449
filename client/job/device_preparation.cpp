#include "client/job/device_preparation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "client/config/split_path.h"
#include "platform/device/terminal/system_config.h"
#include "platform/device/terminal/text.h"

namespace client::core {

namespace terminal = platform::device::terminal;
using terminal::EqualsIgnoreCase;
using terminal::FileSystem;

namespace {

// What one title reader shares with the thread that waits for it.  The
// reader owns a share, so an abandoned reader writes only here.
struct TitleRead {
  explicit TitleRead(terminal::Clock& clock) : done(clock, true) {}
  std::mutex mutex;
  std::condition_variable finished_real;
  std::wstring title;
  bool finished = false;
  bool abandoned = false;
  terminal::ClockEvent done;  // set only while the waiter still waits
};

// A reader that answers at once is waited for in real time first: on a
// virtual clock the limit could otherwise pass before the reader thread has
// even been scheduled.  The time spent counts against the limit.
constexpr std::chrono::milliseconds kRealTimeGrace{200};

void Show(const StatusLines& status, std::wstring_view line1, std::wstring_view line2) {
  if (status) {
    status(line1, line2);
  }
}

std::wstring FolderOf(std::wstring_view pattern) {
  std::wstring drive;
  std::wstring folder;
  if (!SplitPath(pattern, &drive, &folder, nullptr, nullptr)) {
    return {};
  }
  return drive + folder;
}

void MakeNormal(const FileSystem& files, std::wstring_view path, bool clearAttributes) {
  if (clearAttributes) {
    files.SetAttributes(path, terminal::kAttributeNormal);
  }
}

}  // namespace

bool OnNeverCloseList(std::wstring_view title) {
  for (auto name : kNeverClose) {
    if (EqualsIgnoreCase(name, title)) {
      return true;
    }
  }
  return false;
}

std::wstring ReadTitleWithin(terminal::Clock& clock,
                             const std::shared_ptr<terminal::TopLevelWindow>& window,
                             terminal::Milliseconds limit) {
  auto read = std::make_shared<TitleRead>(clock);
  terminal::Milliseconds start = clock.Now();
  std::thread([read, window] {
    std::wstring title = window->ReadTitle(kTitleChars);
    std::lock_guard lock(read->mutex);
    if (!read->abandoned) {
      read->title = std::move(title);
      read->finished = true;
      read->done.Set();
      read->finished_real.notify_all();
    }
  }).detach();
  std::unique_lock lock(read->mutex);
  read->finished_real.wait_for(lock, std::min<std::chrono::milliseconds>(kRealTimeGrace, limit),
                               [&] { return read->finished; });
  if (!read->finished) {
    lock.unlock();
    terminal::Milliseconds left = limit - (clock.Now() - start);
    if (left.count() > 0) {
      read->done.WaitFor(left);
    }
    lock.lock();
  }
  if (!read->finished) {
    // From here on the reader touches nothing but its own share.
    read->abandoned = true;
    return {};
  }
  return read->title;
}

int CloseApplicationsPass(const CloseEnvironment& environment) {
  int closed = 0;
  for (const auto& window : environment.windows.TopLevelWindows()) {
    if (!window->IsVisible()) {
      continue;
    }
    std::wstring title = ReadTitleWithin(environment.clock, window, kTitleReadLimit);
    const bool never_close =
        environment.neverClose ? environment.neverClose(title) : OnNeverCloseList(title);
    if (title.empty() || never_close) {
      continue;
    }
    Show(environment.status, L"Closing application", title);
    window->PostClose();
    if (environment.makeFullScreen) {
      environment.makeFullScreen();
    }
    ++closed;
  }
  return closed;
}

void CloseApplications(const CloseEnvironment& environment) {
  Show(environment.status, L"Closing applications", L"");
  for (int pass = 0; pass < kMaxClosePasses; ++pass) {
    if (CloseApplicationsPass(environment) == 0) {
      break;
    }
    environment.clock.SleepFor(kClosePassPause);
    Show(environment.status, L"Closing applications", L"");
    environment.clock.SleepFor(kClosePassPause);
  }
}

namespace {

// One folder of a tree being deleted: its device path (ending in "\\") and
// its files.
struct ListedFolder {
  std::wstring base;
  std::vector<std::wstring> files;
};

// Adds `base` with the files of `listed` to `tree`, then each folder of
// `listed` (not those whose names begin with ".") with everything below it,
// parents before their children.
void GatherTree(const FileSystem& files, const std::wstring& base,
                const std::vector<terminal::FoundFile>& listed, std::vector<ListedFolder>* tree) {
  ListedFolder folder{base, {}};
  for (const auto& found : listed) {
    if (!found.is_directory) {
      folder.files.push_back(found.name);
    }
  }
  tree->push_back(std::move(folder));
  for (const auto& found : listed) {
    if (found.is_directory && found.name[0] != L'.') {
      const std::wstring below = base + found.name + L'\\';
      GatherTree(files, below, files.ListNames(below + L"*.*"), tree);
    }
  }
}

// Deletes the entries of one listing: the files of every folder in the tree,
// each folder's in one pass, then the folders (not those whose names begin
// with ".") deepest first.  Most of a delete is the host freeing the files,
// which two threads do side by side: the folders' files are shared out
// between two, folder by folder.
void DeleteListed(const FileSystem& files, const std::wstring& base,
                  const std::vector<terminal::FoundFile>& listed, bool clearAttributes) {
  std::vector<ListedFolder> tree;
  GatherTree(files, base, listed, &tree);
  std::atomic<std::size_t> next{0};
  auto delete_files = [&] {
    for (std::size_t i = next++; i < tree.size(); i = next++) {
      const ListedFolder& folder = tree[i];
      if (folder.files.empty()) {
        continue;
      }
      for (const auto& name : folder.files) {
        MakeNormal(files, folder.base + name, clearAttributes);
      }
      files.DeleteFiles(folder.base, folder.files);
    }
  };
  std::thread helper;
  if (tree.size() > 1) {
    try {
      helper = std::thread(delete_files);
    } catch (const std::system_error&) {
      // no thread to be had: all in this one
    }
  }
  delete_files();
  if (helper.joinable()) {
    helper.join();
  }
  for (std::size_t i = tree.size(); i-- > 1;) {
    std::wstring path = tree[i].base;
    path.pop_back();  // the folder itself, without the separator
    MakeNormal(files, path, clearAttributes);
    files.RemoveDirectory(path);
  }
}

}  // namespace

void DeleteTree(const FileSystem& files, std::wstring_view folder, bool clearAttributes) {
  std::wstring base(folder);
  if (base.empty() || base.back() != L'\\') {
    base += L'\\';
  }
  DeleteListed(files, base, files.ListNames(base + L"*.*"), clearAttributes);
}

void DeleteMatchingFiles(const FileSystem& files, std::wstring_view pattern, bool clearAttributes,
                         std::wstring_view keep) {
  std::wstring folder = FolderOf(pattern);
  std::wstring rooted;
  if (folder.empty()) {
    // A pattern without a folder ("*.log") is one of the root folder.
    if (pattern.empty() || pattern.size() >= 255) {
      return;
    }
    folder = L"\\";
    rooted = folder + std::wstring(pattern);
    pattern = rooted;
  }
  std::vector<terminal::FoundFile> listed = files.ListNames(pattern);
  if (!keep.empty()) {
    std::erase_if(listed, [&](const terminal::FoundFile& found) {
      return terminal::EqualsIgnoreCase(found.name, keep);
    });
  }
  DeleteListed(files, folder, listed, clearAttributes);
}

void PrepareDevice(const PreparationEnvironment& environment) {
  terminal::SystemConfigStandIn library(environment.files, environment.events);
  if (!library.LibraryLoads()) {
    return;
  }
  if (library.Exports(terminal::SystemConfigStandIn::kGetExport) &&
      library.Exports(terminal::SystemConfigStandIn::kSetExport)) {
    if (auto word = library.Get()) {
      environment.saved.word = *word;
      library.Set(*word & ~std::uint32_t{2});
      environment.saved.saved = true;
    }
  }
  environment.events.Append("display", "orientation 0");
}

void RestoreSystemConfig(const PreparationEnvironment& environment) {
  if (!environment.saved.saved) {
    return;
  }
  terminal::SystemConfigStandIn library(environment.files, environment.events);
  if (library.LibraryLoads()) {
    library.Set(environment.saved.word);
  }
}

}  // namespace client::core
