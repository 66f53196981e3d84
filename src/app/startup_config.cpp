#include "app/startup_config.h"

#include "server/state.h"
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
namespace {

std::filesystem::path account_home_directory() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd record{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return {};
  return found->pw_dir;
}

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
    server::create_data_directory(dir);
  } catch (const std::system_error& error) {
    throw std::runtime_error("Cannot create application storage: " + error.code().message());
  }
  return dir;
}

std::uint16_t resolve_server_port() {
  const char* value = std::getenv("QUILLMARSH_PORT");
  if (value == nullptr) return DEFAULT_SERVER_PORT;
  std::string_view text = value;
  if (!util::is_valid_utf8(text)) return DEFAULT_SERVER_PORT;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return DEFAULT_SERVER_PORT;
  for (char c : text)
    if (c < '0' || c > '9') return DEFAULT_SERVER_PORT;
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port == 0) return DEFAULT_SERVER_PORT;
  return port;
}

}  // namespace quillmarsh::lib
