/*
 * Runs programs as child processes through posix_spawn. Their stdout and stderr are gathered into
 * one log file in a scratch folder, then returned with the exit status. It also provides the
 * folder, file and test-data helpers the tests share. TempDir creates its folder in the
 * constructor and deletes it with its contents in the destructor, so RunProgram's log disappears
 * when the call returns.
 */
#include "converters/testing/program_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace converters::testing {

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& folder) {
  TempDir scratch;
  // The log lives in its own scratch folder, so it never appears among the files the program
  // writes in `folder`.
  const std::string log = scratch / "output";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  // execve-style argument lists must end with a null pointer.
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Order matters: fd 1 is opened on the log first, then duplicated onto fd 2. Both streams share
  // one open file and interleave in the order they are written.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  // exit_code stays -1 when the child never started, and the output names the program instead.
  if (spawned != 0) {
    result.output = "cannot start " + program;
    return result;
  }
  int status = 0;
  // A failed wait, such as one interrupted by a signal, is retried until the child is reaped.
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child killed by a signal yields -1, never a code a program could exit with.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const auto bytes = ReadFile(log);
  result.output.assign(bytes.begin(), bytes.end());
  return result;
}

std::string Converter(const std::string& name) {
  return std::string(CONVERTERS_BINARY_DIR) + "/" + name + "/" + name;
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Without PATH the search falls back to /usr/bin and /bin; the first executable match in list
  // order wins.
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, so the buffer ends up holding the created folder's name.
  std::string pattern = (std::filesystem::temp_directory_path() / "converters-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty vector rather than an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Failing to open the file also leaves the stream failed, so that throws here too.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteFile(const std::string& path, const std::string& text) {
  WriteFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> MixedImage(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> data;
  data.reserve(size);
  // A quarter of the draws add a run of 1..5000 copies of one of these values; the rest add
  // 1..20000 random bytes, four per 32-bit draw, low byte first. Both are clipped to what is left,
  // so the result is exactly `size` bytes and empty for 0.
  static constexpr std::uint8_t kRunValues[] = {0x00, 0xFF, '{', '|', '}', '~', 'A', '\r', '\n'};
  while (data.size() < size) {
    const std::size_t left = size - data.size();
    if (random() % 4 == 0) {
      const std::size_t run = std::min<std::size_t>(left, 1 + random() % 5000);
      data.insert(data.end(), run, kRunValues[random() % std::size(kRunValues)]);
    } else {
      const std::size_t stretch = std::min<std::size_t>(left, 1 + random() % 20000);
      for (std::size_t i = 0; i < stretch; i += 4) {
        const std::uint32_t word = random();
        for (std::size_t k = 0; k < 4 && i + k < stretch; ++k) {
          data.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
        }
      }
    }
  }
  return data;
}

}  // namespace converters::testing
