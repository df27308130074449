/*
 * Tests how LoadCatalogue reads the device catalogue ini into state.devices and how devices and
 * partition types are then found. Slot 0 of the device list is reserved, so the returned count is
 * the number of sections seen plus one. The value tests show how a key's comma-separated numbers
 * and extension list are parsed and where text is cut. Other tests cover the limits on sections,
 * keys and names, FindDeviceTools keeping inside the program's tools folder, and the device-name
 * rule functions.
 */
#include "builder/core/catalogue.h"

#include <gtest/gtest.h>

#include <string>

#include "builder/core/tests/test_support.h"

namespace builder::core {
namespace {

using testing::ScratchFolder;
using testing::WriteText;

// One catalogue value, `value`, with the type code, order, multiple and extension list it must
// give.
struct ValueCase {
  const char* name;
  const char* value;
  std::int32_t typeCode;
  std::int32_t order;
  std::int32_t multiple;
  const char* extensions;
};

class CatalogueValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(CatalogueValueTest, ParsesNumbersThenExtensions) {
  const auto& c = GetParam();
  const auto ini = ScratchFolder() / "rlm.ini";
  // A single section whose one key, "OS", carries the value under test.
  WriteText(ini, std::string("[KT61]\r\nOS = ") + c.value + "\r\n");
  BuilderState state;
  // One section plus the reserved slot 0 gives a count of 2, and that section becomes device 1.
  ASSERT_EQ(LoadCatalogue(state, ini), 2);
  ASSERT_EQ(state.devices[1].count(), 1);
  const auto& type = state.devices[1].types[0];
  EXPECT_EQ(type.name, "OS");
  EXPECT_EQ(type.typeCode, c.typeCode);
  EXPECT_EQ(type.order, c.order);
  EXPECT_EQ(type.multiple, c.multiple);
  EXPECT_EQ(type.extensions, c.extensions);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CatalogueValueTest,
    ::testing::Values(
        ValueCase{"Full", "5,50,1,gar;bin", 5, 50, 1, "gar;bin"},
        ValueCase{"SingleNumberIsExtensionList", "7", 0, 0, 0, "7"},
        ValueCase{"TwoNumbersGiveCodeAndExtensions", "3,20", 3, 0, 0, "20"},
        ValueCase{"ThreeFieldsLeaveMultipleZero", "2,30,bmp;hex", 2, 30, 0, "bmp;hex"},
        ValueCase{"AfterFourthCommaIgnored", "0,10,0,bin,nb0,extra", 0, 10, 0, "bin"},
        ValueCase{"Empty", "", 0, 0, 0, ""},
        ValueCase{"NumbersWithBlanksAndSign", " -1, 7 ,x,hex", -1, 7, 0, "hex"},
        ValueCase{"EmptyFields", ",,,", 0, 0, 0, ""},
        ValueCase{"ExtensionsCutAt31", "1,1,1,aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 1, 1, 1,
                  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        // The value buffer keeps 49 characters: "9,0,x" beyond them is lost.
        ValueCase{"ValueCutAt49", "1                                               ,9,0,x", 1, 0, 0,
                  ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Sixty sections of 25 keys each, more than the catalogue keeps on both counts.
TEST(Catalogue, LimitsOfSectionsAndKeys) {
  std::string text;
  for (int s = 0; s < 60; ++s) {
    text += "[Dev" + std::to_string(s) + "]\r\n";
    for (int k = 0; k < 25; ++k)
      text += "Type" + std::to_string(k) + " = " + std::to_string(k) + ",1,0,bin\r\n";
  }
  const auto ini = ScratchFolder() / "rlm.ini";
  WriteText(ini, text);
  BuilderState state;
  // 50 entries are slot 0 plus the first 49 sections, so "Dev48" is the last device kept and each
  // device keeps 20 types.
  ASSERT_EQ(LoadCatalogue(state, ini), 50);
  EXPECT_EQ(state.devices[0].name, "UNDEFINED");
  EXPECT_EQ(state.devices[0].count(), 0);
  EXPECT_EQ(state.devices[1].name, "Dev0");
  EXPECT_EQ(state.devices[49].name, "Dev48");
  EXPECT_EQ(state.devices[49].count(), 20);
  EXPECT_EQ(state.devices[49].types[19].name, "Type19");
  EXPECT_EQ(state.devices[49].types[19].typeCode, 19);
}

TEST(Catalogue, SectionNamesBeyondTheListBufferAreNotSeen) {
  // Nine sections of 99-character names fill 900 characters of the 1000;
  // the tenth does not fit whole.
  std::string text;
  for (int s = 0; s < 10; ++s) {
    // 98 letters and a digit make each name 99 characters long.
    text += "[" + std::string(98, static_cast<char>('a' + s)) + std::to_string(s) + "]\r\nK=1\r\n";
  }
  const auto ini = ScratchFolder() / "rlm.ini";
  WriteText(ini, text);
  BuilderState state;
  // Eleven entries would be slot 0 plus all ten sections; the tenth name is lost, so there are
  // ten.
  EXPECT_EQ(LoadCatalogue(state, ini), 11 - 1);
  // Names longer than 19 characters are cut, and the cut name no longer
  // finds its section, so these device types have no partition types.
  EXPECT_EQ(state.devices[1].name, std::string(19, 'a'));
  EXPECT_EQ(state.devices[1].count(), 0);
}

// A section named "undefined" gives its keys to slot 0 and also appears as a device of its own,
// here at index 2.
TEST(Catalogue, UndefinedSectionLendsItsKeysToEntryZero) {
  const auto ini = ScratchFolder() / "rlm.ini";
  WriteText(ini, "[KT61]\nOS=0,1,0,bin\n[undefined]\nSplash=2,2,0,bmp\n");
  BuilderState state;
  ASSERT_EQ(LoadCatalogue(state, ini), 3);
  ASSERT_EQ(state.devices[0].count(), 1);
  EXPECT_EQ(state.devices[0].types[0].name, "Splash");
  EXPECT_EQ(state.devices[2].name, "undefined");
  EXPECT_EQ(state.devices[2].count(), 1);
}

// Each of a missing file, an empty file and a file without any section gives a count of 0.
TEST(Catalogue, MissingEmptyOrSectionlessFileFails) {
  const auto folder = ScratchFolder();
  BuilderState state;
  EXPECT_EQ(LoadCatalogue(state, folder / "missing.ini"), 0);
  WriteText(folder / "empty.ini", "");
  EXPECT_EQ(LoadCatalogue(state, folder / "empty.ini"), 0);
  WriteText(folder / "global.ini", "OS=0,1,0,bin\n; no section\n");
  EXPECT_EQ(LoadCatalogue(state, folder / "global.ini"), 0);
}

// Within a section the first of two equal keys wins. FindDeviceIndex ignores case ("kt61" finds
// device 1) and returns 0 for an unknown name. FindPartitionType matches case exactly and searches
// only the project's device, so "App" from the other section is not found.
TEST(Catalogue, FindPartitionTypeIsCaseSensitiveInTheProjectsDevice) {
  const auto ini = ScratchFolder() / "rlm.ini";
  WriteText(ini, "[KT61]\nOS=0,1,0,bin\nOS=9,9,9,dup\n[YQ4P]\nApp=5,5,1,gar\n");
  BuilderState state;
  ASSERT_EQ(LoadCatalogue(state, ini), 3);
  state.project.deviceIndex = FindDeviceIndex(state, "kt61");
  EXPECT_EQ(state.project.deviceIndex, 1);
  ASSERT_NE(FindPartitionType(state, "OS"), nullptr);
  EXPECT_EQ(FindPartitionType(state, "OS")->typeCode, 0) << "first key wins";
  EXPECT_EQ(FindPartitionType(state, "os"), nullptr);
  EXPECT_EQ(FindPartitionType(state, "App"), nullptr);
  EXPECT_EQ(FindDeviceIndex(state, "nothing"), 0);
}

class DeviceToolsTest : public ::testing::Test {
 protected:
  // Builds a program folder, ending in a separator, with a tools tree for two devices, plus a tool
  // folder outside it.
  void SetUp() override {
    folder_ = ScratchFolder();
    state_.programFolder = (folder_ / "prog").string() + "/";
    const auto tools = folder_ / "prog" / "ROMLIFT Utilities";
    // Two programs and a text file for one device. The test below expects "rlift-f.EXE" to be
    // chosen over "rlift-z.exe", and the text file never to be chosen.
    WriteText(tools / "KT61" / "RomLiftUtility" / "rlift-z.exe", "z");
    WriteText(tools / "KT61" / "RomLiftUtility" / "rlift-f.EXE", "f");
    WriteText(tools / "KT61" / "RomLiftUtility" / "readme.txt", "t");
    WriteText(tools / "KT61" / "RomLiftLibrary" / "RomScribe.dll", "d");
    // This device has no library folder.
    WriteText(tools / "KT25" / "RomLiftUtility" / "rlift-f.exe", "f");
    // A tool folder outside the program folder that a crafted project
    // would like the builder to ship.
    WriteText(folder_ / "evil" / "RomLiftUtility" / "evil.exe", "e");
  }
  std::filesystem::path folder_;
  BuilderState state_;
};

TEST_F(DeviceToolsTest, TakesTheFirstClientAndLibraryOfTheDeviceFolder) {
  state_.project.deviceName = "kt61";  // folders are found without regard to case
  FindDeviceTools(state_);
  EXPECT_EQ(std::filesystem::path(state_.settings.utilityPath).filename(), "rlift-f.EXE");
  EXPECT_EQ(std::filesystem::path(state_.settings.libraryPath).filename(), "RomScribe.dll");
  EXPECT_EQ(state_.settings.libraryFound, 1);

  state_.project.deviceName = "KT25";
  FindDeviceTools(state_);
  EXPECT_EQ(std::filesystem::path(state_.settings.utilityPath).filename(), "rlift-f.exe");
  // A device without a library clears the library path and flag set by the previous call.
  EXPECT_EQ(state_.settings.libraryPath, "");
  EXPECT_EQ(state_.settings.libraryFound, 0);
}

TEST_F(DeviceToolsTest, DeviceNameNeverLeadsOutOfTheToolsFolder) {
  // Parent and current folder names with either separator, and an empty name. `utilityPath` is set
  // to "stale" first to show that it is cleared and not just left as it was.
  for (const char* name : {"../../evil", "..", ".", "", "KT61/../../evil", "..\\..\\evil"}) {
    state_.settings.utilityPath = "stale";
    state_.project.deviceName = name;
    FindDeviceTools(state_);
    EXPECT_EQ(state_.settings.utilityPath, "") << name;
    EXPECT_EQ(state_.settings.libraryFound, 0) << name;
  }
}

TEST_F(DeviceToolsTest, NoProgramFolderFindsNothing) {
  // Without a program folder, no tool is found even for a device whose tools exist.
  state_.programFolder.clear();
  state_.project.deviceName = "KT61";
  FindDeviceTools(state_);
  EXPECT_EQ(state_.settings.utilityPath, "");
}

// One device name and the result each rule function must give for it.
struct RuleCase {
  const char* name;
  const char* device;
  bool corvane, is415, is6161, ce6, newer;
};

class DeviceRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(DeviceRuleTest, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(IsCorvaneDevice(c.device), c.corvane);
  EXPECT_EQ(Is415Device(c.device), c.is415);
  EXPECT_EQ(Is6161Device(c.device), c.is6161);
  EXPECT_EQ(IsCe6Device(c.device), c.ce6);
  EXPECT_EQ(IsNewerDevice(c.device), c.newer);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DeviceRuleTest,
    ::testing::Values(RuleCase{"CorvaneLowerCase", "corvane", true, false, false, false, false},
                      RuleCase{"Plain415", "415", false, true, false, false, false},
                      RuleCase{"Prefix6161", "6161X-anything", false, false, true, false, false},
                      RuleCase{"Short616", "616", false, false, false, false, false},
                      RuleCase{"Ce6AnyCase", "kt7610_ce6", false, false, false, true, false},
                      RuleCase{"NewerYq4p", "YQ4P", false, false, false, false, true},
                      RuleCase{"NewerKt61", "Kt61", false, false, false, false, true},
                      RuleCase{"Other", "KT1200", false, false, false, false, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace builder::core
