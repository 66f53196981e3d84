/*
 * Checks which addresses a remote source may be reached at, and how the lookup behind that
 * decision behaves. Each case parses a URL, builds a reach rule, runs the check_source_address()
 * coroutine on an io_context and turns its result or its AppError into an Outcome to compare. Name
 * lookups go through a replaceable resolver, so no DNS is needed. That resolver is global to the
 * process, and the fixture puts it in place and removes it around each test. The last tests check
 * how reach_rule() builds a rule from the app's state and a source's base URL.
 */
#include "online/security.h"

#include "app/state.h"
#include "online/limits.h"
#include "online/url.h"
#include "server/app_error.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace online = quillmarsh::online;
namespace security = quillmarsh::online::security;
namespace url = quillmarsh::online::url;
using boost::asio::ip::address;
using quillmarsh::server::AppError;

namespace {

// Three different numbers, so that a refused own port shows which of the three it was matched
// against.
constexpr std::uint16_t BOUND_PORT = 43210;
constexpr std::uint16_t CONFIGURED_PORT = 8790;
constexpr std::uint16_t CATALOGUE_PORT = 18001;

// The names the seam knows, in the order it answers them; a name it does
// not know fails to resolve.
const std::map<std::string, std::vector<std::string>> kNames = {
    {"inside.test", {"192.168.1.20"}},
    {"inside-many.test", {"10.0.0.5", "fd00::5", "172.16.0.9", "10.0.0.5"}},
    {"outside.test", {"93.184.216.34"}},
    {"outside-v6.test", {"2606:4700::1111"}},
    {"mixed.test", {"192.168.1.20", "93.184.216.34"}},
    {"loop.test", {"127.0.0.1"}},
    {"loop-v6.test", {"::1"}},
    {"lan-and-loop.test", {"192.168.1.20", "127.0.0.1"}},
    {"unspecified.test", {"0.0.0.0"}},
    {"overlay.test", {"100.64.0.1"}},
    {"nat64.test", {"64:ff9b::a00:1"}},
    {"empty.test", {}},
};

// What the seam was asked, for the tests that look.
std::mutex asked_mutex;
// Guarded by asked_mutex, as lookups may run on another thread than the test. It outlives a single
// test, so SetUp() empties it.
std::vector<std::string> asked;

// Answers from kNames and keeps order and repeats, which the tests rely on. The two ways to give
// nothing differ: no value means the lookup failed, an empty list means the name exists without
// addresses, and the check reports each with its own message.
std::optional<std::vector<address>> table_resolver(const std::string& host) {
  {
    std::lock_guard lock(asked_mutex);
    // Recorded before the name is looked up, so that failed lookups are counted too.
    asked.push_back(host);
  }
  auto found = kNames.find(host);
  if (found == kNames.end()) return std::nullopt;
  std::vector<address> addresses;
  for (const auto& text : found->second) addresses.push_back(boost::asio::ip::make_address(text));
  return addresses;
}

// Returns a copy made under the lock, so the caller can compare it without holding anything.
std::vector<std::string> hosts_asked() {
  std::lock_guard lock(asked_mutex);
  return asked;
}

// Holds a pass or a failure in one comparable value. A set status means failure, and then the
// addresses are empty and the port is 0, so a pass can never equal a failure.
struct Outcome {
  std::vector<std::string> addresses;  // when it passed
  std::uint16_t port = 0;
  std::optional<unsigned> status;  // when it failed
  std::string detail;
  bool operator==(const Outcome&) const = default;
};

// GoogleTest prints both sides of a failed comparison with this, which makes a broken row of the
// table readable.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  if (o.status) return out << *o.status << " \"" << o.detail << "\"";
  out << "approved, port " << o.port << ":";
  for (const auto& a : o.addresses) out << " " << a;
  return out;
}

Outcome pass(std::vector<std::string> addresses, std::uint16_t port) { return {std::move(addresses), port, {}, {}}; }
Outcome fail(unsigned status, std::string detail) { return {{}, 0, status, std::move(detail)}; }

// get() rethrows what the coroutine threw. An AppError becomes a failed Outcome; another exception
// passes through and fails the test. A future gives its result once, so call this once for each.
Outcome outcome_of(std::future<security::ApprovedAddresses>& future) {
  try {
    auto approved = future.get();
    Outcome o;
    o.port = approved.port;
    for (const auto& a : approved.addresses) o.addresses.push_back(a.to_string());
    return o;
  } catch (const AppError& error) {
    return fail(error.status(), error.message());
  }
}

