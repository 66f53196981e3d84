// A connection's secret, kept in a file of its own (never in online.db):
// data_dir/online-credentials/<uuid>.json, 0600 in a 0700 folder, written
// once through util::write_private_file_atomic.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::online {

struct StoredCredential {
  std::string auth_kind;  // "bearer" or "api_key_header"
  std::string secret;
};

// {"auth_kind":"...","secret":"..."} exactly, compact.
std::string write_credential_text(const StoredCredential& credential);
// Both members required strings, others ignored, white space around
// allowed, nothing after. Nothing when it does not read.
std::optional<StoredCredential> read_credential_text(std::string_view text);

// A new reference: a random UUID followed by ".json".
std::string new_credential_ref();
// Writes the file of `reference`. Throws server::AppError Internal
// "Invalid credential reference" or "IO error: <text>".
void write_stored_credential(const std::filesystem::path& data_dir, std::string_view reference,
                             const StoredCredential& credential);

}  // namespace quillmarsh::online
