/*
 * Covers opening a library folder, the UUID stored in its settings.json and the registry that
 * holds the open libraries. Opening creates the folders and the database if needed, runs the
 * migrations and reads the UUID, or makes one and writes it back. Many tests compare settings.json
 * before and after, because the file also holds other members and may be rewritten only when it
 * has no usable UUID. The registry is built around one primary library; further ones are mounted
 * and found by UUID, and a second library with the same UUID replaces the first.
 */
#include "db/library.h"

#include "config/settings_file.h"
#include "db/migrations.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>

using namespace quillmarsh;
using db::library::Library;
using db::library::LibraryRegistry;
using test::read_file;
using test::write_file;

namespace {

// The third group must start with 4, the version, and the fourth with 8, 9, a or b, the four hex
// digits whose top bits are 10. Only lower-case digits match.
const std::regex UUID_V4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// A set makes the comparison independent of the order in which the directory is read. The path
// turns into std::string implicitly, which works where native paths use char, as on POSIX systems.
std::set<std::string> directory_entries(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

}  // namespace

TEST(LibraryOpen, EmptyRootGetsFoldersDatabaseAndUuid) {
  test::TempDir root;
  test::LogCapture logs;
  auto library = Library::open(root.path(), "Local Library");

  EXPECT_EQ(library->name(), "Local Library");
  EXPECT_EQ(library->root(), root.path());
  EXPECT_TRUE(std::regex_match(library->uuid(), UUID_V4)) << library->uuid();
  EXPECT_TRUE(std::filesystem::is_directory(root / "thumbnails"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "directories"));
  // Compares the exact bytes: two spaces of indentation and no newline at the end.
  EXPECT_EQ(read_file(root / "settings.json"), "{\n  \"library_uuid\": \"" + library->uuid() + "\"\n}");

  auto connection = library->pool().get();
  // Every migration of this build, in order, each applied once.
  std::string versions;
  // Builds "1,2,3" and so on from the size of the migration list, so a new migration needs no
  // change here as long as the versions run from 1 without gaps.
  for (std::size_t v = 1; v <= db::migrations::MAIN_MIGRATIONS.size(); ++v)
    versions += (v > 1 ? "," : "") + std::to_string(v);
  EXPECT_EQ(connection->execAndGet("SELECT group_concat(version) FROM schema_version").getString(), versions);
  EXPECT_EQ(logs.matching("[Migration] Applying").size(), db::migrations::MAIN_MIGRATIONS.size());
}

TEST(LibraryOpen, SecondOpenKeepsUuidAndWritesNothing) {
  test::TempDir root;
  // Only the UUID is kept from the first open, so the second one has to find it on disk.
  std::string first_uuid;
  { first_uuid = Library::open(root.path(), "Local Library")->uuid(); }
  auto settings_before = read_file(root / "settings.json");
  auto mtime_before = std::filesystem::last_write_time(root / "settings.json");

  test::LogCapture logs;
  // Another name is passed on purpose: the identity comes from the stored UUID and not from the
  // name.
  auto again = Library::open(root.path(), "Again");
  EXPECT_EQ(again->uuid(), first_uuid);
  EXPECT_EQ(read_file(root / "settings.json"), settings_before);
  // Rewriting the file with the same bytes would pass the content check, so the modification time
  // is compared as well.
  EXPECT_EQ(std::filesystem::last_write_time(root / "settings.json"), mtime_before);
  EXPECT_FALSE(logs.contains("[Migration]"));
}

TEST(LibraryOpen, OtherSettingsMembersSurviveSortedAndIndented) {
  test::TempDir root;
  // The members come unsorted and on one line. The rewrite sorts them at each level, so "alpha"
  // moves ahead of "zeta" and, inside it, "a" ahead of "b".
  write_file(root / "settings.json", R"({"zeta": {"b": 1, "a": [1, 2]}, "alpha": "x", "library_uuid": ""})");
  auto library = Library::open(root.path(), "L");
  EXPECT_EQ(read_file(root / "settings.json"),
            "{\n  \"alpha\": \"x\",\n  \"library_uuid\": \"" + library->uuid() +
                "\",\n  \"zeta\": {\n    \"a\": [\n      1,\n      2\n    ],\n    \"b\": 1\n  }\n}");
  // Nothing but the document itself is left beside it.
  EXPECT_EQ(directory_entries(root.path()),
            (std::set<std::string>{"directories", "library.db", "library.db-shm", "library.db-wal", "settings.json",
                                   "thumbnails"}));
}

TEST(LibraryOpen, StoredUuidValues) {
  struct Case {
    const char* stored;
    bool kept;
  };
  // The first field is raw JSON text. A number, null or an object is replaced by a new UUID, while
  // strings such as "ABC" are kept although they do not have the form of a UUID.
  for (const auto& [stored, kept] : {Case{R"("")", false}, Case{"5", false}, Case{"null", false},
                                     Case{R"({"x":1})", false}, Case{R"("not-a-uuid")", true},
                                     Case{R"("ABC")", true}}) {
    SCOPED_TRACE(stored);
    test::TempDir root;
    auto text = std::string(R"({"library_uuid": )") + stored + "}";
    write_file(root / "settings.json", text);
    // This has to run before the open, which writes a new UUID into the file when the stored one
    // is not kept; afterwards a value would be found in every case.
    const auto read_only = quillmarsh::db::library::read_library_uuid(root.path());
    EXPECT_EQ(read_file(root / "settings.json"), text);  // reading never writes
    auto library = Library::open(root.path(), "L");
    EXPECT_EQ(read_only.has_value(), kept);
    if (read_only) {
      EXPECT_EQ(*read_only, library->uuid());
    }
    if (kept) {
      // Parsing strips the JSON quotes from the stored text, so "ABC" in quotes is compared as
      // plain ABC.
      EXPECT_EQ(library->uuid(), nlohmann::json::parse(stored).get<std::string>());
      EXPECT_EQ(read_file(root / "settings.json"), text);
    } else {
      EXPECT_TRUE(std::regex_match(library->uuid(), UUID_V4));
      EXPECT_EQ(nlohmann::json::parse(read_file(root / "settings.json"))["library_uuid"], library->uuid());
    }
  }
}

TEST(LibraryOpen, UnreadableSettingsFailTheOpenAndStayUntouched) {
  struct Case {
    const char* content;
    const char* message;  // exact, or a prefix ending in ':' when the parser's words follow
  };
  // The last case holds the byte 0xff, which never occurs in valid UTF-8. It is reported as a
  // failure to read, while broken JSON is a failure to parse.
  for (const auto& [content, message] : {Case{"[]", "settings.json is not a JSON object"},
                                         Case{R"("text")", "settings.json is not a JSON object"},
                                         Case{"{\"a\": ", "Failed to parse "},
                                         Case{"not json at all", "Failed to parse "},
                                         Case{"{\"a\": \"\xff\"}", "Failed to read "}}) {
    SCOPED_TRACE(content);
    test::TempDir root;
    write_file(root / "settings.json", content);
    // The exception is caught by hand because its text is examined; EXPECT_THROW would check the
    // type only.
    try {
      Library::open(root.path(), "L");
      FAIL() << "open should fail";
    } catch (const config::SettingsFileError& e) {
      std::string what = e.what();
      // A trailing space marks a prefix: the settings path must follow it, and the rest of the
      // message is left open. Without the space, the whole message has to match.
      if (std::string(message).ends_with(' ')) {
        EXPECT_TRUE(what.starts_with(message + (root / "settings.json").string())) << what;
      } else {
        EXPECT_EQ(what, message);
      }
    }
    // A file that cannot be understood still belongs to the user, so a failed open must not
    // replace it with a fresh one.
    EXPECT_EQ(read_file(root / "settings.json"), content);
  }
}

TEST(LibraryOpen, MissingRootFailsAndCreatesNothing) {
  test::TempDir parent;
  auto root = parent / "gone";
  try {
    Library::open(root, "L");
    FAIL() << "open should fail";
  } catch (const db::library::LibraryError& e) {
    EXPECT_EQ(std::string(e.what()), "Library path does not exist: " + root.string());
  }
  // Opening makes the folders inside a root but never the root itself, so a mistyped path leaves
  // no empty library behind.
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(LibraryUuid, MadeUuidsAreVersionFourWithTheRfcVariant) {
  test::TempDir root;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    // Without the removal, each later round would read back the first UUID and the set would end
    // with 1 entry instead of 200. In the first round there is no file yet, which remove accepts.
    std::filesystem::remove(root / "settings.json");
    auto uuid = db::library::read_or_create_library_uuid(root.path());
    ASSERT_EQ(uuid.size(), 36u);
    ASSERT_TRUE(std::regex_match(uuid, UUID_V4)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(LibraryRegistryTest, PrimaryLookupsMountingAndReplacement) {
  test::TempDir a, b, c;
  auto primary = Library::open(a.path(), "Local Library");
  LibraryRegistry registry(primary);

  EXPECT_EQ(registry.get_library("primary"), primary);
  EXPECT_EQ(registry.get_library(primary->uuid()), primary);
  EXPECT_TRUE(registry.is_mounted("primary"));
  EXPECT_TRUE(registry.is_mounted(primary->uuid()));
  // The primary answers to two keys, "primary" and its UUID, and can be unmounted through neither.
  EXPECT_FALSE(registry.unregister_mounted("primary"));
  EXPECT_FALSE(registry.unregister_mounted(primary->uuid()));
  EXPECT_EQ(registry.get_library("nope"), nullptr);
  EXPECT_FALSE(registry.is_mounted("nope"));

  auto first = Library::open(b.path(), "First");
  // Gives the third folder the UUID of the second before it is opened, so that two separate
  // libraries share one identity, as a copied folder would.
  write_file(c / "settings.json", R"({"library_uuid": ")" + first->uuid() + R"("})");
  auto second = Library::open(c.path(), "Second");
  ASSERT_EQ(second->uuid(), first->uuid());

  EXPECT_EQ(registry.register_mounted(first), first->uuid());
  // The second library takes over the slot of the first, so the list below has two entries and not
  // three.
  EXPECT_EQ(registry.register_mounted(second), first->uuid());
  auto all = registry.all_libraries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], primary);
  EXPECT_EQ(all[1], second);
  // The list was fetched after the replacement and does not hold the old library, so this local
  // pointer must be its last owner.
  EXPECT_EQ(first.use_count(), 1);  // the registry let the replaced library go

  auto handle = registry.get_library(second->uuid());
  EXPECT_TRUE(registry.unregister_mounted(second->uuid()));
  // Unmounting twice is harmless; the second call reports that there was nothing to remove.
  EXPECT_FALSE(registry.unregister_mounted(second->uuid()));
  EXPECT_FALSE(registry.is_mounted(second->uuid()));
  // An earlier handle keeps a working library.
  EXPECT_NO_THROW(handle->pool().get()->exec("SELECT 1"));
}
