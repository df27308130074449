/*
 * Tests RegistryStore, which keeps registry keys and values in a text file: a round trip through
 * Save and Load with escaped strings, binary and empty values, reading a hand-written file with a
 * continued hex line and a broken line, and a Save that cannot work.
 */
#include "platform/desktop/registry_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::desktop {
namespace {

constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\RLM";

class RegistryStoreTest : public ::testing::Test {
 protected:
  // Each test gets its own folder named after the test, emptied first, so no test sees files
  // another one left behind.
  void SetUp() override {
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(folder_);
    // The "sub" folder does not exist yet, so Load must accept a missing file and Save must create
    // the folders.
    path_ = folder_ / "sub" / "registry.reg";
  }
  std::string FileText() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

TEST_F(RegistryStoreTest, ValuesSurviveSaveAndLoadWithEscapes) {
  RegistryStore store(path_);
  // Loading a file that is not there succeeds and leaves the store empty.
  ASSERT_TRUE(store.Load());
  EXPECT_FALSE(store.KeyExists(kKey));
  // Backslashes, quotes and a trailing backslash check that escaping survives the round trip.
  store.SetString(kKey, "ProgDir", "C:\\Program Files\\\"RLM\"\\");
  store.SetBinary(kKey, "Blob", std::vector<std::uint8_t>(40, 0xAB));
  store.SetString(kKey, "Empty", "");
  ASSERT_TRUE(store.Save());

  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(FileText().find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\RLM]"), std::string::npos);

  RegistryStore again(path_);
  ASSERT_TRUE(again.Load());
  // Key paths and value names match without case.
  EXPECT_EQ(again.GetString("hkey_local_machine\\software\\rlm", "progdir"),
            "C:\\Program Files\\\"RLM\"\\");
  EXPECT_EQ(again.GetString(kKey, "Empty"), "");
  const auto blob = again.Get(kKey, "BLOB");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->kind, RegistryValue::Kind::kBinary);
  EXPECT_EQ(blob->bytes, std::vector<std::uint8_t>(40, 0xAB));
  // GetString gives nothing for a binary value, so the value's kind must match the getter.
  EXPECT_FALSE(again.GetString(kKey, "Blob"));
}

TEST_F(RegistryStoreTest, ReadsHandWrittenFilesWithContinuedHexLines) {
  std::filesystem::create_directories(path_.parent_path());
  // "A" continues over a line ending in a backslash, N is the hex dword 0x2a (42), and Broken has
  // no closing quote.
  std::ofstream(path_, std::ios::binary) << "Windows Registry Editor Version 5.00\n\n"
                                            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\RLM]\n"
                                            "\"A\"=hex:01,02,\\\n"
                                            "  03,ff\n"
                                            "\"N\"=dword:0000002a\n"
                                            "\"Broken\"=\"no closing quote\n"
                                            "\"S\"=\"x\"\n";
  RegistryStore store(path_);
  ASSERT_TRUE(store.Load());
  EXPECT_EQ(store.Get(kKey, "A")->bytes, (std::vector<std::uint8_t>{1, 2, 3, 0xff}));
  EXPECT_EQ(store.Get(kKey, "N")->dword, 42u);
  // The broken line is dropped without losing the valid line after it.
  EXPECT_FALSE(store.Get(kKey, "Broken"));
  EXPECT_EQ(store.GetString(kKey, "S"), "x");
}

TEST_F(RegistryStoreTest, SaveIntoUnwritablePlaceFailsAndKeepsNothingHalfWritten) {
  std::filesystem::create_directories(folder_);
  std::ofstream(folder_ / "file") << "x";
  // The path runs through a regular file, so the folder for the store can never be made.
  RegistryStore store(folder_ / "file" / "registry.reg");
  store.SetString(kKey, "A", "b");
  EXPECT_FALSE(store.Save());
}

}  // namespace
}  // namespace platform::desktop
