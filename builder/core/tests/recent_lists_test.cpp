/*
 * Checks the recent-project list, the program folder and the recent FTP sessions kept in a
 * registry store. The project list has five slots, newest first, and paths match without regard to
 * letter case; sessions follow the same most-recent-first rule. Stores are .reg-format text files
 * loaded through RegistryStore, and session passwords pass through a SecretBox whose key file sits
 * in the test's scratch folder. Most tests write state to a store, load it again into a fresh
 * store and BuilderState, and compare.
 */
#include "builder/core/recent_lists.h"

#include <gtest/gtest.h>

#include <string>

#include "builder/core/tests/test_support.h"

namespace builder::core {
namespace {

using platform::desktop::RegistryStore;
using platform::desktop::RegistryValue;
using platform::desktop::SecretBox;
using testing::ReadText;
using testing::ScratchFolder;
using testing::WriteText;

TEST(RecentProjects, MostRecentFirstWithoutDuplicatesAndFiveAtMost) {
  BuilderState state;
  for (const char* path : {"/p/a.rlp", "/p/b.rlp", "/p/c.rlp"})
    UpdateRecentProjects(state, path, true);
  // The path now keeps its new spelling at the front, and the older spelling is dropped.
  UpdateRecentProjects(state, "/P/A.RLP", true);  // the same file, other case
  EXPECT_EQ(state.recentProjects,
            (std::array<std::string, 5>{"/P/A.RLP", "/p/c.rlp", "/p/b.rlp", "", ""}));
  // Of the six distinct paths seen so far, /p/b.rlp was used least recently, so it is the one
  // missing below.
  for (const char* path : {"/p/d.rlp", "/p/e.rlp", "/p/f.rlp"})
    UpdateRecentProjects(state, path, true);
  EXPECT_EQ(state.recentProjects, (std::array<std::string, 5>{"/p/f.rlp", "/p/e.rlp", "/p/d.rlp",
                                                              "/P/A.RLP", "/p/c.rlp"}))
      << "the sixth distinct project pushes the oldest out";
  // Passing false removes the path: later entries move up and the last slot becomes empty.
  UpdateRecentProjects(state, "/p/d.rlp", false);
  EXPECT_EQ(state.recentProjects,
            (std::array<std::string, 5>{"/p/f.rlp", "/p/e.rlp", "/P/A.RLP", "/p/c.rlp", ""}));
}

TEST(RecentProjects, ReadPacksAndWriteKeepsAllFiveValues) {
  const auto path = ScratchFolder() / "registry.reg";
  // Slot 0 is empty and slots 2 and 4 are set, so reading must pack the two paths into slots 0 and
  // 1.
  WriteText(path,
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\RLM]\r\n"
            "\"ProgDir\"=\"/opt/rlm\"\r\n"
            "\"RECENT_RLP_0\"=\"\"\r\n"
            "\"RECENT_RLP_2\"=\"/p/x.rlp\"\r\n"
            "\"RECENT_RLP_4\"=\"/p/y.rlp\"\r\n");
  RegistryStore store(path);
  ASSERT_TRUE(store.Load());
  // The stored folder gains a trailing slash.
  EXPECT_EQ(ReadProgramFolder(store), "/opt/rlm/");
  BuilderState state;
  ReadRecentProjects(state, store);
  EXPECT_EQ(state.recentProjects, (std::array<std::string, 5>{"/p/x.rlp", "/p/y.rlp", "", "", ""}));
  // Writing stores all five slots, empty ones too, so slot 4 now reads empty instead of keeping
  // /p/y.rlp.
  ASSERT_TRUE(WriteRecentProjects(state, store));
  RegistryStore again(path);
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.GetString(kRegistryKey, "RECENT_RLP_0"), "/p/x.rlp");
  EXPECT_EQ(again.GetString(kRegistryKey, "RECENT_RLP_4"), "");
  EXPECT_EQ(again.GetString(kRegistryKey, "ProgDir"), "/opt/rlm") << "other values are kept";
}

TEST(RecentProjects, NoKeyMeansEmptyListsAndNoProgramFolder) {
  // The store file does not exist, yet Load succeeds and reading clears the stale entry.
  RegistryStore store(ScratchFolder() / "none.reg");
  ASSERT_TRUE(store.Load());
  BuilderState state;
  state.recentProjects[0] = "stale";
  ReadRecentProjects(state, store);
  EXPECT_EQ(state.recentProjects[0], "");
  EXPECT_EQ(ReadProgramFolder(store), "");
}

class RecentSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ScratchFolder();
    store_path_ = folder_ / "registry.reg";
  }
  std::filesystem::path folder_;
  std::filesystem::path store_path_;
  // Built before SetUp runs. Both ScratchFolder calls name this test's folder, so SetUp empties it
  // again, and the key file goes in its key subfolder.
  SecretBox secrets_{ScratchFolder() / "key" / "secret.key"};
};

