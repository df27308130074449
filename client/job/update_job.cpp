#include "client/job/update_job.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "client/config/split_path.h"
#include "client/config/trace.h"
#include "common/flash_status_reason.h"
#include "common/partition.h"
#include "platform/device/terminal/agent.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/text.h"

namespace client::core {

namespace terminal = platform::device::terminal;
using terminal::Milliseconds;

namespace {

constexpr int kClosePasses = 5;
constexpr int kCloseSettleMs = 1500;
constexpr int kJobCompletionWaitMs = 3000;
constexpr int kSoftKeyFocusMs = 3000;
constexpr int kCountdownTickMs = 1000;
constexpr int kNlstTries = 11;
constexpr std::uint32_t kArchiveHeadroom = 102400;
// A 32-bit terminal's process has 2 GB of address space for everything it
// holds: no buffer for an image can take half of it.  A larger size (a
// response file's value beyond 32 bits reads as 2147483647) fails as the
// allocation would on the terminal, before anything is fetched, rather than
// succeed on a host that promises memory it may not have.
constexpr std::uint32_t kLargestBuffer = 0x40000000;
constexpr int kBatteryAbort = 1;
// A countdown that a newer run (or the finish) took over ends with this and
// posts nothing.
constexpr int kCountdownSuperseded = -2;

constexpr std::wstring_view kWelcomeShortcut = L"\\windows\\startup\\welcome.lnk";
constexpr std::wstring_view kPackageFolder = L"\\application\\veltrak\\pkg";

std::wstring Code(int code) { return L"[" + std::to_wstring(code) + L"]"; }

std::wstring Bytes(std::uint64_t bytes) { return std::to_wstring(bytes) + L" bytes"; }

}  // namespace

struct UpdateJob::Run {
  int result = 0;
  // Set with kErrFileAccess where the check finds a package file missing;
  // that failure ends the run.
  std::wstring missing_file;
  bool connected = false;
  bool applied = false;           // an entry passed its size check since the last connect
  std::wstring descriptor_copy;   // the ".apx" copy made in this run
  bool executables_done = false;  // the updaters ran before a type-3 partition
};

// Where the steps of one entry left it, for the loop that moves the cursor.
struct UpdateJob::EntryResult {
  enum class Kind {
    kRetry,      // a fetch failed and the reconnect worked: the same entry again
    kFailed,     // not on the terminal: the cursor stays on it, the run ends with `code`
    kInstalled,  // an archive on the terminal: the cursor passes it, its last steps follow
    kWritten,    // a partition or a file on the terminal: the cursor passes it, its action follows
  };
  static EntryResult Failed(int code) { return {Kind::kFailed, code}; }

