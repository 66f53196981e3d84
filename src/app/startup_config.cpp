/*
 * Settles the data directory, the port and the web UI folder from environment variables, the
 * account record and the file system. A port setting that cannot be used falls back to the
 * default, and a folder that is not found gives an empty optional. Only the data directory is
 * essential: failing to find or create it throws.
 */
#include "app/startup_config.h"

#include "app/state.h"
#include "util/log.h"
#include "util/owner_only.h"
#include "util/text.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillmarsh::lib {

std::filesystem::path account_home_directory() {
  // sysconf() returns -1 when it has no size to suggest; the buffer then starts at 16384 bytes and
  // doubles for as long as getpwuid_r() answers ERANGE.
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd record{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  // A user without an account record leaves found null even though the call itself succeeds.
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return {};
  // pw_dir points into buffer, so the returned path takes its own copy before the buffer is freed.
  return found->pw_dir;
}

namespace {

std::filesystem::path storage_dir_from_environment() {
  if (const char* portable = std::getenv("QUILLMARSH_PORTABLE_DATA")) return portable;
  std::filesystem::path home;
  if (const char* from_env = std::getenv("HOME"); from_env != nullptr && *from_env != '\0')
    home = from_env;
  else
    home = account_home_directory();
  if (home.empty()) throw std::runtime_error("User storage directory is unavailable");
  return home / ".quillmarsh";
}

}  // namespace

std::filesystem::path resolve_storage_dir() {
  std::filesystem::path dir = storage_dir_from_environment();
  try {
    app::create_data_directory(dir);
  } catch (const std::system_error& error) {
    throw std::runtime_error("Cannot create application storage: " + error.code().message());
  }
  // It holds the password hashes and the signing secret: a folder that others
  // could enter (made by hand, or by an older version) is closed now.
  if (const auto before = util::narrow_mode(dir, util::OWNER_ONLY_FOLDER_MODE))
    util::log::get("quillmarsh_lib")
        ->warn("[Startup] Data directory {} was open to other users (mode {:04o}); restricted to 0700", dir.string(),
               static_cast<unsigned>(*before));
  return dir;
}

std::uint16_t resolve_server_port() {
  const char* value = std::getenv("QUILLMARSH_PORT");
  if (value == nullptr) return DEFAULT_SERVER_PORT;
  std::string_view text = value;
  if (!util::is_valid_utf8(text)) return DEFAULT_SERVER_PORT;
  // Only one plus is removed: "+8080" gives 8080, while "++8080" fails the digit test below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return DEFAULT_SERVER_PORT;
  for (char c : text)
    if (c < '0' || c > '9') return DEFAULT_SERVER_PORT;
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // "65536" does not fit 16 bits, so from_chars reports an error. "0" parses but is refused, as
  // port 0 would let the kernel choose.
  if (error != std::errc() || end != text.data() + text.size() || port == 0) return DEFAULT_SERVER_PORT;
  return port;
}

std::uint16_t resolve_startup_port() {
  const char* any = std::getenv("QUILLMARSH_TEST_ANY_PORT");
  if (any != nullptr && std::string_view(any) == "1") return 0;
  return resolve_server_port();
}

std::optional<std::filesystem::path> executable_directory() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

std::optional<std::filesystem::path> resolve_frontend_dir(const std::optional<std::filesystem::path>& resource_dir,
                                                          const std::optional<std::filesystem::path>& executable_dir) {
  std::error_code ec;
  if (resource_dir) {
    auto bundled = *resource_dir / "frontend" / "dist";
    // With ec passed, a file system error counts as not found and the search goes on instead of
    // throwing.
    if (std::filesystem::is_regular_file(bundled / "index.html", ec)) return bundled;
  }
  if (executable_dir) {
    auto beside = *executable_dir / "frontend" / "dist";
    if (std::filesystem::exists(beside, ec)) return beside;
    // For an executable in /opt/app/bin, beside is /opt/app/bin/frontend/dist and above is
    // /opt/app/frontend/dist.
    auto above = executable_dir->parent_path() / "frontend" / "dist";
    if (std::filesystem::exists(above, ec)) return above;
  }
  return std::nullopt;
}

}  // namespace quillmarsh::lib
