// Saved searches: named sets of the gallery's filters, kept in the
// `saved_searches` array of the settings document. The program never reads
// the filters; it stores and returns them as the page sent them, at most 200
// searches of at most 16 KiB each, so the document stays small.
#include "routes/settings/document.h"
#include "routes/settings/handlers.h"

#include "app/state.h"
#include "config/settings_schema.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/events.h"
#include "util/domain_error.h"
#include "util/text.h"
#include "util/uuid.h"

#include <fmt/format.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace quillmarsh::routes::settings {

struct SavedSearchCreate {
  std::string name;
  nlohmann::json filters;
};
QUILLMARSH_RECORD(SavedSearchCreate, REQUIRED(name), REQUIRED(filters));

using nlohmann::json;
using server::AppError;
using server::RequestContext;
using server::Response;

namespace {

constexpr const char* KEY = "saved_searches";

// Whether `text` holds anything but Unicode white space.
bool blank(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t offset = 0; offset < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<Response> list_saved_searches(RequestContext& context) {
  const json document = read_settings_file(*context.state->settings);
  json searches = json::array();
  if (document.is_object() && document.contains(KEY)) searches = document.at(KEY);
  co_return Response::json({{"searches", std::move(searches)}});
}

boost::asio::awaitable<Response> create_saved_search(RequestContext& context) {
  auto body = server::json_body<SavedSearchCreate>(context);
  if (blank(body.name)) throw AppError::bad_request("Saved search name cannot be empty");
  auto& state = *context.state;
  auto record = co_await server::run_blocking(*state.blocking_pool, [&] {
    // 48 random bits: the first six bytes of a random UUID.
    const json search = {{"created_at", services::events::format_timestamp(std::chrono::system_clock::now())},
                         {"filters", body.filters},
                         {"id", util::random_hex(6)},
                         {"name", body.name}};
    config::check_saved_search(search);
    write_settings_file(*state.settings, [&](json& document) {
      auto& searches = document[KEY];
      if (!searches.is_array()) searches = json::array();
      if (searches.size() >= config::MAX_SAVED_SEARCHES)
        throw util::DomainError::invalid(
            fmt::format("Too many saved searches (at most {})", config::MAX_SAVED_SEARCHES));
      searches.push_back(search);
    });
    return search;
  });
  co_return Response::json({{"search", std::move(record)}});
}

boost::asio::awaitable<Response> delete_saved_search(RequestContext& context) {
  const std::string id = server::path_param_text(context, "search_id");
  auto& state = *context.state;
  auto not_found = [&] { return AppError::not_found("Saved search '" + util::clip_for_echo(id) + "' not found"); };
  co_await server::run_blocking(*state.blocking_pool, [&] {
    try {
      write_settings_file(*state.settings, [&](json& document) {
        auto searches = document.find(KEY);
        if (searches == document.end() || !searches->is_array()) throw not_found();
        json kept = json::array();
        for (auto& search : *searches) {
          const bool match = search.is_object() && search.contains("id") && search["id"].is_string() &&
                             search["id"].get_ref<const std::string&>() == id;
          if (!match) kept.push_back(std::move(search));
        }
        if (kept.size() == searches->size()) throw not_found();
        *searches = std::move(kept);
      });
    } catch (const AppError& error) {
      // A document that does not read holds no search to delete.
      if (error.message() == NOT_AN_OBJECT) throw not_found();
      throw;
    }
  });
  co_return Response::json({{"success", true}});
}

}  // namespace quillmarsh::routes::settings