  Kind kind;
  int code = 0;
  std::int32_t action = common::kActionNone;  // kWritten: the entry's post-update action
};

// What the fetch of an entry left: its result, the bytes received, and the
// file an archive or a file-only entry is installed from.
struct UpdateJob::Fetched {
  int code = 0;
  std::int64_t received = 0;
  std::wstring archive_path;
};

UpdateJob::UpdateJob(ClientState& state, JobEnvironment& environment,
                     const targets::Profile& profile, JobStrategies strategies)
    : state_(state),
      env_(environment),
      profile_(profile),
      strategies_(strategies),
      windows_(environment.screens.windows()),
      package_(state, environment.files, environment.transfer) {}

UpdateJob::~UpdateJob() {
  std::vector<terminal::ClockedThread> watchers;
  {
    std::lock_guard lock(watchers_mutex_);
    watchers.swap(watchers_);
  }
  for (auto& watcher : watchers) {
    watcher.Join();
  }
}

void UpdateJob::SetStatus(const std::wstring& line1, const std::wstring& line2) {
  env_.screens.SetStatusLines(line1.c_str(), line2.c_str());
}

void UpdateJob::FailureShown(targets::JobFailure where, int code) {
  if (strategies_.indicators != nullptr) {
    networkError_ = strategies_.indicators->FailureShown(where, code, networkError_);
  }
}

void UpdateJob::PerformExecutables() {
  targets::ExecutablesContext context;
  context.network_mode = state_.networkMode;
  context.gar_dir = state_.garDir;
  context.status = [this](std::wstring_view line1, std::wstring_view line2) {
    SetStatus(std::wstring(line1), std::wstring(line2));
  };
  context.ac_line_status = [this]() -> std::optional<std::uint32_t> {
    if (!env_.power_status) {
      return std::nullopt;
    }
    return env_.power_status().ac_line_status;
  };
  strategies_.executables->PerformExecutables(context);
}

void UpdateJob::Wait(int milliseconds) { env_.clock.SleepFor(Milliseconds(milliseconds)); }

std::optional<std::wstring> UpdateJob::SourcePath(const RESPONSE_ENTRY& entry) const {
  return JoinServerPath(state_.downloadDir, entry.name);
}

std::optional<std::wstring> UpdateJob::LocalArchivePath(const RESPONSE_ENTRY& entry) const {
  return JoinDevicePath(state_.garDir, entry.name);
}

int CheckPackageFile(bool network_mode, Transfer* transfer, const terminal::FileSystem& files,
                     std::wstring_view path, int tries) {
  if (network_mode) {
    return transfer != nullptr ? CheckServerFile(*transfer, path, tries) : 0;
  }
  constexpr std::uint32_t kAcceptable = terminal::kAttributeReadOnly | terminal::kAttributeArchive |
                                        terminal::kAttributeNormal | terminal::kAttributeCompressed;
  auto attributes = files.GetAttributes(path);
  return attributes && (*attributes & ~kAcceptable) == 0 ? 1 : 0;
}

int UpdateJob::CheckPackageFiles(Run& run) {
  if (state_.networkMode && state_.useTftp != 0) {
    return 0;
  }
  for (std::size_t i = 0; i < state_.entryCount; ++i) {
    const RESPONSE_ENTRY& entry = state_.entries[i];
    auto path = SourcePath(entry);
    const int checked =
        path ? CheckPackageFile(state_.networkMode, env_.transfer, env_.files, *path, kNlstTries)
             : 0;
    if (checked < 0) {
      // The server never said the file is missing: a network failure,
      // retried like a broken transfer.
      SetStatus(L"ERROR LOADING", Code(checked));
      networkError_ = true;
      return checked;
    }
    if (checked == 0) {
      SetStatus(L"FILE ACCESS ERROR", entry.name);
      run.missing_file = path ? *path : entry.name;
      return kErrFileAccess;
    }
  }
  return 0;
}

int UpdateJob::ReadLocalImage(common::LARGE_BUFFER_ENTRY* table, std::wstring_view path,
                              std::uint32_t expected, std::int64_t* received) {
  SetStatus(L"Loading " + std::to_wstring(expected / 1024) + L"K bytes", L"");
  auto host = env_.files.Resolve(path);
  std::error_code ec;
  if (!host || std::filesystem::is_directory(*host, ec)) {
    return kErrLocalOpen;
  }
  std::ifstream in(*host, std::ios::binary);
  if (!in) {
    return kErrLocalOpen;
  }
  *received = 0;
  if (table == nullptr) {
    return kErrLocalTooLarge;
  }
  for (auto* chunk = table; chunk->lpvBuffer != nullptr; ++chunk) {
    in.read(static_cast<char*>(chunk->lpvBuffer), static_cast<std::streamsize>(chunk->dwSize));
    if (in.bad()) {
      return kErrLocalRead;
    }
    std::streamsize got = in.gcount();
    *received += got;
    std::wstring loaded = std::to_wstring(*received / 1024) + L"K bytes loaded";
    env_.screens.SetStatusLines(nullptr, loaded.c_str());
    if (got < static_cast<std::streamsize>(chunk->dwSize)) {
      return 0;
    }
  }
  char extra;
  in.read(&extra, 1);
  if (in.bad()) {
    return kErrLocalRead;
  }
  return in.gcount() == 1 ? kErrLocalTooLarge : 0;
}

int UpdateJob::AllocateBuffer() {
  if (state_.garSize == 0 && bufferTable_ == nullptr) {
    SetStatus(L"ALLOCATING", Bytes(state_.bufferSize));
    osPartitionNumber_ = 1;
    common::LARGE_BUFFER_ENTRY* table =
        state_.bufferSize > kLargestBuffer
            ? nullptr
            : env_.flash.USL_AllocateBuffer(state_.bufferType, state_.bufferSize);
    if (table == nullptr) {
      SetStatus(BufferFailureText(), Bytes(state_.bufferSize));
      FailureShown(targets::JobFailure::kBuffer, kErrAllocation);
      return kErrAllocation;
    }
    std::uint64_t total = 0;
    for (auto* chunk = table; chunk->lpvBuffer != nullptr; ++chunk) {
      total += chunk->dwSize;
    }
    if (total < state_.bufferSize) {
      SetStatus(BufferFailureText(), Bytes(state_.bufferSize));
      env_.flash.USL_DeallocateBuffer(state_.bufferType, table);
      FailureShown(targets::JobFailure::kBuffer, kErrAllocation);
      return kErrAllocation;
    }
    bufferTable_ = table;
  } else if (state_.garSize != 0 && state_.networkMode) {
    const std::uint64_t needed = std::uint64_t{state_.garSize} + kArchiveHeadroom;
    auto free_bytes = env_.free_space ? env_.free_space(state_.garDir) : std::nullopt;
    if (free_bytes && *free_bytes < needed) {
      SetStatus(L"INSUFFICIENT DEVICE MEMORY", Bytes(needed));
      FailureShown(targets::JobFailure::kBuffer, kErrAllocation);
      return kErrAllocation;
    }
  }
  return 0;
}

int UpdateJob::Connect(Run& run) {
  run.applied = false;
  if (state_.networkMode) {
    int code = env_.transfer != nullptr ? env_.transfer->ftp_connect(state_) : kErrNoTransfer;
    if (code != 0) {
      SetStatus(L"ERROR CONNECTING", Code(code));
      networkError_ = true;
      FailureShown(targets::JobFailure::kConnection, code);
      return code;
    }
    run.connected = true;
    if (strategies_.radio != nullptr) {
      strategies_.radio->Connected();
    }
  }
  const int checked = CheckPackageFiles(run);
  if (checked != 0) {
    FailureShown(checked == kErrFileAccess ? targets::JobFailure::kFileAccess
                                           : targets::JobFailure::kLoading,
                 checked);
    return checked;
  }
  // The first check of a process makes the stamp every later one compares.
  const WatchAnswer watched = package_.Check();
  if (watched.result == WatchResult::kReplaced) {
    return PackageReplaced();
  }
  if (watched.result == WatchResult::kUnreadable) {
    // As a package file the checks could not reach: a network failure.
    SetStatus(L"ERROR LOADING", Code(watched.code));
    networkError_ = true;
    FailureShown(targets::JobFailure::kLoading, watched.code);
    return watched.code;
  }
  return 0;
}

void UpdateJob::DeleteDescriptorCopy(Run& run) {
  if (!run.descriptor_copy.empty()) {
    env_.files.DeleteFile(run.descriptor_copy);
    run.descriptor_copy.clear();
  }
}

bool UpdateJob::ColdBoot() {
  // The boot goes through the back end, which the allocation loads even when
  // no partition was written.
  if (auto* table =
          env_.flash.USL_AllocateBuffer(state_.bufferType, profile_.boot->cold_boot_buffer_bytes)) {
    env_.flash.USL_DeallocateBuffer(state_.bufferType, table);
  }
  return PlainColdBoot();
}

bool UpdateJob::PlainColdBoot() {
  const int done =
      strategies_.reboot != nullptr ? strategies_.reboot->ColdBoot() : env_.flash.USL_ColdBoot();
  if (done != 0) {
    rebooted_ = true;
  }
  return rebooted_;
}

bool UpdateJob::WarmBoot() {
  const int done =
      strategies_.reboot != nullptr ? strategies_.reboot->WarmBoot() : env_.flash.USL_WarmBoot();
  if (done != 0) {
    rebooted_ = true;
  }
  return rebooted_;
}

bool UpdateJob::WarmBootOrCold() {
  return profile_.boot->every_boot_cold ? PlainColdBoot() : WarmBoot();
}

int UpdateJob::AcknowledgeJobComplete() {
  if (env_.trace) {
    env_.trace->Line("rlift AcknowledgeJobComplete\r\n");
  }
  return env_.agent.PerformJobCompletion() ? 0 : kErrAgentLibrary;
}

void UpdateJob::JobCompletion() {
  if (profile_.job->completion == targets::CompletionCall::kAcknowledgeJobComplete) {
    AcknowledgeJobComplete();  // its result changes nothing
  } else {
    auto position = env_.agent.PerformJobCompletion();
    if (env_.trace) {
      env_.trace->Line(position ? "rlift PerformJobCompletion called\r\n"
                                : "rlift PerformJobCompletion missing\r\n");
    }
  }
  Wait(kJobCompletionWaitMs);
}

int UpdateJob::CheckBattery() {
  if (!profile_.battery->checked || !state_.checkBattery) {
    return 0;
  }
  while (!HasEnoughPower(env_.power_status ? env_.power_status() : PowerStatus{})) {
    if (profile_.battery->when_low != targets::LowBattery::kDialog) {
      // No screen: the status lines keep what they show, the lights tell it.
      batteryDialogDone_ = true;
      if (strategies_.indicators != nullptr) {
        strategies_.indicators->LowBattery();
      }
      return kErrBattery;
    }
    const int answer = ShowBatteryDialog();
    batteryDialogDone_ = true;
    if (answer == kBatteryAbort) {
      SetStatus(L"LOW BATTERY", Code(kErrBattery));
      return kErrBattery;
    }
  }
  return 0;
}

void UpdateJob::KeepAwakeThread(terminal::ClockEvent* stop, Milliseconds period) {
  while (!stop->WaitFor(period)) {
    if (env_.reset_idle_timer) {
      env_.reset_idle_timer();
    }
  }
}

// One run of the job: the terminal is prepared, then each entry not yet
// applied goes through its steps in the response file's order, until one
// fails or a boot resets the terminal.
JobResult UpdateJob::ProcessImage() {
  networkError_ = false;
  if (strategies_.indicators != nullptr) {
    strategies_.indicators->JobStarted();
  }
  // A period of 0 would spin; a second is the shortest that still keeps the
  // terminal awake.
  Milliseconds period(std::max<std::int64_t>(std::int64_t{state_.keepAwakeSeconds} * 1000, 1000));
  terminal::ClockEvent keep_awake_stop(env_.clock, true);
  terminal::ClockedThread keep_awake(
      env_.clock, [this, &keep_awake_stop, period] { KeepAwakeThread(&keep_awake_stop, period); });
  const auto stop_keeping_awake = [&] {
    keep_awake_stop.Set();
    keep_awake.Join();
  };

  if (strategies_.run != nullptr) {
    const int result = strategies_.run->Run();
    networkError_ = strategies_.run->networkError();
    stop_keeping_awake();
    return {EndBuildsOwnRun(result), {}};
  }
  Run run;
  run.result = Prepare(run);
  if (run.result == 0) {
    run.result = ProcessEntries(run);
  }
  if (rebooted_) {
    ReportEntriesNotApplied();
  }
  stop_keeping_awake();
  const int code = EndRun(run);
  return {code, std::move(run.missing_file)};
}

// A build's own run stands in for the steps below; what follows it, a boot
// included, is the build's too.
int UpdateJob::EndBuildsOwnRun(int result) {
  if (strategies_.indicators != nullptr) {
    strategies_.indicators->JobEnded(result);
  }
  bool booted = false;
  result = strategies_.run->AfterRun(result, &booted);
  if (booted) {
    rebooted_ = true;
  }
  return result;
}

// Before the first entry: the package folder, the running applications, the
// files the response file lists for deletion, the buffer and the connection.
int UpdateJob::Prepare(Run& run) {
  // A size no buffer can hold is known from the response file alone, so it
  // is refused before the first change to the terminal: an archive must not
  // replace the applications of a package that cannot go on.
  if (state_.bufferSize > kLargestBuffer) {
    SetStatus(BufferFailureText(), Bytes(state_.bufferSize));
    FailureShown(targets::JobFailure::kBuffer, kErrAllocation);
    return kErrAllocation;
  }
  package_.TakeStagedCopy();
  if (const int code = PackageHousekeeping(run); code != 0) {
    return code;
  }
  if (state_.closeApplications) {
    CloseApplications();
  }
  for (const auto& pattern : state_.deleteList) {
    SetStatus(L"Deleting files", pattern);
    env_.steps.DeleteMatchingFiles(pattern);
  }
  if (const int code = AllocateBuffer(); code != 0) {
    return code;
  }
  return Connect(run);
}

int UpdateJob::PackageHousekeeping(Run& run) {
  if (!state_.networkMode || (!state_.removeOtherPackages && state_.packageName.empty())) {
    return 0;
  }
  std::wstring* copy = profile_.job->copies_own_descriptor ? &run.descriptor_copy : nullptr;
  if (env_.steps.PackageHousekeeping(copy) != kErrPackageMissing) {
    return 0;
  }
  SetStatus(L"Package file does not exist", Code(kErrPackageMissing));
  FailureShown(targets::JobFailure::kPackageMissing, kErrPackageMissing);
  return kErrPackageMissing;
}

void UpdateJob::CloseApplications() {
  SetStatus(L"Closing applications", L"");
  for (int pass = 0; pass < kClosePasses; ++pass) {
    if (env_.steps.CloseApplicationsPass() == 0) {
      break;
    }
    Wait(kCloseSettleMs);
    env_.screens.SetStatusLines(L"Closing applications", nullptr);
    Wait(kCloseSettleMs);
  }
  if (profile_.job->wait_after_closing_ms > 0) {
    Wait(profile_.job->wait_after_closing_ms);
  }
}

// The entries from the cursor on, in the response file's order, until one
// fails or a boot resets the terminal.  The cursor moves only here: past an
// entry once it is on the terminal, before what follows it there, which may
// reset the terminal; the entries not applied are counted from the cursor,
// and a later run starts at it.
int UpdateJob::ProcessEntries(Run& run) {
  int result = 0;
  while (result == 0 && nextEntry_ < state_.entryCount && !rebooted_) {
    const std::size_t index = nextEntry_;
    const EntryResult entry = ProcessEntry(run, index);
    switch (entry.kind) {
      case EntryResult::Kind::kRetry:
        break;  // the same entry again
      case EntryResult::Kind::kFailed:
        result = entry.code;  // the cursor stays: a later run starts with this entry
        break;
      case EntryResult::Kind::kInstalled:
        ++nextEntry_;
        result = AfterArchive(run);  // a failure here leaves the archive applied
        break;
      case EntryResult::Kind::kWritten:
        ++nextEntry_;
        AfterWrite(run, index, entry.action);
        break;
    }
  }
  return result;
}

// The entry at the cursor: fetched, checked, then installed (an archive) or
// written (a partition or a file).
UpdateJob::EntryResult UpdateJob::ProcessEntry(Run& run, std::size_t index) {
  const RESPONSE_ENTRY& entry = state_.entries[index];
  const Fetched fetched = FetchEntry(entry);
  if (fetched.code != 0) {
    return FetchFailed(run, fetched.code);
  }
  // Written only when the package is still the staged one after the fetch;
  // a descriptor that could not be read fails the entry as its fetch would.
  const WatchAnswer watched = package_.Check();
  if (watched.result == WatchResult::kUnreadable) {
    return FetchFailed(run, watched.code);
  }
  if (watched.result == WatchResult::kReplaced) {
    if (state_.networkMode && !fetched.archive_path.empty()) {
      env_.files.DeleteFile(fetched.archive_path);
    }
    return EntryResult::Failed(PackageReplaced());
  }
  if (const int code = CheckBattery(); code != 0) {
    return EntryResult::Failed(code);
  }
  SetStatus(EntryStatusText(entry), L"");
  windows_.Show(status_dialog_, true);
  if (fetched.received != entry.size) {
    return EntryResult::Failed(WrongActualSize());
  }
  if (entry.type == 0) {
    DeleteDescriptorCopy(run);
  }
  run.applied = true;

  if (state_.garSize != 0) {
    const int code = InstallArchive(fetched.archive_path);
    return code == 0 ? EntryResult{EntryResult::Kind::kInstalled} : EntryResult::Failed(code);
  }
  return FlashEntry(run, index, fetched.received);
}

void UpdateJob::NoteEntriesNotApplied(std::size_t index, bool writing) {
  const std::string rest = EntriesAfter(index + 1);
  if (!env_.note_not_applied || rest.empty()) {
    return;
  }
  if (writing) {
    env_.note_not_applied(terminal::ToUtf8(state_.entries[index].name), rest);
  } else {
    env_.note_not_applied("", "");
  }
}

std::string UpdateJob::EntriesAfter(std::size_t first) const {
  std::string names;
  for (std::size_t i = first; i < state_.entryCount; ++i) {
    names += (names.empty() ? "" : ", ") + terminal::ToUtf8(state_.entries[i].name);
  }
  return names;
}

std::wstring UpdateJob::EntryStatusText(const RESPONSE_ENTRY& entry) const {
  return profile_.status_names->Text(entry.type, osPartitionNumber_);
}

UpdateJob::Fetched UpdateJob::FetchEntry(const RESPONSE_ENTRY& entry) {
  // An archive, and a file that is not written to flash, go to a file of
  // their own; a partition goes into the buffer.
  const bool to_file = state_.garSize != 0 ||
                       (entry.type == kFileOnlyType && !profile_.job->every_entry_into_buffer);
  const auto size = static_cast<std::uint32_t>(entry.size);
  Fetched fetched;
  auto source = SourcePath(entry);
  if (!source) {
    fetched.code = kErrLocalOpen;
  } else if (state_.networkMode) {
    if (env_.transfer == nullptr) {
      fetched.code = kErrNoTransfer;
    } else if (!to_file) {
      fetched.code = env_.transfer->ftp_get_buffer(bufferTable_, *source, size, &fetched.received);
    } else if (auto target = LocalArchivePath(entry)) {
      fetched.archive_path = *target;
      fetched.code = env_.transfer->ftp_get_corvane(*target, *source, size, &fetched.received);
    } else {
      fetched.code = kErrLocalOpen;
    }
  } else if (!to_file) {
    fetched.code = ReadLocalImage(bufferTable_, *source, size, &fetched.received);
  } else {
    // A local file is used where it is: its size is what was "received".
    fetched.archive_path = *source;
    auto file_size = env_.files.IsDirectory(*source) ? std::nullopt : env_.files.FileSize(*source);
    fetched.received = file_size ? static_cast<std::int64_t>(*file_size) : -1;
  }
  return fetched;
}

UpdateJob::EntryResult UpdateJob::FetchFailed(Run& run, int code) {
  SetStatus(L"ERROR LOADING", Code(code));
  networkError_ = true;
  FailureShown(targets::JobFailure::kLoading, code);
  if (!run.applied || !state_.networkMode) {
    return EntryResult::Failed(code);
  }
  // Once per connection (Connect clears `applied`): the server may have
  // dropped an idle link while the last partition was being written.
  env_.transfer->ftp_disconnect();
  run.connected = false;
  const int reconnected = Connect(run);
  return reconnected == 0 ? EntryResult{EntryResult::Kind::kRetry}
                          : EntryResult::Failed(reconnected);
}

// A boot asked for by an entry's post-update action resets the terminal at
// once: the entries after it are never written and the agent is never told
// the job is complete, though the run itself ended without an error.
void UpdateJob::ReportEntriesNotApplied() {
  const std::size_t next = nextEntry_;
  if (!env_.event || next == 0 || next >= state_.entryCount) {
    return;
  }
  env_.event("the reset after " + terminal::ToUtf8(state_.entries[next - 1].name) +
             " left entries of the update job not applied: " + EntriesAfter(next));
}

int UpdateJob::PackageReplaced() {
  SetStatus(L"Package file does not exist", Code(kErrPackageMissing));
  if (env_.event) env_.event(package_.ReplacedEvent());
  FailureShown(targets::JobFailure::kPackageMissing, kErrPackageMissing);
  return kErrPackageMissing;
}

int UpdateJob::WrongActualSize() {
  SetStatus(L"INVALID ACTUAL SIZE", Code(kErrActualSize));
  FailureShown(targets::JobFailure::kActualSize, kErrActualSize);
  return kErrActualSize;
}

void UpdateJob::Disconnect(Run& run) {
  if (state_.networkMode && run.connected && env_.transfer != nullptr) {
    env_.transfer->ftp_disconnect();
    run.connected = false;
  }
}

int UpdateJob::InstallArchive(const std::wstring& archive_path) {
  if (profile_.job->gar_sets_cold_boot_option) {
    state_.coldBootOption = true;  // for the rest of the process
  }
  if (const int code = UnpackArchive(archive_path); code != 0) {
    return ArchiveFailed(code);
  }
  if (state_.networkMode) {
    env_.files.DeleteFile(archive_path);
    if (profile_.job->wait_after_gar_delete_ms > 0) {
      Wait(profile_.job->wait_after_gar_delete_ms);
    }
  }
  return 0;
}

// Once the archive is on the terminal: a package of that one archive may
// cold-boot at once; otherwise the partitions after it go through the
// buffer, which the run went without so far, and over a new connection.
int UpdateJob::AfterArchive(Run& run) {
  if (profile_.job->cold_boot_after_single_gar && state_.entryCount == 1 && ColdBoot()) {
    return 0;  // the terminal reset: the run ends here
  }
  state_.garSize = 0;
  if (state_.coldBootOption) {
    state_.coldBootAtEnd = true;
  }
  if (state_.bufferSize == 0) {
    return 0;
  }
  if (const int code = AllocateBuffer(); code != 0) {
    return code;
  }
  Disconnect(run);
  return Connect(run);
}

// The applications folder is cleared only for an archive that can be read:
// a bad archive must not leave the terminal without applications.  Where the
// folder is cleared, the archive is installed beside it first (checked as it
// is written, in one pass) and moved in after; where that staging is not
// taken, the archive is checked first and installed in place.
int UpdateJob::UnpackArchive(const std::wstring& archive_path) {
  std::wstring drive;
  std::wstring folder;
  SplitPath(archive_path, &drive, &folder, nullptr, nullptr);
  const std::wstring archive_folder = drive + folder;
  int code = JobSteps::kStagingNotTaken;
  if (!state_.keepApplicationFolder) {
    code = env_.steps.StageGar(archive_path, archive_folder);
    if (code == 0) {
      ClearApplicationFolder();
      code = env_.steps.CommitStagedGar();
    }
  }
  if (code != JobSteps::kStagingNotTaken) {
    return code;
  }
  code = env_.steps.CheckGar(archive_path, archive_folder);
  if (code != 0) {
    return code;
  }
  if (!state_.keepApplicationFolder) {
    ClearApplicationFolder();
  }
  return env_.steps.InstallGar(archive_path, archive_folder);
}

void UpdateJob::ClearApplicationFolder() {
  env_.steps.ClearApplicationFolder();
  if (profile_.job->wait_after_gar_clear_ms > 0) {
    Wait(profile_.job->wait_after_gar_clear_ms);
  }
}

int UpdateJob::ArchiveFailed(int code) {
  if (env_.trace) {
    env_.trace->Format("rlift InstallGar failed %d\r\n", code);
  }
  if (strategies_.indicators != nullptr) {
    // Told once for the archive, under the entry's own status line.
    env_.screens.SetStatusLines(nullptr, Code(kErrGarShown).c_str());
    FailureShown(targets::JobFailure::kArchive, kErrGarShown);
  }
  SetStatus(L"ERROR UPDATING", Code(kErrGarShown));
  FailureShown(targets::JobFailure::kUpdating, kErrUpdating);
  return kErrUpdating;
}

// The entry written, with the entries after it noted on the terminal from
// before the write until its action has run (AfterWrite).
UpdateJob::EntryResult UpdateJob::FlashEntry(Run& run, std::size_t index, std::int64_t received) {
  const RESPONSE_ENTRY& entry = state_.entries[index];
  const bool last = index + 1 == state_.entryCount;
  NoteEntriesNotApplied(index, true);
  const bool radio_off = RadioOffWhileFlashing(run);
  if (last) {
    JobCompletion();
  }
  if (entry.type == 3 && strategies_.executables != nullptr) {
    // The updaters of the peripherals run before their partition.
    PerformExecutables();
    run.executables_done = true;
    SetStatus(EntryStatusText(entry), L"");
  }
  EntryResult result{EntryResult::Kind::kWritten};
  const bool written =
      entry.type == kFileOnlyType || WritePartition(entry, received, &result.action);
  if (radio_off) {
    // Back on also after a failed write; the address is waited for only
    // when more entries follow.
    strategies_.radio->PowerOnAndWait(
        state_.networkMode, written && !last,
        [this](const std::wstring& line1, const std::wstring& line2) { SetStatus(line1, line2); });
  }
  if (!written) {
    const int code = FlashFailed(entry);
    NoteEntriesNotApplied(index, false);
    return EntryResult::Failed(code);
  }
  if (entry.type == 3 && profile_.battery->off_after_type3) {
    // The power micro was rewritten: its battery readings mean nothing now.
    state_.checkBattery = false;
  }
  if (entry.type == 0) {
    ++osPartitionNumber_;
  }
  // -V asks for a cold boot once something was written, never for a job
  // that failed before its first partition.
  if (state_.coldBootOption) {
    state_.coldBootAtEnd = true;
  }
  return result;
}

// -N: the radio is off while the entry is written.  The connection is closed
// first and marked closed, so the next fetch fails on that mark and
// reconnects, never on a socket the system may have handed out again.
bool UpdateJob::RadioOffWhileFlashing(Run& run) {
  if (strategies_.radio == nullptr || !state_.radioOffWhileFlashing) {
    return false;
  }
  Disconnect(run);
  return strategies_.radio->PowerOff();
}

bool UpdateJob::WritePartition(const RESPONSE_ENTRY& entry, std::int64_t received,
                               std::int32_t* action) {
  if (strategies_.indicators != nullptr) {
    strategies_.indicators->Flashing(true);
  }
  const int written = env_.flash.USL_UpdateRegion(entry.type, bufferTable_,
                                                  static_cast<std::uint32_t>(received), action);
  if (strategies_.indicators != nullptr) {
    strategies_.indicators->Flashing(false);
  }
  return written != 0;
}

int UpdateJob::FlashFailed(const RESPONSE_ENTRY& entry) {
  SetStatus(L"ERROR UPDATING", L"");
  if (env_.event) {
    // The screen shows only the job's code; the library's status says why.
    const std::int32_t status = env_.flash.LastFlashStatus();
    env_.event("flash status " + std::to_string(status) + ": " +
               std::string(common::FlashStatusReason(
                   status, (common::RegionMask(entry.type) & common::kRegionRamPath) != 0)));
  }
  FailureShown(targets::JobFailure::kUpdating, kErrUpdating);
  return kErrUpdating;
}

void UpdateJob::AfterWrite(Run& run, std::size_t index, std::int32_t action) {
  ApplyAction(run, action);
  NoteEntriesNotApplied(index, false);
}

void UpdateJob::ApplyAction(Run& run, std::int32_t action) {
  switch (action) {
    case common::kActionWarmBootNow:
      DeleteDescriptorCopy(run);
      env_.steps.RestoreSystemConfig();
      WarmBootOrCold();
      break;
    case common::kActionWarmBootAtEnd:
      state_.warmBootAtEnd = true;
      break;
    case common::kActionColdBootNow:
      DeleteDescriptorCopy(run);
      ColdBoot();
      break;
    case common::kActionColdBootAtEnd:
      state_.coldBootAtEnd = true;
      break;
    default:
      break;
  }
}

// After the last entry or the first failure: unless a boot already reset the
// terminal, the connection closes and a run that succeeded frees the buffer,
// runs the updaters not yet run and makes the boot asked for at the end.
int UpdateJob::EndRun(Run& run) {
  if (strategies_.indicators != nullptr && !rebooted_) {
    strategies_.indicators->JobEnded(run.result);
  }
  if (rebooted_) {
    return run.result;  // the terminal reset: nothing after the boot happens
  }
  Disconnect(run);
  if (run.result != 0) {
    return run.result;
  }
  ReleaseBuffer();
  if (strategies_.executables != nullptr && !run.executables_done) {
    PerformExecutables();
  }
  if (state_.coldBootAtEnd || state_.warmBootAtEnd) {
    DeleteDescriptorCopy(run);
    if (state_.coldBootAtEnd) {
      ColdBoot();
    } else {
      env_.steps.RestoreSystemConfig();
      WarmBootOrCold();
    }
  }
  return 0;
}

void UpdateJob::ReleaseBuffer() {
  if (auto* table = bufferTable_.exchange(nullptr)) {
    if (env_.flash.USL_DeallocateBuffer(state_.bufferType, table) == 0 &&
        (strategies_.indicators == nullptr || strategies_.indicators->BoxesFailedRelease())) {
      windows_.MessageBox({status_dialog_, L"USL_DeallocateBuffer Failed", L"", false});
    }
  }
}

void UpdateJob::ProcessImageThread() {
  ui::Window dialog = status_dialog_;
  env_.screens.SetStatusLines(L"", L"");
  windows_.SetText(windows_.Control(dialog, kLastLine), L"");
  for (int id : {kLeftButton, kRightButton}) {
    ui::Window button = windows_.Control(dialog, id);
    windows_.Show(button, false);
    windows_.Enable(button, false);
  }
  SetResult(ProcessImage());
}

void UpdateJob::SetResult(JobResult result) {
  std::lock_guard lock(resultMutex_);
  result_ = std::move(result);
}

bool UpdateJob::StartProcessImageThreads() {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) {
    if (env_.trace) {
      env_.trace->Line("rlift RETRY ignored: a job is running\r\n");
    }
    return false;
  }
  // An automatic-retry countdown still on screen gives way to this run.
  if (ui::Window countdown = retry_dialog_; countdown != ui::kNoWindow) {
    windows_.EndDialog(countdown, kCountdownSuperseded);
  }
  SetResult({});
  failureShown_ = false;
  UpdatePersonAwaited();
  // Both threads count as the terminal's own, so its clock moves on only
  // while they wait on it.
  terminal::ClockedThread job(env_.clock, [this] { ProcessImageThread(); });
  std::lock_guard lock(watchers_mutex_);
  watchers_.emplace_back(
      env_.clock, [this, job = std::move(job)]() mutable { WatchProcessImage(std::move(job)); });
  return true;
}

