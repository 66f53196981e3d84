// Family mode through the real server: the PIN's hash and where it never
// shows, locking and unlocking with the events that tell every open page,
// the configuration that only the host may change and never while locked,
// the lock-out on an injected clock, parallel guesses, and the start-up lock.
#include "server/middleware/access_control.h"
#include "services/accounts/network_pin_limit.h"
#include "services/events.h"
#include "support/eventually.h"
#include "support/test_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Drives family mode over HTTP and compares the answers with the settings file, the lock flag and
// the event channel. The fixture puts both PIN limits, the server's own per-address one and the
// process-wide one over network callers, on a clock that moves only through advance(), so waiting
// times can be checked to the second. Requests with a peer carry a signed token for that address,
// and those without one play the host machine. The last test stands outside the fixture, because
// it needs servers that start with settings already stored.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The tests share no server, but they do share the process-wide network limit, so the constructor
// and destructor both have to reset it. Without that, wrong PINs from one test would count towards
// the ten allowed in the next.
class FamilyMode : public ::testing::Test {
 protected:
  FamilyMode() {
    server_.state().pin_attempts->set_clock([this] { return now_.load(); });
    // The limit over all callers serves the process: every case starts it afresh on its own clock.
    auto& network = services::accounts::network_pin_limit();
    network.reset();
    network.set_clock([this] { return now_.load(); });
  }
  ~FamilyMode() override {
    auto& network = services::accounts::network_pin_limit();
    // The clock installed by the constructor captures this fixture, while the limit outlives it,
    // so it must be taken out before the fixture is gone.
    network.set_clock({});
    network.reset();
  }

  test::HttpResponse post(const std::string& target, const std::string& body,
                          const std::optional<std::string>& peer = std::nullopt) {
    test::Headers headers{{"Content-Type", "application/json"}};
    // The token is signed for the same address that the request claims to come from.
    if (peer) headers["Authorization"] = "Bearer " + token(*peer);
    return server_.request("POST", target, headers, body, peer);
  }
  test::HttpResponse unlock(const std::string& pin, const std::optional<std::string>& peer = std::nullopt) {
    return post("/api/settings/family-mode/unlock", json({{"pin", pin}}).dump(), peer);
  }

  std::string token(const std::string& peer) {
    // An IPv4 address of the local network may also arrive in its IPv6-mapped form. Every other
    // address, the 2001:db8 ones included, gets the public account.
    const bool lan = peer.starts_with("192.168.") || peer.starts_with("::ffff:192.168.");
    const std::string level = lan ? "local_network" : "public";
    const std::int64_t user = lan ? 50 : 51;
    // All peers of one class share a single account, 50 or 51, so the limits tested here can tell
    // callers apart only by address. OR IGNORE lets repeated and parallel calls find the row
    // already there.
    server_.state().libraries.primary()->pool().get()->exec(
        fmt::format("INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
                    "VALUES ({0}, 'user{0}', 'x', '{1}', 1)",
                    user, level));
    // The expiry is taken from the wall clock, not from now_, so moving the test clock does not
    // change the lifetime written into a token.
    server::middleware::access_control::Claims claims{
        user, "user" + std::to_string(user), level, true, std::time(nullptr) + 3600, std::nullopt, std::nullopt,
        std::nullopt};
    return encode_claims(claims, server_.state().jwt_secret);
  }

  // The data of the next "family_mode" event the receiver gets.
  json next_family_event(services::events::EventReceiver& receiver) {
    // Stays null if no such event comes in time, in which case the expectation below has failed
    // too.
    json data;
    EXPECT_TRUE(test::eventually([&] {
      auto result = receiver.try_receive();
      // Anything but a message, such as an empty channel, means polling again.
      if (result.kind != services::events::ReceiveResult::Kind::Message) return false;
      const std::string& message = *result.message;
      // The JSON starts at the first brace; the text before it is skipped. Events of other types
      // are consumed and dropped on the way.
      auto envelope = json::parse(message.substr(message.find('{')));
      if (envelope["type"] != "family_mode") return false;
      data = envelope["data"];
      return true;
    }));
    return data;
  }

  // A separate load and store, not one atomic step, so only one thread may advance the clock at a
  // time.
  void advance(std::chrono::seconds by) { now_ = now_.load() + by; }

  // Atomic because the clock can be read from other threads than the one that advances it.
  // Declared before server_, so it is built first and destroyed last, and the server's clock
  // function never reads a dead member.
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} + 1h};
  test::TestServer server_;
};

