#include "online/probe.h"

#include "app/state.h"
#include "online/browse.h"
#include "online/capabilities.h"
#include "online/db.h"
#include "online/providers.h"
#include "online/sources.h"
#include "online/url.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "util/time.h"

#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace quillmarsh::online {

namespace {

using server::AppError;

constexpr std::string_view CAPABILITIES_DOCUMENT = "/api/client/v1/capabilities";

// What a TarvoBooru server announces about uploads: a boolean at
// /capabilities/publish, and false for anything else.
bool announces_publish(const nlohmann::json& document) {
  if (!document.is_object()) return false;
  const auto capabilities = document.find("capabilities");
  if (capabilities == document.end() || !capabilities->is_object()) return false;
  const auto publish = capabilities->find("publish");
  if (publish == capabilities->end() || !publish->is_boolean()) return false;
  return publish->get<bool>();
}

// Two statements on two connections, not one transaction: the source's new
// record stays when marking its connections fails.
void record_probe(const std::filesystem::path& data_dir, const std::string& source_id, const std::string& probed_at,
                  const std::string& capabilities_text) {
  {
    const auto db = open_online_db(data_dir);
    try {
      SQLite::Statement update(*db, "UPDATE remote_sources SET last_probe_at=?2,capabilities_json=?3 WHERE source_id=?1");
      update.bind(1, source_id);
      update.bind(2, probed_at);
      update.bind(3, capabilities_text);
      update.exec();
    } catch (const std::exception& error) {
      throw server::api_error_from_sqlite(error);
    }
  }
  const auto db = open_online_db(data_dir);
  try {
    SQLite::Statement update(
        *db, "UPDATE remote_connections SET trust_state='verified',last_probe_at=?2 WHERE source_id=?1");
    update.bind(1, source_id);
    update.bind(2, probed_at);
    update.exec();
  } catch (const std::exception& error) {
    throw server::api_error_from_sqlite(error);
  }
}

}  // namespace

// GCC 12 takes the coroutine frame's own operator delete in this function
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<nlohmann::json> probe_source(const app::AppState& state, const std::string& source_id) {
  const std::filesystem::path data_dir = state.data_dir();
  // A disabled source is probed like an enabled one.
  auto load_work = [data_dir, source_id] { return load_source(data_dir, source_id); };
  const RemoteSource source = co_await server::run_blocking(*state.blocking_pool, load_work);

  const std::string path = build_search_path(source.provider_family, "", 1, 1);
  const std::optional<url::Url> search_url = url::parse(source.normalized_base_url + path);
  if (!search_url) throw AppError::bad_request("Invalid source URL");

  const RemoteJson answer = co_await fetch_remote_json(state, *search_url, source);
  // Only that it parses matters; the post itself is not kept.
  (void)parse_remote_page(source.provider_family, source.source_id, source.normalized_base_url, answer.value, 1, 1);

  SourceCapabilities capabilities = source.capabilities;
  if (source.provider_family == "tarvobooru") {
    const std::optional<url::Url> document_url =
        url::parse(source.normalized_base_url + std::string(CAPABILITIES_DOCUMENT));
    if (!document_url) throw AppError::bad_request("Invalid source URL");
    // A server without a readable document simply does not take uploads.
    bool publish = false;
    try {
      const RemoteJson document = co_await fetch_remote_json(state, *document_url, source);
      publish = announces_publish(document.value);
    } catch (const std::exception&) {
      publish = false;
    }
    capabilities.upload = publish;
  }

  const std::string probed_at = util::format_rfc3339_utc(std::chrono::system_clock::now());
  auto record_work = [data_dir, source_id, probed_at, stored = write_capabilities(capabilities)] {
    record_probe(data_dir, source_id, probed_at, stored);
  };
  co_await server::run_blocking(*state.blocking_pool, record_work);

  nlohmann::json result = nlohmann::json::object();
  result["capabilities"] = capabilities_json(capabilities);
  result["last_probe_at"] = probed_at;
  result["ok"] = true;
  co_return result;
}

#pragma GCC diagnostic pop

}  // namespace quillmarsh::online
