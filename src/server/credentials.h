// The signing secret of every token the program issues: made once per data
// directory, kept in .credentials/jwt-signing-secret (directory 0700, file
// 0600) as its exact text, and loaded again at every start so tokens survive
// restarts. Older data directories kept it under the top-level key
// `jwt_secret` of settings.json; loading moves it out of there.
//
// The secret never appears in a log line or an error text.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmarsh::config {
class SettingsStore;
}

namespace quillmarsh::server::credentials {

inline constexpr std::string_view CREDENTIALS_DIR_NAME = ".credentials";
inline constexpr std::string_view SECRET_FILE_NAME = "jwt-signing-secret";

// Content that is not what it must be (not UTF-8, not the secret written).
class InvalidCredentialData : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// data_dir/.credentials/jwt-signing-secret
std::filesystem::path secret_file_path(const std::filesystem::path& data_dir);

// The file's text; nothing when it does not exist; "" for an empty file.
// Throws std::system_error for other read failures and InvalidCredentialData
// for content that is not UTF-8.
std::optional<std::string> read_secret_file(const std::filesystem::path& path);

// Writes the secret atomically and privately (directory 0700, file 0600).
// Throws std::system_error; the previous file then stays as it was.
void write_secret_file(const std::filesystem::path& path, std::string_view secret);

// Reads the file back; throws InvalidCredentialData("stored signing
// credential could not be verified") when it is gone or differs, and passes
// read errors on.
void verify_stored_secret(const std::filesystem::path& path, std::string_view expected);

// With a document that holds the top-level key `jwt_secret`, removes that key
// from settings.json through the store (pretty, sorted keys), under the
// settings lock and from the file's current content so no concurrent change
// is lost. Without a document, or when the document has no such key, writes
// nothing.
void remove_legacy_settings_secret(config::SettingsStore& settings, const std::optional<nlohmann::json>& document);

// 64 lowercase hexadecimal digits of 32 bytes from the OS-seeded CSPRNG.
std::string generate_secret();

// The data directory's secret: the legacy settings key when it holds a
// non-empty string (moved into the credential file), else the credential
// file's non-empty text, else a new secret (stored). Every secret is stored
// and read back before the legacy key leaves settings.json. A `.credentials`
// directory or secret file with wider modes than 0700/0600 is tightened first,
// with a warning. `settings` is the data directory's settings store. Throws
// with the cause's text; config::SettingsFileError for a settings.json that
// cannot be read as a JSON object.
std::string load_signing_secret(const std::filesystem::path& data_dir, config::SettingsStore& settings);

}  // namespace quillmarsh::server::credentials
