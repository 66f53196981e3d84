#include "online/browse.h"

#include "app/state.h"
#include "online/client.h"
#include "online/db.h"
#include "online/limits.h"
#include "online/security.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/upstream.h"
#include "util/strict_json.h"
#include "util/time.h"

#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmarsh::online {

namespace {

using server::AppError;

// A fetch follows at most three redirects: four requests in all.
constexpr int MAX_REQUESTS = 4;
// A board's answer is data, not a program: deep nesting only costs stack.
constexpr std::size_t REMOTE_JSON_MAX_DEPTH = 128;
constexpr auto PAGE_CACHE_LIFETIME = std::chrono::seconds(600);

std::optional<std::string> header_value(const server::http::response_header<>& head, server::http::field field) {
  const auto found = head.find(field);
  if (found == head.end()) return std::nullopt;
  return std::string(found->value());
}

AppError database_error(const std::exception& error) { return server::api_error_from_sqlite(error); }

std::string cache_key(const std::string& source_id, const BrowseQuery& query) {
  return source_id + ":" + std::to_string(query.page) + ":" + std::to_string(query.per_page) + ":" + query.q;
}

void write_caches(const std::filesystem::path& data_dir, const std::string& key, const std::string& source_id,
                  const RemotePage& page, const std::optional<std::string>& etag, const std::string& fetched_at,
                  const std::string& expires_at) {
  const auto db = open_online_db(data_dir);
  // The rows go in one commit: a hundred commits of their own made every
  // browse write (and checkpoint) the log a hundred times. A failing row still
  // keeps the rows before it, as if each had committed alone.
  bool open_transaction = false;
  try {
    db->exec("BEGIN");
    open_transaction = true;
    SQLite::Statement page_row(*db, "INSERT OR REPLACE INTO remote_cache VALUES(?1,?2,?3,?4,?5,?6)");
    page_row.bind(1, key);
    page_row.bind(2, source_id);
    page_row.bind(3, write_remote_page(page));
    if (etag) {
      page_row.bind(4, *etag);
    } else {
      page_row.bind(4);
    }
    page_row.bind(5, fetched_at);
    page_row.bind(6, expires_at);
    page_row.exec();
    SQLite::Statement item_row(*db, "INSERT OR REPLACE INTO remote_item_cache VALUES(?1,?2,?3,?4)");
    for (const auto& item : page.items) {
      item_row.reset();
      item_row.clearBindings();
      item_row.bind(1, source_id);
      item_row.bind(2, item.remote_post_id);
      item_row.bind(3, write_remote_item(item));
      item_row.bind(4, fetched_at);
      item_row.exec();
    }
    open_transaction = false;
    db->exec("COMMIT");
  } catch (const std::exception& error) {
    if (open_transaction) {
      try {
        db->exec("COMMIT");
      } catch (const std::exception&) {
        // The first failure is the one answered.
      }
    }
    throw database_error(error);
  }
}

// The saved copy of `key`, or nothing when there is none that reads.
std::optional<RemotePage> read_cached_page(const std::filesystem::path& data_dir, const std::string& key) {
  const auto db = open_online_db(data_dir);
  std::string payload;
  try {
    SQLite::Statement select(*db, "SELECT payload_json FROM remote_cache WHERE cache_key=?1");
    select.bind(1, key);
    if (!select.executeStep()) return std::nullopt;
    payload = select.getColumn(0).getString();
  } catch (const std::exception& error) {
    throw database_error(error);
  }
  return read_remote_page(payload);
}

}  // namespace

