/*
 * Checks how command-line arguments are told apart from paths and how C-style numbers are read.
 * The cases count a '-' with anything after it as an option, and a '/' only when every letter
 * after it is a listed one, upper case included ("/dD" passes with only "d" listed). Numbers may
 * be decimal, 0x hex or leading-0 octal, up to 32 bits, with nothing after them.
 */
#include "converters/image/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

namespace converters::image {
namespace {

struct OptionCase {
  std::string name;
  std::string arg;
  bool option;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class OptionRule : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionRule, TellsOptionsFromPaths) {
  // The listed letters are v, ?, h, d and o; "-x" is still an option, "/dx" is not.
  EXPECT_EQ(IsOptionArgument(GetParam().arg, "v?hdo"), GetParam().option);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionRule,
    ::testing::Values(OptionCase{"Dash", "-d", true}, OptionCase{"DashUnknown", "-x", true},
                      OptionCase{"DashAlone", "-", false}, OptionCase{"SlashFlags", "/dD", true},
                      OptionCase{"SlashQuestion", "/?", true}, OptionCase{"SlashAlone", "/", false},
                      OptionCase{"AbsolutePath", "/tmp/image.bin", false},
                      OptionCase{"SlashWithUnknownLetter", "/dx", false},
                      OptionCase{"PlainFile", "image.bin", false}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(OptionRule, ExistingPathMadeOfOptionLettersStaysAPath) {
  // "/dev" would be three option letters for a program that knows d, e, v.
  EXPECT_FALSE(IsOptionArgument("/dev", "dev"));
  // Same letters as "/dev", yet an option: what keeps "/dev" a path is that it exists.
  EXPECT_TRUE(IsOptionArgument("/ved", "dev"));
}

struct NumberCase {
  std::string name;
  std::string text;
  bool ok;
  std::uint32_t value;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class Number : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Number, Parses) {
  // Seeded with a value no case expects, though it is compared only after a successful parse.
  std::uint32_t value = 12345;
  EXPECT_EQ(ParseCNumber(GetParam().text, value), GetParam().ok);
  if (GetParam().ok) {
    EXPECT_EQ(value, GetParam().value);
  }
}

// "4294967296" is one past 32 bits, "08" holds a digit octal lacks, and "0x" has no digits after
// its prefix.
INSTANTIATE_TEST_SUITE_P(Cases, Number,
                         ::testing::Values(NumberCase{"Decimal", "4096", true, 4096},
                                           NumberCase{"Hex", "0x80000", true, 0x80000},
                                           NumberCase{"HexUpper", "0XfF", true, 255},
                                           NumberCase{"Octal", "010", true, 8},
                                           NumberCase{"Zero", "0", true, 0},
                                           NumberCase{"Max", "0xFFFFFFFF", true, 0xFFFFFFFF},
                                           NumberCase{"TooBig", "4294967296", false, 0},
                                           NumberCase{"BadOctal", "08", false, 0},
                                           NumberCase{"TrailingJunk", "12k", false, 0},
                                           NumberCase{"HexPrefixOnly", "0x", false, 0},
                                           NumberCase{"Empty", "", false, 0}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace converters::image
