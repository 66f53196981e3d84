/*
 * Checks how a damaged library database is recognised and how its -wal and -shm sidecars are set
 * aside. The check probes the file and, if the answer is damage, pauses and probes again; sidecars
 * are renamed only after a second damaged answer, and the main file stays where it is. Some tests
 * run real SQLite probes on prepared files, while others pass hooks with scripted answers, a 1 ms
 * pause and a fixed clock, which makes the destination names predictable. Results are judged by
 * the return value, the directory listing and the log lines of this one log target.
 */
#include "db/resilience.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace quillmarsh::db::resilience {
namespace {

namespace fs = std::filesystem;
using quillmarsh::test::LogCapture;
using quillmarsh::test::LogLine;
using quillmarsh::test::read_file;
using quillmarsh::test::TempDir;
using quillmarsh::test::write_file;

// Must equal the target the code under test logs with. If the two drifted apart, own_lines() would
// return nothing and the tests that expect silence would pass for the wrong reason.
constexpr const char* TARGET = "quillmarsh_lib::db::resilience";

// Returns bare names in a set, so a comparison covers the whole directory, ignores iteration order
// and also catches files that nobody expected.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Keeps the order in which lines were logged, which tests rely on when they expect the -wal line
// before the -shm line.
std::vector<LogLine> own_lines(const LogCapture& capture) {
  std::vector<LogLine> out;
  for (auto& line : capture.lines())
    if (line.target == TARGET) out.push_back(line);
  return out;
}

// 4096 bytes that SQLite will refuse as "not a database".
std::string not_sqlite_bytes() {
  std::string text;
  while (text.size() < 4096) text += "these are plain notes, not a database. ";
  // The loop overshoots and this cuts back to size: the sentence has 39 characters, so 105 copies
  // give 4095, one more gives 4134, and 4096 remain.
  text.resize(4096);
  return text;
}

// Fills a table and an index on the same column, so the file grows to many b-tree pages. One
// transaction around all rows avoids a commit for each insert.
void fill_table(SQLite::Database& db, int rows) {
  db.exec("CREATE TABLE items(id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
  db.exec("CREATE INDEX items_body ON items(body)");
  SQLite::Transaction tx(db);
  SQLite::Statement insert(db, "INSERT INTO items(body) VALUES (?)");
  for (int i = 0; i < rows; ++i) {
    // The row number at the end keeps the bodies distinct: rows 1 and 27 both start with 200 times
    // 'b' but end in 1 and 27.
    insert.bind(1, std::string(200, static_cast<char>('a' + i % 26)) + std::to_string(i));
    insert.exec();
    // A stepped statement has to be reset before it can be bound and run again.
    insert.reset();
  }
  tx.commit();
}

// A rollback-journal database whose third page (a b-tree page of the table)
// is overwritten with garbage.
void write_corrupted_database(const fs::path& path) {
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The page size has to be chosen before the first table is written, since the overwrite below
    // relies on pages of 4096 bytes.
    db.exec("PRAGMA page_size = 4096");
    db.exec("PRAGMA journal_mode = DELETE");
    fill_table(db, 400);
  }
  // Opening for reading as well as writing keeps the existing content; output mode alone would
  // truncate the file. The block above has already closed the database, so every page is on disk.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.is_open());
  // Pages count from 1, so page 3 starts at byte 2 * 4096 = 8192. The header on page 1 stays
  // intact, and the file still passes as SQLite until its pages are checked.
  file.seekp(2 * 4096);
  const std::string garbage(4096, '\xa5');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// The single moment that the hooked tests run at. FIXED_STAMP is the same moment in text and has
// to change together with it.
std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2026} / December / 12} + hours{21} + minutes{5} + seconds{1};
}
constexpr const char* FIXED_STAMP = "20261212T210501Z";

constexpr auto Healthy = QuickCheckOutcome::Healthy;
constexpr auto Damaged = QuickCheckOutcome::Damaged;
constexpr auto Inconclusive = QuickCheckOutcome::Inconclusive;

using Outcome = std::optional<QuickCheckOutcome>;