// GCC 12 takes the coroutine frame's own operator delete in these functions
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<RemoteJson> fetch_remote_json(const app::AppState& state, const url::Url& url,
                                                     const RemoteSource& source) {
  const security::ReachRule rule =
      security::reach_rule(state, source.allow_local_network, source.normalized_base_url);
  security::ApprovedAddresses approved = co_await security::check_source_address(url, rule);

  const std::filesystem::path data_dir = state.data_dir();
  const std::string source_id = source.source_id;
  auto credential_work = [data_dir, source_id] { return load_source_credential(data_dir, source_id); };
  const std::optional<StoredCredential> credential =
      co_await server::run_blocking(*state.blocking_pool, credential_work);

  const std::optional<url::Url> origin = url::parse(source.normalized_base_url);
  if (!origin) throw AppError::bad_request("Invalid source URL");

  const RemoteLimits limits = remote_limits();
  url::Url current = url;
  for (int sent = 0;; ++sent) {
    if (sent == MAX_REQUESTS) throw AppError::service_unavailable("Remote source exceeded redirect limit");

    // The credential belongs to the source's own origin; a redirect elsewhere
    // is followed without it.
    const std::optional<StoredCredential> no_credential;
    RemoteRequest request = build_remote_request("GET", current, approved, source.allow_local_network);
    apply_remote_auth(request, same_origin(current, *origin) ? credential : no_credential);

    RemoteAnswer answer;
    std::optional<std::string> transport_failure;
    try {
      answer = co_await send_remote(std::move(request), TransferKind::Json);
    } catch (const RemoteTransportError& error) {
      transport_failure = error.what();
    }
    if (transport_failure) throw AppError::service_unavailable("Remote source request failed: " + *transport_failure);

    const unsigned status = answer.status;
    if (status >= 300 && status <= 399) {
      url::Url next = redirect_target(answer, current);
      // The redirect's body is never read; dropping the exchange closes it.
      answer = RemoteAnswer{};
      approved = co_await security::check_source_address(next, rule);
      current = std::move(next);
      continue;
    }
    if (status >= 200 && status <= 299) {
      std::optional<std::string> etag = header_value(answer.head, server::http::field::etag);
      if (etag && !plain_header_text(*etag)) etag.reset();

      std::string body;
      std::optional<std::string> read_failure;
      bool too_large = false;
      try {
        body = co_await read_remote_body(answer, limits.json_body_cap);
      } catch (const RemoteBodyTooLarge&) {
        too_large = true;
      } catch (const RemoteTransportError& error) {
        read_failure = error.what();
      }
      if (too_large) throw AppError::service_unavailable("Remote response exceeded size limit");
      if (read_failure) throw AppError::service_unavailable(*read_failure);

      std::optional<nlohmann::json> value = util::parse_json_within_depth(body, REMOTE_JSON_MAX_DEPTH);
      if (!value) throw AppError::service_unavailable("Remote source returned invalid JSON");
      co_return RemoteJson{std::move(*value), std::move(etag)};
    }
    throw AppError::service_unavailable("Remote source returned " + std::to_string(status) + " " +
                                        server::reason_phrase(status));
  }
}

boost::asio::awaitable<RemotePage> browse_source(const app::AppState& state, const std::string& source_id,
                                                 BrowseQuery query) {
  const std::filesystem::path data_dir = state.data_dir();
  auto load_work = [data_dir, source_id] { return load_source(data_dir, source_id); };
  const RemoteSource source = co_await server::run_blocking(*state.blocking_pool, load_work);
  // A disabled source is not browsed at all, not even from its saved pages.
  if (!source.enabled) throw AppError::forbidden("Remote source is disabled");

  if (query.page == 0) query.page = 1;
  if (query.per_page == 0) query.per_page = 1;
  if (query.per_page > 100) query.per_page = 100;
  const std::string key = cache_key(source_id, query);

  const std::string path = build_search_path(source.provider_family, query.q, query.page, query.per_page);
  const std::optional<url::Url> request_url = url::parse(source.normalized_base_url + path);
  if (!request_url) throw AppError::bad_request("Invalid source request URL");

  std::optional<RemoteJson> fetched;
  std::optional<AppError> fetch_failure;
  try {
    fetched = co_await fetch_remote_json(state, *request_url, source);
  } catch (const AppError& error) {
    fetch_failure = error;
  }

  if (fetched) {
    // A wrong-shaped answer is the answer: only failures to fetch fall back.
    RemotePage page = parse_remote_page(source.provider_family, source_id, source.normalized_base_url,
                                        fetched->value, query.page, query.per_page);
    apply_rating_policy(page, source.policy_profile, state.family_mode_locked.load());
    page.stale = false;
    const auto now = std::chrono::system_clock::now();
    const std::string fetched_at = util::format_rfc3339_utc(now);
    const std::string expires_at = util::format_rfc3339_utc(now + PAGE_CACHE_LIFETIME);
    auto write_work = [data_dir, key, source_id, &page, etag = fetched->etag, fetched_at, expires_at] {
      write_caches(data_dir, key, source_id, page, etag, fetched_at, expires_at);
    };
    co_await server::run_blocking(*state.blocking_pool, write_work);
    co_return page;
  }

  auto read_work = [data_dir, key] { return read_cached_page(data_dir, key); };
  std::optional<RemotePage> cached = co_await server::run_blocking(*state.blocking_pool, read_work);
  if (!cached) throw *fetch_failure;
  // The saved copy passes today's rule: a stricter profile or a locked
  // family mode removes what it would not show now.
  apply_rating_policy(*cached, source.policy_profile, state.family_mode_locked.load());
  cached->stale = true;
  co_return *cached;
}

#pragma GCC diagnostic pop

}  // namespace quillmarsh::online
