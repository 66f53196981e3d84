// The paired servers' credentials, through the dispatcher and the real
// libsecret, against a real gnome-keyring-daemon on a private session bus.
#include "commands/credential_store.h"
#include "commands/dispatcher.h"

#include "app/runtime.h"
#include "app/state.h"
#include "support/fake_shell.h"
#include "support/scoped_env.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace quillmarsh;
using Json = nlohmann::json;

namespace {

// Attribute names and values in turn, the form in which secret-tool takes them on its command
// line. The tests that plant or look up the entry from outside use these same four words, so they
// meet the commands' entry only while the attributes here equal those the store under test uses.
const std::vector<std::string> ENTRY = {"service", "com.quillmarsh.app", "account", "paired-server-credentials"};

// Counts the writes that reach the secret store behind it.
struct CountingStore : commands::SecretStore {
  explicit CountingStore(std::shared_ptr<commands::SecretStore> inner) : inner(std::move(inner)) {}
  std::optional<std::string> read() override { return inner->read(); }
  void write(const std::string& secret) override {
    // Counted before the inner store is called, so a write that then throws has still been
    // counted.
    ++writes;
    inner->write(secret);
  }
  std::shared_ptr<commands::SecretStore> inner;
  // Atomic because the commands may run on the runtime's threads while the test reads the count on
  // its own.
  std::atomic<int> writes{0};
};

// An object of `members` members whose compact text is `bytes` long.
Json object_of(std::size_t members, std::size_t bytes) {
  // Members are named s000, s001 and so on, each an empty object. With `bytes` at 0 no padding is
  // added and the object has just these members; with padding, "p" comes on top of them.
  Json object = Json::object();
  for (std::size_t i = 0; i < members; ++i) object[fmt::format("s{:03}", i)] = Json::object();
  const auto base = object.dump().size();
  if (bytes > base) {
    // One more member "p":"<padding>" costs 7 bytes and its padding (and a comma when others precede it).
    const std::size_t overhead = members ? 7 : 6;
    // For one member the base is {"s000":{}}, 11 bytes, so 262,144 needs 262,144 - 11 - 7 =
    // 262,126 letters. The subtraction is unsigned: `bytes` must be no more than the base, or at
    // least the base plus the overhead.
    object["p"] = std::string(bytes - base - overhead, 'x');
  }
  return object;
}

// The order of the members matters: `dir` comes before `bus`, which lives inside it, and the
// members are destroyed in reverse, so the keyring goes before the bus it was started on.
struct PairedCredentials : ::testing::Test {
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test's body, so no test goes on with an empty
    // bus address.
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  }
  // Runs before the members are destroyed, so the runtime stops while the shell and the keyring
  // still exist. The shell is declared after the runtime and would otherwise go first.
  void TearDown() override { runtime.stop(); }

  // A keyring on the bus, started once a test asks for it.
  test::Keyring& keyring() {
    // Started on demand, because one test needs a bus on which no keyring has been started yet.
    // Later calls return the same daemon.
    if (!keyring_) keyring_ = std::make_unique<test::Keyring>(bus, test::KeyringHome::below(dir / "keyring"));
    EXPECT_TRUE(keyring_->ready()) << "gnome-keyring-daemon did not take the Secret Service's name";
    return *keyring_;
  }
  // A dispatcher with the program's state and the credentials behind `store`.
  void manage(std::shared_ptr<commands::SecretStore> store) {
    shell.state().manage(app::AppState::create(dir / "data", 8790, 2));
    // One object serves all the commands of a test, so what it caches in one call is still there
    // in the next.
    shell.state().manage(std::make_shared<commands::PairedServerCredentials>(std::move(store)));
  }
  std::shared_ptr<test::RecordingResponder> call(const std::string& command, Json args = Json::object()) {
    // Returns without waiting for the answer; the caller waits on the responder. The command gets
    // the runtime's executor to work on.
    return shell.invoke(
        [this](shell::Shell& s, shell::Invocation invocation) {
          return commands::dispatch_command(s, std::move(invocation), runtime.executor());
        },
        command, std::move(args));
  }
  // The answer: the value, or the rejection's text as a JSON string under "error".
  Json answer(const std::string& command, Json args = Json::object()) {
    auto responder = call(command, std::move(args));
    // A command that never answers becomes an ordinary error value after a minute, so the
    // comparison in the test fails and the test does not hang.
    if (!responder->wait(std::chrono::seconds(60))) return Json{{"error", "no answer"}};
    return responder->resolved() ? responder->value() : Json{{"error", responder->error()}};
  }
  // What a process that starts now would load: no cache, the same keyring.
  Json load_afresh() { return commands::PairedServerCredentials().load(); }