// Probes answered from a script (nullopt once the script runs out), a short
// pause and a fixed clock, so destinations are known in advance.
detail::CheckHooks scripted(std::vector<Outcome> answers, std::size_t* calls = nullptr) {
  detail::CheckHooks hooks;
  // The position in the script lives inside the closure, hence mutable. The call counter is a
  // pointer to the caller's variable, so it can be read after the hooks have been handed over.
  hooks.probe = [answers = std::move(answers), calls, next = std::size_t{0}]() mutable -> Outcome {
    // Counted before the script is consulted, so a probe beyond the end of the script is noticed
    // too.
    if (calls) ++*calls;
    return next < answers.size() ? answers[next++] : Outcome{};
  };
  hooks.reprobe_delay = std::chrono::milliseconds(1);
  hooks.now = fixed_time;
  return hooks;
}

// Real SQLite probes with a short pause and the fixed clock.
detail::CheckHooks real_probes(const fs::path& db_path) {
  detail::CheckHooks hooks;
  // The path is captured by value, so the probe does not depend on the caller's object staying
  // alive.
  hooks.probe = [db_path] { return detail::probe(db_path); };
  hooks.reprobe_delay = std::chrono::milliseconds(1);
  hooks.now = fixed_time;
  return hooks;
}

// For "wal" this gives library.db.wal.damaged-20261212T210501Z.bak.
std::string moved_name(const std::string& kind) {
  return "library.db." + kind + ".damaged-" + FIXED_STAMP + ".bak";
}

// ---------------------------------------------------------------------------