void UpdateJob::UpdatePersonAwaited() {
  std::lock_guard lock(person_mutex_);
  const bool awaited = WaitsForPerson() && !finishing_;
  if (awaited && !person_awaited_) {
    person_awaited_.emplace(env_.clock);
  } else if (!awaited) {
    person_awaited_.reset();
  }
}

void UpdateJob::WatchProcessImage(terminal::ClockedThread job) {
  job.Join();
  ui::Window dialog = status_dialog_;
  if (rebooted_) {
    running_ = false;
    windows_.EndDialog(dialog, kLeftButton);
    return;
  }
  if (jobResult() >= 0) {
    running_ = false;
    windows_.Post(dialog, ui::MessageCode::kCommand, kLeftButton);
    return;
  }
  if (strategies_.indicators != nullptr) {
    // A build without a failure screen decides by itself what follows.
    targets::FailedRun failed{jobResult(), networkError_, remainingRetries_, state_.retryCount,
                              batteryDialogDone_};
    const targets::AfterFailedRun next = strategies_.indicators->FailedRunEnded(failed);
    if (next != targets::AfterFailedRun::kFailureScreen) {
      networkError_ = failed.networkError;
      remainingRetries_ = failed.remainingRetries;
      batteryDialogDone_ = failed.batteryDialogDone;
      running_ = false;
      windows_.Post(dialog, ui::MessageCode::kCommand,
                    next == targets::AfterFailedRun::kRetry ? kRightButton : kLeftButton);
      return;
    }
  }
  // The automatic countdown owns the screen from the moment RETRY is
  // enabled: an ABORT that reaches the status dialog before the countdown
  // screen is up must not end the job with retries left.
  const bool automatic_retry = networkError_ && remainingRetries_ != 0;
  countdownOwnsScreen_ = automatic_retry;
  ui::Window left = windows_.Control(dialog, kLeftButton);
  windows_.Show(left, true);
  windows_.Enable(left, !state_.noAbort);
  if (state_.coldBootAtEnd) {
    windows_.SetText(windows_.Control(dialog, kLastLine), L"COLD BOOT RQD");
  } else if (state_.warmBootAtEnd) {
    windows_.SetText(windows_.Control(dialog, kLastLine), L"WARM BOOT RQD");
  }
  ui::Window right = windows_.Control(dialog, kRightButton);
  windows_.Show(right, true);
  windows_.Enable(right, true);
  failureShown_ = true;
  running_ = false;
  UpdatePersonAwaited();
  if (automatic_retry) {
    RunRetryCountdown();
    batteryDialogDone_ = true;
  } else {
    remainingRetries_ = state_.retryCount;
  }
}

