// The settings document as the settings routes read and write it: the
// program's defaults laid under what is stored, and the writers of the
// stored document. Reading goes through the data directory's settings store
// (config/settings_store.h), which caches the file; every write holds the
// process-wide settings lock for its whole read-modify-write cycle, starts
// from the file as it is now and replaces it atomically, owner-only,
// because the file holds the family-mode PIN hash.
//
// A file that exists but cannot be read as a JSON object reads as an empty
// document (so readers see the defaults) and is never replaced: every
// writer answers Internal "Settings file is not a JSON object" and leaves it
// byte for byte as it was. A failed write leaves the old file whole and
// answers Internal "IO error: {}". The legacy top-level `jwt_secret` is
// dropped by every write and shown by no answer.
#pragma once

#include "config/settings_store.h"
#include "server/app_error.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>

namespace quillmarsh::routes::settings {

using config::merge_settings;

// The answer of a writer that met a stored document it cannot read.
inline constexpr std::string_view NOT_AN_OBJECT = "Settings file is not a JSON object";

// The default document: nine sections, each key with its default.
nlohmann::json default_settings();

// The stored document: an empty object when there is no file or it does not read.
nlohmann::json read_settings_file(const config::SettingsStore& store);

// `stored` laid over the default document.
nlohmann::json settings_with_defaults(const nlohmann::json& stored);

// The section's default laid under the stored section.
nlohmann::json load_settings_section(const config::SettingsStore& store, std::string_view section);

// The answer of a write that would grow the document past its bound:
// 413 {"detail": "Settings are too large"}.
server::Response settings_too_large();

// One read-modify-write of the stored document: `change` gets the document
// as the file holds it now (an empty object when there is none) and edits it
// in place; it may throw (an AppError, say) to write nothing. Throws the
// AppErrors above, and the RequestRejection of settings_too_large() when
// the document would grow past its bound. Blocking.
void write_settings_file(config::SettingsStore& store, const std::function<void(nlohmann::json&)>& change);

// Deep-merges `patch` into the stored section (not into its defaults),
// writes the document and returns the section as readers now see it. The
// patch is checked against the section's known members first
// (config::checked_section_patch), so only those are ever stored.
nlohmann::json update_settings_section(config::SettingsStore& store, std::string_view section,
                                       const nlohmann::json& patch);

// A whole-document answer: without `jwt_secret`, and with the family-mode
// PIN hash shown only as "set" (a PIN is stored) or null, so that no answer
// carries what an offline guess at a short PIN needs.
nlohmann::json public_view(nlohmann::json document);
// The same for the family-mode section alone.
nlohmann::json public_family_section(nlohmann::json section);

// Whether a family-mode section holds a PIN: a `pin_hash` of at least one character.
bool has_pin(const nlohmann::json& family_section);

}  // namespace quillmarsh::routes::settings