// Runs one check to its end on the calling thread. run() returns when the io_context has no work
// left, so the future is ready before it is read, and target and rule outlive the coroutine.
Outcome run_check(const url::Url& target, const security::ReachRule& rule) {
  asio::io_context io;
  auto future = asio::co_spawn(io, security::check_source_address(target, rule), asio::use_future);
  io.run();
  return outcome_of(future);
}

security::ReachRule rule_of(bool allow_local_network, bool on_this_computer) {
  security::ReachRule rule;
  rule.allow_local_network = allow_local_network;
  rule.source_on_this_computer = on_this_computer;
  // A fixed list, independent of any settings file; how the real one is put together is checked at
  // the end.
  rule.own_ports = {CONFIGURED_PORT, CATALOGUE_PORT, BOUND_PORT};
  return rule;
}

class SeamFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(asked_mutex);
      asked.clear();
    }
    // Installed before each test body; tests that need a held lookup replace it with their own.
    security::set_resolver_for_tests(table_resolver);
  }
  void TearDown() override {
    // Both settings are global, so they are put back here, which happens even after a failed
    // ASSERT. Otherwise a shortened connect limit would carry over into later tests.
    security::set_resolver_for_tests(nullptr);
    online::set_remote_limits_for_tests(online::RemoteLimits{});
  }
};

// --- The table -------------------------------------------------------------

enum Base { Internet, Lan, ThisComputer };

// One row: the URL to check, the rule to check it under, and the whole expected outcome, message
// included.
struct CheckCase {
  const char* name;
  const char* url;
  Base base;  // Internet: no flag; Lan: the flag; ThisComputer: the flag and a loopback base
  Outcome expected;
};

// These texts must stay above the table that copies them: globals in one file are initialised in
// the order of their definition.
const std::string kInternet = "Internet source resolved to a private or reserved address";
const std::string kHttpOutside = "HTTP sources must be on the local network";
const std::string kLoopback = "Only sources on this computer may reach loopback addresses";
const std::string kOwn = "Remote sources cannot reach this program's own services";

