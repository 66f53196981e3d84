#include "services/create/workflow.h"

#include "services/create/destination.h"
#include "services/importer/hashing.h"
#include "services/metadata/png_text.h"
#include "services/metadata/sidecar.h"
#include "util/domain_error.h"
#include "util/text.h"

#include <system_error>
#include <variant>

namespace quillmarsh::services::create {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using util::DomainError;

constexpr std::string_view NOT_THE_GALLERY_ITEM = "Image file does not match the gallery item";

// Whether `path` is `directory` or lies below it, component by component.
bool inside(const fs::path& directory, const fs::path& path) {
  auto step = path.begin();
  for (const auto& component : directory) {
    if (component.empty()) continue;  // a trailing separator
    if (step == path.end() || *step != component) return false;
    ++step;
  }
  return true;
}

// The candidate workflow: the sidecar's when there is a sidecar (even one
// without a workflow), else the PNG's `workflow` text when it parses.
json candidate_workflow(const fs::path& file) {
  const auto sidecar = metadata::read_generation_sidecar(file.string());
  if (const auto* failure = std::get_if<metadata::ReadError>(&sidecar)) throw DomainError::invalid(failure->message);
  if (const auto* found = std::get_if<metadata::GenerationSidecar>(&sidecar)) return found->workflow;
  const auto chunks = metadata::read_png_text_chunks(util::utf8_lossy(file.native()));
  const auto* texts = std::get_if<metadata::PngTextMap>(&chunks);
  if (!texts) return nullptr;
  const auto text = texts->find("workflow");
  if (text == texts->end()) return nullptr;
  return json::parse(text->second, nullptr, false);
}

}  // namespace

bool acceptable_workflow(const json& candidate) {
  if (!candidate.is_object()) return false;
  const auto nodes = candidate.find("nodes");
  if (nodes == candidate.end() || !nodes->is_array() || nodes->empty()) return false;
  return candidate.dump().size() <= MAX_WORKFLOW_BYTES;
}

nlohmann::ordered_json load_gallery_workflow(const db::library::Library& library, std::int64_t directory_id,
                                             std::int64_t image_id, const std::optional<std::string>& file_hash,
                                             bool summary, const visibility::Viewer& viewer,
                                             const CurrentFileChooser& choose_file) {
  // A folder hidden from the caller is one it cannot name: the same answer
  // as for no folder at all, and nothing of its files read.
  if (!visibility::is_directory_visible(library, directory_id, viewer))
    throw DomainError::invalid("Choose an image directory in the selected library");
  const fs::path directory = resolve_image_directory(library, directory_id);
  const CurrentImageFile current = choose_file(directory_id, image_id);
  if (file_hash && *file_hash != current.file_hash) throw DomainError::invalid(std::string(GALLERY_IMAGE_CHANGED));

  std::error_code error;
  const fs::path file = fs::canonical(current.path, error);
  if (error) throw DomainError::not_found("Image file is unavailable");
  if (!inside(directory, file)) throw DomainError::not_found(std::string(NOT_THE_GALLERY_ITEM));
  if (!importer::file_matches_image_hash(file, current.file_hash))
    throw DomainError::not_found(std::string(NOT_THE_GALLERY_ITEM));

  json workflow = candidate_workflow(file);
  if (!acceptable_workflow(workflow)) workflow = nullptr;
  nlohmann::ordered_json answer;
  answer["available"] = !workflow.is_null();
  if (!summary) answer["workflow"] = workflow;
  return answer;
}

}  // namespace quillmarsh::services::create