TEST_F(FamilyMode, SetLockAndUnlockWithThePinAnnouncingEachChange) {
  // Subscribed before the first change, so that no event can be missed.
  auto receiver = server_.state().events.library.subscribe();
  auto configured = post("/api/settings/family-mode", R"({"enabled":true,"pin":"1234"})");
  ASSERT_EQ(configured.status, 200) << configured.body;
  EXPECT_EQ(configured.body, R"({"auto_lock_on_start":true,"enabled":true,"pin_hash":"set"})");
  const std::string stored = json::parse(read_bytes(server_.data_dir() / "settings.json"))["family_mode"]["pin_hash"];
  EXPECT_TRUE(stored.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << stored;
  // 31 characters of prefix, 22 for a 16-byte salt in unpadded base64, one separator and 43 for a
  // 32-byte hash make 97.
  EXPECT_EQ(stored.size(), 97u);
  EXPECT_EQ(server_.request("GET", "/api/settings").json()["family_mode"]["pin_hash"], "set");
  EXPECT_EQ(server_.request("GET", "/api/settings").body.find(stored), std::string::npos);

  auto locked = post("/api/settings/family-mode/lock", "");
  EXPECT_EQ(locked.body, R"({"is_locked":true,"success":true})");
  // This is the first family_mode event since subscribing, so enabling the mode above must not
  // have announced anything.
  EXPECT_EQ(next_family_event(receiver), json({{"is_locked", true}}));
  EXPECT_TRUE(server_.state().family_mode_locked.load());
  EXPECT_EQ(server_.request("GET", "/api/settings/family-mode").body,
            R"({"auto_lock_on_start":true,"enabled":true,"has_pin":true,"is_locked":true})");

  // Locked with a PIN: configuring cannot lift it, through either route.
  const auto before = read_bytes(server_.data_dir() / "settings.json");
  auto refused = post("/api/settings/family-mode", R"({"enabled":false})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json(), json({{"detail", "Family mode is locked; unlock first"}}));
  // This route answers 200 even though it leaves the section alone, so only the comparison of the
  // file's bytes shows that nothing was changed.
  EXPECT_EQ(post("/api/settings", R"({"family_mode":{"enabled":false,"pin_hash":null}})").status, 200);
  EXPECT_EQ(read_bytes(server_.data_dir() / "settings.json"), before);
  EXPECT_TRUE(server_.state().family_mode_locked.load());

  auto wrong = unlock("9999");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.json(), json({{"detail", "Invalid PIN"}}));
  auto unlocked = unlock("1234");
  EXPECT_EQ(unlocked.body, R"({"is_locked":false,"success":true})");
  EXPECT_EQ(next_family_event(receiver), json({{"is_locked", false}}));
  EXPECT_FALSE(server_.state().family_mode_locked.load());

  // Unlocked, configuring works again; switching off clears the flag and says so.
  post("/api/settings/family-mode/lock", "");
  // Takes the lock's own event off the channel, so that the next one read belongs to switching
  // off.
  next_family_event(receiver);
  // Cleared directly instead of through the unlock route, which would put an event of its own
  // ahead of the one expected below.
  server_.state().family_mode_locked = false;
  auto off = post("/api/settings/family-mode", R"({"enabled":false})");
  EXPECT_EQ(off.body, R"({"auto_lock_on_start":true,"enabled":false,"pin_hash":"set"})");
  EXPECT_EQ(next_family_event(receiver), json({{"is_locked", false}}));
}

TEST_F(FamilyMode, RefusesShortPinsMissingAndDamagedHashesWithoutCountingThem) {
  const auto file = server_.data_dir() / "settings.json";
  const auto before = read_bytes(file);
  auto short_pin = post("/api/settings/family-mode", R"({"enabled":true,"pin":"123"})");
  EXPECT_EQ(short_pin.status, 400);
  EXPECT_EQ(short_pin.json(), json({{"detail", "PIN must be at least 4 characters"}}));
  EXPECT_EQ(read_bytes(file), before);

  // Six wrong PINs would lock the caller out, so eight equal answers show that these attempts are
  // not counted.
  for (int i = 0; i < 8; ++i) {
    auto none = unlock("1234");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.json(), json({{"detail", "No PIN has been configured for family mode"}}));
  }
  ASSERT_EQ(post("/api/settings", "{}").status, 200);
  {
    // A damaged record, written beside the program.
    json document = json::parse(read_bytes(file));
    document["family_mode"] = {{"pin_hash", ""}};
    // The temporary stream closes at the end of this statement, so the reload that follows reads a
    // complete file.
    std::ofstream(file, std::ios::trunc) << document.dump();
    server_.state().settings->reload();
  }
  EXPECT_FALSE(server_.request("GET", "/api/settings/family-mode").json()["has_pin"]);
  // Empty, and a record of the right shape whose one-letter salt no base64 decodes: neither tests a PIN, so
  // neither counts towards a lock-out.
  for (const std::string stored : {"", "$argon2id$v=19$m=19456,t=2,p=1$A$aGFzaGhhc2hoYXNoaGFzaGhhc2g"}) {
    SCOPED_TRACE(stored);
    json document = json::parse(read_bytes(file));
    document["family_mode"] = {{"pin_hash", stored}};
    std::ofstream(file, std::ios::trunc) << document.dump();
    server_.state().settings->reload();
    for (int i = 0; i < 8; ++i) {
      auto damaged = unlock("1234");
      EXPECT_EQ(damaged.status, 500);
      EXPECT_TRUE(damaged.json()["detail"].get<std::string>().starts_with("Invalid stored hash: ")) << damaged.body;
    }
    // No address has an entry at all, which is stricter than merely not being locked out yet.
    EXPECT_EQ(server_.state().pin_attempts->size(), 0u);
  }
}