bool UpdateJob::BatteryDialogAborts() {
  const bool abort = ShowBatteryDialog() == kBatteryAbort;
  batteryDialogDone_ = true;
  return abort;
}

int UpdateJob::ShowBatteryDialog() {
  ui::Window dialog = env_.screens.CreateScreen(status_dialog_);
  env_.screens.Place(dialog, Screens::Dialog::kBattery);
  env_.screens.LayoutStatusScreen(
      dialog,
      {L"INSUFFICIENT", L"BATTERY POWER", L"FOR ROMLIFT",
       std::wstring(profile_.screens->battery_blank_line), L"REPLACE", L"BATTERIES OR",
       L"PLACE IN CRADLE", std::wstring(profile_.screens->battery_blank_line)},
      L"RETRY", L"ABORT");
  for (int id : {kLeftButton, kRightButton}) {
    ui::Window button = windows_.Control(dialog, id);
    windows_.Show(button, true);
    windows_.Enable(button, true);
  }
  for (int id = kFirstLeftAlignedLine; id <= kStatusLine2; ++id) {
    ui::Window line = windows_.Control(dialog, id);
    windows_.SetStyle(line, windows_.Style(line) | ui::kStyleCentre);
  }
  bool focus_flag = false;
  if (env_.screens.soft_keys_active() && profile_.screens->soft_key_focus) {
    windows_.SetTimer(dialog, kTimerSoftKeyFocus, Milliseconds(kSoftKeyFocusMs));
  }
  battery_dialog_ = dialog;
  // Only a person ends this screen: the clock must not race through the
  // soft-key and keep-awake periods while it waits.
  terminal::PersonAwaited person(env_.clock);
  int answer = windows_.RunModal(dialog, [&](const ui::Message& message) {
    if (message.code == ui::MessageCode::kCommand) {
      if (message.param == kLeftButton) {
        windows_.EndDialog(dialog, 0);
      } else if (message.param == kRightButton) {
        windows_.EndDialog(dialog, kBatteryAbort);
      }
    } else if (message.code == ui::MessageCode::kTimer && message.param == kTimerSoftKeyFocus) {
      if (!focus_flag || batteryDialogDone_) {
        windows_.SetFocus(windows_.Control(dialog, kLeftButton));
        focus_flag = true;
        batteryDialogDone_ = false;
      }
    }
  });
  battery_dialog_ = ui::kNoWindow;
  return answer;
}

