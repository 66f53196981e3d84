/*
 * Checks how the signing secret is loaded from a data directory, by running the real loader
 * against files in a temporary one and then looking at text, modes and inodes. Each load builds a
 * settings store and passes it on with the directory. A non-empty string under `jwt_secret` in
 * settings.json wins and is moved to the credential file; failing that, a non-empty credential
 * file is used, and failing that, a new secret is generated and stored. Input that can't be read
 * has to end in an exception with the settings file unchanged.
 */
#include "server/credentials.h"

#include "config/settings_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <system_error>

using namespace quillmarsh;
namespace credentials = server::credentials;
using test::read_file;
using test::write_file;

namespace {

// Lowercase hex only, 64 digits, which is the length of 32 bytes written as hex.
const std::regex GENERATED_SECRET("^[0-9a-f]{64}$");

// Uses lstat, so a symbolic link would be described itself and not followed to its target. A
// failed call is only recorded: the zeroed struct is still returned, and the caller's comparison
// goes on with mode 0 and inode 0.
struct stat stat_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0700 also fails when one of those is set.
unsigned mode_of(const std::filesystem::path& path) { return stat_of(path).st_mode & 07777; }

// A rewrite goes through a rename, so a file that was not written keeps its inode.
ino_t inode_of(const std::filesystem::path& path) { return stat_of(path).st_ino; }

class CredentialsTest : public ::testing::Test {
 protected:
  std::filesystem::path secret_file() const { return dir_ / ".credentials" / "jwt-signing-secret"; }
  std::filesystem::path settings_file() const { return dir_ / "settings.json"; }
  nlohmann::json settings() const { return nlohmann::json::parse(read_file(settings_file())); }

  // Puts a credential in place with exact modes. The chmod calls make the result independent of
  // the umask, so a later load finds nothing to tighten.
  void store_credential(const std::string& content) {
    std::filesystem::create_directories(secret_file().parent_path());
    ::chmod(secret_file().parent_path().c_str(), 0700);
    write_file(secret_file(), content);
    ::chmod(secret_file().c_str(), 0600);
  }

  // Builds a new store for each call, so a second call acts like a second start: what it knows
  // must come from disk.
  std::string load() {
    config::SettingsStore settings(dir_.path());
    return credentials::load_signing_secret(dir_.path(), settings);
  }

  // Googletest makes a new fixture object for each test, but the loops inside a test share this
  // directory and have to reset the files they depend on.
  test::TempDir dir_;
};

}  // namespace

TEST_F(CredentialsTest, FreshDirectoryGetsAPrivateGeneratedSecret) {
  auto secret = load();
  EXPECT_TRUE(std::regex_match(secret, GENERATED_SECRET)) << secret.size();
  EXPECT_EQ(read_file(secret_file()), secret);
  EXPECT_EQ(mode_of(secret_file().parent_path()), 0700u);
  EXPECT_EQ(mode_of(secret_file()), 0600u);
  // With no legacy value to remove, the load must not create a settings file either.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_NE(credentials::generate_secret(), credentials::generate_secret());
}

TEST_F(CredentialsTest, SecondStartYieldsTheSameSecretAndWritesNothing) {
  write_file(settings_file(), R"({"library_uuid":"u"})");
  auto first = load();
  const auto secret_inode = inode_of(secret_file());
  const auto settings_inode = inode_of(settings_file());

  EXPECT_EQ(load(), first);
  EXPECT_EQ(inode_of(secret_file()), secret_inode);
  EXPECT_EQ(inode_of(settings_file()), settings_inode);
  // The compact spacing is a second sign that nothing was rewritten, since a rewrite would come
  // out indented.
  EXPECT_EQ(read_file(settings_file()), R"({"library_uuid":"u"})");
}

