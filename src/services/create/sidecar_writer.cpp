#include "services/create/sidecar_writer.h"

#include "services/create/generation_record.h"
#include "services/metadata/file_access.h"
#include "services/metadata/png_text.h"
#include "util/domain_error.h"
#include "util/random.h"
#include "util/strict_json.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

namespace quillmarsh::services::create {
namespace {

namespace fs = std::filesystem;
using metadata::GenerationSidecar;

constexpr std::string_view TEMPORARY_PREFIX = ".tmp";
constexpr std::string_view NAME_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int TEMPORARY_NAME_LETTERS = 6;
constexpr int TEMPORARY_NAME_ATTEMPTS = 65536;

// A chunk parsed here goes one level down into the sidecar, which the
// reader refuses from MAX_SIDECAR_DEPTH levels on: deeper is no JSON.
constexpr std::size_t EMBEDDED_DEPTH = metadata::MAX_SIDECAR_DEPTH - 2;

std::mutex hook_mutex;
std::function<void(const fs::path&)> write_hook;

[[noreturn]] void fail(std::string_view cause) {
  throw util::DomainError::invalid(std::string(SIDECAR_ERROR_PREFIX) + std::string(cause));
}
[[noreturn]] void fail_system(int error_number) { fail(metadata::detail::system_error_text(error_number)); }

const nlohmann::json* member(const nlohmann::json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  const auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

// The PNG chunk `keyword` as a JSON value of any kind, when it is one.
nlohmann::json chunk_json(const metadata::PngTextMap& chunks, std::string_view keyword) {
  const auto found = chunks.find(keyword);
  if (found == chunks.end()) return nullptr;
  auto parsed = util::parse_json_within_depth(found->second, EMBEDDED_DEPTH);
  return parsed ? std::move(*parsed) : nlohmann::json(nullptr);
}

nlohmann::ordered_json ordered(const nlohmann::json& value) {
  // nlohmann::json keeps object members sorted by name, byte by byte; the
  // ordered copy keeps that order.
  return nlohmann::ordered_json(value);
}

// Where the image's name and folder are, as the reader takes them apart.
struct ImagePlace {
  std::string folder;  // "" for the current directory
  std::string name;
};

ImagePlace image_place(const fs::path& image) {
  const std::string text = image.string();
  if (const auto split = metadata::detail::split_path_name(text))
    return {std::string(split->folder), std::string(split->name)};
  // No usable name: the root or an empty path has no parent at all.
  std::string_view rest = text;
  for (;;) {
    if (rest.size() > 1 && rest.back() == '/') {
      rest.remove_suffix(1);
    } else if (rest.size() >= 2 && rest.ends_with("/.")) {
      rest.remove_suffix(2);
      if (rest.empty()) rest = "/";
    } else {
      break;
    }
  }
  if (rest.empty() || rest == "/") fail("Image has no parent directory");
  fail("Image has no filename");
}

std::string temporary_name() {
  std::string name(TEMPORARY_PREFIX);
  auto& random = util::thread_random();
  for (int i = 0; i < TEMPORARY_NAME_LETTERS; ++i)
    name += NAME_LETTERS[util::rng_uniform_below_u32(random, static_cast<std::uint32_t>(NAME_LETTERS.size()))];
  return name;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Creates the temporary file in `folder`, writes and syncs `text` in it and
// renames it over `name`. The temporary file does not outlive a failure.
void replace_through(int folder, const std::string& name, std::string_view text) {
  std::string temporary;
  util::UniqueFd file;
  for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS && !file; ++attempt) {
    temporary = temporary_name();
    file.reset(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) fail_system(errno);
  }
  if (!file) fail("too many temporary files exist");

  auto failed = [&](int error_number) {
    file.reset();
    ::unlinkat(folder, temporary.c_str(), 0);
    fail_system(error_number);
  };
  // 0600 whatever the umask took away.
  if (::fchmod(file.get(), 0600) != 0) failed(errno);
  if (!write_all(file.get(), text)) failed(errno);
  if (::fsync(file.get()) != 0) failed(errno);
  if (const int error_number = file.close(); error_number != 0) failed(error_number);
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) failed(errno);
  if (::fsync(folder) != 0) fail_system(errno);
}

}  // namespace

GenerationSidecar build_generation_sidecar(const fs::path& image, std::string_view sha256,
                                           const nlohmann::json* provenance) {
  metadata::PngTextMap chunks;
  // A picture whose chunks cannot be read has none to tell.
  auto read = metadata::read_png_text_chunks(image.string());
  if (auto* found = std::get_if<metadata::PngTextMap>(&read)) chunks = std::move(*found);

  GenerationSidecar sidecar;
  sidecar.schema = std::string(metadata::SIDECAR_SCHEMA);
  sidecar.image_sha256 = std::string(sha256);

  if (const auto* given = member(provenance, "execution_prompt"); given && given->is_object())
    sidecar.execution_prompt = *given;
  else
    sidecar.execution_prompt = chunk_json(chunks, "prompt");

  std::optional<std::string> graph_text;
  if (!sidecar.execution_prompt.is_null())
    graph_text = sidecar.execution_prompt.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  sidecar.generation = extract_generation_metadata(graph_text, provenance);
  // Not finite is written as null, so the document says so too.
  if (sidecar.generation.cfg_scale && !std::isfinite(*sidecar.generation.cfg_scale))
    sidecar.generation.cfg_scale.reset();

  if (const auto* given = member(provenance, "workflow"); given && given->is_object())
    sidecar.workflow = *given;
  else
    sidecar.workflow = chunk_json(chunks, "workflow");

  if (const auto* given = member(provenance, "execution")) sidecar.execution = *given;

  for (auto& [keyword, text] : chunks) sidecar.png_text.emplace(keyword, std::move(text));
  return sidecar;
}

std::string serialise_generation_sidecar(const GenerationSidecar& sidecar) {
  nlohmann::ordered_json generation = metadata::generation_metadata_json(sidecar.generation);
  if (sidecar.generation.cfg_scale && !std::isfinite(*sidecar.generation.cfg_scale)) generation["cfg_scale"] = nullptr;

  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["schema"] = sidecar.schema;
  document["image_sha256"] = sidecar.image_sha256;
  document["generation"] = std::move(generation);
  document["workflow"] = ordered(sidecar.workflow);
  document["execution_prompt"] = ordered(sidecar.execution_prompt);
  document["execution"] = ordered(sidecar.execution);
  nlohmann::ordered_json png_text = nlohmann::ordered_json::object();
  for (const auto& [keyword, text] : sidecar.png_text) png_text[keyword] = text;
  document["png_text"] = std::move(png_text);
  // Ill-formed UTF-8 (only a caller's own document can hold it) becomes U+FFFD instead of failing.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_generation_sidecar(const fs::path& image, std::string_view sha256, const nlohmann::json* provenance) {
  const ImagePlace place = image_place(image);
  std::string folder = place.folder;
  if (!folder.empty() && !folder.ends_with('/')) folder += '/';
  folder += metadata::SIDECAR_FOLDER;

  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) fail_system(errno);
  // The folder is used through this handle from here on: replacing it by a
  // link later cannot lead the sidecar anywhere else.
  util::UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder_fd) {
    if (errno == ELOOP || errno == ENOTDIR) fail(SIDECAR_FOLDER_NOT_REAL);
    fail_system(errno);
  }

  const std::string name = place.name + ".json";
  struct stat existing {};
  if (::fstatat(folder_fd.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only a valid sidecar of these very bytes may be replaced.
    const auto found = metadata::read_generation_sidecar(image.string());
    if (const auto* error = std::get_if<metadata::ReadError>(&found)) fail(error->message);
    if (std::holds_alternative<metadata::NoSidecar>(found)) fail("Invalid existing metadata file");
  } else if (errno != ENOENT) {
    fail_system(errno);
  }

  const std::string text = serialise_generation_sidecar(build_generation_sidecar(image, sha256, provenance));
  if (text.size() > metadata::MAX_SIDECAR_BYTES) fail("Generation metadata is too large");

  {
    std::function<void(const fs::path&)> hook;
    {
      std::lock_guard lock(hook_mutex);
      hook = write_hook;
    }
    if (hook) hook(folder);
  }
  replace_through(folder_fd.get(), name, text);
}

void set_sidecar_write_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(hook_mutex);
  write_hook = std::move(hook);
}

}  // namespace quillmarsh::services::create
