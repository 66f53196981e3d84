/*
 * Finds, migrates or creates the token signing secret of a data directory. load_signing_secret
 * drives the work: it narrows file modes, reads the settings document, then tries the legacy
 * settings key, the secret file and a fresh random value, in that order. A legacy or fresh secret
 * passes through store_secret, which returns it only once it is on disk and verified. Nothing is
 * cached between calls, and failures leave as exceptions.
 */
#include "server/credentials.h"

#include "config/settings_store.h"
#include "util/log.h"
#include "util/private_file.h"
#include "util/text.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace quillmarsh::server::credentials {
namespace {

constexpr std::string_view LEGACY_KEY = "jwt_secret";

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::server::credentials"); }

// The error number is passed by value, so building the message cannot overwrite the errno being
// reported.
[[noreturn]] void throw_errno(int error, const std::filesystem::path& path, std::string_view action) {
  throw std::system_error(error, std::generic_category(), std::string(action) + " " + path.string());
}

// Brings a real directory or regular file (never a link) at `path` down to
// `wanted` when it grants anything beyond it.
void tighten_mode(const std::filesystem::path& path, mode_t wanted, bool directory) {
  struct stat info {};
  // lstat does not follow links, so a link is seen as a link and fails the kind test below instead
  // of having its target changed.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    throw_errno(errno, path, "cannot inspect");
  }
  const bool right_kind = directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  const mode_t current = info.st_mode & 07777;
  // Only extra bits count: 0755 against 0700 leaves 0055 and is narrowed, while a file at 0400
  // against 0600 leaves 0 and stays as it is.
  if (!right_kind || (current & ~wanted) == 0) return;
  if (::chmod(path.c_str(), wanted) != 0) throw_errno(errno, path, "cannot restrict");
  logger()->warn("[Server] Tightened permissions of {} from {:04o} to {:04o}", path.string(),
                 static_cast<unsigned>(current), static_cast<unsigned>(wanted));
}

std::string store_secret(const std::filesystem::path& secret_path, config::SettingsStore& settings,
                         const std::optional<nlohmann::json>& document, std::string secret) {
  // The order matters: if writing or verifying throws, the legacy key is still in settings.json
  // and the next start can try again.
  write_secret_file(secret_path, secret);
  verify_stored_secret(secret_path, secret);
  remove_legacy_settings_secret(settings, document);
  return secret;
}

}  // namespace

std::filesystem::path secret_file_path(const std::filesystem::path& data_dir) {
  return data_dir / CREDENTIALS_DIR_NAME / SECRET_FILE_NAME;
}

std::optional<std::string> read_secret_file(const std::filesystem::path& path) {
  const util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    // A missing file is a normal state, kept distinct from an empty one, which yields an empty
    // string.
    if (errno == ENOENT) return std::nullopt;
    throw_errno(errno, path, "cannot read");
  }
  std::string content;
  std::array<char, 4096> buffer{};
  // read may return fewer bytes than asked for, so only a result of 0 ends the loop.
  for (;;) {
    ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the call before it read anything; repeating it loses no data.
      if (errno == EINTR) continue;
      throw_errno(errno, path, "cannot read");
    }
    if (got == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  // Checked on the whole text, since a multi-byte character may be split between two reads. The
  // error names the path, not the content.
  if (!util::is_valid_utf8(content))
    throw InvalidCredentialData("Failed to read " + path.string() + ": stream did not contain valid UTF-8");
  return content;
}

void write_secret_file(const std::filesystem::path& path, std::string_view secret) {
  util::write_private_file_atomic(path, secret, true);
}

void verify_stored_secret(const std::filesystem::path& path, std::string_view expected) {
  // Reads through a new descriptor and compares exactly, so even an added trailing newline counts
  // as a difference.
  auto stored = read_secret_file(path);
  if (!stored || *stored != expected) throw InvalidCredentialData("stored signing credential could not be verified");
}

void remove_legacy_settings_secret(config::SettingsStore& settings, const std::optional<nlohmann::json>& document) {
  // The document only decides whether a write is needed, which spares settings.json a rewrite when
  // the key is absent.
  if (!document || !document->is_object() || !document->contains(LEGACY_KEY)) return;
  // The store starts from the file's current content, not the copy read at
  // the start: another writer may have changed other members since.
  settings.update([](nlohmann::json& current) { current.erase(std::string(LEGACY_KEY)); });
}

std::string generate_secret() {
  std::array<unsigned char, 32> bytes{};
  // Any result but 1 means the buffer holds no usable random bytes, so no secret may be made from
  // it.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("the secure random generator failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string secret;
  secret.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    // High half first: byte 0x3f becomes "3" then "f".
    secret += HEX[byte >> 4];
    secret += HEX[byte & 0x0f];
  }
  return secret;
}

std::string load_signing_secret(const std::filesystem::path& data_dir, config::SettingsStore& settings) {
  const auto secret_path = secret_file_path(data_dir);

  tighten_mode(secret_path.parent_path(), 0700, true);
  tighten_mode(secret_path, 0600, false);

  const std::optional<nlohmann::json> document = settings.stored();

  if (document) {
    auto legacy = document->find(LEGACY_KEY);
    // is_string must come before get_ref, which throws on a value of another type. A usable legacy
    // value wins even if the secret file exists, as after a move that stopped before the key was
    // removed.
    if (legacy != document->end() && legacy->is_string() && !legacy->get_ref<const std::string&>().empty())
      return store_secret(secret_path, settings, document, legacy->get<std::string>());
  }

  if (auto stored = read_secret_file(secret_path); stored && !stored->empty()) {
    // Reached with a legacy key only if its value is empty or not a string; the key is dropped and
    // the file's secret kept.
    remove_legacy_settings_secret(settings, document);
    return std::move(*stored);
  }

  // An empty secret file ends up here like a missing one and is replaced.
  return store_secret(secret_path, settings, document, generate_secret());
}

}  // namespace quillmarsh::server::credentials
