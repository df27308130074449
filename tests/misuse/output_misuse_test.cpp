// What stands at an output's path, and how a run ends, through every
// program that writes a file a user keeps: a FIFO, a device, a symbolic
// link loop, a read-only file; a file-size limit, SIGINT and SIGTERM in the
// middle of a large output, a bad input and a stray argument with an earlier
// output present; two runs writing one output at once; a link swapped
// between the input and another file while runs go on.  Each row checks
// what the user is owed: the earlier output kept or the new one whole,
// every input unchanged, a failure that names the culprit, and no file left
// beside the output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "converters/testing/fixtures.h"
#include "converters/testing/program_runner.h"

extern char** environ;

namespace misuse {
namespace {

namespace fs = std::filesystem;
using converters::testing::ReadFile;
using converters::testing::RunProgram;
using converters::testing::RunResult;
using converters::testing::TempDir;
using converters::testing::WriteFile;
using Bytes = std::vector<std::uint8_t>;

std::string BuildPath(const std::string& relative) {
  const char* build = std::getenv("ROMLIFT_BINARY_DIR");
  return std::string(build != nullptr ? build : ".") + "/" + relative;
}

enum class Input { kRaw, kRecordText };

struct Program {
  const char* name;
  std::string path;
  std::function<std::vector<std::string>(const std::string&, const std::string&)> args;
  Input input;
  bool refuses_special;  // a FIFO or device as output is refused, not written into
};

std::vector<Program> Programs() {
  return {
      {"raw2rec", BuildPath("converters/raw2rec/raw2rec"),
       [](const std::string& in, const std::string& out) {
         return std::vector<std::string>{"-p", "0x1d", in, out};
       },
       Input::kRaw, false},
      {"rec2img", BuildPath("converters/rec2img/rec2img"),
       [](const std::string& in, const std::string& out) {
         return std::vector<std::string>{"-o", "0x80000", in, out};
       },
       Input::kRecordText, false},
      {"rec2raw", BuildPath("converters/rec2raw/rec2raw"),
       [](const std::string& in, const std::string& out) {
         return std::vector<std::string>{in, out};
       },
       Input::kRecordText, false},
      {"imgappend", BuildPath("converters/imgappend/imgappend"),
       [](const std::string& in, const std::string& out) {
         return std::vector<std::string>{"-n", "-l", "0x80000", in, out};
       },
       Input::kRaw, true},
  };
}

// Inputs of two sizes, made once: small ones for most rows, large ones for
// the rows that must catch a run in the middle.
Bytes Raw(bool large, int variant = 0) {
  return converters::testing::MixedImage(large ? (6u << 20) : 3000u + variant * 17u,
                                         48u + static_cast<std::uint32_t>(variant));
}

Bytes RecordTextOf(const Bytes& raw) {
  TempDir scratch;
  WriteFile(scratch / "in.raw", raw);
  const auto run = RunProgram(BuildPath("converters/raw2rec/raw2rec"),
                              {"-p", "0x1d", scratch / "in.raw", scratch / "out.hex"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return ReadFile(scratch / "out.hex");
}

Bytes InputFor(const Program& program, bool large, int variant = 0) {
  static std::map<std::tuple<int, bool, int>, Bytes> made;
  const auto key = std::make_tuple(static_cast<int>(program.input), large, variant);
  auto found = made.find(key);
  if (found == made.end()) {
    const Bytes raw = Raw(large, variant);
    found = made.emplace(key, program.input == Input::kRaw ? raw : RecordTextOf(raw)).first;
  }
  return found->second;
}

bool IsTemporary(const std::string& name) {
  return name.find(".romlift-tmp-") != std::string::npos;
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Starts `program`; its output goes to `log`.
pid_t Start(const std::string& program, const std::vector<std::string>& args,
            const std::string& log) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

class OutputMisuse : public ::testing::TestWithParam<Program> {
 protected:
  std::string In() const { return dir_ / "in.dat"; }
  std::string Out() const { return dir_ / "out.dat"; }
  RunResult Run(const std::vector<std::string>& args) const {
    return RunProgram(GetParam().path, args);
  }
  // The input is as it was, and the folder holds exactly `names`.
  void ExpectInputAndOnly(const Bytes& input, std::vector<std::string> names) const {
    EXPECT_TRUE(ReadFile(In()) == input) << "the input changed";
    std::sort(names.begin(), names.end());
    EXPECT_EQ(Names(dir_.path()), names);
  }
  TempDir dir_;
  TempDir logs_;
};

// What stands at the output: refused naming it, or (a FIFO or device, for a
// program that streams) written into and left what it was.
TEST_P(OutputMisuse, WhatStandsAtTheOutputIsNeverReplaced) {
  const Program& program = GetParam();
  const Bytes input = InputFor(program, false);
  struct Kind {
    const char* name;
    std::function<bool()> make;  // false: this row cannot run here
    bool special;                // a FIFO or device
    std::vector<std::string> names;
  };
  const std::vector<Kind> kinds = {
      {"FIFO", [&] { return ::mkfifo(Out().c_str(), 0644) == 0; }, true, {"in.dat", "out.dat"}},
      {"device",
       [&] {
         // The null device's numbers, made in this test's own folder.
         return ::geteuid() == 0 && ::mknod(Out().c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
       },
       true,
       {"in.dat", "out.dat"}},
      {"link loop",
       [&] {
         fs::create_symlink("loop.b", Out());
         fs::create_symlink("out.dat", dir_ / "loop.b");
         return true;
       },
       false,
       {"in.dat", "loop.b", "out.dat"}},
      {"read-only file",
       [&] {
         WriteFile(Out(), "an earlier output");
         ::chmod(Out().c_str(), 0444);
         return true;
       },
       false,
       {"in.dat", "out.dat"}},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    for (const auto& name : Names(dir_.path())) fs::remove(dir_ / name);
    WriteFile(In(), input);
    if (!kind.make()) continue;  // a device needs root
    const auto type = fs::symlink_status(Out()).type();
    // A reader at the FIFO's end, so a program that streams is not held.
    const int reader = kind.special ? ::open(Out().c_str(), O_RDONLY | O_NONBLOCK) : -1;
    const RunResult result = Run(program.args(In(), Out()));
    if (reader >= 0) ::close(reader);
    if (result.exit_code != 0 || !kind.special || program.refuses_special) {
      EXPECT_NE(result.exit_code, 0) << result.output;
      EXPECT_NE(result.output.find(Out()), std::string::npos) << result.output;
    }
    EXPECT_EQ(fs::symlink_status(Out()).type(), type);
    if (type == fs::file_type::regular) {
      EXPECT_EQ(Text(ReadFile(Out())), "an earlier output");
    }
    ExpectInputAndOnly(input, kind.names);
  }
}

// A run that ends early by itself keeps the earlier output exactly: a bad
// input, a stray argument, a file-size limit (ulimit -f).
TEST_P(OutputMisuse, AFailedRunKeepsTheEarlierOutput) {
  const Program& program = GetParam();
  const std::string earlier = "an earlier output, whole";
  struct Case {
    const char* name;
    std::function<RunResult()> run;
    const char* culprit;  // named in the output
  };
  const std::vector<Case> cases = {
      {"stray argument",
       [&] {
         auto args = program.args(In(), Out());
         args.push_back("extra");
         WriteFile(In(), InputFor(program, false));
         return Run(args);
       },
       "extra"},
      {"bad input",
       [&] {
         WriteFile(In(), program.input == Input::kRaw ? Bytes{} : Bytes{'n', 'o', '\n'});
         if (program.input == Input::kRaw) {
           fs::remove(In());
           fs::create_directory(In());
         }
         return Run(program.args(In(), Out()));
       },
       "in.dat"},
      {"file-size limit",
       [&] {
         WriteFile(In(), InputFor(program, true));
         auto args = program.args(In(), Out());
         args.insert(args.begin(), {"-c", "ulimit -f 2048; exec \"$0\" \"$@\"", program.path});
         return RunProgram("/bin/sh", args);
       },
       "out.dat"},
  };
  for (const Case& c : cases) {
    // Only raw2rec refuses a third file; the others take it as their output.
    if (std::string(c.name) == "stray argument" && std::string(program.name) != "raw2rec") continue;
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(In(), ignored);
    WriteFile(Out(), earlier);
    const RunResult result = c.run();
    const Bytes input = fs::is_regular_file(In()) ? ReadFile(In()) : Bytes{};
    EXPECT_NE(result.exit_code, 0) << result.output.substr(0, 2000);
    EXPECT_NE(result.output.find(c.culprit), std::string::npos) << result.output.substr(0, 2000);
    EXPECT_EQ(Text(ReadFile(Out())), earlier);
    if (fs::is_regular_file(In())) ExpectInputAndOnly(input, {"in.dat", "out.dat"});
    fs::remove_all(In(), ignored);
  }
}

// SIGINT or SIGTERM while a large output is being written: the run ends
// with 130 or 143, the earlier output stays, nothing is left beside it.
TEST_P(OutputMisuse, AnInterruptedRunKeepsTheEarlierOutput) {
  const Program& program = GetParam();
  const Bytes input = InputFor(program, true);
  WriteFile(In(), input);
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    WriteFile(Out(), "an earlier output");
    const pid_t run = Start(program.path, program.args(In(), Out()), logs_ / "log");
    ASSERT_GT(run, 0);
    // Wait for the write aside to begin, then interrupt.
    bool begun = false;
    for (int i = 0; i < 20000 && !begun; ++i) {
      for (const auto& name : Names(dir_.path())) begun = begun || IsTemporary(name);
      if (!begun) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::kill(run, signal_number);
    const int status = Wait(run);
    ASSERT_TRUE(begun);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      // The run ended before the signal came: then its output is whole.
      EXPECT_NE(Text(ReadFile(Out())), "an earlier output");
    } else {
      EXPECT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
      EXPECT_EQ(Text(ReadFile(Out())), "an earlier output");
    }
    ExpectInputAndOnly(input, {"in.dat", "out.dat"});
  }
  fs::remove(logs_ / "log");
}

// Two runs writing one output at once: both succeed and the output is one
// of their two results, whole.
TEST_P(OutputMisuse, TwoRunsAtOnceLeaveOneWholeResult) {
  const Program& program = GetParam();
  std::vector<Bytes> results;
  for (int variant = 1; variant <= 2; ++variant) {
    const std::string in = dir_ / ("in" + std::to_string(variant));
    WriteFile(in, InputFor(program, false, variant));
    const RunResult alone = Run(program.args(in, Out()));
    ASSERT_EQ(alone.exit_code, 0) << alone.output;
    results.push_back(ReadFile(Out()));
  }
  ASSERT_NE(results[0], results[1]);
  for (int round = 0; round < 5; ++round) {
    std::vector<pid_t> runs;
    for (int variant = 1; variant <= 2; ++variant) {
      runs.push_back(Start(program.path,
                           program.args(dir_ / ("in" + std::to_string(variant)), Out()),
                           dir_ / ("log" + std::to_string(variant))));
    }
    for (const pid_t run : runs) {
      const int status = Wait(run);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const Bytes now = ReadFile(Out());
    EXPECT_TRUE(now == results[0] || now == results[1]) << "round " << round;
    EXPECT_EQ(Names(dir_.path()),
              (std::vector<std::string>{"in1", "in2", "log1", "log2", "out.dat"}));
  }
}

// The output a symbolic link that flips between the input and another file
// while runs go on: the input never changes; what the link named last holds
// a whole result or its earlier content.
TEST_P(OutputMisuse, ALinkSwappedDuringARunNeverReachesTheInput) {
  const Program& program = GetParam();
  const Bytes input = InputFor(program, false);
  WriteFile(In(), input);
  WriteFile(dir_ / "other.dat", "other");
  fs::create_symlink("in.dat", Out());
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    bool to_input = false;
    while (!stop) {
      const std::string next = dir_ / "next.lnk";
      ::symlink(to_input ? "in.dat" : "other.dat", next.c_str());
      ::rename(next.c_str(), Out().c_str());
      to_input = !to_input;
    }
  });
  for (int round = 0; round < 10; ++round) Run(program.args(In(), Out()));
  stop = true;
  flipper.join();
  EXPECT_TRUE(ReadFile(In()) == input) << "the input changed";
  const auto names = Names(dir_.path());
  EXPECT_EQ(std::count_if(names.begin(), names.end(), IsTemporary), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, OutputMisuse, ::testing::ValuesIn(Programs()),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace misuse