void UpdateJob::RunRetryCountdown() {
  ui::Window dialog = env_.screens.CreateScreen(status_dialog_);
  env_.screens.Place(dialog, Screens::Dialog::kRetry);
  int countdown = std::max(1, state_.retryDelaySeconds);
  env_.screens.LayoutStatusScreen(
      dialog,
      {L"Auto Retry", L"", L"Synchronization", L"will retry",
       RemainingRetriesText(remainingRetries_), L"", L"Next retry in", CountdownText(countdown)},
      L"RETRY", L"CANCEL");
  for (int id : {kFirstLeftAlignedLine, kStatusLine2, kLastLine}) {
    ui::Window line = windows_.Control(dialog, id);
    windows_.SetStyle(line, windows_.Style(line) | ui::kStyleCentre);
  }
  ui::Window left = windows_.Control(dialog, kLeftButton);
  windows_.Show(left, true);
  windows_.Enable(left, true);
  ui::Window right = windows_.Control(dialog, kRightButton);
  windows_.Show(right, !state_.noAbort);
  windows_.Enable(right, !state_.noAbort);
  bool focus_flag = false;
  if (env_.screens.soft_keys_active() && profile_.screens->soft_key_focus) {
    windows_.SetTimer(dialog, kTimerSoftKeyFocus, Milliseconds(kSoftKeyFocusMs));
  }
  windows_.SetTimer(dialog, kTimerCountdown, Milliseconds(kCountdownTickMs));
  retry_dialog_ = dialog;
  if (finishing_) {
    windows_.EndDialog(dialog, kCountdownSuperseded);  // ABORT came first
  }
  const ui::Window status = status_dialog_;
  auto post_retry = [&] { windows_.Post(status, ui::MessageCode::kCommand, kRightButton); };
  windows_.RunModal(dialog, [&](const ui::Message& message) {
    if (message.code == ui::MessageCode::kTimer && message.param == kTimerCountdown) {
      if (countdown-- == 1) {
        int remaining = remainingRetries_;
        if (remaining == -1) {
          post_retry();
        } else if (remaining != 0) {
          remainingRetries_ = remaining - 1;
          post_retry();
        } else {
          remainingRetries_ = state_.retryCount;
        }
        windows_.EndDialog(dialog, 0);
      } else {
        windows_.SetText(windows_.Control(dialog, kLastLine), CountdownText(countdown));
      }
    } else if (message.code == ui::MessageCode::kTimer && message.param == kTimerSoftKeyFocus) {
      if (!focus_flag || batteryDialogDone_) {
        windows_.SetFocus(left);
        focus_flag = true;
        batteryDialogDone_ = false;
      }
    } else if (message.code == ui::MessageCode::kCommand && message.param == kLeftButton) {
      remainingRetries_ = state_.retryCount;
      post_retry();
      windows_.EndDialog(dialog, kLeftButton);
    } else if (message.code == ui::MessageCode::kCommand && message.param == kRightButton) {
      remainingRetries_ = state_.retryCount;
      windows_.EndDialog(dialog, kRightButton);
    }
  });
  retry_dialog_ = ui::kNoWindow;
  countdownOwnsScreen_ = false;
  UpdatePersonAwaited();
}

