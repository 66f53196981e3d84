/*
 * Turns a path into a record of one media file, publishes that file under a token, and holds the
 * start-up file until it is asked for. describe_media_path() checks the path and fills the record
 * without touching shared state; register_record() then enters the file in the table and completes
 * the record with token and url. The table has its own mutex, which lookups share and changes hold
 * alone. StartupMediaState is separate and hands a finished record from the checking thread to the
 * one that takes it.
 */
#include "direct_file/media_file.h"

#include "app/state.h"
#include "util/text.h"
#include "util/uuid.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace quillmarsh::direct_file {
namespace {

constexpr std::string_view URL_PREFIX = "/api/direct-files/";

std::uint64_t siphash13_zero_key(std::string_view message) {
  using MacPtr = std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)>;
  using ContextPtr = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;
  MacPtr mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), &EVP_MAC_free);
  if (!mac) throw std::runtime_error("SipHash is unavailable");
  ContextPtr context(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
  if (!context) throw std::bad_alloc();

  const unsigned char key[16] = {};
  std::size_t output_size = 8;
  unsigned int compression_rounds = 1;
  unsigned int finalization_rounds = 3;
  // These override OpenSSL's defaults of a 16-byte result and 2 and 4 rounds; changing any of them
  // changes the ids. The parameters hold the addresses of the locals above, which must therefore
  // live until EVP_MAC_init has read them.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &output_size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &compression_rounds),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &finalization_rounds),
                         OSSL_PARAM_construct_end()};
  unsigned char digest[8] = {};
  std::size_t written = 0;
  if (EVP_MAC_init(context.get(), key, sizeof key, params) != 1 ||
      EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      EVP_MAC_final(context.get(), digest, &written, sizeof digest) != 1 || written != sizeof digest)
    throw std::runtime_error("SipHash failed");
  std::uint64_t value = 0;
  // Reads the digest as little-endian whatever the machine's byte order: the bytes 01 02 followed
  // by six zeros give 0x0201.
  for (int i = 7; i >= 0; --i) value = (value << 8) | digest[i];
  return value;
}

std::string system_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

// The text after the last dot of the final component; none without a dot,
// when the only dot leads the name, or for "..".
std::optional<std::string> extension_of(const std::string& name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // A name ending in a dot yields an empty extension rather than none, so it is refused later as
  // unsupported.
  return name.substr(dot + 1);
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view extension) {
  // The comparison is exact, so the caller must lower-case the extension first.
  return std::find(table.begin(), table.end(), extension) != table.end();
}

}  // namespace

nlohmann::json DirectMediaFile::serialize() const {
  const std::string& path_text = file_path.native();
  // Checked before the record is built, because the JSON library throws its own error when it
  // writes out a string that is not UTF-8.
  if (!util::is_valid_utf8(path_text)) throw DirectFileError("path contains invalid UTF-8 characters");
  nlohmann::json record = {
      {"id", id},
      {"filename", filename},
      {"original_filename", original_filename},
      {"file_path", path_text},
      {"url", url},
      {"direct_file_token", direct_file_token},
      {"direct_file", direct_file},
      {"svp", svp},
      {"muted", muted},
      {"video_fps", nullptr},
      {"video_width", nullptr},
      {"video_height", nullptr},
  };
  // The three video keys start as null and are replaced only by usable values, so the page finds
  // them in every record. JSON has no form for NaN or infinity.
  if (video_fps && std::isfinite(*video_fps)) record["video_fps"] = *video_fps;
  if (video_width) record["video_width"] = *video_width;
  if (video_height) record["video_height"] = *video_height;
  return record;
}

std::int64_t media_file_id(const std::filesystem::path& canonical_path) {
  std::string message;
  for (const auto& component : canonical_path) {
    const auto& text = component.native();
    // Skips the root and the empty component that a trailing slash leaves, so only names enter the
    // hash.
    if (text.empty() || text == "." || text == "/") continue;
    message += text;
  }
  // Taken before the loop below makes the message longer. "/srv/a.mp4" gives "srva.mp4", 8 bytes,
  // followed by the byte 08 and seven zero bytes.
  std::uint64_t length = message.size();
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  const std::uint64_t hash = siphash13_zero_key(message);
  // The remainder runs from 0 to 2147483646, so the id runs from -1 down to -2147483647: always
  // negative and within 32 bits.
  return -1 - static_cast<std::int64_t>(hash % 2147483647ULL);
}

