// The mistakes users make with the file and folder arguments of every
// program they run by hand: the converters, rlm's archive request, the
// cabinet reader, romscribe-flash and romlift-terminal.  Each row puts one
// mistake into one argument (the output the same file as the input by path,
// hard link or symbolic link; a missing path; an empty file; a folder; a
// plain file where a folder belongs; an unreadable file; a read-only target;
// a path with spaces) and checks what the user is owed: a non-zero exit
// that names the culprit, or the documented success with its result
// checked; no input changed, byte for byte; and after a failure no new file
// that could pass for a result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "converters/testing/fixtures.h"
#include "converters/testing/program_runner.h"

namespace misuse {
namespace {

namespace fs = std::filesystem;
using converters::testing::ParseCeImage;
using converters::testing::ReadFile;
using converters::testing::RunProgram;
using converters::testing::RunResult;
using converters::testing::TempDir;
using converters::testing::WriteFile;
using Bytes = std::vector<std::uint8_t>;

enum class Mistake {
  kSamePath,        // the output names the input itself
  kHardLink,        // the output is a hard link to the input
  kSymlink,         // the output is a symbolic link to the input
  kMissing,         // nothing at that path (for an output: no such folder)
  kEmpty,           // an empty file (for a folder argument: an empty folder)
  kFolder,          // a folder where a file belongs
  kPlainFile,       // a plain file where a folder belongs
  kUnreadable,      // a file its owner may not read
  kReadOnlyTarget,  // an existing output that may not be written
  kSpaces,          // a path with blanks in its folder and file name
};

// What the input file argument holds before the mistake is made.
enum class Content {
  kRaw,         // random bytes
  kRecordText,  // raw2rec's output for the raw bytes
  kCeImage,     // rec2img's output for that record text
};

// The documented success that a row ends with, checked on its result.
enum class Success {
  kNone,            // the row must fail
  kRecordText,      // {OUT} is record text that rec2raw turns back into the raw bytes
  kCeImage,         // {OUT} is a complete CE image of the raw bytes
  kRawImage,        // {OUT} equals the raw bytes
  kWrappedInPlace,  // {IN} now holds a CE image whose one record is its former bytes
  kEmptyArchive,    // {HERE}/out/src.gar exists and is empty
  kArchive,         // {HERE}/out/src.gar holds the source's file
  kTerminal,        // {T} holds a new terminal
};

struct Row {
  const char* name;
  const char* program;  // under the build tree
  std::vector<std::string> args;
  const char* slot;  // the placeholder the mistake goes into
  Mistake mistake;
  Content content = Content::kRaw;
  Success success = Success::kNone;
  const char* culprit = nullptr;  // the text that names the culprit, when not the slot's path
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string BuildPath(const std::string& relative) {
  const char* build = std::getenv("ROMLIFT_BINARY_DIR");
  return std::string(build != nullptr ? build : ".") + "/" + relative;
}

Bytes RawBytes() { return converters::testing::MixedImage(3000, 48); }

// Every regular file under `root` with its bytes.
std::map<std::string, Bytes> Snapshot(const fs::path& root) {
  std::map<std::string, Bytes> files;
  for (const auto& entry :
       fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
    if (entry.is_regular_file() && entry.path().filename() != "events.log") {
      files[entry.path().string()] = ReadFile(entry.path().string());
    }
  }
  return files;
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

class Misuse : public ::testing::TestWithParam<Row> {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  Bytes RecordText(const Bytes& raw) {
    const std::string from = Path("made.raw");
    const std::string to = Path("made.hex");
    WriteFile(from, raw);
    const auto run = RunProgram(BuildPath("converters/raw2rec/raw2rec"), {"-p", "0x1d", from, to});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    Bytes text = ReadFile(to);
    fs::remove(from);
    fs::remove(to);
    return text;
  }

  Bytes CeImage(const Bytes& raw) {
    const std::string from = Path("made.hex");
    const std::string to = Path("made.bin");
    WriteFile(from, RecordText(raw));
    const auto run =
        RunProgram(BuildPath("converters/rec2img/rec2img"), {"-o", "0x80000", from, to});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    Bytes image = ReadFile(to);
    fs::remove(from);
    fs::remove(to);
    return image;
  }

  Bytes Made(Content content) {
    switch (content) {
      case Content::kRaw:
        return RawBytes();
      case Content::kRecordText:
        return RecordText(RawBytes());
      case Content::kCeImage:
        return CeImage(RawBytes());
    }
    return {};
  }

  // True when the permission bits of a file of mode `mode` do not stop
  // this process opening it with `flags` (as root they never do).
  bool BitsIgnored(mode_t mode, int flags) {
    const std::string probe = Path("probe");
    WriteFile(probe, std::string("x"));
    ::chmod(probe.c_str(), mode);
    const int fd = ::open(probe.c_str(), flags);
    if (fd >= 0) ::close(fd);
    fs::remove(probe);
    return fd >= 0;
  }

  TempDir temp_;
  fs::path dir_ = temp_.path();
  TempDir settings_;  // rlm's registry file, apart from the files compared
};

TEST_P(Misuse, EndsAsDocumentedAndKeepsEveryInput) {
  const Row& row = GetParam();
  if (row.mistake == Mistake::kUnreadable && BitsIgnored(0, O_RDONLY)) {
    GTEST_SKIP() << "this process reads files whatever their permission bits (root)";
  }
  if (row.mistake == Mistake::kReadOnlyTarget && BitsIgnored(0444, O_WRONLY)) {
    GTEST_SKIP() << "this process writes files whatever their permission bits (root)";
  }
  // rlm keeps recent projects and sessions in its registry file: one of
  // this test's own, not the user's.
  ::setenv("ROMLIFT_DESKTOP_REGISTRY", (settings_.path() / "registry.reg").c_str(), 1);
  const std::string slot = row.slot;
  const bool folder_slot = slot == "{DIR}" || slot == "{T}";
  const Bytes content = Made(row.content);

  // The arguments as the row names them, before the mistake.
  std::map<std::string, std::string> paths = {
      // rlm reads a project only from a file named *.rlp.
      {"{IN}", Path(std::string(row.program) == "programdir/rlm" ? "input.rlp" : "input.dat")},
      {"{OUT}", Path("output.dat")},
      {"{DIR}", Path("src")},
      {"{HERE}", dir_.string()},
      {"{T}", Path("T")},
  };
  fs::create_directories(dir_ / "out");
  WriteFile(Path("out/src.gar"), std::string("an earlier archive"));
  if (slot != "{IN}") WriteFile(paths["{IN}"], content);
  if (slot != "{DIR}") {
    fs::create_directories(paths["{DIR}"]);
    WriteFile(paths["{DIR}"] + "/f.txt", std::string("application file\n"));
  }
  if (std::string(row.program).find("romscribe") != std::string::npos) {
    const auto made =
        RunProgram(BuildPath("tools/terminal/romlift-terminal"), {"create", paths["{T}"]});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    ::setenv("ROMLIFT_TERMINAL", paths["{T}"].c_str(), 1);
  }

  // The mistake.
  std::string& target = paths[slot];
  const std::string input = paths["{IN}"];
  switch (row.mistake) {
    case Mistake::kSamePath:
      target = input;
      break;
    case Mistake::kHardLink:
      ASSERT_EQ(::link(input.c_str(), target.c_str()), 0);
      break;
    case Mistake::kSymlink:
      ASSERT_EQ(::symlink(input.c_str(), target.c_str()), 0);
      break;
    case Mistake::kMissing:
      if (slot == "{OUT}") target = Path("no such folder/output.dat");
      break;
    case Mistake::kEmpty:
      if (folder_slot) {
        fs::create_directories(target);
      } else {
        WriteFile(target, std::string());
      }
      break;
    case Mistake::kFolder:
      fs::create_directories(target);
      WriteFile(target + "/inside.dat", content);
      break;
    case Mistake::kPlainFile:
      WriteFile(target, content);
      break;
    case Mistake::kUnreadable:
      if (folder_slot) {
        fs::create_directories(target);
        WriteFile(target + "/f.txt", std::string("application file\n"));
      } else {
        WriteFile(target, content);
      }
      break;
    case Mistake::kReadOnlyTarget:
      WriteFile(target, std::string("an earlier output\n"));
      ::chmod(target.c_str(), 0444);
      break;
    case Mistake::kSpaces:
      fs::create_directories(dir_ / "with space");
      target = Path(folder_slot ? "with space/src files" : "with space/a file.dat");
      if (slot == "{DIR}") {
        fs::create_directories(target);
        WriteFile(target + "/f.txt", std::string("application file\n"));
      } else if (slot == "{IN}") {
        WriteFile(target, content);
      }
      break;
  }
  std::vector<std::string> args = row.args;
  for (auto& arg : args) {
    for (const auto& [placeholder, path] : paths) Replace(arg, placeholder, path);
  }

  const auto before = Snapshot(dir_);
  if (row.mistake == Mistake::kUnreadable) ::chmod(target.c_str(), 0);
  const RunResult run = RunProgram(BuildPath(row.program), args, dir_);
  if (row.mistake == Mistake::kUnreadable) ::chmod(target.c_str(), folder_slot ? 0755 : 0644);
  if (row.mistake == Mistake::kReadOnlyTarget) ::chmod(target.c_str(), 0644);
  const auto after = Snapshot(dir_);
  const std::string said = run.output;

  // What the row may change: its result, and nothing else.
  std::vector<std::string> results;
  switch (row.success) {
    case Success::kRecordText:
    case Success::kCeImage:
    case Success::kRawImage:
      results = {paths["{OUT}"]};
      break;
    case Success::kWrappedInPlace:
      results = {paths["{IN}"]};
      break;
    case Success::kEmptyArchive:
    case Success::kArchive:
      results = {Path("out/src.gar"), Path("out/src files.gar")};
      break;
    case Success::kTerminal:
    case Success::kNone:
      break;
  }
  auto is_result = [&](const std::string& path) {
    return std::find(results.begin(), results.end(), path) != results.end() ||
           (row.success == Success::kTerminal && path.rfind(target + "/", 0) == 0);
  };
  for (const auto& [path, bytes] : before) {
    if (is_result(path)) continue;
    const auto now = after.find(path);
    ASSERT_NE(now, after.end()) << path << " is gone\n" << said;
    EXPECT_TRUE(now->second == bytes) << path << " changed\n" << said;
  }

  if (row.success == Success::kNone) {
    EXPECT_NE(run.exit_code, 0) << said;
    const std::string culprit = row.culprit != nullptr ? row.culprit : target;
    EXPECT_NE(said.find(culprit), std::string::npos)
        << "the message does not name " << culprit << ":\n"
        << said;
    if (row.mistake == Mistake::kSamePath || row.mistake == Mistake::kHardLink ||
        row.mistake == Mistake::kSymlink) {
      EXPECT_NE(said.find(input), std::string::npos) << "the input is not named:\n" << said;
    }
    // The simulated terminal keeps its own state files; they are no result.
    const std::string terminal = paths["{T}"] + "/";
    for (const auto& [path, bytes] : after) {
      if (path.rfind(terminal, 0) == 0) continue;
      EXPECT_TRUE(before.count(path) != 0) << path << " was left behind\n" << said;
    }
    return;
  }

  ASSERT_EQ(run.exit_code, 0) << said;
  const Bytes raw = row.mistake == Mistake::kEmpty ? Bytes{} : RawBytes();
  const std::string out = paths["{OUT}"];
  switch (row.success) {
    case Success::kRecordText: {
      const std::string back = Path("back.raw");
      const auto converted = RunProgram(BuildPath("converters/rec2raw/rec2raw"), {out, back});
      ASSERT_EQ(converted.exit_code, 0) << converted.output;
      EXPECT_TRUE(ReadFile(back) == raw);
      break;
    }
    case Success::kCeImage: {
      const auto image = ParseCeImage(ReadFile(out));
      EXPECT_TRUE(image.complete && image.checksums_ok);
      Bytes joined;
      for (const auto& data : image.data) joined.insert(joined.end(), data.begin(), data.end());
      EXPECT_TRUE(joined == raw);
      break;
    }
    case Success::kRawImage:
      EXPECT_TRUE(ReadFile(out) == raw);
      break;
    case Success::kWrappedInPlace: {
      const auto image = ParseCeImage(ReadFile(paths["{IN}"]));
      ASSERT_TRUE(image.complete && image.checksums_ok);
      ASSERT_EQ(image.data.size(), 1u);
      Bytes padded = raw;
      padded.resize((raw.size() + 3) / 4 * 4, 0);
      EXPECT_TRUE(image.data[0] == padded);
      break;
    }
    case Success::kEmptyArchive:
      ASSERT_TRUE(fs::exists(Path("out/src.gar")));
      EXPECT_EQ(fs::file_size(Path("out/src.gar")), 0u);
      break;
    case Success::kArchive: {
      const std::string archive =
          Path(row.mistake == Mistake::kSpaces ? "out/src files.gar" : "out/src.gar");
      const Bytes bytes = ReadFile(archive);
      const std::string text(bytes.begin(), bytes.end());
      EXPECT_NE(text.find("\\Application\\f.txt"), std::string::npos) << archive;
      break;
    }
    case Success::kTerminal:
      EXPECT_TRUE(fs::exists(target + "/profile.txt")) << said;
      EXPECT_TRUE(fs::exists(target + "/hardware/flash-0.bin")) << said;
      break;
    case Success::kNone:
      break;
  }
}

constexpr const char* kRaw2rec = "converters/raw2rec/raw2rec";
constexpr const char* kRec2img = "converters/rec2img/rec2img";
constexpr const char* kRec2raw = "converters/rec2raw/rec2raw";
constexpr const char* kImgappend = "converters/imgappend/imgappend";
constexpr const char* kRlm = "programdir/rlm";
constexpr const char* kRlcab = "cabinet/rlcab";
constexpr const char* kFlash = "tools/romscribe-flash/romscribe-flash";
constexpr const char* kTerminalTool = "tools/terminal/romlift-terminal";

using M = Mistake;
using C = Content;
using S = Success;
const std::vector<std::string> kRaw2recArgs = {"-p", "0x1d", "{IN}", "{OUT}"};
const std::vector<std::string> kRec2imgArgs = {"-o", "0x80000", "{IN}", "{OUT}"};
const std::vector<std::string> kRec2rawArgs = {"{IN}", "{OUT}"};
const std::vector<std::string> kAppendArgs = {"-n", "-l", "0x80000", "{IN}", "{OUT}"};
const std::vector<std::string> kArchiveArgs = {"-W", "G;{DIR};{HERE}/out"};
const std::vector<std::string> kProjectArgs = {"-N", "{IN}", "-G", "-V", "1.0"};
const std::vector<std::string> kCabArgs = {"{T}", "\\Temp\\app.car", "\\application"};
const std::vector<std::string> kFlashArgs = {"{IN}", "0"};
const std::vector<std::string> kCreateArgs = {"create", "{T}"};

const Row kRows[] = {
    {"Raw2recOutputIsInput", kRaw2rec, kRaw2recArgs, "{OUT}", M::kSamePath},
    {"Raw2recOutputHardLink", kRaw2rec, kRaw2recArgs, "{OUT}", M::kHardLink},
    {"Raw2recOutputSymlink", kRaw2rec, kRaw2recArgs, "{OUT}", M::kSymlink},
    {"Raw2recInputMissing", kRaw2rec, kRaw2recArgs, "{IN}", M::kMissing},
    {"Raw2recInputEmpty", kRaw2rec, kRaw2recArgs, "{IN}", M::kEmpty, C::kRaw, S::kRecordText},
    {"Raw2recInputFolder", kRaw2rec, kRaw2recArgs, "{IN}", M::kFolder},
    {"Raw2recInputUnreadable", kRaw2rec, kRaw2recArgs, "{IN}", M::kUnreadable},
    {"Raw2recInputSpaces", kRaw2rec, kRaw2recArgs, "{IN}", M::kSpaces, C::kRaw, S::kRecordText},
    {"Raw2recOutputMissingFolder", kRaw2rec, kRaw2recArgs, "{OUT}", M::kMissing},
    {"Raw2recOutputFolder", kRaw2rec, kRaw2recArgs, "{OUT}", M::kFolder},
    {"Raw2recOutputReadOnly", kRaw2rec, kRaw2recArgs, "{OUT}", M::kReadOnlyTarget},
    {"Raw2recOutputSpaces", kRaw2rec, kRaw2recArgs, "{OUT}", M::kSpaces, C::kRaw, S::kRecordText},

    {"Rec2imgOutputIsInput", kRec2img, kRec2imgArgs, "{OUT}", M::kSamePath, C::kRecordText},
    {"Rec2imgOutputHardLink", kRec2img, kRec2imgArgs, "{OUT}", M::kHardLink, C::kRecordText},
    {"Rec2imgOutputSymlink", kRec2img, kRec2imgArgs, "{OUT}", M::kSymlink, C::kRecordText},
    {"Rec2imgInputMissing", kRec2img, kRec2imgArgs, "{IN}", M::kMissing, C::kRecordText},
    {"Rec2imgInputEmpty", kRec2img, kRec2imgArgs, "{IN}", M::kEmpty, C::kRecordText},
    {"Rec2imgInputFolder", kRec2img, kRec2imgArgs, "{IN}", M::kFolder, C::kRecordText},
    {"Rec2imgInputUnreadable", kRec2img, kRec2imgArgs, "{IN}", M::kUnreadable, C::kRecordText},
    {"Rec2imgInputRaw", kRec2img, kRec2imgArgs, "{IN}", M::kPlainFile, C::kRaw},
    {"Rec2imgInputSpaces", kRec2img, kRec2imgArgs, "{IN}", M::kSpaces, C::kRecordText, S::kCeImage},
    {"Rec2imgOutputMissingFolder", kRec2img, kRec2imgArgs, "{OUT}", M::kMissing, C::kRecordText},
    {"Rec2imgOutputFolder", kRec2img, kRec2imgArgs, "{OUT}", M::kFolder, C::kRecordText},
    {"Rec2imgOutputReadOnly", kRec2img, kRec2imgArgs, "{OUT}", M::kReadOnlyTarget, C::kRecordText},
    {"Rec2imgOutputSpaces", kRec2img, kRec2imgArgs, "{OUT}", M::kSpaces, C::kRecordText,
     S::kCeImage},

    {"Rec2rawOutputIsInput", kRec2raw, kRec2rawArgs, "{OUT}", M::kSamePath, C::kRecordText},
    {"Rec2rawOutputHardLink", kRec2raw, kRec2rawArgs, "{OUT}", M::kHardLink, C::kRecordText},
    {"Rec2rawOutputSymlink", kRec2raw, kRec2rawArgs, "{OUT}", M::kSymlink, C::kRecordText},
    {"Rec2rawInputMissing", kRec2raw, kRec2rawArgs, "{IN}", M::kMissing, C::kRecordText},
    {"Rec2rawInputEmpty", kRec2raw, kRec2rawArgs, "{IN}", M::kEmpty, C::kRecordText},
    {"Rec2rawInputFolder", kRec2raw, kRec2rawArgs, "{IN}", M::kFolder, C::kRecordText},
    {"Rec2rawInputUnreadable", kRec2raw, kRec2rawArgs, "{IN}", M::kUnreadable, C::kRecordText},
    {"Rec2rawInputSpaces", kRec2raw, kRec2rawArgs, "{IN}", M::kSpaces, C::kRecordText,
     S::kRawImage},
    {"Rec2rawOutputMissingFolder", kRec2raw, kRec2rawArgs, "{OUT}", M::kMissing, C::kRecordText},
    {"Rec2rawOutputFolder", kRec2raw, kRec2rawArgs, "{OUT}", M::kFolder, C::kRecordText},
    {"Rec2rawOutputReadOnly", kRec2raw, kRec2rawArgs, "{OUT}", M::kReadOnlyTarget, C::kRecordText},

    // Without an output named, -n wraps the file in place (the documented
    // use); with one, the added file is only read.
    {"ImgappendWrapsInPlace",
     kImgappend,
     {"-n", "-l", "0x80000", "{IN}"},
     "{IN}",
     M::kSpaces,
     C::kRaw,
     S::kWrappedInPlace},
    {"ImgappendOutputSpaces", kImgappend, kAppendArgs, "{OUT}", M::kSpaces, C::kRaw, S::kCeImage},
    {"ImgappendAddedMissing", kImgappend, kAppendArgs, "{IN}", M::kMissing},
    {"ImgappendAddedFolder", kImgappend, kAppendArgs, "{IN}", M::kFolder},
    {"ImgappendAddedUnreadable", kImgappend, kAppendArgs, "{IN}", M::kUnreadable},
    {"ImgappendOutputMissingFolder", kImgappend, kAppendArgs, "{OUT}", M::kMissing},
    {"ImgappendOutputFolder", kImgappend, kAppendArgs, "{OUT}", M::kFolder},
    {"ImgappendImageMissing", kImgappend, {"{IN}", "{OUT}"}, "{IN}", M::kMissing, C::kCeImage},
    {"ImgappendImageEmpty", kImgappend, {"{IN}", "{OUT}"}, "{IN}", M::kEmpty, C::kCeImage},
    {"ImgappendImageFolder", kImgappend, {"{IN}", "{OUT}"}, "{IN}", M::kFolder, C::kCeImage},
    {"ImgappendImageRaw", kImgappend, {"{IN}", "{OUT}"}, "{IN}", M::kPlainFile, C::kRaw},

    {"ProjectMissing", kRlm, kProjectArgs, "{IN}", M::kMissing},
    {"ProjectEmpty", kRlm, kProjectArgs, "{IN}", M::kEmpty},
    {"ProjectFolder", kRlm, kProjectArgs, "{IN}", M::kFolder},
    {"ProjectUnreadable", kRlm, kProjectArgs, "{IN}", M::kUnreadable},
    {"ArchiveSourceMissing", kRlm, kArchiveArgs, "{DIR}", M::kMissing},
    {"ArchiveSourceNotNamed",
     kRlm,
     {"-W", "G;;{HERE}/out"},
     "{DIR}",
     M::kMissing,
     C::kRaw,
     S::kNone,
     "Folder required"},
    {"ArchiveSourcePlainFile", kRlm, kArchiveArgs, "{DIR}", M::kPlainFile},
    {"ArchiveSourceEmpty", kRlm, kArchiveArgs, "{DIR}", M::kEmpty, C::kRaw, S::kEmptyArchive},
    {"ArchiveSourceUnreadable", kRlm, kArchiveArgs, "{DIR}", M::kUnreadable},
    {"ArchiveSourceSpaces", kRlm, kArchiveArgs, "{DIR}", M::kSpaces, C::kRaw, S::kArchive},
    {"ArchiveDestinationMissing",
     kRlm,
     {"-W", "G;{DIR};{HERE}/no such folder"},
     "{DIR}",
     M::kSpaces,
     C::kRaw,
     S::kNone,
     "no such folder"},

    {"CabinetFileSystemMissing", kRlcab, kCabArgs, "{T}", M::kMissing},
    {"CabinetFileSystemPlainFile", kRlcab, kCabArgs, "{T}", M::kPlainFile},
    {"CabinetMissing", kRlcab, kCabArgs, "{T}", M::kEmpty, C::kRaw, S::kNone, "\\Temp\\app.car"},

    {"FlashImageMissing", kFlash, kFlashArgs, "{IN}", M::kMissing, C::kCeImage},
    {"FlashImageEmpty", kFlash, kFlashArgs, "{IN}", M::kEmpty, C::kCeImage},
    {"FlashImageFolder", kFlash, kFlashArgs, "{IN}", M::kFolder, C::kCeImage},
    {"FlashImageUnreadable", kFlash, kFlashArgs, "{IN}", M::kUnreadable, C::kCeImage},

    {"TerminalFolderIsAFile", kTerminalTool, kCreateArgs, "{T}", M::kPlainFile},
    {"TerminalFolderInUse", kTerminalTool, kCreateArgs, "{T}", M::kFolder},
    {"TerminalFolderEmpty", kTerminalTool, kCreateArgs, "{T}", M::kEmpty, C::kRaw, S::kTerminal},
    {"TerminalFolderMissing", kTerminalTool, kCreateArgs, "{T}", M::kMissing, C::kRaw,
     S::kTerminal},
    {"TerminalFolderSpaces", kTerminalTool, kCreateArgs, "{T}", M::kSpaces, C::kRaw, S::kTerminal},
};

INSTANTIATE_TEST_SUITE_P(Programs, Misuse, ::testing::ValuesIn(kRows),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace misuse