TEST_F(FamilyMode, WrongPinsLockAnAddressOutOnItsOwnUntilTheStepHasPassed) {
  ASSERT_EQ(post("/api/settings/family-mode", R"({"enabled":true,"pin":"1234"})").status, 200);
  const std::string peer = "203.0.113.9";
  // The sixth wrong PIN still gets the plain refusal; the lock-out shows from the seventh attempt
  // on.
  for (int i = 0; i < 6; ++i) {
    auto wrong = unlock("0000", peer);
    EXPECT_EQ(wrong.status, 403) << i;
    EXPECT_EQ(wrong.json(), json({{"detail", "Invalid PIN"}}));
  }
  // The PIN is right here, so the refusal comes from the lock-out and not from the hash check.
  auto refused = unlock("1234", peer);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.json(), json({{"detail", "Too many incorrect PIN attempts. Try again in 15 seconds."}}));
  advance(1s);
  EXPECT_EQ(unlock("1234", peer).json()["detail"], "Too many incorrect PIN attempts. Try again in 14 seconds.");
  // The mapped form of a local address and another address are their own.
  EXPECT_EQ(unlock("1234", "::ffff:192.168.1.20").status, 200);
  // One second has passed already, so 14 more complete the 15.
  advance(14s);
  EXPECT_EQ(unlock("1234", peer).status, 200);
  EXPECT_EQ(unlock("0000", peer).status, 403) << "a right PIN starts the count again";

  // Past the window of the limit over all callers, which the wrong PINs above count towards.
  advance(std::chrono::minutes(10));
  // Two addresses of one IPv6 /64 are one client.
  for (int i = 0; i < 6; ++i) unlock("0000", i % 2 ? "2001:db8:1:2::10" : "2001:db8:1:2::20");
  // The two addresses above sent three wrong PINs each, too few for a lock-out of their own. Only
  // a count kept for the whole /64 reaches six and refuses this third address.
  EXPECT_EQ(unlock("1234", "2001:db8:1:2::30").status, 429);
  EXPECT_EQ(unlock("1234", "2001:db8:1:3::30").status, 200);
}

TEST_F(FamilyMode, WrongPinsFromManyAddressesMeetOneLimitThatSparesTheHost) {
  ASSERT_EQ(post("/api/settings/family-mode", R"({"enabled":true,"pin":"1234"})").status, 200);
  // Right PINs are no wrong guesses; neither are the host machine's.
  for (const std::string peer : {"203.0.113.40", "192.168.1.40"}) EXPECT_EQ(unlock("1234", peer).status, 200) << peer;
  // Had these three counted towards the network limit of ten, the loop below would meet a 429
  // before its end.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(unlock("0000").status, 403) << i;
  ASSERT_EQ(unlock("1234").status, 200);
  // Ten wrong PINs from five addresses, two each: every one under its own lock-out.
  for (int i = 0; i < 10; ++i) {
    // i / 2 gives each address two turns: 0 and 1 go to .10, 8 and 9 to .14.
    const auto wrong = unlock("0000", fmt::format("203.0.113.{}", 10 + i / 2));
    EXPECT_EQ(wrong.status, 403) << i;
  }
  struct Case {
    std::string peer;
    std::string pin;
  };
  // Then every network caller is refused, a fresh address and the right PIN too.
  for (const auto& c : std::vector<Case>{{"203.0.113.99", "0000"}, {"203.0.113.98", "1234"},
                                         {"192.168.1.30", "1234"}, {"2001:db8:7::1", "1234"}}) {
    SCOPED_TRACE(c.peer);
    const auto refused = unlock(c.pin, c.peer);
    EXPECT_EQ(refused.status, 429);
    // The clock has not moved since the wrong PINs, so the full 600 seconds are left.
    EXPECT_EQ(refused.json(), json({{"detail", "Too many incorrect PIN attempts. Try again in 600 seconds."}}));
    ASSERT_NE(refused.header("Retry-After"), nullptr);
    EXPECT_EQ(*refused.header("Retry-After"), "600");
  }
  // The host machine still may try.
  EXPECT_EQ(unlock("0000").status, 403);
  EXPECT_EQ(unlock("1234").status, 200);

  // 599 of 600 seconds leave exactly one, which checks the last moment of the refusal before the
  // next step ends it.
  advance(std::chrono::seconds(599));
  const auto last_second = unlock("1234", "192.168.1.30");
  EXPECT_EQ(last_second.status, 429);
  EXPECT_EQ(last_second.json()["detail"], "Too many incorrect PIN attempts. Try again in 1 seconds.");
  EXPECT_EQ(*last_second.header("Retry-After"), "1");
  advance(std::chrono::seconds(1));
  EXPECT_EQ(unlock("1234", "192.168.1.30").status, 200);
  EXPECT_EQ(unlock("0000", "203.0.113.99").status, 403);
}