TEST_F(CredentialsTest, LegacySettingsSecretMovesIntoTheCredentialFile) {
  // The order matters: the first round needs a directory with no credential, and it leaves one
  // behind. The second round stores a different secret, which shows that the legacy value wins
  // over the credential file.
  for (bool credential_exists : {false, true}) {
    SCOPED_TRACE(credential_exists);
    if (credential_exists) store_credential("something-else");
    write_file(settings_file(), R"({"zeta":1,"jwt_secret":"legacy secret","alpha":{"b":2,"a":[1]}})");

    EXPECT_EQ(load(), "legacy secret");
    EXPECT_EQ(read_file(secret_file()), "legacy secret");
    EXPECT_EQ(mode_of(secret_file()), 0600u);
    // The rewrite sorts the keys at every level, indents by two blanks and ends without a newline,
    // so `zeta` moves behind `alpha`.
    EXPECT_EQ(read_file(settings_file()),
              "{\n  \"alpha\": {\n    \"a\": [\n      1\n    ],\n    \"b\": 2\n  },\n  \"zeta\": 1\n}");
  }
}

TEST_F(CredentialsTest, UnusableLegacyValuesAreRemovedButNotUsed) {
  // Raw JSON fragments, spliced unquoted into the document below. None of them is a non-empty
  // string.
  const std::string values[] = {R"("")", "5", "null", R"({"k":"v"})", "false"};
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    for (bool credential_exists : {true, false}) {
      // The round before leaves a credential file, which would otherwise be picked up in the round
      // that expects a generated secret.
      std::filesystem::remove_all(secret_file().parent_path());
      if (credential_exists) store_credential("stored-secret");
      write_file(settings_file(), R"({"keep":true,"jwt_secret":)" + value + "}");

      auto secret = load();
      if (credential_exists)
        EXPECT_EQ(secret, "stored-secret");
      else
        EXPECT_TRUE(std::regex_match(secret, GENERATED_SECRET));
      EXPECT_EQ(read_file(secret_file()), secret);
      EXPECT_EQ(settings(), nlohmann::json::parse(R"({"keep":true})"));
    }
  }
}

TEST_F(CredentialsTest, StoredSecretIsUsedExactlyAsWritten) {
  // The trailing newline is part of the secret; trimming it would change the signing key.
  store_credential("hand made\n");
  EXPECT_EQ(load(), "hand made\n");

  // An empty file counts as no secret, so it is replaced and not used as an empty key.
  store_credential("");
  auto replaced = load();
  EXPECT_TRUE(std::regex_match(replaced, GENERATED_SECRET));
  EXPECT_EQ(read_file(secret_file()), replaced);
}

