/*
 * Puts the visibility rule of the services layer in front of the routes without adding to it. A
 * route has viewer_of turn its request into a Viewer, then hands that to the functions that load
 * or test visibility. These forward their arguments to the function of the same name under rule,
 * wrapped in answered, which turns a domain failure into a server error.
 */
#include "routes/visibility.h"

#include "server/app_error.h"
#include "app/state.h"
#include "util/domain_error.h"

#include <utility>

namespace quillmarsh::routes::visibility {
namespace {

namespace rule = services::visibility;

// The rule's answer, or its failure as the AppError of the same kind.
template <class F>
auto answered(F&& ask) -> decltype(ask()) {
  // Only a DomainError is translated; other exceptions leave unchanged, and the result keeps the
  // type the rule returned.
  try {
    return std::forward<F>(ask)();
  } catch (const util::DomainError& e) {
    throw server::api_error_from_domain(e);
  }
}

}  // namespace

Viewer viewer_of(const server::RequestContext& context) {
  // The lock is copied here, so a Viewer keeps the value it was built with even if family mode is
  // switched while the request runs.
  return Viewer{server::middleware::access_control::classify_peer(context.request),
                context.state->family_mode_locked.load()};
}

std::optional<DirectorySet> load_visible_directory_ids(SQLite::Database& library_db, const Viewer& viewer) {
  return answered([&] { return rule::load_visible_directory_ids(library_db, viewer); });
}

std::optional<DirectorySet> load_visible_directory_ids(const db::library::Library& library, const Viewer& viewer) {
  return answered([&] { return rule::load_visible_directory_ids(library, viewer); });
}

bool is_directory_visible(const db::library::Library& library, std::int64_t directory_id, const Viewer& viewer) {
  return answered([&] { return rule::is_directory_visible(library, directory_id, viewer); });
}

std::unordered_map<std::int64_t, bool> load_directory_visibility(const db::library::Library& library,
                                                                 const Viewer& viewer) {
  return answered([&] { return rule::load_directory_visibility(library, viewer); });
}

bool is_content_visible(const db::library::Library& library, std::string_view thumbnail_stem, const Viewer& viewer) {
  return answered([&] { return rule::is_content_visible(library, thumbnail_stem, viewer); });
}

// Takes no viewer: a result tells whose path it is, not whether the request may see it.
std::optional<PathOwner> owner_of_path(const db::library::LibraryRegistry& registry,
                                       const std::filesystem::path& path) {
  return answered([&] { return rule::owner_of_path(registry, path); });
}

bool is_path_visible(const db::library::LibraryRegistry& registry, const std::filesystem::path& path,
                     const Viewer& viewer) {
  return answered([&] { return rule::is_path_visible(registry, path, viewer); });
}

}  // namespace quillmarsh::routes::visibility
