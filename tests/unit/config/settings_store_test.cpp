/*
 * Exercises a settings store that keeps the JSON document of settings.json in memory. Readers
 * answer from that copy, while an update reads the file afresh, applies the caller's change,
 * writes the result and then tells subscribers; a reload takes in edits made outside the store.
 * The tests also pin down how defaults fill in for absent members, how a file that cannot be read
 * blocks writes until it is repaired, and how writers on separate stores share one file. Each test
 * works in its own temporary directory.
 */
#include "config/settings_store.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
using config::SettingsStore;
using nlohmann::json;
using test::read_file;
using test::write_file;

namespace {

// A failed stat marks the test as failed but does not stop it; the caller then gets a zeroed
// struct.
struct stat stat_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

// Indexing creates the "network" object if the document lacks it and leaves its other members
// alone.
void set_port(json& document, int port) { document["network"]["local_port"] = port; }

}  // namespace

TEST(SettingsStore, AWriteReachesSubscribersAndReadersWithoutAFileRead) {
  test::TempDir dir;
  write_file(dir / "settings.json", R"({"library_uuid": "u", "network": {"local_port": 9001}})");
  ::chmod((dir / "settings.json").c_str(), 0644);
  SettingsStore settings(dir.path());
  EXPECT_EQ(settings.file_reads(), 1u);
  EXPECT_EQ(settings.network().local_port, 9001);

  std::vector<json> seen;
  // The listener calls back into the store, so an update must not hold a lock that document()
  // needs while it notifies. It runs before update() returns, which is why the checks below need
  // no waiting. The vector is declared before the subscription and so outlives it.
  auto subscription = settings.subscribe([&](const json& document) {
    // Readers already see what the listener is told.
    EXPECT_EQ(settings.document(), document);
    seen.push_back(document);
  });

  EXPECT_TRUE(settings.update([](json& document) { set_port(document, 9002); }));
  const json written = {{"library_uuid", "u"}, {"network", {{"local_port", 9002}}}};
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], written);
  EXPECT_EQ(json::parse(read_file(dir / "settings.json")), written);
  // The file started out as 0644, so 0600 shows that the write narrowed its mode. The mask drops
  // the file type bits.
  EXPECT_EQ(stat_of(dir / "settings.json").st_mode & 07777, 0600u);

  // The write read the file once, before changing it; readers read nothing.
  const auto reads = settings.file_reads();
  EXPECT_EQ(reads, 2u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(settings.network().local_port, 9002);
    EXPECT_EQ(settings.document(), written);
    EXPECT_EQ(settings.section("network")["local_port"], 9002);
    EXPECT_EQ(settings.stored(), written);
  }
  EXPECT_EQ(settings.file_reads(), reads);

  // A change that changes nothing writes nothing and tells no one.
  const auto inode = stat_of(dir / "settings.json").st_ino;
  EXPECT_FALSE(settings.update([](json& document) { set_port(document, 9002); }));
  // The same inode shows that no new file was put in its place.
  EXPECT_EQ(stat_of(dir / "settings.json").st_ino, inode);
  EXPECT_EQ(seen.size(), 1u);

  // An ended subscription hears no more.
  subscription.reset();
  EXPECT_TRUE(settings.update([](json& document) { set_port(document, 9003); }));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(settings.network().local_port, 9003);
}

