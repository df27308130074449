/*
 * Tests the Registry class against registry-editor text and its own saved files. FromText parses
 * text and reports the failing line through the error string. Query, QueryString and QueryDword
 * look values up by full key path and name, ignoring case; each takes a buffer size in bytes and
 * answers with a status or an empty optional. Open binds a registry to a file: values set through
 * it are read back exactly by a later Open. SubKeys lists children in the order they were first
 * created.
 */
#include "platform/device/terminal/registry.h"

#include <gtest/gtest.h>

#include "platform/device/terminal/tests/temp_folder.h"

namespace platform::device::terminal {
namespace {

// The sample has CRLF line ends, a comment line, one key under the long root name and one under
// HKLM, an escaped string, a dword, and a hex value continued onto a second line by a trailing
// backslash.
constexpr const char* kSample =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; the agent's key\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELTRAK]\r\n"
    "\"SERVERIP\"=\"10.1.2.5\"\r\n"
    "\"PackageDir\"=\"C:\\\\pkgs \\\"q\\\"\"\r\n"
    "\"SOFTKEY1\"=dword:0000007b\r\n"
    "\r\n"
    "[HKLM\\Comm\\NETWLAN1\\Parms\\TcpIp\\DhcpOptions]\r\n"
    "\"66\"=hex:42,04,31,30,\\\r\n"
    "  2e,35\r\n";

// Queries always use the long root name, so the HKLM section is found under HKEY_LOCAL_MACHINE
// too.
std::wstring Key(const wchar_t* rest) { return std::wstring(L"HKEY_LOCAL_MACHINE\\") + rest; }

TEST(RegistryTest, ReadsTheFileFormsAndMatchesNamesWithoutCase) {
  std::string error;
  auto registry = Registry::FromText(kSample, &error);
  ASSERT_TRUE(registry) << error;
  EXPECT_EQ(registry->QueryString(Key(L"software\\veltrak"), L"serverip", 100), L"10.1.2.5");
  EXPECT_EQ(registry->QueryString(Key(L"SOFTWARE\\VELTRAK"), L"PACKAGEDIR", 400),
            L"C:\\pkgs \"q\"");
  // dword:0000007b reads as 123.
  EXPECT_EQ(registry->QueryDword(Key(L"SOFTWARE\\VELTRAK"), L"SOFTKEY1"), 123u);
  RegValue option;
  ASSERT_EQ(registry->Query(Key(L"Comm\\NETWLAN1\\Parms\\TcpIp\\DhcpOptions"), L"66", 20, &option),
            RegStatus::kOk);
  EXPECT_EQ(option.type, RegType::kBinary);
  // The two hex bytes after the continuation join the four before it, giving six bytes.
  EXPECT_EQ(option.data, (std::vector<std::uint8_t>{0x42, 4, '1', '0', '.', '5'}));
}

// Strings count as the device counts them: two bytes a character and two
// for the terminating NUL, so "10.1.2.5" needs 18 bytes.
TEST(RegistryTest, AStringLargerThanTheBufferCountsAsMissing) {
  // A null error pointer is accepted.
  auto registry = Registry::FromText(kSample, nullptr);
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->Query(Key(L"SOFTWARE\\VELTRAK"), L"SERVERIP", 17, nullptr),
            RegStatus::kMoreData);
  EXPECT_FALSE(registry->QueryString(Key(L"SOFTWARE\\VELTRAK"), L"SERVERIP", 17));
  EXPECT_TRUE(registry->QueryString(Key(L"SOFTWARE\\VELTRAK"), L"SERVERIP", 18));
  // SOFTWARE has no section of its own but exists as a parent, so a missing value there is
  // kNoValue, while a missing key is kNoKey.
  EXPECT_EQ(registry->Query(Key(L"SOFTWARE\\NONE"), L"X", 4, nullptr), RegStatus::kNoKey);
  EXPECT_EQ(registry->Query(Key(L"SOFTWARE"), L"X", 4, nullptr), RegStatus::kNoValue);
  // A dword is not a string, and a string is not a dword.
  EXPECT_FALSE(registry->QueryString(Key(L"SOFTWARE\\VELTRAK"), L"SOFTKEY1", 100));
  EXPECT_FALSE(registry->QueryDword(Key(L"SOFTWARE\\VELTRAK"), L"SERVERIP"));
}

// 02 is listed before 01 because its section comes first, not in sorted order; 03 exists only as
// the parent of 03\Deep, and "Drivers" is implied the same way.
TEST(RegistryTest, ListsSubKeysInCreationOrderIncludingImpliedOnes) {
  auto registry = Registry::FromText(
      "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\02]\n\"Key\"=\"b\"\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\01]\n\"Key\"=\"a\"\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\03\\Deep]\n",
      nullptr);
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->SubKeys(Key(L"Drivers\\Active")),
            (std::vector<std::wstring>{L"02", L"01", L"03"}));
  EXPECT_TRUE(registry->KeyExists(Key(L"drivers")));
  // A key name prefix such as "Act" does not count as a key.
  EXPECT_FALSE(registry->KeyExists(Key(L"Drivers\\Act")));
}

