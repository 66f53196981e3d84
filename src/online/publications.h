// Publications: the frozen record of what is posted (PublicationSnapshot)
// and one delivery target per chosen source; their creation, their list,
// the simulated delivery of "fake" sources, the preflight of the chosen
// sources and the hand-set state of a target. Delivery is delivery.h's.
//
// Every operation takes the caller's viewer: a publication whose folder is
// hidden from it is answered as one that does not exist.
#pragma once

#include "server/extract.h"
#include "services/visibility.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::app { struct AppState; }

namespace quillmarsh::online {

struct PublicationSnapshot {
  std::string library_id;
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
  std::optional<std::string> content_sha256;
  std::optional<std::string> caption;
  std::optional<std::string> alt_text;
  std::optional<std::string> content_warning;
  std::vector<std::string> tags;
  std::optional<std::string> rating;
};
// The same rules read bodies and stored text: the three ids and `tags`
// required; keys other than the nine ignored.
QUILLMARSH_RECORD(PublicationSnapshot, REQUIRED(library_id), REQUIRED(directory_id), REQUIRED(image_id),
                  OPTIONAL(content_sha256), OPTIONAL(caption), OPTIONAL(alt_text), OPTIONAL(content_warning),
                  REQUIRED(tags), OPTIONAL(rating));

// The stored form: compact, the nine keys in declared order, null for absent values.
std::string write_publication_snapshot(const PublicationSnapshot& snapshot);
// The same as a JSON object (keys in declared order).
nlohmann::ordered_json publication_snapshot_json(const PublicationSnapshot& snapshot);
// Reads stored text: exactly one JSON value, the snapshot's rules (required
// keys, types); other keys ignored. Nothing when it does not read.
std::optional<PublicationSnapshot> read_publication_snapshot(const std::string& text);

struct CreatePublication {
  PublicationSnapshot snapshot;
  std::vector<std::string> target_source_ids;
};

struct PreflightRequest {
  std::vector<std::string> target_source_ids;
};

struct TargetPatch {
  std::string state;
  nlohmann::json error;  // null: no error
};

// The eleven states a target may be set to.
bool is_publication_target_state(const std::string& state);

// Each answers the route's JSON (keys sorted) or throws server::AppError.
// Blocking (SQLite and the file's digest): run them on the blocking pool.
nlohmann::json create_publication(const app::AppState& state, const CreatePublication& request,
                                  const services::visibility::Viewer& viewer);
nlohmann::json list_publications(const app::AppState& state, const services::visibility::Viewer& viewer);
nlohmann::json simulate_publication(const app::AppState& state, const std::string& publication_id,
                                    const services::visibility::Viewer& viewer);
nlohmann::json preflight_publication(const app::AppState& state, const PreflightRequest& request);
nlohmann::json update_publication_target(const app::AppState& state, const std::string& publication_id,
                                         const std::string& target_id, const TargetPatch& patch,
                                         const services::visibility::Viewer& viewer);

// Whether the viewer may see the publication's folder: the stored
// snapshot's directory of the primary library through the one visibility
// check. False for an unreadable snapshot (unless the viewer is
// unrestricted). Blocking.
bool publication_visible(const app::AppState& state, const std::optional<PublicationSnapshot>& snapshot,
                         const services::visibility::Viewer& viewer);

// A picture file's SHA-256 (64 lower-case hexadecimal digits) and size, read
// in pieces, never whole. Nothing when it cannot be opened or read. Blocking.
struct PublicationFileDigest {
  std::string sha256;
  std::uint64_t size = 0;
};
std::optional<PublicationFileDigest> digest_publication_file(const std::filesystem::path& path);

}  // namespace quillmarsh::online
