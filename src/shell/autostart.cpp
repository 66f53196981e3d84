/*
 * Turns start on login on and off by writing or removing one desktop entry file. The file is the
 * only state: enable() creates its directory and writes the text from entry_text(), is_enabled()
 * looks for it and disable() deletes it. All three must be given the same path, which entry_path()
 * builds.
 */
#include "shell/autostart.h"

#include "util/private_file.h"

#include <glib.h>

#include <memory>
#include <stdexcept>
#include <system_error>

namespace quillmarsh::shell::autostart {

namespace {

// The desktop-entry rules for an Exec argument: inside double quotes, the
// characters '"', '`', '$' and '\' take a backslash.
std::string quoted_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    // The path /opt/a$b becomes "/opt/a\$b" here, and the key file then stores that backslash
    // doubled.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::filesystem::path entry_path(const std::filesystem::path& config_dir, std::string_view name) {
  return config_dir / "autostart" / (std::string(name) + ".desktop");
}

std::string entry_text(std::string_view name, const std::filesystem::path& executable) {
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), &g_key_file_free);
  const char* group = G_KEY_FILE_DESKTOP_GROUP;
  const std::string name_text(name);
  g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_NAME, name_text.c_str());
  g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_COMMENT, (name_text + " startup").c_str());
  // GKeyFile adds the string-level escapes on top of the Exec quoting.
  g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_EXEC, quoted_argument(executable.string()).c_str());
  g_key_file_set_boolean(file.get(), group, G_KEY_FILE_DESKTOP_KEY_STARTUP_NOTIFY, FALSE);
  g_key_file_set_boolean(file.get(), group, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  gsize length = 0;
  std::unique_ptr<gchar, decltype(&g_free)> data(g_key_file_to_data(file.get(), &length, nullptr), &g_free);
  return std::string(data.get(), length);
}

// A lookup that fails, for instance on an unreadable directory, reads as not enabled rather than
// throwing.
bool is_enabled(const std::filesystem::path& entry) {
  std::error_code error;
  return std::filesystem::is_regular_file(entry, error);
}

void enable(const std::filesystem::path& entry, std::string_view name, const std::filesystem::path& executable) {
  try {
    std::filesystem::create_directories(entry.parent_path());
    util::write_private_file_atomic(entry, entry_text(name, executable), false);
  } catch (const std::system_error& error) {
    // Filesystem errors derive from system_error, so both steps above land here. The code's
    // message is used because what() may add paths of its own.
    throw std::runtime_error("cannot write " + entry.string() + ": " + error.code().message());
  }
}

void disable(const std::filesystem::path& entry) {
  std::error_code error;
  // Removing an entry that does not exist is no error, so disabling twice succeeds.
  std::filesystem::remove(entry, error);
  if (error) throw std::runtime_error("cannot remove " + entry.string() + ": " + error.message());
}

}  // namespace quillmarsh::shell::autostart
