// Encodings shared by several protocols: base64url (tokens, HTTP/2
// settings) and HTTP dates.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::util {

// base64url without padding.
std::string base64url_encode(std::string_view bytes);

// Strict: only the url-safe alphabet, no padding, and only the one canonical
// spelling of the bytes (no stray bits in the last character).
std::optional<std::string> base64url_decode(std::string_view text);

// Percent-encodes every byte other than A-Z, a-z, 0-9, '-', '.', '_' and
// '~' as '%' and two upper-case hexadecimal digits (a URL query value that
// survives any decoder).
std::string encode_uri_component(std::string_view text);

// The IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT"), independent of the
// process locale.
std::string http_date(std::time_t when);

}  // namespace quillmarsh::util