DirectMediaFile describe_media_path(const std::filesystem::path& path,
                                    std::optional<std::chrono::milliseconds> probe_time_limit) {
  std::error_code error;
  // Follows links, so type, name and id come from the target: a link "clip" to "b.mp4" counts as
  // an mp4, and two links to one file give the same id. A path that does not exist fails here.
  const auto canonical = std::filesystem::canonical(path, error);
  if (error) throw DirectFileError("cannot open media file: " + system_error_text(error));
  if (!std::filesystem::is_regular_file(canonical, error) || error)
    throw DirectFileError("selected media path is not a regular file");

  const std::string name = canonical.filename().native();
  const auto extension = extension_of(name);
  if (!extension || !util::is_valid_utf8(*extension))
    throw DirectFileError("selected file has no supported media extension");
  const std::string lowered = util::ascii_lower(*extension);
  const bool is_video = listed(VIDEO_EXTENSIONS, lowered);
  if (!is_video && !listed(IMAGE_EXTENSIONS, lowered)) throw DirectFileError("unsupported media extension: " + lowered);
  if (!util::is_valid_utf8(name)) throw DirectFileError("selected media filename is not valid UTF-8");

  DirectMediaFile record;
  record.id = media_file_id(canonical);
  record.filename = name;
  record.original_filename = name;
  record.file_path = canonical;
  if (is_video) {
    // A probe without a result is no refusal: the record is returned with its video values absent.
    if (auto probe = probe_video_info_opt(canonical, probe_time_limit)) {
      record.video_fps = probe->fps;
      record.video_width = probe->width;
      record.video_height = probe->height;
    }
  }
  return record;
}

std::string register_direct_file(app::AppState& state, const std::filesystem::path& path) {
  auto token = util::make_uuid_v4();
  std::unique_lock lock(state.direct_files.mutex);
  // Clearing and adding happen under one lock, so no lookup sees the table between the two files.
  state.direct_files.files.clear();
  state.direct_files.files.emplace(token, path);
  return token;
}

void register_record(app::AppState& state, DirectMediaFile& record) {
  // The url is built from the token, so registration comes first. Registering a record again gives
  // it a new token and url.
  record.direct_file_token = register_direct_file(state, record.file_path);
  record.url = std::string(URL_PREFIX) + record.direct_file_token;
}

void release_direct_file(app::AppState& state, std::string_view token) {
  std::unique_lock lock(state.direct_files.mutex);
  // Erasing an unknown key does nothing, so a late release of an old token leaves a newer file
  // registered.
  state.direct_files.files.erase(std::string(token));
}

std::optional<std::filesystem::path> find_direct_file(const app::AppState& state, std::string_view token) {
  std::shared_lock lock(state.direct_files.mutex);
  auto found = state.direct_files.files.find(std::string(token));
  if (found == state.direct_files.files.end()) return std::nullopt;
  // Returns a copy made under the lock, which stays valid when another thread replaces the entry.
  return found->second;
}

// Has to come before the first take(): the flag starts out false, and a take() made earlier would
// return nothing at once instead of waiting.
void StartupMediaState::begin_check() {
  std::lock_guard lock(mutex_);
  checking_ = true;
}

// Every begin_check() needs a settle(), also when the check fails, or take() waits forever. File
// and flag change under one lock, so a woken taker sees the outcome together with the end of the
// check.
void StartupMediaState::settle(std::optional<DirectMediaFile> file) {
  std::lock_guard lock(mutex_);
  file_ = std::move(file);
  checking_ = false;
  settled_.notify_all();
}

std::optional<DirectMediaFile> StartupMediaState::take() {
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [this] { return !checking_; });
  std::optional<DirectMediaFile> taken;
  // Swapping leaves file_ empty, whereas moving from an optional leaves it holding a moved-from
  // value, which a second call would hand out as a file.
  taken.swap(file_);
  return taken;
}

}  // namespace quillmarsh::direct_file
