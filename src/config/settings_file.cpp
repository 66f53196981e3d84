/*
 * Reads the settings document strictly and writes it back as a whole. A missing file gives
 * nullopt, while the read and parse failures caught here become SettingsFileError, so a caller can
 * tell a fresh start from content it must not overwrite. Neither reading nor writing takes the
 * lock; the caller holds it across both.
 */
#include "config/settings_file.h"

#include "util/private_file.h"
#include "util/text.h"

#include <fstream>
#include <sstream>

namespace quillmarsh::config {

// A plain std::mutex is not recursive: code already holding it must not call anything that takes
// it again.
std::mutex& settings_file_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<nlohmann::json> read_settings_object(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(file, ec))) return std::nullopt;

  std::ifstream in(file, std::ios::binary);
  if (!in) throw SettingsFileError("Failed to read " + file.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw SettingsFileError("Failed to read " + file.string());
  std::string text = buffer.str();
  if (!util::is_valid_utf8(text))
    throw SettingsFileError("Failed to read " + file.string() + ": stream did not contain valid UTF-8");

  // JSON text has no byte-order mark; a file that starts with one was not
  // written by this program and is left alone like any other it cannot read.
  if (text.starts_with("\xEF\xBB\xBF"))
    throw SettingsFileError("Failed to parse " + file.string() + ": leading byte-order mark");
  nlohmann::json document;
  try {
    // An empty file fails here as a parse error; it is not treated as a missing one.
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw SettingsFileError("Failed to parse " + file.string() + ": " + e.what());
  }
  if (!document.is_object()) throw SettingsFileError("settings.json is not a JSON object");
  return document;
}

// SettingsStore::update measures this same text against the size bound, so the limit applies to
// the bytes written.
std::string settings_document_text(const nlohmann::json& document) { return document.dump(2); }

void write_settings_document(const std::filesystem::path& file, const nlohmann::json& document) {
  util::write_owner_only_file_atomic(file, settings_document_text(document));
}

}  // namespace quillmarsh::config