TEST(SettingsStore, AWriteStartsFromTheFileAsItIsNow) {
  test::TempDir dir;
  SettingsStore settings(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
  // A missing file is no error: stored() is empty, the document is an empty object, and
  // construction creates nothing on disk.
  EXPECT_EQ(settings.stored(), std::nullopt);
  EXPECT_EQ(settings.document(), json::object());

  // Members set beside the program survive the next write.
  write_file(dir / "settings.json", R"({"set_by_hand": true})");
  // The edit made outside the store stays unseen until an update or a reload reads the file.
  EXPECT_EQ(settings.document(), json::object());
  settings.update([](json& document) { set_port(document, 9004); });
  EXPECT_EQ(settings.document(), json({{"set_by_hand", true}, {"network", {{"local_port", 9004}}}}));
}

TEST(SettingsStore, AnUnreadableFileIsNeverReplacedAndReadsAsTheDefaults) {
  struct Case {
    std::string content;
    std::string message;  // exact, or a prefix ending in ':' when the parser's words follow
  };
  // In order: an array, a bare string, an object cut off before its closing braces, and an object
  // holding the byte 0xff, which is never valid UTF-8. The last two set local_network_enabled to
  // true, so reading false below shows that nothing is salvaged from a bad file.
  const std::vector<Case> cases{
      {"[]", "settings.json is not a JSON object"},
      {R"("text")", "settings.json is not a JSON object"},
      {R"({"network": {"local_network_enabled": true)", "Failed to parse "},
      {"{\"network\": {\"local_network_enabled\": true}, \"x\": \"\xff\"}", "Failed to read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    test::TempDir dir;
    write_file(dir / "settings.json", c.content);
    SettingsStore settings(dir.path());
    int told = 0;
    auto subscription = settings.subscribe([&](const json&) { ++told; });
    auto expect_refusal = [&](const std::function<void()>& attempt) {
      try {
        attempt();
        ADD_FAILURE() << "no refusal";
      } catch (const config::SettingsFileError& e) {
        const std::string what = e.what();
        // A message with a trailing space is completed with the file's path and compared as a
        // prefix; the others must match in full.
        if (c.message.ends_with(' '))
          EXPECT_TRUE(what.starts_with(c.message + (dir / "settings.json").string())) << what;
        else
          EXPECT_EQ(what, c.message);
      }
    };

    EXPECT_TRUE(settings.unreadable());
    EXPECT_EQ(settings.document(), json::object());
    EXPECT_FALSE(settings.network().local_network_enabled);
    EXPECT_EQ(settings.network().header_timeout_seconds, 30);
    EXPECT_FALSE(settings.family_mode().enabled);
    // section() fills in the defaults, whereas document() above stays an empty object.
    EXPECT_EQ(settings.section("video_playback"), config::default_settings_document()["video_playback"]);
    expect_refusal([&] { (void)settings.stored(); });
    expect_refusal([&] { settings.update([](json& document) { set_port(document, 9005); }); });
    // Unlike stored() and update(), reload() does not throw on a bad file. The document was empty
    // before and stays so, hence no notification.
    settings.reload();
    EXPECT_TRUE(settings.unreadable());
    EXPECT_EQ(read_file(dir / "settings.json"), c.content);
    EXPECT_EQ(told, 0);

    // Once the file reads again, so do the writes.
    write_file(dir / "settings.json", R"({"kept": 1})");
    // No reload is needed first, because the update reads the repaired file itself and clears the
    // unreadable state.
    EXPECT_TRUE(settings.update([](json& document) { set_port(document, 9005); }));
    EXPECT_FALSE(settings.unreadable());
    EXPECT_EQ(settings.document(), json({{"kept", 1}, {"network", {{"local_port", 9005}}}}));
    EXPECT_EQ(told, 1);
  }
}

TEST(SettingsStore, AReloadTakesInTheFileAndTellsSubscribersOfAChange) {
  test::TempDir dir;
  write_file(dir / "settings.json", R"({"family_mode": {"enabled": true}})");
  SettingsStore settings(dir.path());
  std::vector<json> seen;
  auto subscription = settings.subscribe([&](const json& document) { seen.push_back(document); });

  settings.reload();
  // The reload did read the file, as the count of 2 shows, but an equal document is not announced.
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(settings.file_reads(), 2u);

  write_file(dir / "settings.json", R"({"family_mode": {"enabled": true, "auto_lock_on_start": false}})");
  // The file already says false; memory still holds the document without this member, so its
  // default of true applies.
  EXPECT_TRUE(settings.family_mode().auto_lock_on_start);
  settings.reload();
  EXPECT_FALSE(settings.family_mode().auto_lock_on_start);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], json::parse(R"({"family_mode": {"enabled": true, "auto_lock_on_start": false}})"));

  // A file gone bad reads as the defaults from then on.
  write_file(dir / "settings.json", "{");
  settings.reload();
  EXPECT_TRUE(settings.unreadable());
  EXPECT_FALSE(settings.family_mode().enabled);
  // Falling back to an empty document is a change here, because settings had been loaded before,
  // so subscribers are told.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], json::object());
}

TEST(SettingsStore, SectionsLayTheStoredMembersOverTheDefaults) {
  struct Case {
    std::string stored;
    std::string section;
    json expected;
  };
  // Expected values are built from the real defaults, so the cases hold when an unrelated default
  // changes.
  const json playback = config::default_settings_document()["video_playback"];
  json changed = playback;
  changed["auto_advance_delay"] = 9;
  changed["extra"] = {1, 2};
  // Stored objects are merged member by member, but a stored null or array replaces the default
  // section whole. A section without defaults gives just what is stored, or an empty object.
  const std::vector<Case> cases{
      {"{}", "video_playback", playback},
      {R"({"video_playback": {"auto_advance_delay": 9, "extra": [1, 2]}})", "video_playback", changed},
      {R"({"video_playback": null})", "video_playback", nullptr},
      {R"({"video_playback": [1]})", "video_playback", json::array({1})},
      {"{}", "no_defaults", json::object()},
      {R"({"no_defaults": {"a": {"b": 1}}})", "no_defaults", {{"a", {{"b", 1}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " " + c.section);
    test::TempDir dir;
    write_file(dir / "settings.json", c.stored);
    EXPECT_EQ(SettingsStore(dir.path()).section(c.section), c.expected);
  }
  // The merge goes into nested objects: "b" keeps 1 from the first argument, while "c" goes from 2
  // to the second argument's 3.
  EXPECT_EQ(config::merge_settings({{"a", {{"b", 1}, {"c", 2}}}}, {{"a", {{"c", 3}}}}),
            json({{"a", {{"b", 1}, {"c", 3}}}}));
}

// Odd-numbered writers use one store and even-numbered ones the other, each counting up to 20
// under its own key. Reading, changing and writing must therefore be one step across both stores;
// otherwise a stale document could overwrite another writer's last value.
TEST(SettingsStore, ConcurrentWritersKeepEachOthersChanges) {
  test::TempDir dir;
  SettingsStore settings(dir.path());
  // A second store of the same file stands for another writer in the process.
  SettingsStore other(dir.path());
  constexpr int WRITERS = 6;
  constexpr int WRITES = 20;
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    // The writer number is captured by value because the loop variable moves on while the threads
    // run.
    writers.emplace_back([&, w] {
      for (int i = 1; i <= WRITES; ++i)
        (w % 2 ? other : settings).update([&](json& document) { document["writer" + std::to_string(w)] = i; });
    });
  }
  for (auto& writer : writers) writer.join();
  const auto stored = json::parse(read_file(dir / "settings.json"));
  for (int w = 0; w < WRITERS; ++w) EXPECT_EQ(stored["writer" + std::to_string(w)], WRITES) << w;
}

TEST(SettingsStore, ASubscriptionMayOutliveItsStore) {
  // Declared outside the block so that the store is destroyed first; ending the subscription
  // afterwards must not touch the dead store.
  SettingsStore::Subscription subscription;
  {
    test::TempDir dir;
    SettingsStore settings(dir.path());
    subscription = settings.subscribe([](const json&) {});
  }
  subscription.reset();
}