const CheckCase kCheckCases[] = {
    // Scheme x flag x where the addresses are.
    {"https_internet_inside", "https://inside.test/", Internet, fail(403, kInternet)},
    {"https_internet_outside", "https://outside.test/", Internet, pass({"93.184.216.34"}, 443)},
    {"https_internet_mixed", "https://mixed.test/", Internet, fail(403, kInternet)},
    {"https_lan_inside", "https://inside.test/", Lan, pass({"192.168.1.20"}, 443)},
    {"https_lan_outside", "https://outside.test:8443/", Lan, pass({"93.184.216.34"}, 8443)},
    {"https_lan_mixed", "https://mixed.test/", Lan, pass({"192.168.1.20", "93.184.216.34"}, 443)},
    {"http_lan_inside", "http://inside.test/", Lan, pass({"192.168.1.20"}, 80)},
    {"http_lan_outside", "http://outside.test/", Lan, fail(403, kHttpOutside)},
    {"http_lan_mixed", "http://mixed.test/", Lan, fail(403, kHttpOutside)},
    {"http_internet_inside", "http://inside.test/", Internet, fail(403, kInternet)},
    {"http_internet_outside", "http://outside.test/", Internet, fail(403, kHttpOutside)},
    {"http_internet_mixed", "http://mixed.test/", Internet, fail(403, kInternet)},
    {"https_internet_outside_v6", "https://outside-v6.test/", Internet, pass({"2606:4700::1111"}, 443)},
    {"http_lan_many_in_order", "http://inside-many.test:81/", Lan,
     pass({"10.0.0.5", "fd00::5", "172.16.0.9", "10.0.0.5"}, 81)},
    {"https_internet_many_inside", "https://inside-many.test/", Internet, fail(403, kInternet)},
    {"https_internet_overlay", "https://overlay.test/", Internet, fail(403, kInternet)},
    {"http_lan_overlay", "http://overlay.test/", Lan, pass({"100.64.0.1"}, 80)},
    {"https_internet_nat64_private", "https://nat64.test/", Internet, fail(403, kInternet)},
    {"ws_internet_outside", "ws://outside.test/", Internet, pass({"93.184.216.34"}, 80)},
    {"ftp_internet_outside", "ftp://outside.test/", Internet, pass({"93.184.216.34"}, 21)},
    {"other_scheme_with_port", "foo://outside.test:99/x", Internet, pass({"93.184.216.34"}, 99)},
    // Address literals stand for themselves.
    {"ipv4_literal_internet_private", "https://10.1.2.3/", Internet, fail(403, kInternet)},
    {"ipv4_literal_internet_public", "https://8.8.8.8/", Internet, pass({"8.8.8.8"}, 443)},
    {"ipv4_numeric_form_literal", "https://0x7f.1/", Internet, fail(403, kInternet)},
    {"ipv4_literal_lan_http", "http://192.168.1.20:8080/", Lan, pass({"192.168.1.20"}, 8080)},
    {"ipv6_literal_internet_public", "https://[2606:4700::1111]/", Internet, pass({"2606:4700::1111"}, 443)},
    {"ipv6_literal_internet_private", "https://[fd00::5]/", Internet, fail(403, kInternet)},
    {"ipv6_literal_lan_http", "http://[fd00::5]:8080/", Lan, pass({"fd00::5"}, 8080)},
    {"ipv6_literal_http_public", "http://[2606:4700::1111]/", Lan, fail(403, kHttpOutside)},
    // Lookups that give nothing, and URLs without a host or a port.
    {"unresolvable", "https://nowhere.test/", Internet, fail(503, "Could not resolve source host")},
    {"resolves_to_nothing", "https://empty.test/", Lan, fail(503, "Source host resolved to no addresses")},
    {"no_host_file", "file:///etc/hosts", Lan, fail(400, "Source URL has no host")},
    {"no_host_opaque", "mailto:someone", Lan, fail(400, "Source URL has no host")},
    {"no_port", "foo://outside.test/x", Internet, fail(400, "Source URL has no usable port")},
    // This computer: only for a source that lives here.
    {"loopback_name_this_computer", "http://loop.test:5000/", ThisComputer, pass({"127.0.0.1"}, 5000)},
    {"loopback_name_lan_base", "http://loop.test:5000/", Lan, fail(403, kLoopback)},
    {"loopback_name_internet", "https://loop.test/", Internet, fail(403, kInternet)},
    {"loopback_literal_this_computer", "http://127.0.0.1:5000/", ThisComputer, pass({"127.0.0.1"}, 5000)},
    {"loopback_literal_lan_base", "http://127.0.0.1:5000/", Lan, fail(403, kLoopback)},
    {"loopback_other_literal_lan_base", "http://127.0.0.2:5000/", Lan, fail(403, kLoopback)},
    {"loopback_v6_this_computer", "http://[::1]:5000/", ThisComputer, pass({"::1"}, 5000)},
    {"loopback_v6_lan_base", "http://[::1]:5000/", Lan, fail(403, kLoopback)},
    {"loopback_v6_name_lan_base", "https://loop-v6.test/", Lan, fail(403, kLoopback)},
    {"loopback_mapped_lan_base", "http://[::ffff:127.0.0.1]:5000/", Lan, fail(403, kLoopback)},
    {"loopback_among_lan_addresses", "http://lan-and-loop.test:5000/", Lan, fail(403, kLoopback)},
    {"unspecified_lan_base", "http://0.0.0.0:5000/", Lan, fail(403, kLoopback)},
    {"unspecified_name_lan_base", "http://unspecified.test:5000/", Lan, fail(403, kLoopback)},
    {"unspecified_v6_lan_base", "http://[::]:5000/", Lan, fail(403, kLoopback)},
    {"unspecified_this_computer", "http://0.0.0.0:5000/", ThisComputer, pass({"0.0.0.0"}, 5000)},
    // ... and never the program's own services.
    {"own_bound_port", "http://127.0.0.1:43210/api/images", ThisComputer, fail(403, kOwn)},
    {"own_configured_port", "http://127.0.0.1:8790/api/images", ThisComputer, fail(403, kOwn)},
    {"own_catalogue_port", "http://loop.test:18001/", ThisComputer, fail(403, kOwn)},
    {"own_port_v6", "http://[::1]:43210/", ThisComputer, fail(403, kOwn)},
    {"own_port_https", "https://loop.test:43210/", ThisComputer, fail(403, kOwn)},
    {"own_port_unspecified", "http://0.0.0.0:8790/", ThisComputer, fail(403, kOwn)},
    {"own_port_unspecified_name", "http://unspecified.test:18001/", ThisComputer, fail(403, kOwn)},
    {"own_port_lan_base", "http://127.0.0.1:43210/", Lan, fail(403, kOwn)},
    {"own_port_internet", "https://127.0.0.1:43210/", Internet, fail(403, kInternet)},
    {"own_port_on_lan_address", "http://192.168.1.20:8790/", Lan, pass({"192.168.1.20"}, 8790)},
};

