// A post on a remote source, the same whatever family the source speaks,
// and its compact twelve-key JSON form (item cache, page cache, browse).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::online {

struct RemoteMediaVariant {
  std::string kind;  // "original", "sample", "thumbnail"
  std::string asset_url;
  std::optional<std::string> mime_type;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool operator==(const RemoteMediaVariant&) const = default;
};

struct RemoteItem {
  std::string source_id;
  std::string remote_post_id;
  std::string canonical_url;
  std::optional<std::string> remote_revision;
  std::optional<std::string> title;
  std::vector<std::string> tags;
  std::optional<std::string> rating;
  std::optional<std::string> source_url;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<double> duration;
  std::vector<RemoteMediaVariant> media;
  bool operator==(const RemoteItem&) const = default;
};

class RemoteItemUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The compact text, every key written, in member order.
std::string write_remote_item(const RemoteItem& item);
// Appends the compact text to `out` (pages write their items through it).
void append_remote_item(std::string& out, const RemoteItem& item);
// One object with nothing but white space after it. Throws RemoteItemUnreadable.
RemoteItem read_remote_item(std::string_view text);
// One already parsed element (a page's items). Throws RemoteItemUnreadable;
// duplicate keys must be found by the caller's strict parse.
RemoteItem read_remote_item_value(const nlohmann::json& value);

// The record's string form: quotation mark and backslash escaped, \b \f \n
// \r \t, other control characters as \u00XX, every other byte unchanged.
void append_json_string(std::string& out, std::string_view text);
// A finite double as the shortest JSON number that reads back the same.
void append_json_double(std::string& out, double value);

}  // namespace quillmarsh::online
