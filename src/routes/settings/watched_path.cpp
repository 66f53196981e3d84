#include "routes/settings/watched_path.h"

#include "server/app_error.h"
#include "services/directories/rows.h"
#include "util/text.h"

#include <sys/stat.h>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace quillmarsh::routes::settings {
namespace {

namespace fs = std::filesystem;
using server::AppError;

constexpr const char* OUTSIDE = "Path is not within a watched directory";
constexpr const char* INVALID = "Invalid file path";

// The components of `path` that carry a name ("/" counts; the empty one a
// trailing separator leaves does not).
std::vector<fs::path> named_components(const fs::path& path) {
  std::vector<fs::path> components;
  for (const auto& component : path)
    if (!component.empty()) components.push_back(component);
  return components;
}

std::optional<fs::path> canonical_or_nothing(const fs::path& path) {
  std::error_code error;
  auto resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// A watched directory in its two forms. Resolving every directory's links
// costs a system call per component, and a check over many folders mostly
// settles on the stored form alone, so the resolved form is found only when
// it is asked for.
class WatchedDirectory {
 public:
  WatchedDirectory(std::string stored, fs::path normal) : stored_(std::move(stored)), normal_(std::move(normal)) {}

  // The stored path, absolute and normalised.
  const fs::path& normal() const { return normal_; }
  // Nothing when it no longer resolves.
  const std::optional<fs::path>& canonical() const {
    if (!resolved_) {
      canonical_ = canonical_or_nothing(stored_);
      resolved_ = true;
    }
    return canonical_;
  }
  // Whether the stored form is the resolved one as far as `canonical_path`
  // shows: a resolved path has no link among its leading components, so a
  // directory that is one of them, stored in normal form, resolves to itself.
  bool holds_resolved(const fs::path& canonical_path) const {
    return fs::path(stored_) == normal_ && path_within(normal_, canonical_path);
  }

 private:
  std::string stored_;
  fs::path normal_;
  mutable std::optional<fs::path> canonical_;
  mutable bool resolved_ = false;
};

std::optional<fs::path> absolute_normal(const fs::path& path) {
  std::error_code error;
  auto absolute = fs::absolute(path, error);
  if (error) return std::nullopt;
  return absolute.lexically_normal();
}

void add_library_directories(const db::library::Library& library, const std::optional<visibility::Viewer>& viewer,
                             std::vector<WatchedDirectory>& out) {
  std::optional<db::DbPool::Connection> connection;
  try {
    connection.emplace(library.pool().get());
  } catch (const std::exception& e) {
    throw server::api_error_from_pool_error(e);
  }
  std::optional<visibility::DirectorySet> visible;
  if (viewer) visible = visibility::load_visible_directory_ids(**connection, *viewer);

  auto read = services::directories::read_directory_paths(**connection, visible);
  connection.reset();
  if (read.query_error)
    throw AppError::internal(fmt::format("Failed to query watch directories: {}", *read.query_error));
  // A step that fails part-way ends the reading with the rows read so far.
  if (read.read_error && read.rows.empty())
    throw AppError::internal(fmt::format("Failed to read watch directories: {}", *read.read_error));

  for (const auto& [id, text] : read.rows) {
    if (text.empty() || text.find('\0') != std::string::npos) continue;
    auto normal = absolute_normal(text);
    if (!normal) continue;
    out.emplace_back(text, std::move(*normal));
  }
}

// The forms of `path` to judge: absolute and normalised, and resolved when it resolves.
std::vector<fs::path> judged_forms(const fs::path& path) {
  std::vector<fs::path> forms;
  if (auto normal = absolute_normal(path)) forms.push_back(std::move(*normal));
  if (auto resolved = canonical_or_nothing(path)) forms.push_back(std::move(*resolved));
  return forms;
}

bool is_system_folder(const fs::path& folder) {
  static const fs::path pseudo_file_systems[] = {"/proc", "/sys", "/dev", "/run"};
  if (folder.relative_path().empty()) return true;  // the root itself
  return std::any_of(std::begin(pseudo_file_systems), std::end(pseudo_file_systems),
                     [&](const fs::path& system) { return path_within(system, folder); });
}

}  // namespace

bool path_within(const fs::path& directory, const fs::path& path) {
  const auto outer = named_components(directory);
  const auto inner = named_components(path);
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (outer[i] != inner[i]) return false;
  return true;
}

fs::path validate_watched_path(const app::AppState& state, std::string_view path,
                               const std::optional<visibility::Viewer>& viewer) {
  if (path.empty() || path.find('\0') != std::string_view::npos) throw AppError::bad_request(INVALID);
  const auto as_text = absolute_normal(fs::path(path));
  if (!as_text) throw AppError::bad_request(INVALID);

  std::vector<WatchedDirectory> directories;
  for (const auto& library : state.libraries.all_libraries()) add_library_directories(*library, viewer, directories);

  // The stored forms first: the resolved ones are needed only when none of
  // those holds the path.
  const bool admitted_as_text =
      std::any_of(directories.begin(), directories.end(),
                  [&](const auto& directory) { return path_within(directory.normal(), *as_text); }) ||
      std::any_of(directories.begin(), directories.end(), [&](const auto& directory) {
        return directory.canonical() && path_within(*directory.canonical(), *as_text);
      });
  if (!admitted_as_text) throw AppError::forbidden(OUTSIDE);

  auto resolved = canonical_or_nothing(fs::path(path));
  if (!resolved) throw AppError::bad_request(INVALID);
  const bool admitted =
      std::any_of(directories.begin(), directories.end(),
                  [&](const auto& directory) { return directory.holds_resolved(*resolved); }) ||
      std::any_of(directories.begin(), directories.end(), [&](const auto& directory) {
        return directory.canonical() && path_within(*directory.canonical(), *resolved);
      });
  if (!admitted) throw AppError::forbidden(OUTSIDE);
  // A visible folder may hold a hidden watched folder, or a subfolder it does
  // not list: what lies there is answered as a file that is not there.
  if (viewer && !visibility::is_path_visible(state.libraries, *resolved, *viewer))
    throw AppError::bad_request(INVALID);
  return *resolved;
}

fs::path admit_watched_video(const app::AppState& state, std::string_view path,
                             const std::optional<visibility::Viewer>& viewer) {
  fs::path canonical;
  try {
    canonical = validate_watched_path(state, path, viewer);
  } catch (const AppError& e) {
    if (e.kind() == AppError::Kind::BadRequest) throw AppError::not_found("Video file not found");
    throw;
  }
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) throw AppError::not_found("Video file not found");
  return canonical;
}

void refuse_reserved_folder(const fs::path& folder, const fs::path& data_dir) {
  const auto forms = judged_forms(folder);
  if (std::any_of(forms.begin(), forms.end(), is_system_folder))
    throw AppError::bad_request(
        fmt::format("Cannot use a system folder: {}", util::clip_for_echo(folder.string())));
  for (const auto& data : judged_forms(data_dir))
    for (const auto& form : forms)
      if (path_within(data, form))
        throw AppError::bad_request(
            fmt::format("Cannot use the program's data folder: {}", util::clip_for_echo(folder.string())));
}

}  // namespace quillmarsh::routes::settings
