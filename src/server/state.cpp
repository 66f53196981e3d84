/*
 * Builds the server's shared state from a data directory. The directory is made first, then the
 * library is opened and the signing secret loaded with that path, and both move into one shared
 * object. The port, outbound client settings and family mode lock are filled in after
 * construction, so code calling the constructor directly must set them itself.
 */
#include "server/state.h"

#include "config/settings_file.h"
#include "server/credentials.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

namespace quillmarsh::server {
namespace {

constexpr std::string_view PRIMARY_LIBRARY_NAME = "Local Library";

// Zero asks for an automatic size: 16 hardware threads give 16, while 2, or an unknown count
// reported as 0, give 4. An explicit 1 stays 1.
std::size_t blocking_thread_count(std::size_t requested) {
  if (requested > 0) return requested;
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

}  // namespace

AppState::AppState(db::library::LibraryHandle primary, std::string secret, std::size_t blocking_threads)
    : libraries(std::move(primary)),
      jwt_secret(std::move(secret)),
      events(services::events::make_event_channels()),
      blocking_pool(std::make_shared<boost::asio::thread_pool>(blocking_thread_count(blocking_threads))) {}

std::shared_ptr<AppState> AppState::create(const std::filesystem::path& data_dir, std::uint16_t port,
                                           std::size_t blocking_threads) {
  create_data_directory(data_dir);
  auto primary = db::library::Library::open(data_dir, std::string(PRIMARY_LIBRARY_NAME));
  std::string secret = credentials::load_signing_secret(data_dir);

  auto state = std::make_shared<AppState>(std::move(primary), std::move(secret), blocking_threads);
  state->outbound_client = OutboundClientConfig{};
  state->port = port;
  state->family_mode_locked = family_mode_locked_at_start(data_dir);
  return state;
}

void create_data_directory(const std::filesystem::path& dir) {
  // "a/b/" names the directory "a/b"; mkdir must see the last real component.
  std::filesystem::path target = dir;
  if (!target.has_filename() && target.has_parent_path()) target = target.parent_path();

  std::error_code ec;
  if (std::filesystem::is_directory(target, ec)) return;
  // Missing parents get default permissions; only the last directory is created with 0700.
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
  if (::mkdir(target.c_str(), 0700) != 0) {
    // Saved at once because the is_directory call below may overwrite errno.
    const int error = errno;
    // EEXIST is fine if another process made the directory after the check above; a non-directory
    // there is reported as ENOTDIR.
    if (error != EEXIST || !std::filesystem::is_directory(target, ec))
      throw std::system_error(error == EEXIST ? ENOTDIR : error, std::generic_category(),
                              "cannot create " + target.string());
  }
}

bool family_mode_locked_at_start(const std::filesystem::path& data_dir) noexcept {
  try {
    auto document = config::read_settings_object(data_dir / "settings.json");
    if (!document) return false;
    auto family = document->find("family_mode");
    if (family == document->end() || !family->is_object()) return false;

    auto enabled = family->find("enabled");
    const bool is_enabled = enabled != family->end() && enabled->is_boolean() && enabled->get<bool>();
    auto auto_lock = family->find("auto_lock_on_start");
    // Unlike "enabled", a missing or non-boolean value counts as true, so {"enabled": true} alone
    // starts locked.
    const bool locks_on_start = auto_lock == family->end() || !auto_lock->is_boolean() || auto_lock->get<bool>();
    return is_enabled && locks_on_start;
  } catch (...) {
    // An unreadable document leaves family mode unlocked, as if it were absent.
    return false;
  }
}

}  // namespace quillmarsh::server