// The fixture already derives from Test, so just the parameter interface is added; TestWithParam
// would bring in a second Test base.
class OnlineCheckSourceAddress : public SeamFixture, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(OnlineCheckSourceAddress, AppliesTheRules) {
  const CheckCase& c = GetParam();
  auto target = url::parse(c.url);
  // Stops here if the URL does not parse, since the next lines dereference it.
  ASSERT_TRUE(target.has_value()) << c.url;
  // Internet gives (false, false), Lan (true, false) and ThisComputer (true, true).
  const auto rule = rule_of(c.base != Internet, c.base == ThisComputer);
  EXPECT_EQ(run_check(*target, rule), c.expected) << c.url;
}

// Row names become test names, so a new row needs a unique one of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, OnlineCheckSourceAddress, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// --- The lookup ------------------------------------------------------------

using OnlineCheckSourceLookup = SeamFixture;

// Seven URLs lead to three lookups: four carry address literals, among them 0x7f.1, and go
// straight to the rules. Outside.TEST is asked for in lower case.
TEST_F(OnlineCheckSourceLookup, AsksForNamesOnlyAndAsTheUrlCarriesThem) {
  const char* urls[] = {"https://8.8.8.8/",  "http://[fd00::5]:8080/", "http://127.0.0.1:5000/",
                        "https://0x7f.1/",   "https://Outside.TEST/", "http://inside.test:81/x",
                        "https://nowhere.test/"};
  for (const char* text : urls) {
    auto target = url::parse(text);
    ASSERT_TRUE(target) << text;
    // The outcome is ignored on purpose: some of these checks fail, and just the names asked for
    // matter.
    run_check(*target, rule_of(true, true));
  }
  EXPECT_EQ(hosts_asked(), (std::vector<std::string>{"outside.test", "inside.test", "nowhere.test"}));
}

// A seam that holds its answer until the test lets it go.
struct HeldResolver {
  // Guards the flag and both counters, which the lookup thread and the test thread share.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int entered = 0;
  int returned = 0;

  // Blocks its caller until release(). It counts the entry before waiting and the return after, so
  // a lookup with entered at 1 and returned at 0 is known to be held.
  std::optional<std::vector<address>> resolve(const std::string& host) {
    std::unique_lock lock(mutex);
    ++entered;
    changed.notify_all();
    // The predicate covers early wake-ups, and also a release() that came first: then the wait
    // ends at once.
    changed.wait(lock, [&] { return released; });
    ++returned;
    if (host == "slow.test") return std::vector<address>{boost::asio::ip::make_address("93.184.216.34")};
    return std::nullopt;
  }
  // Stays released for good, so later lookups on the same object are answered without waiting.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  int count_entered() {
    std::lock_guard lock(mutex);
    return entered;
  }
  int count_returned() {
    std::lock_guard lock(mutex);
    return returned;
  }
};

TEST_F(OnlineCheckSourceLookup, ALookupLongerThanTheConnectLimitFailsAndItsLateAnswerIsDropped) {
  // Shared with the resolver's lambda, which holds its own reference, so a lookup that ends late
  // still finds the object alive.
  auto held = std::make_shared<HeldResolver>();
  security::set_resolver_for_tests([held](const std::string& host) { return held->resolve(host); });
  online::RemoteLimits limits;
  // Short, so the test need not wait out the regular limit, yet long enough for the lookup to have
  // started.
  limits.connect = std::chrono::milliseconds(200);
  online::set_remote_limits_for_tests(limits);

  auto target = url::parse("https://slow.test/");
  ASSERT_TRUE(target);
  // The limit ends the check while the lookup is still held.
  EXPECT_EQ(run_check(*target, rule_of(false, false)), fail(503, "Could not resolve source host"));
  EXPECT_EQ(held->count_entered(), 1);
  // Shows that the limit ended the check: the resolver has not answered yet.
  EXPECT_EQ(held->count_returned(), 0);

  // Its answer, once it comes, goes nowhere; the next check asks again.
  held->release();
  // Waits for the late answer before the next check, so that the two lookups cannot be confused in
  // the counters.
  ASSERT_TRUE(quillmarsh::test::eventually([&] { return held->count_returned() == 1; }));
  // Back to the regular limit, so that a slow machine does not fail the second check on time.
  online::set_remote_limits_for_tests(online::RemoteLimits{});
  EXPECT_EQ(run_check(*target, rule_of(false, false)), pass({"93.184.216.34"}, 443));
  // Two entries prove that the late answer was not kept for the second check.
  EXPECT_EQ(held->count_entered(), 2);
}

