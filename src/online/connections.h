// The accounts of a source: a row in remote_connections naming a credential
// file. Blocking (SQLite, files): call from the blocking pool. Failures
// throw server::AppError.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::online {

struct ConnectionRequest {
  std::optional<std::string> account_display_name;
  std::string auth_kind;
  std::string secret;
};

// The connection objects of the source (404 when it does not exist), as
// {"connections":[...]}.
nlohmann::json list_connections(const std::filesystem::path& data_dir, const std::string& source_id);
// The new connection object.
nlohmann::json create_connection(const std::filesystem::path& data_dir, const std::string& source_id,
                                 const ConnectionRequest& request);
void delete_connection(const std::filesystem::path& data_dir, const std::string& source_id,
                       const std::string& connection_id);

}  // namespace quillmarsh::online
