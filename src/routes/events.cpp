#include "routes/events.h"

#include "server/blocking.h"
#include "app/state.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace quillmarsh::routes::events {

namespace ev = services::events;
using server::middleware::access_control::AccessScope;

namespace {

// After a table that could not be read, the stream leaves out every event
// about a directory and tries again no sooner than this.
constexpr std::chrono::seconds RETRY_AFTER_FAILURE{5};

// Every open library's directories, by library uuid, each with whether the
// subscriber may see it.
struct DirectoryTable {
  std::string primary_uuid;
  std::map<std::string, std::unordered_map<std::int64_t, bool>, std::less<>> libraries;
};

DirectoryTable read_table(const app::AppState& state, const visibility::Viewer& viewer) {
  DirectoryTable table;
  table.primary_uuid = state.libraries.primary()->uuid();
  for (const auto& library : state.libraries.all_libraries())
    table.libraries[library->uuid()] = visibility::load_directory_visibility(*library, viewer);
  return table;
}

class ScopeFilter final : public ev::EventFilter {
 public:
  ScopeFilter(std::weak_ptr<app::AppState> state, AccessScope scope) : state_(std::move(state)), scope_(scope) {}

  Verdict check(const ev::EventSubject& subject) override {
    const auto state = state_.lock();
    if (!state) return Verdict::Skip;
    const bool locked = state->family_mode_locked.load();
    if (visibility::Viewer{scope_, locked}.unrestricted()) return Verdict::Send;
    if (failed_until_) return std::chrono::steady_clock::now() < *failed_until_ ? Verdict::Skip : Verdict::Unsure;
    if (!table_ || locked != table_locked_ || state->events.directory_generation() != table_generation_)
      return Verdict::Unsure;

    Key key{subject.library_id.empty() || subject.library_id == "primary" ? table_->primary_uuid : subject.library_id,
            subject.directory_id};
    if (const auto library = table_->libraries.find(key.first); library != table_->libraries.end()) {
      if (const auto directory = library->second.find(key.second); directory != library->second.end())
        return directory->second ? Verdict::Send : Verdict::Skip;
    }
    // A directory (or library) the table does not know may have come after
    // it was read: one more read settles it until the next change.
    if (absent_.contains(key)) return Verdict::Skip;
    unsure_ = std::move(key);
    return Verdict::Unsure;
  }

  boost::asio::awaitable<void> refresh() override {
    const auto state = state_.lock();
    if (!state) co_return;
    // Taken before the rows: a change during the read makes the next check read again.
    const auto generation = state->events.directory_generation();
    const bool locked = state->family_mode_locked.load();
    const visibility::Viewer viewer{scope_, locked};
    auto read = [state, viewer] { return read_table(*state, viewer); };
    try {
      table_ = co_await server::run_blocking(*state->blocking_pool, read);
    } catch (const std::exception&) {
      table_.reset();
      failed_until_ = std::chrono::steady_clock::now() + RETRY_AFTER_FAILURE;
      co_return;
    }
    failed_until_.reset();
    table_generation_ = generation;
    table_locked_ = locked;
    absent_.clear();
    if (unsure_) absent_.insert(std::move(*unsure_));
    unsure_.reset();
  }

 private:
  using Key = std::pair<std::string, std::int64_t>;

  std::weak_ptr<app::AppState> state_;
  AccessScope scope_;
  std::optional<DirectoryTable> table_;
  std::uint64_t table_generation_ = 0;
  bool table_locked_ = false;
  std::optional<std::chrono::steady_clock::time_point> failed_until_;
  // Subjects the latest table was read for and did not hold.
  std::set<Key> absent_;
  std::optional<Key> unsure_;
};

}  // namespace

server::Response event_stream_response(const ev::EventSender& channel, std::shared_ptr<ev::EventFilter> filter) {
  // The stream outlives every next_frame() call: the chunk source owns it.
  auto stream = std::make_shared<ev::EventStream>(
      ev::event_stream(channel.subscribe(), ev::kKeepAliveInterval, std::move(filter)));
  server::Response response;
  response.set_header(server::http::field::content_type, ev::kEventStreamContentType);
  response.set_header(server::http::field::cache_control, ev::kEventStreamCacheControl);
  response.body = server::StreamBody{[stream]() { return stream->next_frame(); }};
  return response;
}

std::shared_ptr<ev::EventFilter> scope_filter(std::weak_ptr<app::AppState> state, AccessScope scope) {
  return std::make_shared<ScopeFilter>(std::move(state), scope);
}

boost::asio::awaitable<server::Response> library_events(server::RequestContext& context) {
  // Even the host machine's stream has a filter: family mode may be locked while it is open.
  co_return event_stream_response(context.state->events.library,
                                  scope_filter(context.state, visibility::viewer_of(context).scope));
}

boost::asio::awaitable<server::Response> migration_events(server::RequestContext& context) {
  co_return event_stream_response(context.state->events.migration);
}

}  // namespace quillmarsh::routes::events
