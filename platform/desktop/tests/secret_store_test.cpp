/*
 * Tests SecretBox, which seals secrets with a key kept in a file: a round trip whose blob hides
 * the text, the mode of the key file and of the folders it makes, refusal of changed, cut or
 * foreign blobs, and refusal of a key file others can read.
 */
#include "platform/desktop/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace platform::desktop {
namespace {

class SecretBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::filesystem::path(::testing::TempDir()) /
        ("secret_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(folder_);
  }
  std::filesystem::path folder_;
};

TEST_F(SecretBoxTest, SealsAndOpensUnderAPrivateKeyFile) {
  // Neither the key file nor its folder exists yet; the first Protect creates them.
  SecretBox box(folder_ / "cfg" / "secret.key");
  const auto blob = box.Protect("hunter2 secret");
  ASSERT_TRUE(blob);
  const std::string as_text(blob->begin(), blob->end());
  // The plain text must not show anywhere in the sealed bytes.
  EXPECT_EQ(as_text.find("hunter2"), std::string::npos);
  EXPECT_EQ(box.Unprotect(*blob), "hunter2 secret");

  struct stat info {};
  ASSERT_EQ(::stat((folder_ / "cfg" / "secret.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Two seals of the same secret differ (fresh nonce).
  EXPECT_NE(*box.Protect("hunter2 secret"), *blob);
  // An empty secret also survives the round trip.
  EXPECT_EQ(box.Unprotect(*box.Protect("")), "");
}

TEST_F(SecretBoxTest, AFolderItMakesIsPrivateAnExistingOneKeepsItsMode) {
  std::filesystem::create_directories(folder_ / "shared");
  // perms::all is 0777, so the check below shows that SecretBox leaves an existing folder's mode
  // alone.
  std::filesystem::permissions(folder_ / "shared", std::filesystem::perms::all);
  ASSERT_TRUE(SecretBox(folder_ / "shared" / "secret.key").Protect("x"));
  EXPECT_EQ(std::filesystem::status(folder_ / "shared").permissions(), std::filesystem::perms::all);
  ASSERT_TRUE(SecretBox(folder_ / "made" / "secret.key").Protect("x"));
  EXPECT_EQ(std::filesystem::status(folder_ / "made").permissions(),
            std::filesystem::perms::owner_all);
}

TEST_F(SecretBoxTest, TamperedCutOrForeignBlobsDoNotOpen) {
  SecretBox box(folder_ / "a.key");
  SecretBox other(folder_ / "b.key");
  auto blob = *box.Protect("password");
  // Each box has its own key file, so a blob sealed with a.key must not open with b.key.
  EXPECT_FALSE(other.Unprotect(blob)) << "another user's key";
  auto flipped = blob;
  // One flipped bit at byte 20 must make the blob fail to open.
  flipped[20] ^= 1;
  EXPECT_FALSE(box.Unprotect(flipped));
  // Dropping the last byte and keeping only three bytes must both fail.
  EXPECT_FALSE(box.Unprotect(std::span(blob).first(blob.size() - 1)));
  EXPECT_FALSE(box.Unprotect(std::span(blob).first(3)));
}

TEST_F(SecretBoxTest, AKeyFileOthersCanReadIsRefused) {
  const auto key = folder_ / "secret.key";
  SecretBox box(key);
  const auto blob = *box.Protect("password");
  // Once the group may read the key file, the box neither opens nor seals anything.
  std::filesystem::permissions(key, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  EXPECT_FALSE(box.Unprotect(blob));
  EXPECT_FALSE(box.Protect("x"));
}

}  // namespace
}  // namespace platform::desktop
