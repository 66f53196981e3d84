/*
 * Converts a credential to and from its small JSON text and writes that text to the private file
 * its reference names. The path is worked out before anything is written, so a refused reference
 * touches no file. Reading is strict about the two members it needs and reports each defect the
 * same way, as nothing.
 */
#include "online/credentials.h"

#include "server/app_error.h"
#include "util/private_file.h"
#include "util/strict_json.h"
#include "util/uuid.h"

#include <nlohmann/json.hpp>

#include <exception>

namespace quillmarsh::online {

namespace {

constexpr std::size_t MAX_DEPTH = 64;

}  // namespace

std::string write_credential_text(const StoredCredential& credential) {
  nlohmann::ordered_json object;
  object["auth_kind"] = credential.auth_kind;
  object["secret"] = credential.secret;
  // Compact, UTF-8 left as it is; only what JSON must escape is escaped.
  return object.dump();
}

std::optional<StoredCredential> read_credential_text(std::string_view text) {
  // The depth limit bounds nesting inside members that are ignored here.
  const auto document = util::parse_json_within_depth(text, MAX_DEPTH);
  if (!document || !document->is_object()) return std::nullopt;
  const auto kind = document->find("auth_kind");
  const auto secret = document->find("secret");
  if (kind == document->end() || !kind->is_string()) return std::nullopt;
  if (secret == document->end() || !secret->is_string()) return std::nullopt;
  // The kind is not compared with the known ones; apply_remote_auth refuses an unknown one when a
  // request is built.
  return StoredCredential{kind->get<std::string>(), secret->get<std::string>()};
}

std::string new_credential_ref() { return util::make_uuid_v4() + ".json"; }

void write_stored_credential(const std::filesystem::path& data_dir, std::string_view reference,
                             const StoredCredential& credential) {
  std::filesystem::path path;
  try {
    path = util::credential_path(data_dir, reference);
  } catch (const util::InvalidCredentialReference& error) {
    throw server::AppError::internal(error.what());
  }
  try {
    util::write_private_file_atomic(path, write_credential_text(credential), true);
  } catch (const std::exception& error) {
    // The writer's text names the operation and the path, never the bytes.
    throw server::api_error_from_io_error(error);
  }
}

}  // namespace quillmarsh::online
