// Reading and writing the settings document (settings.json) as a whole file;
// config::SettingsStore (settings_store.h) caches it and is what the program uses.
// Every writer of a settings.json takes `settings_file_lock()` around its
// whole read-modify-write cycle, so two writers in this process never lose
// each other's change. A file that exists but cannot be read as a JSON object
// is never overwritten: what the user set there is not ours to discard.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillmarsh::config {

class SettingsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The process-wide lock of every settings.json read-modify-write cycle.
std::mutex& settings_file_lock();

// The document in `file`, or nothing when the file does not exist.
// Throws SettingsFileError when the file cannot be read, is not UTF-8, is not
// JSON (the message names the file and the parser's error) or is not an object
// ("settings.json is not a JSON object").
std::optional<nlohmann::json> read_settings_object(const std::filesystem::path& file);

// Serialises the document pretty-printed with a two-space indent, keys in
// byte order, no trailing newline, and writes it atomically, owner-only (0600).
void write_settings_document(const std::filesystem::path& file, const nlohmann::json& document);
// The text write_settings_document writes.
std::string settings_document_text(const nlohmann::json& document);

}  // namespace quillmarsh::config