// The host is spared the limit over network callers, but not the count of its own address.
TEST_F(FamilyMode, AnAddressesOwnLockOutSaysWhenToComeBack) {
  ASSERT_EQ(post("/api/settings/family-mode", R"({"enabled":true,"pin":"1234"})").status, 200);
  for (int i = 0; i < 6; ++i) unlock("0000");
  const auto refused = unlock("1234");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.json(), json({{"detail", "Too many incorrect PIN attempts. Try again in 15 seconds."}}));
  ASSERT_NE(refused.header("Retry-After"), nullptr);
  EXPECT_EQ(*refused.header("Retry-After"), "15");
}

TEST_F(FamilyMode, ParallelGuessesGetAtMostSixVerificationsBeforeTheLockOut) {
  ASSERT_EQ(post("/api/settings/family-mode", R"({"enabled":true,"pin":"1234"})").status, 200);
  constexpr int GUESSES = 24;
  // Sized before the threads start, so each writes its own element without a lock; the results are
  // read only after all have joined.
  std::vector<int> statuses(GUESSES);
  std::vector<std::thread> threads;
  for (int i = 0; i < GUESSES; ++i)
    threads.emplace_back([&, i] { statuses[i] = unlock(fmt::format("{:04}", 5000 + i), "203.0.113.9").status; });
  for (auto& thread : threads) thread.join();
  // The guesses run from 5000 to 5023 and never hit 1234, so each must end in 403 or 429. More
  // than six 403s would mean that parallel attempts slip past the count while others are still
  // being verified.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), 6);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), GUESSES - 6);
}

TEST_F(FamilyMode, ParallelGuessesFromManyAddressesGetAtMostTenVerifications) {
  ASSERT_EQ(post("/api/settings/family-mode", R"({"enabled":true,"pin":"1234"})").status, 200);
  constexpr int GUESSES = 30;
  std::vector<int> statuses(GUESSES);
  std::vector<std::thread> threads;
  for (int i = 0; i < GUESSES; ++i)
    threads.emplace_back([&, i] { statuses[i] = unlock("0000", fmt::format("203.0.113.{}", 100 + i)).status; });
  for (auto& thread : threads) thread.join();
  // Each guess comes from its own address, .100 to .129, so no address reaches its own lock-out
  // and only the shared limit can refuse the other twenty.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), 10);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), GUESSES - 10);
}

// The lock is decided while the server starts, so each case needs a fresh server with its settings
// in place beforehand. The first case leaves auto_lock_on_start out and expects it to count as
// true.
TEST(FamilyModeStart, TheStoredSectionDecidesTheLockAtStart) {
  const std::string hash =
      "$argon2id$v=19$m=19456,t=2,p=1$3Qyv2O8kUVLjjapYjid3Gg$GjHswx240+N91KFIkxeLbQlB3tUBCIclBCq3UfzBhUE";
  struct Case {
    json family;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"enabled", true}, {"pin_hash", hash}},
       R"({"auto_lock_on_start":true,"enabled":true,"has_pin":true,"is_locked":true})"},
      {{{"enabled", true}, {"pin_hash", hash}, {"auto_lock_on_start", false}},
       R"({"auto_lock_on_start":false,"enabled":true,"has_pin":true,"is_locked":false})"},
  };
  for (const auto& c : cases) {
    test::TestServer server({.settings_json = json({{"family_mode", c.family}}).dump()});
    EXPECT_EQ(server.request("GET", "/api/settings/family-mode").body, c.expected);
  }
}

}  // namespace