TEST(ResilienceOpenReadOnly, MissingFileIsAnErrorAndIsNeverCreated) {
  TempDir dir;
  EXPECT_THROW(open_read_only(dir / "library.db"), SQLite::Exception);
  EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(ResilienceOpenReadOnly, PathWithNulByteIsAnError) {
  TempDir dir;
  write_file(dir / "library.db", "");
  // The explicit length of 2 keeps the NUL byte in the string. A C interface would stop reading
  // there and see the plain library.db, which exists, so without a check of the path this open
  // would succeed.
  const fs::path with_nul = (dir.path() / "library.db").native() + std::string("\0x", 2);
  EXPECT_THROW(open_read_only(with_nul), SQLite::Exception);
}

TEST(ResilienceOpenReadOnly, ConnectionRefusesWrites) {
  TempDir dir;
  {
    SQLite::Database db(dir / "library.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE t(x)");
  }
  auto db = open_read_only(dir / "library.db");
  try {
    db.exec("INSERT INTO t VALUES (1)");
    FAIL() << "a read-only connection accepted a write";
  } catch (const SQLite::Exception& e) {
    // The mask reduces an extended result code to its primary code, so any variety of
    // SQLITE_READONLY matches.
    EXPECT_EQ(e.getErrorCode() & 0xff, SQLITE_READONLY);
  }
}

// ---------------------------------------------------------------------------

TEST(ResilienceQuickCheck, HealthyWalDatabaseIsHealthy) {
  TempDir dir;
  // The writer stays open during the check, so the read-only connection has to work beside a live
  // WAL.
  SQLite::Database writer(dir / "library.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  writer.exec("PRAGMA journal_mode = WAL");
  fill_table(writer, 50);
  auto db = open_read_only(dir / "library.db");
  EXPECT_EQ(quick_check(db), QuickCheckOutcome::Healthy);
}

TEST(ResilienceQuickCheck, FileThatIsNotSqliteIsDamaged) {
  TempDir dir;
  write_file(dir / "library.db", not_sqlite_bytes());
  auto db = open_read_only(dir / "library.db");
  EXPECT_EQ(quick_check(db), QuickCheckOutcome::Damaged);
}

TEST(ResilienceQuickCheck, OverwrittenBtreePageIsDamaged) {
  TempDir dir;
  write_corrupted_database(dir / "library.db");
  auto db = open_read_only(dir / "library.db");
  EXPECT_EQ(quick_check(db), QuickCheckOutcome::Damaged);
}

TEST(ResilienceQuickCheck, DatabaseLockedByAWriterIsInconclusive) {
  TempDir dir;
  SQLite::Database writer(dir / "library.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // A rollback journal is needed for this case: there an exclusive transaction shuts readers out,
  // whereas in WAL mode they could go on reading.
  writer.exec("PRAGMA journal_mode = DELETE");
  writer.exec("CREATE TABLE t(x)");
  writer.exec("BEGIN EXCLUSIVE");
  writer.exec("INSERT INTO t VALUES (1)");
  // No busy timeout here, so the lock is seen at once.
  SQLite::Database reader(dir / "library.db", SQLite::OPEN_READONLY);
  EXPECT_EQ(quick_check(reader), QuickCheckOutcome::Inconclusive);
  writer.exec("ROLLBACK");
}

// ---------------------------------------------------------------------------

TEST(ResilienceCheck, MissingDatabaseIsFalseSilentAndCreatesNothing) {
  TempDir dir;
  LogCapture capture;
  // The result tells whether a sidecar was moved, so a library that does not exist yet gives
  // false, with no log line and no new file.
  EXPECT_FALSE(check_library_database(dir / "library.db"));
  EXPECT_TRUE(own_lines(capture).empty());
  EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(ResilienceCheck, HealthyWalDatabaseWithLiveSidecarsIsLeftAlone) {
  TempDir dir;
  // Kept open so the -wal and -shm files stay alive during the check.
  SQLite::Database writer(dir / "library.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  writer.exec("PRAGMA journal_mode = WAL");
  // Without automatic checkpoints the inserted rows stay in the -wal, so losing or changing that
  // file would lose data.
  writer.exec("PRAGMA wal_autocheckpoint = 0");
  fill_table(writer, 50);
  const std::set<std::string> expected{"library.db", "library.db-shm", "library.db-wal"};
  ASSERT_EQ(listing(dir.path()), expected);
  const auto wal_before = read_file(dir / "library.db-wal");

  LogCapture capture;
  EXPECT_FALSE(check_library_database(dir / "library.db"));
  EXPECT_TRUE(own_lines(capture).empty());
  EXPECT_EQ(listing(dir.path()), expected);
  // Comparing the bytes shows that the probe neither checkpointed nor rewrote the writer's log.
  EXPECT_EQ(read_file(dir / "library.db-wal"), wal_before);
  EXPECT_EQ(writer.execAndGet("SELECT count(*) FROM items").getInt(), 50);
}

// Runs the public entry point with its real clock and pause. The stamp cannot be known beforehand,
// so the names are matched by pattern and the stamp is taken from the first sidecar and compared
// with the second.
TEST(ResilienceCheck, NonSqliteFileGetsBothSidecarsQuarantinedWithOneStamp) {
  TempDir dir;
  const auto db_path = dir / "library.db";
  const auto main_bytes = not_sqlite_bytes();
  write_file(db_path, main_bytes);
  write_file(dir / "library.db-wal", "wal frames that are not frames");
  write_file(dir / "library.db-shm", "shared memory that is not an index");

  LogCapture capture;
  EXPECT_TRUE(check_library_database(db_path));

  EXPECT_EQ(read_file(db_path), main_bytes);
  const auto names = listing(dir.path());
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  ASSERT_TRUE(names.count("library.db"));
  const std::regex quarantined(R"(library\.db\.(wal|shm)\.damaged-(\d{8}T\d{6}Z)\.bak)");
  std::string wal_name, shm_name, stamp;
  for (const auto& name : names) {
    if (name == "library.db") continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, quarantined)) << name;
    if (stamp.empty()) stamp = m[2];
    EXPECT_EQ(m[2], stamp) << "both sidecars must share one stamp";
    (m[1] == "wal" ? wal_name : shm_name) = name;
  }
  ASSERT_FALSE(wal_name.empty());
  ASSERT_FALSE(shm_name.empty());
  // Only the -wal content is compared, since SQLite may rewrite a -shm while it probes.
  EXPECT_EQ(read_file(dir / wal_name), "wal frames that are not frames");

  const auto lines = own_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  const std::string db_text = db_path.string();
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[0].message, "[DbResilience] " + db_text + " reports damage; quarantined wal to " +
                                  (dir / wal_name).string());
  EXPECT_EQ(lines[1].level, spdlog::level::err);
  EXPECT_EQ(lines[1].message, "[DbResilience] " + db_text + " reports damage; quarantined shm to " +
                                  (dir / shm_name).string());
}

// SQLite itself builds a -shm index for a -wal it reads, even on a read-only
// connection; that index describes the damaged -wal and goes aside with it.
TEST(ResilienceCheck, ShmThatSqliteBuiltWhileProbingGoesAsideWithTheWal) {
  TempDir dir;
  const auto db_path = dir / "library.db";
  write_file(db_path, not_sqlite_bytes());
  write_file(dir / "library.db-wal", "w");

  // The test starts without a -shm and still expects one among the moved files, so sidecars have
  // to be looked up after probing.
  EXPECT_TRUE(detail::check_library_database(db_path, real_probes(db_path)));
  const std::set<std::string> expected{"library.db", moved_name("shm"), moved_name("wal")};
  EXPECT_EQ(listing(dir.path()), expected);
  EXPECT_EQ(read_file(dir / moved_name("wal")), "w");
}

// SQLite deletes a -wal beside an empty main file when it opens it; the probe
// must not be what sets that off.
TEST(ResilienceCheck, EmptyDatabaseFileIsNotOpenedAndItsWalStays) {
  TempDir dir;
  write_file(dir / "library.db", "");
  write_file(dir / "library.db-wal", "w");
  // An empty file counts as healthy, which also keeps the check from going on to a second probe.
  EXPECT_EQ(detail::probe(dir / "library.db"), Healthy);

  LogCapture capture;
  EXPECT_FALSE(check_library_database(dir / "library.db"));
  EXPECT_TRUE(own_lines(capture).empty());
  EXPECT_EQ(read_file(dir / "library.db-wal"), "w");
  const std::set<std::string> expected{"library.db", "library.db-wal"};
  EXPECT_EQ(listing(dir.path()), expected);
}

struct SidecarCase {
  const char* name;
  bool wal;
  bool shm;
};

// Each case says which sidecars exist beforehand. The -wal and -shm together are covered by tests
// of their own.
class ResilienceSidecars : public ::testing::TestWithParam<SidecarCase> {};

// Confirmed damage moves exactly the sidecars that exist, and nothing else.
TEST_P(ResilienceSidecars, OnlyPresentSidecarsAreMoved) {
  const auto& c = GetParam();
  TempDir dir;
  const auto db_path = dir / "library.db";
  write_file(db_path, not_sqlite_bytes());
  if (c.wal) write_file(dir / "library.db-wal", "w");
  if (c.shm) write_file(dir / "library.db-shm", "s");

  LogCapture capture;
  // The result means that something was moved, not that damage was found: with no sidecar present,
  // damage confirmed twice still returns false.
  EXPECT_EQ(detail::check_library_database(db_path, scripted({Damaged, Damaged})), c.wal || c.shm);

  std::set<std::string> expected{"library.db"};
  std::vector<std::string> messages;
  // The pairs are in the order the log must follow, -wal first.
  for (auto [present, kind] : {std::pair{c.wal, "wal"}, std::pair{c.shm, "shm"}}) {
    if (!present) continue;
    const std::string moved = moved_name(kind);
    expected.insert(moved);
    messages.push_back("[DbResilience] " + db_path.string() + " reports damage; quarantined " + kind + " to " +
                       (dir / moved).string());
  }
  EXPECT_EQ(listing(dir.path()), expected);
  std::vector<std::string> logged;
  for (auto& line : own_lines(capture)) {
    EXPECT_EQ(line.level, spdlog::level::err);
    logged.push_back(line.message);
  }
  EXPECT_EQ(logged, messages);
}

INSTANTIATE_TEST_SUITE_P(, ResilienceSidecars,
                         ::testing::Values(SidecarCase{"WalOnly", true, false}, SidecarCase{"ShmOnly", false, true},
                                           SidecarCase{"None", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResilienceCheck, FailedRenameIsLoggedAndTheOtherSidecarIsStillMoved) {
  TempDir dir;
  const auto db_path = dir / "library.db";
  write_file(db_path, not_sqlite_bytes());
  write_file(dir / "library.db-wal", "w");
  write_file(dir / "library.db-shm", "s");
  // A non-empty directory where the -wal should go: a rename onto it fails even as root.
  const auto blocker = dir / moved_name("wal");
  fs::create_directory(blocker);
  write_file(blocker / "keep", "k");

  LogCapture capture;
  EXPECT_TRUE(detail::check_library_database(db_path, scripted({Damaged, Damaged})));

  // The -wal keeps its name when its rename fails, and the obstacle in its place is left
  // untouched.
  EXPECT_EQ(read_file(dir / "library.db-wal"), "w");
  EXPECT_EQ(read_file(blocker / "keep"), "k");
  const auto shm_moved = dir / moved_name("shm");
  EXPECT_EQ(read_file(shm_moved), "s");
  EXPECT_FALSE(fs::exists(dir / "library.db-shm"));

  const auto lines = own_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  // EISDIR is what renaming a file onto a directory reports, and the log must carry the system's
  // text for it.
  EXPECT_EQ(lines[0].message, "[DbResilience] Could not quarantine " + db_path.string() +
                                  " sidecar wal: " + std::generic_category().message(EISDIR));
  EXPECT_EQ(lines[1].level, spdlog::level::err);
  EXPECT_EQ(lines[1].message, "[DbResilience] " + db_path.string() + " reports damage; quarantined shm to " +
                                  shm_moved.string());
}

TEST(ResilienceCheck, NonUtf8DatabaseNameFallsBackToLibraryDbInDestinations) {
  TempDir dir;
  // The byte 0xff cannot occur in UTF-8, so this name has no valid text form; the file system has
  // to accept raw bytes in names.
  const fs::path db_path = dir.path() / "lib\xff.db";
  write_file(db_path, not_sqlite_bytes());
  write_file(dir.path() / "lib\xff.db-wal", "w");

  LogCapture capture;
  EXPECT_TRUE(detail::check_library_database(db_path, scripted({Damaged, Damaged})));
  const auto moved = dir / moved_name("wal");
  EXPECT_EQ(read_file(moved), "w");
  const auto lines = own_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  // The invalid byte appears in the log as U+FFFD, written here as its three UTF-8 bytes, while
  // the destination uses the substitute name library.db.
  EXPECT_EQ(lines[0].message, "[DbResilience] " + dir.path().string() + "/lib\xEF\xBF\xBD.db" +
                                  " reports damage; quarantined wal to " + moved.string());
}

// ---------------------------------------------------------------------------

struct SequenceCase {
  const char* name;
  std::vector<Outcome> probes;  // what each probe answers, in order
  // Catches a second probe that should not happen as well as one that is missing.
  std::size_t expected_probes;
  std::vector<std::pair<spdlog::level::level_enum, std::string>> expected_lines;  // "{}" = database path
};

// The files are prepared as damaged, but the scripted answers decide, so each case controls
// exactly what the check believes.
class ResilienceProbeSequence : public ::testing::TestWithParam<SequenceCase> {};

// Anything short of damage seen twice leaves every file where it is.
TEST_P(ResilienceProbeSequence, LogsAndProbesAsExpectedAndMovesNothing) {
  const auto& c = GetParam();
  TempDir dir;
  const auto db_path = dir / "library.db";
  write_file(db_path, not_sqlite_bytes());
  write_file(dir / "library.db-wal", "w");
  write_file(dir / "library.db-shm", "s");
  const auto before = listing(dir.path());

  std::size_t calls = 0;
  LogCapture capture;
  EXPECT_FALSE(detail::check_library_database(db_path, scripted(c.probes, &calls)));
  EXPECT_EQ(calls, c.expected_probes);
  EXPECT_EQ(listing(dir.path()), before);

  std::vector<std::pair<spdlog::level::level_enum, std::string>> logged;
  for (auto& line : own_lines(capture)) logged.emplace_back(line.level, line.message);
  std::vector<std::pair<spdlog::level::level_enum, std::string>> expected;
  // Taken by value because the placeholder is replaced in place and the parameter must stay
  // unchanged. Each shape has to contain "{}", since replace() throws when the position is not
  // found.
  for (auto [level, shape] : c.expected_lines) {
    const auto at = shape.find("{}");
    expected.emplace_back(level, shape.replace(at, 2, db_path.string()));
  }
  EXPECT_EQ(logged, expected);
}

const std::string TRANSIENT = "[DbResilience] Transient quick_check failure cleared for {}";
const std::string NOT_REPROBED = "[DbResilience] {} could not be re-probed; leaving sidecars in place";

// Damage is the one first answer that leads to a second probe. Afterwards healthy gives an
// information line, while inconclusive or unopenable gives a warning; none of these cases moves a
// file.
INSTANTIATE_TEST_SUITE_P(
    , ResilienceProbeSequence,
    ::testing::Values(SequenceCase{"Healthy", {Healthy}, 1, {}},
                      SequenceCase{"InconclusiveIsNotProbedAgain", {Inconclusive}, 1, {}},
                      SequenceCase{"UnopenableIsNotProbedAgain", {std::nullopt}, 1, {}},
                      SequenceCase{"DamagedThenHealthy", {Damaged, Healthy}, 2, {{spdlog::level::info, TRANSIENT}}},
                      SequenceCase{"DamagedThenInconclusive",
                                   {Damaged, Inconclusive},
                                   2,
                                   {{spdlog::level::warn, NOT_REPROBED}}},
                      SequenceCase{"DamagedThenUnopenable",
                                   {Damaged, std::nullopt},
                                   2,
                                   {{spdlog::level::warn, NOT_REPROBED}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResilienceCheck, NoProbeWithoutADatabaseFile) {
  TempDir dir;
  std::size_t calls = 0;
  // The script would confirm damage if it were asked, so a count of zero shows that the existence
  // test comes before the probe.
  EXPECT_FALSE(detail::check_library_database(dir / "library.db", scripted({Damaged, Damaged}, &calls)));
  EXPECT_EQ(calls, 0u);
}

TEST(ResilienceCheck, SecondProbeWaitsForTheReprobeDelay) {
  // Pins the default pause of 250 ms at compile time; the test itself runs with 30 ms to stay
  // quick.
  static_assert(REPROBE_DELAY == std::chrono::milliseconds(250));
  TempDir dir;
  write_file(dir / "library.db", "x");
  std::vector<std::chrono::steady_clock::time_point> at;
  detail::CheckHooks hooks;
  hooks.probe = [&]() -> Outcome {
    at.push_back(std::chrono::steady_clock::now());
    // Damage first makes the check come back, and a healthy second answer ends it without a
    // quarantine.
    return at.size() == 1 ? Damaged : Healthy;
  };
  hooks.reprobe_delay = std::chrono::milliseconds(30);
  detail::check_library_database(dir / "library.db", hooks);
  ASSERT_EQ(at.size(), 2u);
  // A steady clock is used because wall-clock time may jump.
  EXPECT_GE(at[1] - at[0], hooks.reprobe_delay);
}

TEST(ResilienceCheck, StampIsUtcCompactIso8601) {
  EXPECT_EQ(detail::quarantine_stamp(fixed_time()), FIXED_STAMP);
  using namespace std::chrono;
  // Single digits are padded to two, and the 999 milliseconds are cut off rather than rounded up,
  // so second 5 stays 05.
  EXPECT_EQ(detail::quarantine_stamp(sys_days{year{2001} / January / 2} + hours{3} + minutes{4} + seconds{5} +
                                     milliseconds{999}),
            "20010102T030405Z");
}

}  // namespace
}  // namespace quillmarsh::db::resilience
