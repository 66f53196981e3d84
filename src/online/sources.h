// Registered remote sources: the record, its JSON form, creation with the
// address normalisation, the list, the update and the delete. Blocking
// (SQLite): call from the blocking pool. Failures throw server::AppError.
#pragma once

#include "online/capabilities.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::online {

struct RemoteSource {
  std::string source_id;
  std::string provider_family;
  std::string display_name;
  std::string normalized_base_url;
  std::string policy_profile;
  bool enabled = true;
  bool allow_local_network = false;
  SourceCapabilities capabilities;
  std::optional<std::string> last_probe_at;
};

// The source's JSON form (nine keys, in declared order).
nlohmann::ordered_json source_json(const RemoteSource& source);

struct SourceRequest {
  std::string provider_family;
  std::string display_name;
  std::string base_url;
  std::optional<std::string> policy_profile;
  std::optional<bool> allow_local_network;
};

struct SourcePatch {
  std::optional<std::string> display_name;
  std::optional<bool> enabled;
  std::optional<std::string> policy_profile;
};

// The base URL's normalised form, or the 400 of the first check it fails
// (absolute http(s), no credentials, the scheme rule with the flag, no
// query or fragment). Throws server::AppError.
std::string normalize_base_url(const std::string& base_url, bool allow_local_network);

// `from_this_computer`: the caller is the host machine. A local-network
// source asked for by anyone else is refused (403 "Local-network sources can
// only be added on this computer") before anything is written.
RemoteSource create_source(const std::filesystem::path& data_dir, const SourceRequest& request, bool from_this_computer);
std::vector<RemoteSource> list_sources(const std::filesystem::path& data_dir);
RemoteSource load_source(const std::filesystem::path& data_dir, const std::string& source_id);
RemoteSource update_source(const std::filesystem::path& data_dir, const std::string& source_id, const SourcePatch& patch);
void delete_source(const std::filesystem::path& data_dir, const std::string& source_id);

}  // namespace quillmarsh::online