TEST_F(OnlineCheckSourceLookup, AWaitingLookupDoesNotHoldTheCallingThread) {
  auto held = std::make_shared<HeldResolver>();
  security::set_resolver_for_tests([held](const std::string& host) { return held->resolve(host); });

  // One thread runs both checks: the literal one finishes while the lookup
  // of the other is held, which it could not if the lookup ran there.
  asio::io_context io;
  // Keeps run() from returning while nothing is queued, as would happen if the thread started
  // before the first co_spawn.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto slow_url = url::parse("https://slow.test/");
  auto literal_url = url::parse("https://8.8.8.8/");
  ASSERT_TRUE(slow_url && literal_url);
  const auto rule = rule_of(false, false);
  auto slow = asio::co_spawn(io, security::check_source_address(*slow_url, rule), asio::use_future);
  // The literal check must start after the lookup is held. If it ran first, finishing early would
  // prove nothing.
  ASSERT_TRUE(quillmarsh::test::eventually([&] { return held->count_entered() == 1; }));
  auto literal = asio::co_spawn(io, security::check_source_address(*literal_url, rule), asio::use_future);
  // Blocks this thread until the single runner thread has finished the check, which works just
  // because the held lookup is not on it.
  EXPECT_EQ(outcome_of(literal), pass({"8.8.8.8"}, 443));
  EXPECT_EQ(held->count_returned(), 0);

  held->release();
  EXPECT_EQ(outcome_of(slow), pass({"93.184.216.34"}, 443));
  // With the guard gone and both checks done, run() returns and the thread can be joined, before
  // the io_context it uses is destroyed.
  work.reset();
  runner.join();
}

// --- The rule of a source --------------------------------------------------

TEST(OnlineReachRule, OwnPortsAndWhetherTheSourceLivesHere) {
  quillmarsh::test::TempDir dir;
  {
    // The inner block closes the stream, so the text is on disk before the state is created from
    // that directory.
    std::ofstream settings(dir.path() / "settings.json");
    settings << R"({"network":{"local_port":9911}})";
  }
  auto state = quillmarsh::app::AppState::create(dir.path(), BOUND_PORT, 1);

  struct Case {
    const char* base;
    bool on_this_computer;
  };
  // The host of the base URL decides, without a lookup: localhost in any case, 127.x.x.x and ::1
  // live here. The whole name has to match, so localhost.example does not, and neither does the
  // mapped form of 127.0.0.1. A base that is no URL counts as not being here.
  const Case cases[] = {
      {"http://localhost:5000", true},       {"http://127.0.0.1:5000", true},
      {"http://127.8.9.10", true},           {"http://[::1]:5000", true},
      {"http://LOCALHOST:5000", true},       {"http://192.168.1.20:8080", false},
      {"https://board.example", false},      {"http://localhost.example", false},
      {"http://[::ffff:127.0.0.1]", false},  {"not a url", false},
  };
  for (const auto& c : cases) {
    auto rule = security::reach_rule(*state, true, c.base);
    EXPECT_EQ(rule.source_on_this_computer, c.on_this_computer) << c.base;
    EXPECT_TRUE(rule.allow_local_network);
  }

  auto rule = security::reach_rule(*state, false, "https://board.example");
  EXPECT_FALSE(rule.allow_local_network);
  // Order counts in this comparison: the port from settings.json first, then six fixed ports, then
  // the bound one.
  EXPECT_EQ(rule.own_ports,
            (std::vector<std::uint16_t>{9911, 18001, 18002, 18003, 18006, 18008, 18009, BOUND_PORT}));

  // The bound port as it is now, after a restart on another one.
  state->port = 40001;
  // The rule is built again because it holds a copy of the ports; the one made before still lists
  // the old bound port. The new port has to replace the old one, not join it.
  rule = security::reach_rule(*state, false, "https://board.example");
  EXPECT_TRUE(std::count(rule.own_ports.begin(), rule.own_ports.end(), 40001) == 1);
  EXPECT_TRUE(std::count(rule.own_ports.begin(), rule.own_ports.end(), BOUND_PORT) == 0);
}

TEST(OnlineReachRule, TheConfiguredPortDefaultsTo8790) {
  quillmarsh::test::TempDir dir;
  auto state = quillmarsh::app::AppState::create(dir.path(), BOUND_PORT, 1);
  auto rule = security::reach_rule(*state, true, "http://127.0.0.1:5000");
  // With no settings.json the first place goes to the default 8790; the other ports do not depend
  // on the file.
  EXPECT_EQ(rule.own_ports,
            (std::vector<std::uint16_t>{8790, 18001, 18002, 18003, 18006, 18008, 18009, BOUND_PORT}));
}

}  // namespace
