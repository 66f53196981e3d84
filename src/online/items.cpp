/*
 * Turns remote item records into compact JSON text and back, by two separate routes. Writing
 * appends each piece to one string the caller owns, so several items can go into a larger text
 * directly. Reading parses the whole text first, then checks and copies members by name, so their
 * order does not matter and unknown ones are skipped. The first member that is missing or of the
 * wrong kind throws RemoteItemUnreadable, so no partly filled record reaches the caller.
 */
#include "online/items.h"

#include "util/strict_json.h"

#include <cmath>
#include <limits>
#include <utility>

namespace quillmarsh::online {
namespace {

// A record nests three levels (item, media list, variant); the rest is room
// for members a reader skips, however they nest.
constexpr std::size_t ITEM_JSON_DEPTH = 128;

// An absent value is written as null, not left out; an empty string is written as "" and reads
// back as present, so the two stay distinct.
void append_optional_text(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    append_json_string(out, *value);
  } else {
    out += "null";
  }
}

void append_optional_width(std::string& out, const std::optional<std::uint32_t>& value) {
  if (value) {
    out += std::to_string(*value);
  } else {
    out += "null";
  }
}

void append_variant(std::string& out, const RemoteMediaVariant& variant) {
  out += "{\"kind\":";
  append_json_string(out, variant.kind);
  out += ",\"asset_url\":";
  append_json_string(out, variant.asset_url);
  out += ",\"mime_type\":";
  append_optional_text(out, variant.mime_type);
  out += ",\"width\":";
  append_optional_width(out, variant.width);
  out += ",\"height\":";
  append_optional_width(out, variant.height);
  out += '}';
}

// [[noreturn]] lets the readers below use a pointer after its null check, or end without a return
// value, because control does not come back from here.
[[noreturn]] void unreadable(const std::string& what) { throw RemoteItemUnreadable(what); }

// The pointer aims into `object` and is good only while that document lives unchanged. Null means
// the key is missing; a key holding JSON null gives a pointer to that null, which callers test
// separately.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string required_text(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr) unreadable(std::string("missing field `") + key + "`");
  if (!value->is_string()) unreadable(std::string("`") + key + "` is not a string");
  return value->get<std::string>();
}

// Missing and null both read as absent, but a value of another kind throws instead of being
// dropped.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) unreadable(std::string("`") + key + "` is not a string");
  return value->get<std::string>();
}

// An integer written without fraction or exponent, 0 to 4294967295.
std::optional<std::uint32_t> optional_width(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  // is_number_integer() is also true for unsigned values, so the unsigned test has to come first:
  // taken as int64, a number above that type's range would turn negative.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    // A number too large leaves the branch without returning and reaches the throw below:
    // 4294967295 is returned, 4294967296 is refused.
    if (number <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(number);
  } else if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    if (number >= 0 && number <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(number);
  }
  unreadable(std::string("`") + key + "` is not an integer from 0 to 4294967295");
}

// Whole numbers count too, so 12 reads as 12.0; the range is not checked.
std::optional<double> optional_duration(const nlohmann::json& object) {
  const nlohmann::json* value = member(object, "duration");
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_number()) unreadable("`duration` is not a number");
  return value->get<double>();
}

const nlohmann::json& required_array(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr) unreadable(std::string("missing field `") + key + "`");
  if (!value->is_array()) unreadable(std::string("`") + key + "` is not an array");
  return *value;
}

RemoteMediaVariant read_variant(const nlohmann::json& value) {
  if (!value.is_object()) unreadable("a media variant is not an object");
  RemoteMediaVariant variant;
  variant.kind = required_text(value, "kind");
  variant.asset_url = required_text(value, "asset_url");
  variant.mime_type = optional_text(value, "mime_type");
  variant.width = optional_width(value, "width");
  variant.height = optional_width(value, "height");
  return variant;
}

}  // namespace

// Copies runs of ordinary bytes in one go and stops only at bytes needing an escape. For a"b the
// quote at index 1 flushes a, moves `plain` to 2 and adds \", and the last append brings b.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters, so the tests use the unsigned value.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += HEX[byte >> 4];
        out += HEX[byte & 0xF];
    }
  }
  // After a final escape `plain` equals text.size(), where substr gives an empty view instead of
  // throwing.
  out.append(text.substr(plain));
  out += '"';
}

void append_json_double(std::string& out, double value) {
  // nlohmann writes the shortest text that reads back as the same double.
  out += nlohmann::json(value).dump();
}

void append_remote_item(std::string& out, const RemoteItem& item) {
  out += "{\"source_id\":";
  append_json_string(out, item.source_id);
  out += ",\"remote_post_id\":";
  append_json_string(out, item.remote_post_id);
  out += ",\"canonical_url\":";
  append_json_string(out, item.canonical_url);
  out += ",\"remote_revision\":";
  append_optional_text(out, item.remote_revision);
  out += ",\"title\":";
  append_optional_text(out, item.title);
  out += ",\"tags\":[";
  for (std::size_t i = 0; i < item.tags.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, item.tags[i]);
  }
  out += "],\"rating\":";
  append_optional_text(out, item.rating);
  out += ",\"source_url\":";
  append_optional_text(out, item.source_url);
  out += ",\"width\":";
  append_optional_width(out, item.width);
  out += ",\"height\":";
  append_optional_width(out, item.height);
  out += ",\"duration\":";
  // JSON has no form for NaN or infinity; such a duration is written as null and so reads back as
  // absent.
  if (item.duration && std::isfinite(*item.duration)) {
    append_json_double(out, *item.duration);
  } else {
    out += "null";
  }
  out += ",\"media\":[";
  for (std::size_t i = 0; i < item.media.size(); ++i) {
    if (i != 0) out += ',';
    append_variant(out, item.media[i]);
  }
  out += "]}";
}

std::string write_remote_item(const RemoteItem& item) {
  std::string out;
  append_remote_item(out, item);
  return out;
}

RemoteItem read_remote_item(std::string_view text) {
  std::optional<nlohmann::json> value = util::parse_strict_json(text, ITEM_JSON_DEPTH);
  if (!value) unreadable("not one JSON document without repeated keys");
  return read_remote_item_value(*value);
}

RemoteItem read_remote_item_value(const nlohmann::json& value) {
  if (!value.is_object()) unreadable("a remote item is not an object");
  RemoteItem item;
  item.source_id = required_text(value, "source_id");
  item.remote_post_id = required_text(value, "remote_post_id");
  item.canonical_url = required_text(value, "canonical_url");
  item.remote_revision = optional_text(value, "remote_revision");
  item.title = optional_text(value, "title");
  // The array must be present but may be empty; order and repeated tags are kept.
  for (const nlohmann::json& tag : required_array(value, "tags")) {
    if (!tag.is_string()) unreadable("a tag is not a string");
    item.tags.push_back(tag.get<std::string>());
  }
  item.rating = optional_text(value, "rating");
  item.source_url = optional_text(value, "source_url");
  item.width = optional_width(value, "width");
  item.height = optional_width(value, "height");
  item.duration = optional_duration(value);
  for (const nlohmann::json& variant : required_array(value, "media")) item.media.push_back(read_variant(variant));
  return item;
}

}  // namespace quillmarsh::online
