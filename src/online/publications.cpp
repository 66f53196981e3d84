#include "online/publications.h"

#include "app/state.h"

#include <stdexcept>

namespace quillmarsh::online {

namespace {
[[noreturn]] void not_built(const char* what) { throw std::logic_error(std::string(what) + " not built"); }
}  // namespace

std::string write_publication_snapshot(const PublicationSnapshot&) { not_built("write_publication_snapshot"); }
nlohmann::ordered_json publication_snapshot_json(const PublicationSnapshot&) { not_built("publication_snapshot_json"); }
std::optional<PublicationSnapshot> read_publication_snapshot(const std::string&) {
  not_built("read_publication_snapshot");
}
bool is_publication_target_state(const std::string&) { not_built("is_publication_target_state"); }
nlohmann::json create_publication(const app::AppState&, const CreatePublication&, const services::visibility::Viewer&) {
  not_built("create_publication");
}
nlohmann::json list_publications(const app::AppState&, const services::visibility::Viewer&) {
  not_built("list_publications");
}
nlohmann::json simulate_publication(const app::AppState&, const std::string&, const services::visibility::Viewer&) {
  not_built("simulate_publication");
}
nlohmann::json preflight_publication(const app::AppState&, const PreflightRequest&) {
  not_built("preflight_publication");
}
nlohmann::json update_publication_target(const app::AppState&, const std::string&, const std::string&,
                                         const TargetPatch&, const services::visibility::Viewer&) {
  not_built("update_publication_target");
}
bool publication_visible(const app::AppState&, const std::optional<PublicationSnapshot>&,
                         const services::visibility::Viewer&) {
  not_built("publication_visible");
}

}  // namespace quillmarsh::online