void UpdateJob::Finish() {
  if (finishing_.exchange(true)) {
    return;
  }
  UpdatePersonAwaited();
  if (ui::Window countdown = retry_dialog_; countdown != ui::kNoWindow) {
    windows_.EndDialog(countdown, kCountdownSuperseded);
  }
  ui::Window dialog = status_dialog_;
  std::wstring descriptor;
  if (!state_.packageName.empty()) {
    descriptor = std::wstring(kPackageFolder) + L"\\" + state_.packageName + L".apd";
  }
  if ((state_.coldBootAtEnd || state_.warmBootAtEnd) && strategies_.run == nullptr) {
    if (jobResult() != 0 && !descriptor.empty()) {
      // The package did not install: the agent must not count it as installed.
      env_.files.DeleteFile(descriptor);
    }
    bool booted = false;
    if (state_.coldBootAtEnd) {
      booted = ColdBoot();
    } else if (profile_.boot->every_boot_cold) {
      booted = PlainColdBoot();
    } else {
      for (int tries = 0; tries < profile_.boot->finish_warm_boots && !booted; ++tries) {
        booted = WarmBoot();
      }
    }
    if (booted) {
      windows_.EndDialog(dialog, kLeftButton);
      return;
    }
  }
  if (auto* table = bufferTable_.exchange(nullptr)) {
    env_.flash.USL_DeallocateBuffer(state_.bufferType, table);
  }
  if (!state_.packageName.empty()) {
    env_.files.DeleteFile(std::wstring(profile_.job->descriptor_copy_folder) + L"\\" +
                          state_.packageName + L".apx");
  }
  windows_.EndDialog(dialog, kLeftButton);
}

