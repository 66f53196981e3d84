// Credential files: their exact text, how they read back, the reference
// rule, and the file's place and modes.
#include "online/credentials.h"

#include "server/app_error.h"
#include "support/temp_dir.h"
#include "util/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace quillmarsh::online {
namespace {

namespace fs = std::filesystem;

// Permission bits of the path itself: lstat does not follow a link, so a link in place of the file
// would show its own mode. The mask drops the file type but keeps setuid, setgid and sticky, so a
// comparison with 0600 also fails on one of those. If lstat fails, the expectation records it and
// the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(OnlineCredentials, TheTextIsCompactWithTheKindFirstAndOnlyJsonEscapes) {
  struct Case {
    const char* name;
    StoredCredential credential;
    std::string text;
  };
  const Case cases[] = {
      {"plain", {"bearer", "tok"}, R"({"auth_kind":"bearer","secret":"tok"})"},
      {"quotes and backslashes", {"api_key_header", "a\"b\\c"}, R"({"auth_kind":"api_key_header","secret":"a\"b\\c"})"},
      {"control characters", {"bearer", "a\nb\tc\x01"}, R"({"auth_kind":"bearer","secret":"a\nb\tc\u0001"})"},
      {"UTF-8 left as it is", {"bearer", "clé/ü"}, R"({"auth_kind":"bearer","secret":"clé/ü"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_credential_text(c.credential), c.text);
    const auto back = read_credential_text(c.text);
    // Stops the test here when nothing was read, because the next lines dereference the optional.
    ASSERT_TRUE(back);
    EXPECT_EQ(back->auth_kind, c.credential.auth_kind);
    EXPECT_EQ(back->secret, c.credential.secret);
  }
}

// Reading is looser than writing in member order, extra members and outer white space, but both
// members must be present and be strings, and nothing may follow the object. A text that breaks
// this gives an empty optional, not an exception.
TEST(OnlineCredentials, StoredTextsReadAsTheRulesSay) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> secret;  // what reads, or nothing
  };
  const Case cases[] = {
      {"members in another order", R"({"secret":"s","auth_kind":"bearer"})", "s"},
      {"other members ignored", R"({"auth_kind":"bearer","secret":"s","note":[1,2]})", "s"},
      {"white space around", " \n{\"auth_kind\":\"bearer\",\"secret\":\"s\"}\n", "s"},
      {"the secret missing", R"({"auth_kind":"bearer"})", std::nullopt},
      {"the kind missing", R"({"secret":"s"})", std::nullopt},
      {"the secret a number", R"({"auth_kind":"bearer","secret":5})", std::nullopt},
      {"the kind null", R"({"auth_kind":null,"secret":"s"})", std::nullopt},
      {"something after", R"({"auth_kind":"bearer","secret":"s"}x)", std::nullopt},
      {"not an object", R"(["bearer","s"])", std::nullopt},
      {"not JSON", "auth_kind=bearer", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_credential_text(c.text);
    // After this assertion both optionals are filled or both are empty, so testing one of them is
    // enough before dereferencing the two.
    ASSERT_EQ(read.has_value(), c.secret.has_value());
    if (read) {
      EXPECT_EQ(read->secret, *c.secret);
    }
  }
}

TEST(OnlineCredentials, AReferenceIsAFreshUuidWithTheJsonSuffix) {
  // The third group must start with 4 (the UUID version) and the fourth with 8, 9, a or b (the
  // variant). Length: 32 hex digits and 4 hyphens make 36, and ".json" brings it to 41.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.json");
  const std::string first = new_credential_ref();
  const std::string second = new_credential_ref();
  EXPECT_EQ(first.size(), 41u);
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_NE(first, second);
}

TEST(OnlineCredentials, AWrittenCredentialIsAPrivateFileInAPrivateFolder) {
  test::TempDir data;
  const std::string reference = new_credential_ref();
  // A folder that exists with wider modes is narrowed on the write.
  fs::create_directories(data / "online-credentials");
  // The modes are set explicitly because those of a newly created folder depend on the umask of
  // whoever runs the test.
  fs::permissions(data / "online-credentials", fs::perms(0755));
  write_stored_credential(data.path(), reference, {"bearer", "tok"});
  const fs::path file = data / "online-credentials" / reference;
  EXPECT_EQ(test::read_file(file), R"({"auth_kind":"bearer","secret":"tok"})");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(data / "online-credentials"), 0700u);
  // Nothing else is left beside it.
  std::size_t entries = 0;
  // Counts direct entries only. A temporary file left over from the write would make this 2.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(data / "online-credentials")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(OnlineCredentials, RefusedReferencesWriteNothing) {
  test::TempDir data;
  // The length 3 is needed for the last entry: without it the string would end at the null byte
  // and become a plain "a".
  for (const std::string& reference : std::vector<std::string>{"", ".", "..", "a/b", "a/", "./a", std::string("a\0b", 3)}) {
    SCOPED_TRACE(reference);
    try {
      write_stored_credential(data.path(), reference, {"bearer", "tok"});
      // Reached only if no exception came. It records a failure without leaving the loop, so the
      // remaining references are still tried.
      ADD_FAILURE() << "written";
    } catch (const server::AppError& error) {
      EXPECT_EQ(error.status(), 500);
      EXPECT_EQ(error.message(), "Invalid credential reference");
    }
  }
  EXPECT_FALSE(fs::exists(data / "online-credentials" / "b"));
  EXPECT_FALSE(fs::exists(data / "a"));
}

// The folder's path is taken by a file, so the write has to report the failure as a server error
// with the IO prefix instead of replacing the file or returning quietly.
TEST(OnlineCredentials, AFolderThatCannotBeMadeIsAnIoError) {
  test::TempDir data;
  // A plain file where the folder belongs: no folder can be made there,
  // whoever runs the test.
  test::write_file(data / "online-credentials", "not a folder");
  try {
    write_stored_credential(data.path(), new_credential_ref(), {"bearer", "tok"});
    ADD_FAILURE() << "written";
  } catch (const server::AppError& error) {
    EXPECT_EQ(error.status(), 500);
    EXPECT_TRUE(error.message().starts_with("IO error: ")) << error.message();
    // The secret must not appear in the message. The reference cannot cause a false match, since
    // it holds only hex digits, hyphens and ".json".
    EXPECT_EQ(error.message().find("tok"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillmarsh::online