  test::TempDir dir;
  test::SessionBus bus{dir / "bus"};
  test::ScopedEnv env;
  lib::AsyncRuntime runtime{2};
  test::FakeShell shell;

 private:
  std::unique_ptr<test::Keyring> keyring_;
};

// Each limit is tried at its last accepted and first refused value. A refused object must leave
// both the write count and the keyring's entry as they were.
TEST_F(PairedCredentials, TheStoreKeepsItsLimitsAndOnlyObjectsReachTheKeyring) {
  keyring();
  auto store = std::make_shared<CountingStore>(commands::system_secret_store());
  manage(store);
  struct Case {
    const char* name;
    Json credentials;
    std::string error;  // empty: stored
  };
  // The cases share one keyring and run in order, so a refused case is checked against what the
  // accepted one before it left there. The 129 members take 1,291 bytes of text, far below the
  // size limit, so the member count alone can refuse them.
  const std::vector<Case> cases{
      {"128 members", object_of(128, 0), ""},
      {"129 members", object_of(129, 0), "Too many paired-server credentials"},
      {"262,144 bytes", object_of(1, 262'144), ""},
      {"262,145 bytes", object_of(1, 262'145), "Paired-server credential store is too large"},
      {"an array", Json::array({1, 2}), "Paired-server credentials must be an object"},
      {"a string", "x", "Paired-server credentials must be an object"},
      {"null", nullptr, "Paired-server credentials must be an object"},
  };
  // The helper's sizes are checked first, since one byte too few or too many would move a case to
  // the other side of its limit.
  ASSERT_EQ(object_of(1, 262'144).dump().size(), 262'144u);
  ASSERT_EQ(object_of(1, 262'145).dump().size(), 262'145u);
  ASSERT_EQ(object_of(129, 0).size(), 129u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count runs on over all the cases, so each is measured from its own start.
    const int writes_before = store->writes;
    const auto before = load_afresh();
    const auto got = answer("store_paired_server_credentials", {{"credentials", c.credentials}});
    if (c.error.empty()) {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(store->writes, writes_before + 1);
      EXPECT_EQ(load_afresh(), c.credentials);
    } else {
      EXPECT_EQ(got, Json({{"error", c.error}}));
      EXPECT_EQ(store->writes, writes_before);
      EXPECT_EQ(load_afresh(), before);
    }
  }
  // A missing key fails while the arguments are decoded and gets that message; a null that is
  // present gets as far as the check for an object.
  EXPECT_EQ(answer("store_paired_server_credentials"),
            Json({{"error", "invalid args `credentials` for command `store_paired_server_credentials`: command "
                            "store_paired_server_credentials missing required key credentials"}}));
}

TEST_F(PairedCredentials, TheEntryIsTheKeyringsAndNoFileIsWritten) {
  auto& ring = keyring();
  manage(commands::system_secret_store());
  // A keyring without the entry loads as an empty object, not as an error.
  EXPECT_EQ(answer("load_paired_server_credentials"), Json::object());
  const Json credentials = {{"srv1", {{"token", "x"}}}};
  EXPECT_EQ(answer("store_paired_server_credentials", {{"credentials", credentials}}), nullptr);

  // secret-tool reads the entry as a separate program, so the attributes and the exact compact
  // text are checked without the code under test.
  auto lookup = ring.secret_tool({"lookup", ENTRY[0], ENTRY[1], ENTRY[2], ENTRY[3]});
  ASSERT_TRUE(lookup.success()) << lookup.err;
  EXPECT_EQ(lookup.out, R"({"srv1":{"token":"x"}})");
  auto search = ring.secret_tool({"search", "--all", ENTRY[0], ENTRY[1], ENTRY[2], ENTRY[3]});
  EXPECT_NE(search.out.find("label = Hollowmere paired-server credentials"), std::string::npos) << search.out;
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / ".credentials" / "paired-server-credentials.json"));
  EXPECT_EQ(answer("load_paired_server_credentials"), credentials);
  EXPECT_EQ(load_afresh(), credentials);
}

TEST_F(PairedCredentials, StoringWhatIsAlreadyStoredWritesNothing) {
  keyring();
  const Json first = {{"a", {{"token", "1"}}}};
  const Json second = {{"a", {{"token", "1"}}}, {"b", {{"token", "2"}}}};
  // Stored past the counting store, so the count still stands at 0 when the managed object first
  // loads.
  commands::PairedServerCredentials().store(first);

  auto store = std::make_shared<CountingStore>(commands::system_secret_store());
  manage(store);
  ASSERT_EQ(answer("load_paired_server_credentials"), first);
  EXPECT_EQ(answer("store_paired_server_credentials", {{"credentials", first}}), nullptr);
  EXPECT_EQ(store->writes, 0);
  EXPECT_EQ(answer("store_paired_server_credentials", {{"credentials", second}}), nullptr);
  EXPECT_EQ(store->writes, 1);
  EXPECT_EQ(answer("store_paired_server_credentials", {{"credentials", second}}), nullptr);
  EXPECT_EQ(store->writes, 1);
  // 1 and 1.0 are different values: the second is written.
  EXPECT_EQ(answer("store_paired_server_credentials", {{"credentials", {{"n", 1}}}}), nullptr);
  // The count goes from 1 to 2 with the integer and to 3 with the floating-point number.
  EXPECT_EQ(answer("store_paired_server_credentials", {{"credentials", {{"n", 1.0}}}}), nullptr);
  EXPECT_EQ(store->writes, 3);
  // Compared as text, because the JSON library's == holds 1 and 1.0 to be equal.
  EXPECT_EQ(load_afresh().dump(), R"({"n":1.0})");
}

TEST_F(PairedCredentials, ASecretThatIsNotJsonIsCorruptUntilReplaced) {
  auto& ring = keyring();
  // The attributes are the commands' own and only the label differs, so the commands find this
  // entry and fail to parse it.
  auto written = ring.secret_tool({"store", "--label=not ours", ENTRY[0], ENTRY[1], ENTRY[2], ENTRY[3]}, "{not json");
  ASSERT_TRUE(written.success()) << written.err;
  manage(commands::system_secret_store());
  const Json corrupt = {{"error", "OS keyring credentials are corrupt"}};
  EXPECT_EQ(answer("load_paired_server_credentials"), corrupt);
  // A failed load leaves nothing cached: the next one asks the keyring again.
  EXPECT_EQ(answer("load_paired_server_credentials"), corrupt);
  const Json credentials = {{"srv", {{"token", "t"}}}};
  // Storing must succeed over an entry that cannot be parsed, or a corrupt one could never be
  // replaced through the commands.
  EXPECT_EQ(answer("store_paired_server_credentials", {{"credentials", credentials}}), nullptr);
  EXPECT_EQ(load_afresh(), credentials);
}

TEST_F(PairedCredentials, ABusWithoutAKeyringMakesBothCommandsFail) {
  // The keyring is deliberately not started here, so nothing on the bus offers the Secret Service.
  manage(commands::system_secret_store());
  const std::string unavailable = "OS credential store is unavailable: ";
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"load_paired_server_credentials", Json::object()},
           {"store_paired_server_credentials", {{"credentials", {{"srv", {{"token", "t"}}}}}}}}) {
    SCOPED_TRACE(command);
    const auto got = answer(command, args);
    ASSERT_TRUE(got.contains("error")) << got.dump();
    const auto text = got["error"].get<std::string>();
    // Just the prefix is fixed; after it there must be some reason, whose wording is left open.
    EXPECT_TRUE(text.starts_with(unavailable) && text.size() > unavailable.size()) << text;
  }
  // Without any session bus the reason differs; the start does not.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  const auto got = answer("load_paired_server_credentials");
  EXPECT_TRUE(got.value("error", "").starts_with(unavailable)) << got.dump();

  // The same process finds a keyring once the bus has one.
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  keyring();
  // The managed object is the one that failed before, so an earlier failure must not be
  // remembered.
  EXPECT_EQ(answer("load_paired_server_credentials"), Json::object());
}

// A secret store that holds every call until the test lets it go.
struct HeldStore : commands::SecretStore {
  // Reports its arrival, then sleeps until released. The wait gives up the mutex, which lets the
  // test take it, and one condition variable serves both directions.
  std::optional<std::string> read() override {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return std::nullopt;
  }
  void write(const std::string&) override {}
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};

TEST_F(PairedCredentials, AKeyringThatWaitsForTheUserDoesNotHoldTheCaller) {
  auto store = std::make_shared<HeldStore>();
  manage(store);
  // If the dispatcher read the store on the calling thread, this call would not return, since the
  // release comes further down.
  auto responder = call("load_paired_server_credentials");
  {
    std::unique_lock lock(store->mutex);
    ASSERT_TRUE(store->changed.wait_for(lock, std::chrono::seconds(30), [&] { return store->entered; }));
    // The test holds the mutex and `released` is still false, so the read cannot have returned: an
    // answer here could not be mere timing.
    EXPECT_FALSE(responder->answered());
    store->released = true;
    store->changed.notify_all();
  }
  // Waits outside the block, because the read needs the mutex back before it can return.
  ASSERT_TRUE(responder->wait());
  EXPECT_EQ(responder->value(), Json::object());
  EXPECT_EQ(responder->answers(), 1);
}

// A secret store that fails as told, for the failures a real keyring gives only at random.
struct FailingStore : commands::SecretStore {
  std::optional<std::string> read() override {
    if (fail_reads) throw Failure("the item is gone");
    return secret;
  }
  void write(const std::string& text) override {
    // Throws before the assignment, so a failed write leaves the old secret in place.
    if (fail_writes) throw Failure("the collection is read-only");
    secret = text;
  }
  std::optional<std::string> secret;
  // Plain flags suffice because the test changes them only between calls that have been answered.
  bool fail_reads = false;
  bool fail_writes = false;
};

TEST_F(PairedCredentials, AFailedReadOrWriteSaysWhyAndKeepsWhatWasCached) {
  auto store = std::make_shared<FailingStore>();
  manage(store);
  store->fail_reads = true;
  EXPECT_EQ(answer("load_paired_server_credentials"),
            Json({{"error", "Could not load OS-protected credentials: the item is gone"}}));
  store->fail_reads = false;
  const Json kept = {{"a", {{"token", "1"}}}};
  // The failed load before this must not stand in the way: with reads working again, the store
  // succeeds and fills the cache.
  EXPECT_EQ(answer("store_paired_server_credentials", {{"credentials", kept}}), nullptr);
  EXPECT_EQ(store->secret, kept.dump());

  store->fail_writes = true;
  EXPECT_EQ(answer("store_paired_server_credentials", {{"credentials", {{"b", {{"token", "2"}}}}}}),
            Json({{"error", "Could not store OS-protected credentials: the collection is read-only"}}));
  EXPECT_EQ(store->secret, kept.dump());
  // The cache still holds the old object: the load answers it without reading.
  store->fail_reads = true;
  EXPECT_EQ(answer("load_paired_server_credentials"), kept);
}

}  // namespace