void UpdateJob::StatusDialogCommand(std::uint32_t id) {
  if (id == kLeftButton) {
    // A soft key reaches the dialog even while the buttons are disabled;
    // finishing under a running job would free the buffer it is using.
    // Behind an automatic countdown the status dialog waits for nobody.
    if (running_ || countdownOwnsScreen_) {
      if (env_.trace) {
        env_.trace->Line(countdownOwnsScreen_
                             ? "rlift ABORT ignored: the automatic retry counts down\r\n"
                             : "rlift ABORT ignored: a job is running\r\n");
      }
      return;
    }
    Finish();
  } else if (id == kRightButton) {
    if (finishing_) {
      return;
    }
    StartProcessImageThreads();
  }
}

void UpdateJob::StatusDialogTimer(std::uint32_t id) {
  ui::Window dialog = status_dialog_;
  if (id == kTimerSoftKeyFocus) {
    if (!status_focus_flag_ || batteryDialogDone_) {
      windows_.SetFocus(windows_.Control(dialog, kLeftButton));
      status_focus_flag_ = true;
      batteryDialogDone_ = false;
    }
  } else {
    // Keeps the status dialog in front of the welcome screen.
    windows_.Show(dialog, true);
    env_.screens.MakeFullScreen();
  }
}

int UpdateJob::RunStatusDialog(ui::Window owner) {
  ui::Window dialog = env_.screens.CreateScreen(owner);
  env_.screens.Place(dialog, Screens::Dialog::kStatus);
  status_dialog_ = dialog;
  env_.screens.SetStatusDialog(dialog);
  if (env_.files.Exists(kWelcomeShortcut)) {
    windows_.SetTimer(dialog, kTimerWelcome, Milliseconds(1));
  }
  remainingRetries_ = state_.retryCount;
  if (state_.showStartMessage && profile_.screens->start_message) {
    windows_.MessageBox({dialog, L"RomLift will now begin.", L"RomLift", true});
  }
  env_.screens.LayoutStatusScreen(
      dialog,
      {L"RLIFT v " + terminal::FromUtf8(profile_.version.value), L"***WARNING***", L"OS ROM UPDATE",
       L"IN PROGRESS", L"Status:", L"", L"", L""},
      L"ABORT", L"RETRY");
  if (profile_.screens->soft_key_focus) {
    windows_.SetFocus(windows_.Control(dialog, kRightButton));
  }
  if (env_.screens.soft_keys_active() && profile_.screens->soft_key_focus) {
    status_focus_flag_ = false;
    windows_.SetTimer(dialog, kTimerSoftKeyFocus, Milliseconds(kSoftKeyFocusMs));
  }
  if (env_.transfer != nullptr) {
    env_.transfer->ClearResumeOffset();
  }
  if (env_.trace) {
    env_.trace->Line("rlift StartProcessImageThreads\r\n");
  }
  SetResult({});
  StartProcessImageThreads();
  int result = windows_.RunModal(dialog, [this](const ui::Message& message) {
    if (message.code == ui::MessageCode::kCommand) {
      StatusDialogCommand(message.param);
    } else if (message.code == ui::MessageCode::kTimer) {
      StatusDialogTimer(message.param);
    }
  });
  // The watchers have handed over; wait for them to be gone.
  std::vector<terminal::ClockedThread> watchers;
  {
    std::lock_guard lock(watchers_mutex_);
    watchers.swap(watchers_);
  }
  for (auto& watcher : watchers) {
    watcher.Join();
  }
  {
    std::lock_guard lock(person_mutex_);
    person_awaited_.reset();
  }
  env_.screens.SetStatusDialog(ui::kNoWindow);
  status_dialog_ = ui::kNoWindow;
  return result;
}

}  // namespace client::core