TEST_F(CredentialsTest, UnreadableInputsStopTheLoad) {
  // The bytes 0xff and 0xfe can't occur anywhere in UTF-8.
  store_credential("\xff\xfe not utf-8");
  try {
    load();
    ADD_FAILURE() << "a credential file that is not UTF-8 was accepted";
  } catch (const credentials::InvalidCredentialData& e) {
    EXPECT_NE(std::string(e.what()).find("valid UTF-8"), std::string::npos) << e.what();
  }
  // Must go before the cases below, which check that a failed load has created no credential file.
  std::filesystem::remove(secret_file());

  struct Case {
    std::string settings;
    std::string message_part;
  };
  // An empty settings file is a parse error, unlike an absent one, which the load accepts.
  const Case cases[] = {
      {"[]", "settings.json is not a JSON object"},
      {"\"text\"", "settings.json is not a JSON object"},
      {"", "parse error"},
      {"{\"a\":", "parse error"},
      {"{\"a\":\"\xff\"}", "valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    write_file(settings_file(), c.settings);
    try {
      load();
      ADD_FAILURE() << "the load did not fail";
    } catch (const config::SettingsFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    // Nothing was made on the way to the failure.
    EXPECT_FALSE(std::filesystem::exists(secret_file()));
    EXPECT_EQ(read_file(settings_file()), c.settings);
  }
}

TEST_F(CredentialsTest, WideModesAreTightenedWithAWarningThatNeverShowsTheSecret) {
  const std::string secret = "do-not-print-me";
  store_credential(secret);
  ::chmod(secret_file().parent_path().c_str(), 0755);
  ::chmod(secret_file().c_str(), 0644);

  // Starts after the setup, so the captured lines come from the load.
  test::LogCapture logs;
  EXPECT_EQ(load(), secret);
  EXPECT_EQ(mode_of(secret_file().parent_path()), 0700u);
  EXPECT_EQ(mode_of(secret_file()), 0600u);

  auto dir_lines = logs.matching(secret_file().parent_path().string() + " from 0755");
  auto file_lines = logs.matching(secret_file().string() + " from 0644");
  // Stops the test here on a wrong count, as the checks below index the first line.
  ASSERT_EQ(dir_lines.size(), 1u);
  ASSERT_EQ(file_lines.size(), 1u);
  EXPECT_EQ(dir_lines[0].level, spdlog::level::warn);
  EXPECT_EQ(dir_lines[0].target, "quillmarsh_lib::server::credentials");
  EXPECT_TRUE(dir_lines[0].message.starts_with("[Server] "));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;

  // Modes already private (or narrower) are left alone and not reported.
  ::chmod(secret_file().c_str(), 0400);
  // Drops the earlier warnings, so that the empty log below speaks for the second load alone.
  logs.clear();
  EXPECT_EQ(load(), secret);
  EXPECT_EQ(mode_of(secret_file()), 0400u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(CredentialsTest, FileOperations) {
  // An absent file gives nullopt and an empty one gives an empty string; callers can tell the two
  // apart.
  EXPECT_EQ(credentials::read_secret_file(secret_file()), std::nullopt);
  store_credential("");
  EXPECT_EQ(credentials::read_secret_file(secret_file()), "");
  EXPECT_THROW(credentials::read_secret_file(dir_.path()), std::system_error);  // a directory cannot be read

  // The parent directory doesn't exist yet; the write has to create it, with mode 0700.
  credentials::write_secret_file(dir_ / "fresh" / "secret", "abc");
  EXPECT_EQ(mode_of(dir_ / "fresh"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "fresh" / "secret"), 0600u);
  EXPECT_NO_THROW(credentials::verify_stored_secret(dir_ / "fresh" / "secret", "abc"));

  // A failed check names neither the expected nor the stored text.
  for (const auto& [path, expected] :
       {std::pair{dir_ / "fresh" / "secret", std::string("abcd")}, std::pair{dir_ / "fresh" / "gone", std::string("abc")}}) {
    try {
      credentials::verify_stored_secret(path, expected);
      ADD_FAILURE() << "verification passed";
    } catch (const credentials::InvalidCredentialData& e) {
      EXPECT_STREQ(e.what(), "stored signing credential could not be verified");
    }
  }
}

TEST_F(CredentialsTest, LegacyRemovalWritesOnlyWhenTheKeyIsThere) {
  config::SettingsStore store(dir_.path());
  // With no document there is nothing to remove, and no file may appear.
  credentials::remove_legacy_settings_secret(store, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));

  write_file(settings_file(), R"({"a":1})");
  const auto inode = inode_of(settings_file());
  credentials::remove_legacy_settings_secret(store, nlohmann::json::parse(R"({"a":1})"));
  EXPECT_EQ(inode_of(settings_file()), inode);

  // The rewrite starts from the file as it is now, so a member written since
  // the document was read survives.
  auto document = nlohmann::json::parse(R"({"a":1,"jwt_secret":"s"})");
  write_file(settings_file(), R"({"a":1,"jwt_secret":"s","library_uuid":"u"})");
  credentials::remove_legacy_settings_secret(store, document);
  EXPECT_EQ(settings(), nlohmann::json::parse(R"({"a":1,"library_uuid":"u"})"));
}