TEST_F(RecentSessionsTest, SavedPasswordIsNeverInTheClearAndComesBack) {
  BuilderState state;
  AddRecentSession(state, "ftp.example.net", "deploy", "S3cr3t-Pa55", "/pkg", true);
  AddRecentSession(state, "10.0.0.2", "other", "", "/other", true);
  // Same user with the server address in capitals: this call replaces the first session and moves
  // to the front, leaving two sessions.
  AddRecentSession(state, "FTP.EXAMPLE.NET", "deploy", "S3cr3t-Pa55", "/pkg2", true);
  EXPECT_EQ(state.recentSessions[0].packageDir, "/pkg2");
  EXPECT_EQ(state.recentSessions[1].serverAddress, "10.0.0.2");
  EXPECT_EQ(state.recentSessions[2].serverAddress, "");

  RegistryStore store(store_path_);
  ASSERT_TRUE(WriteRecentSessions(state, store, secrets_));
  const auto text = ReadText(store_path_);
  // The saved text must not hold the password in the clear; the password is written as a hex
  // binary value instead.
  EXPECT_EQ(text.find("S3cr3t"), std::string::npos) << text;
  EXPECT_NE(text.find("\"RECENT_SESSION_PASSWORD_0\"=hex:"), std::string::npos) << text;
  EXPECT_NE(text.find("\"RECENT_SESSION_PASSWORD_1\"=hex:\r\n"), std::string::npos)
      << "an unsaved password is an empty value";

  BuilderState next;
  RegistryStore reread(store_path_);
  ASSERT_TRUE(reread.Load());
  // Reading with the same SecretBox restores the password and keeps the address's capitals.
  ReadRecentSessions(next, reread, secrets_);
  EXPECT_EQ(next.recentSessions[0].serverAddress, "FTP.EXAMPLE.NET");
  EXPECT_EQ(next.recentSessions[0].user, "deploy");
  EXPECT_EQ(next.recentSessions[0].password, "S3cr3t-Pa55");
  EXPECT_EQ(next.recentSessions[1].password, "");
}

TEST_F(RecentSessionsTest, LegacyPlainPasswordIsReadThenSealed) {
  // Slot 0 is empty, slot 1 holds a plain string password, and slot 2 holds a binary value that
  // the box cannot open.
  WriteText(store_path_,
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\RLM]\r\n"
            "\"RECENT_SESSION_ADDR_1\"=\"old.example.net\"\r\n"
            "\"RECENT_SESSION_USER_1\"=\"u\"\r\n"
            "\"RECENT_SESSION_PASSWORD_1\"=\"plain-old-pw\"\r\n"
            "\"RECENT_SESSION_DIR_1\"=\"/d\"\r\n"
            "\"RECENT_SESSION_ADDR_2\"=\"bad.example.net\"\r\n"
            "\"RECENT_SESSION_PASSWORD_2\"=hex:52,4c,53,31,00,01,02\r\n");
  RegistryStore store(store_path_);
  ASSERT_TRUE(store.Load());
  BuilderState state;
  ReadRecentSessions(state, store, secrets_);
  EXPECT_EQ(state.recentSessions[0].serverAddress, "old.example.net") << "sessions are packed";
  EXPECT_EQ(state.recentSessions[0].password, "plain-old-pw");
  EXPECT_EQ(state.recentSessions[1].serverAddress, "bad.example.net");
  EXPECT_EQ(state.recentSessions[1].password, "") << "a blob that does not open reads empty";

  // Writing again seals the plain password: the text no longer contains it and its value becomes
  // binary, which still reads back as the same password.
  ASSERT_TRUE(WriteRecentSessions(state, store, secrets_));
  EXPECT_EQ(ReadText(store_path_).find("plain-old-pw"), std::string::npos);
  RegistryStore reread(store_path_);
  ASSERT_TRUE(reread.Load());
  EXPECT_EQ(reread.Get(kRegistryKey, "RECENT_SESSION_PASSWORD_0")->kind,
            RegistryValue::Kind::kBinary);
  BuilderState next;
  ReadRecentSessions(next, reread, secrets_);
  EXPECT_EQ(next.recentSessions[0].password, "plain-old-pw");
}

TEST_F(RecentSessionsTest, WithoutAUsableKeyThePasswordIsDroppedNotWrittenPlain) {
  // The box does not use a key file that others can read. The password is then written as an empty
  // binary value, and the write still reports success.
  const auto key = folder_ / "exposed.key";
  WriteText(key, std::string(32, 'k'));
  std::filesystem::permissions(key, std::filesystem::perms::owner_read |
                                        std::filesystem::perms::owner_write |
                                        std::filesystem::perms::others_read);
  BuilderState state;
  AddRecentSession(state, "ftp.example.net", "deploy", "S3cr3t-Pa55", "/pkg", true);
  RegistryStore store(store_path_);
  ASSERT_TRUE(WriteRecentSessions(state, store, SecretBox(key)));
  EXPECT_EQ(ReadText(store_path_).find("S3cr3t"), std::string::npos);
  EXPECT_NE(ReadText(store_path_).find("\"RECENT_SESSION_PASSWORD_0\"=hex:\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace builder::core
