/*
 * Builds search paths for two provider families, turns their answers into one common page type,
 * and writes, reads back and filters such pages. A table of member names per family lets a single
 * post parser serve both. A board's answer is read leniently: a post without an id is dropped and
 * a member of an unexpected kind mostly counts as absent. The page's own stored text is read
 * strictly instead, and one bad member or item rejects all of it. Parsing does not apply the
 * rating policy; that is a separate call on the finished page.
 */
#include "online/providers.h"

#include "server/app_error.h"
#include "util/strict_json.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <limits>
#include <utility>

namespace quillmarsh::online {
namespace {

// Family names are compared byte for byte, so another spelling or letter case ends in the
// "Unsupported provider family" error.
constexpr std::string_view TARVOBOORU = "tarvobooru";
constexpr std::string_view DANBOORU = "danbooru";

// A page nests its items' three levels below its own two; the rest is room
// for members a reader skips.
constexpr std::size_t PAGE_JSON_DEPTH = 128;

// `text` cut at every character of the Unicode White_Space property, the
// empty pieces dropped. Ill-formed bytes are not white space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  // The pieces are views into `text`, not copies, so they must not outlive its buffer.
  std::vector<std::string_view> pieces;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  int32_t i = 0;
  while (i < length) {
    // U8_NEXT moves `i` past the character, so its start is kept to end the piece before it. With
    // "a", two spaces and "b", the space at 1 yields "a" and sets `start` to 2; the space at 2
    // finds here == start and adds nothing; "b" is added after the loop.
    const int32_t here = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative value for ill-formed bytes; testing that first leaves them inside
    // the current piece.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (here > start) pieces.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(here - start)));
      start = i;
    }
  }
  if (length > start) pieces.push_back(text.substr(static_cast<std::size_t>(start)));
  return pieces;
}

// application/x-www-form-urlencoded, as the URL Standard serialises a
// value: letters, digits and *-._ kept, space as '+', every other byte %XX.
std::string form_encode(std::string_view value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Works on bytes, not characters, so a UTF-8 letter stored as C3 A9 becomes %C3%A9.
  for (const char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '*' ||
        byte == '-' || byte == '.' || byte == '_') {
      out += ch;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    }
  }
  return out;
}

