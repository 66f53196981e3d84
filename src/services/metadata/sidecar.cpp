/*
 * Finds the JSON sidecar of a picture, decodes it and accepts it if it belongs to the picture's
 * present bytes. read_generation_sidecar goes from cheap tests to costly ones: folder, sidecar
 * entry, size, content, schema, and last the hash of the whole picture. Decoding is kept apart
 * from the schema and digest comparison, so a well-formed document can still be refused by the
 * reader. An absent sidecar ends in NoSidecar, whereas one that is present but unusable ends in a
 * ReadError.
 */
#include "services/metadata/sidecar.h"

#include "services/metadata/file_access.h"
#include "util/strict_json.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

namespace quillmarsh::services::metadata {
namespace {

constexpr std::string_view SYMLINKED_FOLDER_TEXT = "The generation metadata folder must not be a symbolic link";
constexpr std::string_view OVERSIZED_TEXT = "Invalid or oversized generation metadata file";
constexpr std::string_view INVALID_TEXT = "Invalid generation metadata file";
constexpr std::string_view MISMATCH_TEXT = "Generation metadata does not match this image";
constexpr std::size_t HASH_BLOCK = 8192;

// Levels allowed: one less than the depth that is refused.
constexpr std::size_t ALLOWED_DEPTH = MAX_SIDECAR_DEPTH - 1;

// A missing key and a value of another type give the same result, so callers refuse both alike.
std::optional<std::string> required_string(const nlohmann::json& document, const char* key) {
  const auto found = document.find(key);
  if (found == document.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Gives JSON null for a missing key, which makes it equal to a key that is written as null.
nlohmann::json optional_value(const nlohmann::json& document, const char* key) {
  const auto found = document.find(key);
  return found == document.end() ? nlohmann::json() : *found;
}

// Reads at most `limit` bytes, `expected` of them sized for at once; nothing when a read fails.
std::optional<std::string> read_at_most(int fd, std::size_t limit, std::size_t expected) {
  std::string content;
  // The expected size just saves reallocations; a file that turns out longer still grows the
  // string up to the limit.
  content.reserve(std::min(limit, expected));
  std::array<char, 65536> block{};
  while (content.size() < limit) {
    // Each request is cut to what the limit leaves, so the content cannot exceed it. A caller that
    // must notice an oversized file passes a limit one above its own.
    const ssize_t got = ::read(fd, block.data(), std::min(block.size(), limit - content.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(block.data(), static_cast<std::size_t>(got));
  }
  return content;
}

// Adds a slash where the folder lacks one; an empty folder leaves the name relative.
std::string join_path(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

}  // namespace

std::optional<GenerationSidecar> decode_generation_sidecar(std::string_view text) {
  const auto document = util::parse_strict_json(text, ALLOWED_DEPTH);
  if (!document || !document->is_object()) return std::nullopt;

  GenerationSidecar sidecar;
  auto schema = required_string(*document, "schema");
  auto digest = required_string(*document, "image_sha256");
  if (!schema || !digest) return std::nullopt;
  sidecar.schema = std::move(*schema);
  sidecar.image_sha256 = std::move(*digest);

  const auto generation = document->find("generation");
  // The key itself is required although every field inside is optional: an empty object is
  // accepted and gives a record with all fields absent.
  if (generation == document->end()) return std::nullopt;
  auto metadata = generation_metadata_from_json(*generation);
  if (!metadata) return std::nullopt;
  sidecar.generation = std::move(*metadata);

  const auto png_text = document->find("png_text");
  if (png_text == document->end() || !png_text->is_object()) return std::nullopt;
  for (const auto& [keyword, text_value] : png_text->items()) {
    // One value that is not a string refuses the whole sidecar instead of being left out.
    if (!text_value.is_string()) return std::nullopt;
    sidecar.png_text.emplace(keyword, text_value.get<std::string>());
  }

  // These three may be missing and may hold any JSON type, so they cannot make the decoding fail.
  sidecar.workflow = optional_value(*document, "workflow");
  sidecar.execution_prompt = optional_value(*document, "execution_prompt");
  sidecar.execution = optional_value(*document, "execution");
  return sidecar;
}

std::variant<std::string, ReadError> file_sha256_hex(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ReadError{detail::system_error_text(errno)};

  // The deleter frees the digest context on every return below, the read errors included.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return ReadError{"SHA-256 is not available"};
  std::array<unsigned char, HASH_BLOCK> block{};
  while (true) {
    const ssize_t got = ::read(fd.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return ReadError{detail::system_error_text(errno)};
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
  }
  // Sized for the largest digest the library makes; the final call sets the length to the 32 bytes
  // SHA-256 uses.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);

  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, two digits for each byte, so 0x0a becomes "0a" and keeps its leading zero.
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 0xf];
  }
  return text;
}

SidecarResult read_generation_sidecar(const std::string& image_path) {
  const auto name = detail::split_path_name(image_path);
  if (!name) return NoSidecar{};
  const std::string folder = join_path(name->folder, SIDECAR_FOLDER);

  struct stat status {};
  // stat follows links and lstat does not. A dangling link therefore counts as no folder, while a
  // link to an existing one passes here and is refused below.
  if (::stat(folder.c_str(), &status) != 0) return NoSidecar{};
  if (::lstat(folder.c_str(), &status) != 0) return ReadError{detail::system_error_text(errno)};
  if (S_ISLNK(status.st_mode)) return ReadError{std::string(SYMLINKED_FOLDER_TEXT)};

  // The picture's extension stays in the name: "cat.png" looks for "cat.png.json", so "cat.jpg"
  // beside it has a sidecar of its own.
  const std::string sidecar_path = join_path(folder, std::string(name->name) + ".json");
  if (::lstat(sidecar_path.c_str(), &status) != 0) {
    // Other failures are reported, for example when the folder's name belongs to a regular file
    // and the look-up gives ENOTDIR.
    if (errno == ENOENT) return NoSidecar{};
    return ReadError{detail::system_error_text(errno)};
  }
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > MAX_SIDECAR_BYTES)
    return ReadError{std::string(OVERSIZED_TEXT)};

  // Declared outside the block so that the descriptor and the raw text, up to 32 MiB, are released
  // before the picture is hashed.
  std::optional<GenerationSidecar> sidecar;
  {
    // No following a link swapped in since the test above.
    util::UniqueFd fd(::open(sidecar_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return ReadError{detail::system_error_text(errno)};
    // One byte past the limit: a file that grew since the size test then fails as JSON would past the end.
    const auto content = read_at_most(fd.get(), MAX_SIDECAR_BYTES + 1, static_cast<std::size_t>(status.st_size) + 1);
    if (!content || content->size() > MAX_SIDECAR_BYTES) return ReadError{std::string(INVALID_TEXT)};
    sidecar = decode_generation_sidecar(*content);
  }
  if (!sidecar) return ReadError{std::string(INVALID_TEXT)};
  // Tested ahead of the digest, which spares reading the whole picture for a foreign schema.
  if (sidecar->schema != SIDECAR_SCHEMA) return ReadError{std::string(MISMATCH_TEXT)};

  auto digest = file_sha256_hex(image_path);
  if (auto* error = std::get_if<ReadError>(&digest)) return std::move(*error);
  // The strings are compared byte for byte, so a digest written in upper-case digits does not
  // match.
  if (sidecar->image_sha256 != std::get<std::string>(digest)) return ReadError{std::string(MISMATCH_TEXT)};
  return std::move(*sidecar);
}

}  // namespace quillmarsh::services::metadata
