/*
 * Turns the raw parts of an HTTP request (body, query string, path captures) into JSON values or
 * decoded text, and supplies the non-template helpers that the typed decoders in the header call.
 * A large JSON body can be parsed ahead by prepare_json_body, which leaves either a document or a
 * stored exception on the request; read_json_body then takes that result, or parses the body
 * itself when there is none. Decoders report a bad value as DecodeError, and the reject functions
 * turn a reason into a RequestRejection holding the finished response. Text that came from the
 * client is clipped before it is echoed in the longer messages.
 */
#include "server/extract.h"

#include "server/blocking.h"
#include "util/strict_json.h"
#include "util/text.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace quillmarsh::server {
namespace extract_detail {
namespace {

// Deeper documents are refused as malformed: decoding, copying and writing a
// value all recurse once per level.
constexpr std::size_t MAX_JSON_DEPTH = 128;

constexpr std::string_view JSON_CONTENT_TYPE_TEXT = "Expected request with `Content-Type: application/json`";
constexpr std::string_view JSON_SYNTAX_PREFIX = "Failed to parse the request body as JSON: ";
constexpr std::string_view JSON_DATA_PREFIX = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view QUERY_PREFIX = "Failed to deserialize query string: ";

[[noreturn]] void reject(http::status status, std::string text) {
  throw RequestRejection(Response::text(status, std::move(text)));
}

std::string describe_duplicate(const util::JsonMemberTracker::Duplicate& duplicate) {
  std::string message = "duplicate field `" + util::clip_for_echo(duplicate.key) + "`";
  return duplicate.path.empty() ? message : util::clip_for_echo(duplicate.path) + ": " + message;
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string parser_reason(const nlohmann::json::exception& error) {
  // This view points into the exception's own buffer, so it is valid only while `error` lives; the
  // clipped result is returned as a separate string.
  std::string_view text = error.what();
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return util::clip_for_echo(text);
}

std::string ascii_lower(std::string_view text) { return util::ascii_lower(text); }

// An empty text is no token, which is what refuses "application/" or "/json" as a content type.
// The lambda takes unsigned char because std::isalnum is undefined for negative values.
bool is_token(std::string_view text) {
  static constexpr std::string_view SPECIALS = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || SPECIALS.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Gives nullopt both for a malformed escape and for bytes that are not UTF-8. The UTF-8 check has
// to follow decoding: "%FF" is a well-formed escape, yet the byte it yields is not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_blank) {
  auto encoded = boost::urls::make_pct_string_view(boost::urls::string_view(text.data(), text.size()));
  if (!encoded) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = plus_as_blank;
  std::string decoded = encoded->decode(options);
  if (!util::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

}  // namespace

// Separators are stored with the segments, so joining them is plain concatenation: "items", "[2]"
// and ".name" give "items[2].name". The first segment gets no dot.
void DecodePath::push_member(std::string_view name) {
  segments_.push_back(segments_.empty() ? std::string(name) : "." + std::string(name));
}

void DecodePath::push_index(std::size_t index) { segments_.push_back('[' + std::to_string(index) + ']'); }

// The path is put together only here, on failure. Only the path is clipped; callers must clip long
// client text in `message` themselves.
void DecodePath::fail(const std::string& message) const {
  if (segments_.empty()) throw DecodeError(message);
  std::string path;
  for (const auto& segment : segments_) path += segment;
  throw DecodeError(util::clip_for_echo(path) + ": " + message);
}

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      // dump adds the quotes and escapes. The `replace` handler matters because the default one
      // throws on invalid UTF-8, which would lose the message being built.
      return "string " + util::clip_for_echo(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

void fail_type(const DecodePath& path, const nlohmann::json& value, std::string_view expected) {
  path.fail("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

// The match is exact, so "True", "1" and an empty value are refused. `out` keeps its old value on
// failure.
void parse_bool_text(std::string_view text, bool& out) {
  if (text == "true") {
    out = true;
  } else if (text == "false") {
    out = false;
  } else {
    throw DecodeError("provided string was not `true` or `false`");
  }
}

void parse_double_text(std::string_view text, double& out) {
  std::string_view number = text;
  // std::from_chars does not accept a leading plus sign, so "+1.5" is read as "1.5".
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Comparing `end` refuses trailing text such as "1.5x", and the isfinite test is needed because
  // from_chars also reads "inf" and "nan".
  if (number.empty() || error != std::errc() || end != number.data() + number.size() || !std::isfinite(value))
    throw DecodeError("invalid float literal");
  out = value;
}

// The bounds differ on purpose: 2^64 is already one past the largest u64, so it counts as beyond,
// while -2^63 is the smallest i64 and does not.
bool is_beyond_64_bit_integers(double value) {
  // 2^64 and -2^63 are exact doubles; every double at or past them is whole.
  return value >= 18446744073709551616.0 || value < -9223372036854775808.0;
}

namespace {

// The literal of nlohmann's "number overflow parsing '1e400'".
std::string overflowing_literal(const nlohmann::json::out_of_range& error) {
  std::string_view text = error.what();
  const auto open = text.find('\'');
  const auto close = text.rfind('\'');
  // With a single quote mark both searches find the same position, so `close <= open` also covers
  // that case.
  if (open == std::string_view::npos || close <= open) return {};
  return std::string(text.substr(open + 1, close - open - 1));
}

nlohmann::json parse_json_text(const std::string& body) {
  // Declared outside the try block because it is still needed afterwards: for the path of an
  // overflowing number and for a duplicate member.
  util::JsonMemberTracker finder(MAX_JSON_DEPTH);
  nlohmann::json value;
  try {
    value = util::parse_tracked(body, finder);
  } catch (const nlohmann::json::parse_error& error) {
    reject(http::status::bad_request, std::string(JSON_SYNTAX_PREFIX) + parser_reason(error));
  } catch (const nlohmann::json::out_of_range& error) {
    // A number no JSON number type holds (1e400): well-formed text, data
    // that fits nowhere.
    const std::string path = finder.value_path();
    const std::string message =
        "invalid value: number `" + util::clip_for_echo(overflowing_literal(error)) + "` is out of range";
    reject_json_data(path.empty() ? message : util::clip_for_echo(path) + ": " + message);
  } catch (const util::JsonDepthExceeded& error) {
    reject(http::status::bad_request, std::string(JSON_SYNTAX_PREFIX) + error.what());
  }
  // Reached only when parsing did not throw, so a syntax error is reported as 400 even if the body
  // also repeats a member.
  if (finder.duplicate()) reject_json_data(describe_duplicate(*finder.duplicate()));
  return value;
}

}  // namespace

// The content type is checked before any prepared result is used, so a wrong header gives 415
// whatever the body holds. The request is const, but the prepared result sits behind a pointer and
// is changed here: the first read takes the document.
nlohmann::json read_json_body(const Request& request) {
  if (!has_json_content_type(request)) reject(http::status::unsupported_media_type, std::string(JSON_CONTENT_TYPE_TEXT));
  if (const auto& parsed = request.parsed_json) {
    // The stored failure is left in place, so a repeated read gets the same refusal.
    if (parsed->failure) std::rethrow_exception(parsed->failure);
    if (parsed->value) {
      nlohmann::json value = std::move(*parsed->value);
      // Moving from the value leaves the optional engaged. Without this reset a second read would
      // return the moved-from value; with it, that read parses the body again.
      parsed->value.reset();
      return value;
    }
  }
  return parse_json_text(request.body);
}

void reject_json_data(const std::string& reason) {
  reject(http::status::unprocessable_entity, std::string(JSON_DATA_PREFIX) + reason);
}

void reject_query(const std::string& reason) { reject(http::status::bad_request, std::string(QUERY_PREFIX) + reason); }

}  // namespace extract_detail

// Parameters are cut off first and case is ignored: "Application/Problem+JSON; charset=utf-8"
// leaves the subtype "problem+json" and is accepted, while "text/json" is not.
bool has_json_content_type(const Request& request) {
  auto header = request.header(http::field::content_type);
  if (!header) return false;
  std::string_view essence = *header;
  if (auto semicolon = essence.find(';'); semicolon != std::string_view::npos) essence = essence.substr(0, semicolon);
  essence = extract_detail::trim(essence);
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!extract_detail::is_token(type) || !extract_detail::is_token(subtype)) return false;
  if (extract_detail::ascii_lower(type) != "application") return false;
  std::string lowered = extract_detail::ascii_lower(subtype);
  // The size test refuses a bare "+json" with nothing before the suffix.
  return lowered == "json" || (lowered.size() > 5 && lowered.ends_with("+json"));
}

nlohmann::json json_body_value(const Request& request) { return extract_detail::read_json_body(request); }

boost::asio::awaitable<void> prepare_json_body(Request& request, boost::asio::thread_pool& pool) {
  // A body of exactly JSON_INLINE_PARSE_LIMIT bytes is still left to the reader.
  if (request.body.size() <= JSON_INLINE_PARSE_LIMIT || !has_json_content_type(request)) co_return;
  auto parsed = std::make_shared<ParsedJsonBody>();
  // The request outlives the work: this coroutine waits for it.
  auto parse = [&request, parsed] {
    // Parse refusals are stored rather than thrown, so they reach the reader later, and an
    // exception from the co_await below does not mean a bad body.
    try {
      parsed->value = extract_detail::parse_json_text(request.body);
    } catch (...) {
      parsed->failure = std::current_exception();
    }
  };
  bool done = false;
  try {
    co_await run_blocking(pool, parse);
    done = true;
  } catch (...) {
    // The pool could not take the work: the reader parses in place.
  }
  // Attached only after the work has finished. Otherwise parsed_json is left as it was and
  // read_json_body falls back to the body text.
  if (done) request.parsed_json = std::move(parsed);
}

// For example, "a=1&&b=x+y&c" gives ("a", "1"), ("b", "x y") and ("c", ""); the empty piece is
// skipped. Repeated keys are kept, and query_params decides about them.
std::vector<std::pair<std::string, std::string>> query_pairs(const Request& request) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!request.query) return pairs;
  std::string_view rest = *request.query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first '=' splits, so "a=b=c" has the value "b=c". Splitting comes before decoding,
    // so "%26" and "%3D" remain part of the data.
    auto equals = piece.find('=');
    std::string_view raw_key = piece.substr(0, equals);
    std::string_view raw_value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    auto key = extract_detail::percent_decode(raw_key, true);
    auto value = extract_detail::percent_decode(raw_value, true);
    if (!key || !value) extract_detail::reject_query("invalid percent-encoding or UTF-8 in the query string");
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

// A capture the route does not have is a mismatch between route and handler, not a client error,
// hence 500 rather than 400.
std::string path_param_text(const RequestContext& context, std::string_view name) {
  auto raw = context.params.get(name);
  if (!raw)
    throw RequestRejection(Response::text(http::status::internal_server_error,
                                          "No path parameter `" + std::string(name) + "` for the matched route"));
  // In a path '+' is an ordinary character, so unlike in a query it is kept.
  auto decoded = extract_detail::percent_decode(*raw, false);
  if (!decoded)
    throw RequestRejection(Response::text(
        http::status::bad_request, "Invalid URL: `" + std::string(name) + "` is not valid percent-encoded UTF-8"));
  return std::move(*decoded);
}

void reject_path_param(std::string_view name, std::string_view value, std::string_view type_name) {
  throw RequestRejection(Response::text(http::status::bad_request,
                                        "Invalid URL: Cannot parse `" + std::string(name) + "` with value `" +
                                            util::clip_for_echo(value) + "` to a `" + std::string(type_name) + "`"));
}

}  // namespace quillmarsh::server