TEST(RegistryTest, SavesAndReloadsEveryValueExactly) {
  testing::TempFolder temp;
  auto file = temp.path() / "registry.reg";
  {
    auto registry = Registry::Open(file, nullptr);
    ASSERT_TRUE(registry);
    registry->SetString(Key(L"A"), L"plain", L"back\\slash \"quoted\"");
    // The literal is split so that "0a1b" is not taken as more hex digits of the \x07 escape.
    registry->SetString(Key(L"A"), L"marker",
                        L"\x07"
                        L"0a1b");
    registry->SetString(Key(L"A"), L"lines", L"one\r\ntwo");
    registry->SetString(Key(L"A"), L"wide", L"\u00e9\u4e2d");
    // A value with the top bit set must survive in full.
    registry->SetDword(Key(L"A"), L"number", 0xA2112008);
    registry->SetBinary(Key(L"A"), L"bytes", {0, 255, 7});
  }
  auto reloaded = Registry::Open(file, nullptr);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->QueryString(Key(L"A"), L"plain", 400), L"back\\slash \"quoted\"");
  EXPECT_EQ(reloaded->QueryString(Key(L"A"), L"marker", 400),
            L"\x07"
            L"0a1b");
  EXPECT_EQ(reloaded->QueryString(Key(L"A"), L"lines", 400), L"one\r\ntwo");
  EXPECT_EQ(reloaded->QueryString(Key(L"A"), L"wide", 400), L"\u00e9\u4e2d");
  EXPECT_EQ(reloaded->QueryDword(Key(L"A"), L"number"), 0xA2112008u);
  RegValue bytes;
  ASSERT_EQ(reloaded->Query(Key(L"A"), L"bytes", 3, &bytes), RegStatus::kOk);
  EXPECT_EQ(bytes.data, (std::vector<std::uint8_t>{0, 255, 7}));
}

struct BadText {
  const char* name;
  const char* text;
};

class RegistryRejectTest : public ::testing::TestWithParam<BadText> {};

TEST_P(RegistryRejectTest, NamesTheLineOfAMalformedFile) {
  std::string error;
  EXPECT_FALSE(Registry::FromText(GetParam().text, &error));
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

// LongDword has nine hex digits; BadHex has a non-hex digit; UnknownForm has no string, dword or
// hex form; ValueOutsideKey has only a comment before its value.
INSTANTIATE_TEST_SUITE_P(Files, RegistryRejectTest,
                         ::testing::Values(BadText{"UnclosedKey", "[A]\n[B\n"},
                                           BadText{"ValueOutsideKey", "; c\n\"x\"=\"y\"\n"},
                                           BadText{"UnterminatedString", "[A]\n\"x\"=\"y\n"},
                                           BadText{"LongDword", "[A]\n\"x\"=dword:123456789\n"},
                                           BadText{"BadHex", "[A]\n\"x\"=hex:1g\n"},
                                           BadText{"UnknownForm", "[A]\n\"x\"=42\n"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace platform::device::terminal
