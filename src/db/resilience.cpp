#include "db/resilience.h"

#include "util/log.h"
#include "util/text.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/chrono.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <array>
#include <string_view>
#include <system_error>
#include <thread>

namespace quillmarsh::db::resilience {
namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::db::resilience"); }

// Paths go into log lines as text; bytes that are not UTF-8 become U+FFFD.
std::string shown(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  if (util::is_valid_utf8(raw)) return raw;
  using nlohmann::json;
  return json::parse(json(raw).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

bool is_damage_code(int code) {
  if (code < 0) return false;  // SQLiteCpp's own errors carry -1
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool exists_following_links(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

struct Sidecar {
  std::string_view kind;
  std::string_view extension;
};

// The log first, then its shared-memory index.
constexpr std::array<Sidecar, 2> SIDECARS{{{"wal", "db-wal"}, {"shm", "db-shm"}}};

bool quarantine_sidecars(const std::filesystem::path& db_path, std::chrono::system_clock::time_point now) {
  const std::string stamp = detail::quarantine_stamp(now);
  const std::string db_name = [&] {
    std::string name = db_path.filename().native();
    return util::is_valid_utf8(name) ? name : std::string("library.db");
  }();

  bool moved_any = false;
  for (const auto& sidecar : SIDECARS) {
    auto source = db_path;
    source.replace_extension(std::string(sidecar.extension));
    if (!exists_following_links(source)) continue;

    const auto destination = db_path.parent_path() /
                             fmt::format("{}.{}.damaged-{}.bak", db_name, sidecar.kind, stamp);
    std::error_code ec;
    std::filesystem::rename(source, destination, ec);
    if (ec) {
      logger()->error("[DbResilience] Could not quarantine {} sidecar {}: {}", shown(db_path), sidecar.kind,
                      ec.message());
      continue;
    }
    moved_any = true;
    logger()->error("[DbResilience] {} reports damage; quarantined {} to {}", shown(db_path), sidecar.kind,
                    shown(destination));
  }
  return moved_any;
}

}  // namespace

SQLite::Database open_read_only(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos)
    throw SQLite::Exception("database path contains a NUL byte", SQLITE_CANTOPEN);
  // The native bytes go to SQLite unchanged: it hands them to open(2) as they are.
  return SQLite::Database(native.c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                          BUSY_TIMEOUT_MS);
}

QuickCheckOutcome quick_check(SQLite::Database& db) {
  try {
    SQLite::Statement statement(db, "PRAGMA quick_check");
    if (!statement.executeStep()) return QuickCheckOutcome::Inconclusive;
    const SQLite::Column answer = statement.getColumn(0);
    if (!answer.isText()) return QuickCheckOutcome::Inconclusive;
    return answer.getString() == "ok" ? QuickCheckOutcome::Healthy : QuickCheckOutcome::Damaged;
  } catch (const SQLite::Exception& e) {
    return is_damage_code(e.getErrorCode()) ? QuickCheckOutcome::Damaged : QuickCheckOutcome::Inconclusive;
  } catch (const std::exception&) {
    return QuickCheckOutcome::Inconclusive;
  }
}

bool check_library_database(const std::filesystem::path& db_path) {
  detail::CheckHooks hooks;
  hooks.probe = [&db_path] { return detail::probe(db_path); };
  return detail::check_library_database(db_path, hooks);
}

namespace detail {

std::optional<QuickCheckOutcome> probe(const std::filesystem::path& db_path) {
  // An empty file is an empty database, which quick_check would pass. Opening
  // one would let SQLite delete a -wal lying beside it, so answer without it.
  std::error_code ec;
  if (std::filesystem::is_regular_file(db_path, ec) && std::filesystem::file_size(db_path, ec) == 0 && !ec)
    return QuickCheckOutcome::Healthy;
  try {
    auto db = open_read_only(db_path);
    return quick_check(db);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string quarantine_stamp(std::chrono::system_clock::time_point when) {
  return fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(when)));
}

bool check_library_database(const std::filesystem::path& db_path, const CheckHooks& hooks) {
  try {
    // A first start has no database yet; that is not worth a line.
    if (!exists_following_links(db_path)) return false;

    const auto first = hooks.probe();
    if (first != QuickCheckOutcome::Damaged) return false;

    // One read can catch another process mid-write; only damage seen twice is
    // acted on.
    std::this_thread::sleep_for(hooks.reprobe_delay);
    const auto second = hooks.probe();
    if (second == QuickCheckOutcome::Healthy) {
      logger()->info("[DbResilience] Transient quick_check failure cleared for {}", shown(db_path));
      return false;
    }
    if (second != QuickCheckOutcome::Damaged) {
      logger()->warn("[DbResilience] {} could not be re-probed; leaving sidecars in place", shown(db_path));
      return false;
    }

    return quarantine_sidecars(db_path, hooks.now());
  } catch (const std::exception&) {
    // Start-up goes on whatever happens here; the pool reports real trouble.
    return false;
  }
}

}  // namespace detail

}  // namespace quillmarsh::db::resilience
