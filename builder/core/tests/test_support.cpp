/*
 * Helpers shared by the builder core tests: per-test scratch folders, byte-exact file reading and
 * writing, and a pattern-file generator. Further helpers run an external Python decoder on package
 * files and compare its key=value output with fields built from a PackageRecord.
 * RunWithFileSizeLimit forks, so one body can run under a file-size limit without affecting the
 * test process.
 */
#include "builder/core/tests/test_support.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "builder/core/package_file.h"

namespace builder::core::testing {

// Returns an empty folder named after the current test; it reads the current test info, so it must
// be called while a test runs.
std::filesystem::path ScratchFolder() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized suites and tests have '/' in their names, which would otherwise nest folders.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  // Below the build tree when known, so the runs of two build trees (two
  // presets, or two checkouts on one machine) never share a folder.
  const char* binary = std::getenv("ROMLIFT_BINARY_DIR");
  const auto base = binary != nullptr && *binary != '\0'
                        ? std::filesystem::path(binary) / "test-scratch"
                        : std::filesystem::path(::testing::TempDir());
  const auto folder = base / "builder_core" / name;
  // Whatever an earlier run, or an earlier call in the same test, left here is removed.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

std::string ReadText(const std::filesystem::path& path) {
  // Binary mode keeps CR LF as written, and a missing file reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
  const auto text = ReadText(path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Creates parent folders first, so tests can write into subfolders they never made.
void WriteText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Byte i is (i*7 + seed) & 0xFF; with seed 3 the file starts 3, 10, 17 and wraps past 255.
void WritePattern(const std::filesystem::path& path, std::size_t size, std::uint8_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  WriteText(path, bytes);
}

// Runs the decoder script named by the environment variable with the package kind and the path,
// and returns its key=value lines as a map; an unset variable or a failed launch records a failure
// and returns no fields.
Fields DecodeWithPython(std::string_view kind, const std::filesystem::path& path) {
  const char* decoder = std::getenv("ROMLIFT_PACKAGE_DECODER");
  Fields fields;
  if (decoder == nullptr) {
    ADD_FAILURE() << "ROMLIFT_PACKAGE_DECODER is not set";
    return fields;
  }
  // Standard error goes into the captured output, so a refusal message shows in the failure text.
  const std::string command = "/usr/bin/python3 '" + std::string(decoder) + "' " +
                              std::string(kind) + " '" + path.string() + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return fields;
  }
  std::string output;
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A non-zero exit is recorded as a failure, but whatever fields were printed are still returned.
  EXPECT_EQ(status, 0) << "decoder refused " << path << ":\n" << output;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    // Splits at the first '=', so values may contain '='. Lines without one are ignored, and a
    // repeated key keeps its last value.
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

// Decodes each .apf and .apd file below the folder, passing the extension without its dot as the
// kind; only the decoder's exit status is checked and the fields are thrown away.
void DecodeEveryPackageIn(const std::filesystem::path& folder) {
  std::error_code error;
  // An error in the walk ends it quietly instead of throwing.
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const auto extension = it->path().extension();
    if (extension == ".apf" || extension == ".apd") {
      DecodeWithPython(extension.string().substr(1), it->path());
    }
  }
}

namespace {
// Writes backslash, CR and LF as two-character escapes so multi-line texts compare with the
// decoder's one-line values; "a\r\nb" becomes a, backslash, r, backslash, n, b.
std::string Escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

Fields ExpectedPackageFields(const PackageRecord& record) {
  Fields f;
  // Fixed values: version is always 3 and reservedText2 always empty, whatever the record holds.
  f["version"] = "3";
  f["headerName"] = Escape(record.headerName);
  f["headerVersion"] = Escape(record.headerVersion);
  f["totalSize"] = std::to_string(record.totalSize);
  f["extraSize"] = std::to_string(record.extraSize);
  f["packageBytes"] = std::to_string(record.configByte) + "," + std::to_string(record.installMode) +
                      "," + std::to_string(record.packageType);
  f["reservedText1"] = Escape(record.reservedText1);
  f["installCommand"] = Escape(record.installCommand);
  f["uninstallCommand"] = Escape(record.uninstallCommand);
  f["reservedText2"] = "";
  f["altStorageFolder"] = Escape(record.altStorageFolder);
  f["deviceList"] = Escape(record.deviceList);
  f["osList"] = Escape(record.osList);
  f["packageKind"] = Escape(record.packageKind);
  f["reservedText3"] = Escape(record.reservedText3);
  f["reservedText4"] = Escape(record.reservedText4);
  f["optionText1"] = Escape(record.optionText1);
  f["optionText2"] = Escape(record.optionText2);
  f["optionText3"] = Escape(record.optionText3);
  f["count"] = std::to_string(record.components.size());
  for (std::size_t i = 0; i < record.components.size(); ++i) {
    const auto& c = record.components[i];
    const std::string p = "c" + std::to_string(i) + ".";
    f[p + "devicePath"] = Escape(c.devicePath);
    f[p + "bytes"] = std::to_string(c.componentType) + "," + std::to_string(c.eraseMode) + "," +
                     std::to_string(c.textMode) + "," + std::to_string(c.reservedByte1) + "," +
                     std::to_string(c.reservedByte2) + "," + std::to_string(c.altStorage);
    f[p + "componentText"] = Escape(c.componentText);
    f[p + "dateText"] = FormatComponentDate(c.modifiedTime);
    // A zero file size is expected as an empty size text, while fileSize below still gives 0.
    f[p + "sizeText"] = c.fileSize == 0 ? "" : std::to_string(c.fileSize);
    f[p + "optionChars"] = c.optionChar1 + "|" + c.optionChar2 + "|" + c.optionChar3 + "|" +
                           c.optionChar4 + "|" + c.optionChar5 + "|" + c.optionChar6 + "|" +
                           c.optionChar7;
    f[p + "fileSize"] = std::to_string(c.fileSize);
    // The CRC covers only the first fileSize bytes of the local file and is written as eight
    // lower-case hex digits.
    auto bytes = ReadBytes(c.localPath);
    bytes.resize(std::min<std::size_t>(bytes.size(), c.fileSize));
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08lx",
                  ::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
    f[p + "crc32"] = crc;
  }
  return f;
}

// Only the keys in expected are checked; extra keys printed by the decoder are ignored.
void ExpectFields(const Fields& expected, const Fields& actual) {
  for (const auto& [key, value] : expected) {
    const auto found = actual.find(key);
    if (found == actual.end()) {
      ADD_FAILURE() << "decoder printed no " << key;
    } else {
      EXPECT_EQ(found->second, value) << key;
    }
  }
}

int RunWithFileSizeLimit(std::uint64_t fileSizeLimit, int (*body)(void*), void* argument) {
  // Flushes the stdio buffers first, so output buffered before the fork is not written twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  // The child sets the limit, runs the body and leaves through _exit, skipping exit handlers and
  // test teardown; the body's result, kept to its low 8 bits, becomes the exit code.
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // child.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = fileSizeLimit;
    limit.rlim_max = fileSizeLimit;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(body(argument));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Gives -1 when the child did not exit normally, for example when a signal ended it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace builder::core::testing
