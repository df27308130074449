/*
 * Runs the cradle and scanner firmware updaters that a package names. ApplyUpdaterGroup fills
 * UpdaterNames from the -# groups, and PerformExecutables then looks for each program, reads its
 * argument file with ReadArgumentFile and starts it through the UpdaterPrograms interface. Status
 * lines and traces go through optional callbacks, and most status lines are followed by a sleep on
 * the environment's clock. The cradle updater runs only when the AC line status reads 1, and the
 * scanner updater runs whenever its program exists; neither result is returned.
 */
#include "client/targets/rlift_g/executables_step.h"

#include <string>

namespace client::targets::rlift_g {

namespace terminal = platform::device::terminal;
using terminal::Milliseconds;

namespace {

// The ac_line_status value for which the cradle updater runs; any other value, or none, skips it.
constexpr std::uint32_t kOnAcPower = 1;

void Show(ExecutablesEnvironment& env, std::wstring_view line1, std::wstring_view line2) {
  if (env.status) {
    env.status(line1, line2);
  }
}

void Trace(ExecutablesEnvironment& env, const char* line) {
  if (env.trace) {
    env.trace(line);
  }
}

void Wait(ExecutablesEnvironment& env, int ms) { env.clock.SleepFor(Milliseconds(ms)); }

// "%ld" of a 32-bit value, as the device prints it.
std::wstring Long(std::uint32_t value) { return std::to_wstring(static_cast<std::int32_t>(value)); }

// The texts that differ between the two updaters.
struct UpdaterTexts {
  std::wstring_view updating;
  std::wstring_view exit_code;
  std::wstring_view failed;
};

// A path over 259 characters counts as absent, and so does a directory.
bool ProgramExists(ExecutablesEnvironment& env, const std::wstring& path) {
  return path.size() <= kMaxUpdaterPath && env.files.Exists(path) && !env.files.IsDirectory(path);
}

// Reads the argument file, starts the updater, waits for it and shows how it
// ended.
void RunUpdater(ExecutablesEnvironment& env, const std::wstring& program, const std::wstring& name,
                const std::wstring& argument_path, const UpdaterTexts& texts) {
  // A failed read has already shown Failed Reading for 10 s, and the updater still starts, with an
  // empty command line.
  const std::wstring arguments = ReadArgumentFile(env, argument_path);
  Show(env, texts.updating, L"Please wait");
  terminal::KernelHandle process = 0;
  terminal::KernelHandle thread = 0;
  // No handles were given out, so this path closes none.
  if (!env.processes.CreateProcess(program, arguments, &process, &thread)) {
    Show(env, texts.failed, name);
    Wait(env, 10000);
    return;
  }
  const std::uint32_t waited = env.processes.WaitForSingleObject(process, terminal::kInfinite);
  // Any result other than the process signalling is shown as a signed number for 2 s; the step
  // then reads the exit code anyway.
  if (waited != terminal::kWaitObject0) {
    Show(env, L"WSO exit code", Long(waited));
    Wait(env, 2000);
  }
  Show(env, L"Completed", name);
  Wait(env, 2000);
  std::uint32_t code = 0;
  // Shown only when the code can be read and is not 0; 0xFFFFFFFF, for example, appears as -1.
  if (env.processes.GetExitCodeProcess(process, &code) && code != 0) {
    Show(env, texts.exit_code, Long(code));
    Wait(env, 4000);
  }
  env.processes.CloseHandle(thread);
  env.processes.CloseHandle(process);
}

}  // namespace

// Word lengths are checked before the number, so an over-long word gives kErrSyntax even for group
// 3 or 4; a repeated group overwrites the earlier names.
int ApplyUpdaterGroup(std::int32_t number, std::wstring_view program,
                      std::wstring_view argument_file, UpdaterNames& names) {
  if (program.size() > kMaxUpdaterWord || argument_file.size() > kMaxUpdaterWord) {
    return kErrSyntax;
  }
  switch (number) {
    case 3:
      names.cradleUpdater = program;
      names.cradleArgFile = argument_file;
      return 0;
    case 4:
      names.scannerUpdater = program;
      names.scannerArgFile = argument_file;
      return 0;
    default:
      return kErrSyntax;
  }
}

std::wstring ReadArgumentFile(ExecutablesEnvironment& env, std::wstring_view path) {
  std::optional<std::string> bytes;
  // A missing path or a directory leaves bytes empty, which is handled like a failed read.
  if (env.files.Exists(path) && !env.files.IsDirectory(path)) {
    bytes = env.files.ReadFile(path, kArgumentFileRead);
  }
  // More than the argument text holds is refused whole rather than cut: a
  // firmware updater must not run with half its options.
  if (!bytes || bytes->size() > kMaxArgumentText) {
    Show(env, L"Failed Reading", path);
    Wait(env, 10000);
    return {};
  }
  std::wstring text;
  // Each byte is widened as unsigned, so 0xE9 becomes the wide character 0x00E9 and not a negative
  // value.
  for (char byte : *bytes) {
    if (byte == '\0') {
      break;  // the command line is a C string
    }
    text += static_cast<wchar_t>(static_cast<unsigned char>(byte));
  }
  return text;
}

void PerformExecutables(ExecutablesEnvironment& env, const ExecutablesSettings& settings) {
  const UpdaterNames& names = settings.names;
  Trace(env, "In PerformExecutables\r\n");
  // The opening status appears only when at least one updater is named.
  if (!names.cradleUpdater.empty() || !names.scannerUpdater.empty()) {
    Show(env, L"Performing", L"Executables");
    Wait(env, 2000);
  }

  if (!names.cradleUpdater.empty()) {
    Trace(env, "PerformExecutables: Check for in-cradle\r\n");
    // A missing callback is handled like a failed power query, so the cradle updater is skipped.
    const std::optional<std::uint32_t> ac =
        env.ac_line_status ? env.ac_line_status() : std::nullopt;
    if (ac && *ac == kOnAcPower) {
      // Network mode takes the cradle program from \Temp\; local mode joins garDir and the name
      // with no separator added.
      const std::wstring folder = settings.networkMode ? L"\\Temp\\" : settings.garDir;
      const std::wstring program = folder + names.cradleUpdater;
      Show(env, L"Executing ", names.cradleUpdater);
      Wait(env, 2000);
      Trace(env, "PerformExecutables:Look for CradleFirmware\r\n");
      if (ProgramExists(env, program)) {
        RunUpdater(env, program, names.cradleUpdater, folder + names.cradleArgFile,
                   UpdaterTexts{L"Updating Cradle", L"Exit Code", L"Failed Executing "});
      }
    }
  }

  // Network mode puts a backslash after garDir, unlike the cradle path; local mode uses garDir as
  // it stands.
  const std::wstring folder = settings.networkMode ? settings.garDir + L"\\" : settings.garDir;
  const std::wstring program = folder + names.scannerUpdater;
  // This status and its 2 s wait come even when no scanner updater is named.
  Show(env, L"Executing ", names.scannerUpdater);
  Wait(env, 2000);
  Trace(env, "PerformExecutables:Look for ScannerFirmware \r\n ");
  if (!names.scannerUpdater.empty() && ProgramExists(env, program)) {
    RunUpdater(env, program, names.scannerUpdater, folder + names.scannerArgFile,
               UpdaterTexts{L"Updating Scanner", L"Exit Code ", L"Failed Executing"});
  }
  Show(env, L"Performing Executables", L"");
}

}  // namespace client::targets::rlift_g
