// A fixture for the tests of one converter program: runs it in a fresh
// folder, on an input the test writes there, and the table of the calls
// that print a text and exit with 1 (version, usage, unknown options).
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "converters/testing/program_runner.h"

namespace converters::testing {

// A call that prints `output` and exits with 1; `name` names the case.
struct ArgumentCase {
  std::string name;
  std::vector<std::string> args;
  std::string output;
};

inline void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class ConverterTest : public ::testing::Test {
 protected:
  // `program` is the converter's name; `output` the file Convert writes.
  ConverterTest(std::string program, std::string output)
      : program_(std::move(program)), output_(std::move(output)) {}

  // The converter with `args`, in the test's folder.
  RunResult Run(const std::vector<std::string>& args) const {
    return RunProgram(Converter(program_), args, dir_.path());
  }
  // `text` as "in.hex", converted with `options` into the output file.
  RunResult Convert(const std::string& text, std::vector<std::string> options = {}) {
    WriteFile(dir_ / "in.hex", text);
    options.push_back("in.hex");
    options.push_back(output_);
    return Run(options);
  }
  // The case's call prints its text and exits with 1.
  void ExpectPrintsAndExitsOne(const ArgumentCase& c) const {
    const RunResult result = Run(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, c.output);
  }

  TempDir dir_;

 private:
  std::string program_;
  std::string output_;
};

}  // namespace converters::testing