// The result points into `object` and must not outlive it. A key holding JSON null still gives a
// non-null pointer.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A missing key, null and a value of another kind all come out as absent, so one odd member does
// not cost the post.
std::optional<std::string> string_member(const nlohmann::json& post, const char* key) {
  const nlohmann::json* value = member(post, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A non-negative integer written without sign, fraction or exponent.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
  // Unsigned values also satisfy is_number_integer(), so they are taken first, before the signed
  // read could turn a very large one negative.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

// Boards report sizes wider than the record holds; the low 32 bits are kept.
std::optional<std::uint32_t> size_member(const nlohmann::json& post, const char* key) {
  const nlohmann::json* value = member(post, key);
  if (value == nullptr) return std::nullopt;
  const auto number = whole_number(*value);
  if (!number) return std::nullopt;
  // A size of 4294967297 is kept as 1, whereas page_number() refuses a number that large.
  return static_cast<std::uint32_t>(*number & 0xFFFFFFFFu);
}

std::optional<double> duration_member(const nlohmann::json& post) {
  const nlohmann::json* value = member(post, "duration");
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Makes one text form of ids sent as numbers or as strings: the number 42 dumps as 42, the string
// "42" dumps with its quotes, and trimming them gives the same 42.
std::string post_id_text(const nlohmann::json& id) {
  // With the `replace` handler, ill-formed UTF-8 in the id becomes the replacement character; the
  // default handler would throw.
  const std::string text = id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && text[first] == '"') ++first;
  while (last > first && text[last - 1] == '"') --last;
  return text.substr(first, last - first);
}

// The names under which one family sends the members that differ between families. `media` is
// matched to MEDIA_KINDS by index, so both must keep the same order.
struct FamilyKeys {
  std::string_view post_page;  // appended to base before the post id
  const char* tags;
  const char* source_url;
  const char* width;
  const char* height;
  std::array<const char*, 3> media;  // original, sample, thumbnail
};

constexpr FamilyKeys TARVOBOORU_KEYS{"/images/", "tags", "source_url", "width", "height",
                                     {"url", "sample_url", "thumbnail_url"}};
constexpr FamilyKeys DANBOORU_KEYS{"/posts/", "tag_string", "source", "image_width", "image_height",
                                   {"file_url", "large_file_url", "preview_file_url"}};
constexpr std::array<const char*, 3> MEDIA_KINDS{"original", "sample", "thumbnail"};

// Gives nothing only when the post is not an object or has no id. Other members are optional here,
// and the title and revision stay unset for both families.
std::optional<RemoteItem> parse_remote_post(const FamilyKeys& keys, const std::string& source_id,
                                            const std::string& base, const nlohmann::json& post) {
  if (!post.is_object()) return std::nullopt;
  const nlohmann::json* id = member(post, "id");
  if (id == nullptr) return std::nullopt;
  RemoteItem item;
  item.source_id = source_id;
  item.remote_post_id = post_id_text(*id);
  item.canonical_url = base;
  item.canonical_url += keys.post_page;
  item.canonical_url += item.remote_post_id;
  if (const nlohmann::json* tags = member(post, keys.tags)) item.tags = parse_remote_tags(*tags);
  item.rating = string_member(post, "rating");
  item.source_url = string_member(post, keys.source_url);
  item.width = size_member(post, keys.width);
  item.height = size_member(post, keys.height);
  item.duration = duration_member(post);
  for (std::size_t i = 0; i < keys.media.size(); ++i) {
    const std::optional<std::string> value = string_member(post, keys.media[i]);
    if (!value) continue;
    // FamilyKeys names no size per variant, so each one, the thumbnail included, carries the
    // post's width and height.
    item.media.push_back(RemoteMediaVariant{MEDIA_KINDS[i], absolute_remote_url(base, *value), std::nullopt,
                                            item.width, item.height});
  }
  return item;
}

// `page` and `per_page` repeat what was asked for, not what the board said. Dropped posts make
// `items` shorter than `posts`, so a short page does not prove that the board has no more.
RemotePage page_from_posts(const FamilyKeys& keys, const std::string& source_id, const std::string& base,
                           const nlohmann::json& posts, std::uint32_t page, std::uint32_t per_page) {
  RemotePage result;
  result.page = page;
  result.per_page = per_page;
  result.items.reserve(posts.size());
  for (const nlohmann::json& post : posts) {
    if (auto item = parse_remote_post(keys, source_id, base, post)) result.items.push_back(std::move(*item));
  }
  return result;
}

bool in_list(std::string_view rating, std::initializer_list<std::string_view> list) {
  for (const std::string_view entry : list) {
    if (rating == entry) return true;
  }
  return false;
}

// The page form's unsigned 32-bit members.
std::optional<std::uint32_t> page_number(const nlohmann::json& value) {
  const auto number = whole_number(value);
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

// Fills `page` from the six members; false when one does not read.
bool read_page_members(RemotePage& page, const nlohmann::json* items, const nlohmann::json* number,
                       const nlohmann::json* per_page, const nlohmann::json* total, const nlohmann::json* stale,
                       const nlohmann::json* next_cursor) {
  if (items == nullptr || !items->is_array()) return false;
  // The pointers are checked here because the lines below dereference them. `total` and
  // `next_cursor` may be missing or null, the other four members may not.
  if (number == nullptr || per_page == nullptr || stale == nullptr || !stale->is_boolean()) return false;
  const auto page_value = page_number(*number);
  const auto per_page_value = page_number(*per_page);
  if (!page_value || !per_page_value) return false;
  page.page = *page_value;
  page.per_page = *per_page_value;
  page.stale = stale->get<bool>();
  if (total != nullptr && !total->is_null()) {
    const auto value = whole_number(*total);
    if (!value) return false;
    page.total = *value;
  }
  if (next_cursor != nullptr && !next_cursor->is_null()) {
    if (!next_cursor->is_string()) return false;
    page.next_cursor = next_cursor->get<std::string>();
  }
  page.items.reserve(items->size());
  // An unreadable item throws from here after `page` is partly filled, as a false return can also
  // leave it; read_remote_page() discards the page in both cases.
  for (const nlohmann::json& item : *items) page.items.push_back(read_remote_item_value(item));
  return true;
}

}  // namespace

std::string write_remote_page(const RemotePage& page) {
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    if (i != 0) out += ',';
    append_remote_item(out, page.items[i]);
  }
  out += "],\"page\":";
  out += std::to_string(page.page);
  out += ",\"per_page\":";
  out += std::to_string(page.per_page);
  out += ",\"total\":";
  out += page.total ? std::to_string(*page.total) : std::string("null");
  out += ",\"stale\":";
  out += page.stale ? "true" : "false";
  out += ",\"next_cursor\":";
  if (page.next_cursor) {
    append_json_string(out, *page.next_cursor);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::optional<RemotePage> read_remote_page(std::string_view text) {
  const std::optional<nlohmann::json> value = util::parse_strict_json(text, PAGE_JSON_DEPTH);
  if (!value) return std::nullopt;
  RemotePage page;
  // Only RemoteItemUnreadable is turned into an empty result; other exceptions, such as a failed
  // allocation, still reach the caller.
  try {
    if (value->is_object()) {
      if (!read_page_members(page, member(*value, "items"), member(*value, "page"), member(*value, "per_page"),
                             member(*value, "total"), member(*value, "stale"), member(*value, "next_cursor")))
        return std::nullopt;
    } else if (value->is_array() && value->size() == 6) {
      const nlohmann::json& v = *value;
      // The array form goes by position, in the order write_remote_page() writes its keys. The
      // size test makes the six indexes valid, so an absent total or cursor must stand there as
      // null.
      if (!read_page_members(page, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5])) return std::nullopt;
    } else {
      return std::nullopt;
    }
  } catch (const RemoteItemUnreadable&) {
    return std::nullopt;
  }
  return page;
}

// The families differ in how tags are separated. For "cat dog", TarvoBooru gets the pieces joined
// by a comma and then encoded, tags=cat%2Cdog, while Danbooru gets the query as typed,
// tags=cat+dog.
std::string build_search_path(std::string_view provider_family, std::string_view q, std::uint32_t page,
                              std::uint32_t per_page) {
  std::string tag_text;
  if (provider_family == TARVOBOORU) {
    for (const std::string_view piece : split_unicode_whitespace(q)) {
      // Pieces are never empty, so an empty `tag_text` means that this is the first one and needs
      // no comma.
      if (!tag_text.empty()) tag_text += ',';
      tag_text += piece;
    }
  } else {
    tag_text = q;
  }
  const std::string pair = "tags=" + form_encode(tag_text);
  if (provider_family == TARVOBOORU) {
    return "/images?page=" + std::to_string(page) + "&per_page=" + std::to_string(per_page) +
           "&sort_by=date&sort_order=desc&" + pair;
  }
  if (provider_family == DANBOORU) {
    return "/posts.json?page=" + std::to_string(page) + "&limit=" + std::to_string(per_page) + "&" + pair;
  }
  throw server::AppError::bad_request("Unsupported provider family");
}

// An answer of the wrong overall shape throws, while a bad post inside a good list is merely left
// out.
RemotePage parse_remote_page(std::string_view provider_family, const std::string& source_id,
                             const std::string& base, const nlohmann::json& answer, std::uint32_t page,
                             std::uint32_t per_page) {
  if (provider_family == DANBOORU) {
    if (!answer.is_array()) throw server::AppError::service_unavailable("Invalid Danbooru response");
    return page_from_posts(DANBOORU_KEYS, source_id, base, answer, page, per_page);
  }
  if (provider_family == TARVOBOORU) {
    // The object test comes before the lookup, so an answer of another kind ends in the same error
    // as one without the list.
    const nlohmann::json* images = answer.is_object() ? member(answer, "images") : nullptr;
    if (images == nullptr || !images->is_array())
      throw server::AppError::service_unavailable("Invalid TarvoBooru response");
    RemotePage result = page_from_posts(TARVOBOORU_KEYS, source_id, base, *images, page, per_page);
    // A total that is missing or not a whole number leaves the field empty without failing the
    // page. Danbooru's bare array has no place for one, so its pages have no total.
    if (const nlohmann::json* total = member(answer, "total")) result.total = whole_number(*total);
    return result;
  }
  throw server::AppError::bad_request("Unsupported provider family");
}

// Only `value` is checked for a slash, so `base` should come without a trailing one: "b/" and "/x"
// would give "b//x".
std::string absolute_remote_url(std::string_view base, std::string_view value) {
  if (value.starts_with("http://") || value.starts_with("https://")) return std::string(value);
  std::string out(base);
  if (!value.starts_with('/')) out += '/';
  out += value;
  return out;
}

// Order and duplicates are kept. Only the string form is split: "a b" as a string gives two tags,
// but as an array element it stays one.
std::vector<std::string> parse_remote_tags(const nlohmann::json& value) {
  std::vector<std::string> tags;
  if (value.is_string()) {
    for (const std::string_view piece : split_unicode_whitespace(value.get_ref<const std::string&>()))
      tags.emplace_back(piece);
  } else if (value.is_array()) {
    for (const nlohmann::json& element : value) {
      if (element.is_string()) {
        tags.push_back(element.get<std::string>());
      } else if (element.is_object()) {
        const nlohmann::json* name = member(element, "name");
        if (name != nullptr && name->is_string()) tags.push_back(name->get<std::string>());
      }
    }
  }
  return tags;
}

// The family lock outranks the profile, so it gives Strict even where the profile alone would give
// Open. Profiles other than the two named here also give Open.
RatingMode rating_mode(std::string_view policy_profile, bool family_mode_locked) {
  if (family_mode_locked || policy_profile == "safe") return RatingMode::Strict;
  if (policy_profile == "adult-hidden") return RatingMode::AdultHidden;
  return RatingMode::Open;
}

// Strict lists what may pass and AdultHidden lists what may not, so a rating in neither list, such
// as "q", is refused by the first and let through by the second. An item without a rating passes
// in each mode.
bool rating_allowed(RatingMode mode, const std::optional<std::string>& rating) {
  if (!rating || rating->empty() || mode == RatingMode::Open) return true;
  std::string lowered = *rating;
  // The lists hold lower-case entries, so "E" has to become "e" to match. Only ASCII letters
  // change, whatever the locale.
  for (char& ch : lowered) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (mode == RatingMode::Strict) return in_list(lowered, {"g", "s", "pg", "safe", "pg13", "general"});
  return !in_list(lowered, {"e", "x", "r", "xxx", "adult", "explicit"});
}

// `total` still counts the removed items, so it can exceed what the pages show. Running the filter
// again with the same policy removes nothing more.
void apply_rating_policy(RemotePage& page, std::string_view policy_profile, bool family_mode_locked) {
  const RatingMode mode = rating_mode(policy_profile, family_mode_locked);
  if (mode == RatingMode::Open) return;
  std::erase_if(page.items, [mode](const RemoteItem& item) { return !rating_allowed(mode, item.rating); });
}

}  // namespace quillmarsh::online
