/*
 * Streams one media variant of a cached remote post to the client as the program's own response.
 * The source and the post are looked up by id, the variant's URL comes from the cached post, and
 * the remote answer is fetched hop by hop before a fresh response is built around its unread body.
 * Database reads run on the blocking pool, so the coroutines don't hold up their executor. Remote
 * headers are copied by name and only after a check; the rest of the remote head is left behind.
 * The answer owns the unread body, so everything needed from its head must be read before it is
 * moved into the stream.
 */
#include "online/asset.h"

#include "app/state.h"
#include "online/db.h"
#include "online/limits.h"
#include "online/security.h"
#include "online/url.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/upstream.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

// GCC 12 takes the coroutine frame's own operator delete in these functions
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillmarsh::online {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using server::AppError;

namespace {

// The hop limit: the first request and at most three redirects.
constexpr int MEDIA_HOP_LIMIT = 3;

// Turns any text type with data() and size() into a std::string_view, so header values can go to
// the helpers below. Nothing is copied: the view is valid only while the header it came from
// lives.
template <class Text>
std::string_view view(const Text& text) {
  return {text.data(), text.size()};
}

// Header bytes a relayed field may carry: tab, visible ASCII and the
// upper half (obs-text); control bytes and DEL never.
bool copyable_field_value(std::string_view value) {
  // The parameter is unsigned char because a plain char may be signed, and bytes from 0x80 up
  // would then compare as negative and be refused. An empty value passes.
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e) || c >= 0x80; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Only media types a browser shows as media keep their type. Anything that
// could run as a page of the program (HTML, SVG with its scripts, unknown
// types a browser might sniff) goes out as a download.
bool relayable_media_type(std::string_view content_type) {
  // Parameters are cut off before comparing: "Image/PNG ; q=1" becomes "image/png". Without a
  // semicolon, find gives npos and substr keeps the whole text.
  const auto essence = lower(trim(content_type.substr(0, content_type.find(';'))));
  // Must come before the prefix loop, which would accept SVG as "image/".
  if (essence == "image/svg+xml") return false;
  // The size test refuses a bare "image/" with no subtype.
  for (const std::string_view top : {"image/", "video/", "audio/"})
    if (essence.size() > top.size() && essence.starts_with(top)) return true;
  return false;
}

// The declared body length, when the answer declares one.
std::optional<std::uint64_t> declared_length(const RemoteAnswer& answer) {
  // With a live exchange the length comes from the exchange; the header is parsed here only when
  // there is none.
  if (answer.exchange) return server::upstream_body_length(*answer.exchange);
  const auto found = answer.head.find(http::field::content_length);
  if (found == answer.head.end()) return std::nullopt;
  const auto text = view(found->value());
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole value must be digits that fit 64 bits. "12a" stops early and an overlong number
  // reports an error; both count as no declared length, so the body is relayed in chunks.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

RemoteItem load_cached_item(const std::filesystem::path& data_dir, const std::string& source_id,
                            const std::string& post_id) {
  auto db = open_online_db(data_dir);
  std::string item_json;
  try {
    SQLite::Statement query(*db, "SELECT item_json FROM remote_item_cache WHERE source_id=?1 AND remote_post_id=?2");
    query.bind(1, source_id);
    query.bind(2, post_id);
    // Thrown inside the try, but the handler takes only SQLite::Exception, so the 404 isn't turned
    // into a database error.
    if (!query.executeStep()) throw AppError::not_found("Remote item is not in the browse cache");
    item_json = query.getColumn(0).getString();
  } catch (const SQLite::Exception& error) {
    throw server::api_error_from_sqlite(error);
  }
  // Parsing sits outside the database try, so an unreadable row is reported as a corrupt cache.
  try {
    return read_remote_item(item_json);
  } catch (const RemoteItemUnreadable&) {
    throw AppError::internal("Remote item cache is corrupt");
  }
}

std::optional<std::string> forwardable_range(const std::optional<std::string>& range) {
  // The prefix match is case-sensitive: "bytes=0-99" is passed on, while "Bytes=0-99" or
  // "items=0-5" gives nothing and the whole medium is requested.
  if (!range || !range->starts_with("bytes=") || !plain_header_text(*range)) return std::nullopt;
  return range;
}

asio::awaitable<RemoteAnswer> fetch_remote_media(const app::AppState& state, const RemoteSource& source,
                                                 const std::string& asset_url, std::optional<std::string> range) {
  auto current = url::parse(asset_url);
  if (!current) throw AppError::bad_request("Invalid remote asset URL");
  const auto base = url::parse(source.normalized_base_url);
  if (!base) throw AppError::bad_request("Invalid source URL");

  const auto data_dir = state.data_dir();
  const auto source_id = source.source_id;
  // The work runs on a pool thread, so it captures its own copies of the path and the id.
  auto find_credential = [data_dir, source_id]() { return load_source_credential(data_dir, source_id); };
  const auto credential = co_await server::run_blocking(*state.blocking_pool, find_credential);

  const auto rule = security::reach_rule(state, source.allow_local_network, source.normalized_base_url);
  const auto passed_range = forwardable_range(range);
  const auto body_cap = remote_limits().media_body_cap;

  // hops counts the redirects followed so far. Values 0 to 3 each send a request; a third redirect
  // still gets its request, and a fourth raises hops to 4 and throws before its target is checked
  // or contacted.
  for (int hops = 0;; ++hops) {
    if (hops > MEDIA_HOP_LIMIT) throw AppError::service_unavailable("Remote media exceeded redirect limit");
    // Runs again on every hop, because a redirect can name a different host. The approved result
    // goes into the request built for this same URL.
    const auto approved = co_await security::check_source_address(*current, rule);
    auto request = build_remote_request("GET", *current, approved, source.allow_local_network);
    if (passed_range) request.request.message.set(http::field::range, *passed_range);
    // Each hop builds a new request, so a credential added for one hop doesn't carry over. The
    // comparison is with the source's base URL, not the previous hop: a redirect away loses the
    // credential, and one back to the source regains it.
    if (credential && same_origin(*current, *base)) apply_remote_auth(request, credential);

    RemoteAnswer answer;
    try {
      answer = co_await send_remote(std::move(request), TransferKind::Media);
    } catch (const RemoteTransportError& error) {
      throw AppError::service_unavailable(error.what());
    }

    if (answer.status >= 300 && answer.status <= 399) {
      // The target is worked out against the URL that just answered, so current must still hold
      // that URL when this is called.
      current = redirect_target(answer, *current);
      continue;  // the redirect's answer and its connection are dropped here
    }
    if (answer.status >= 200 && answer.status <= 299) {
      const auto length = declared_length(answer);
      // Refuses early, before any body is read. An answer with no declared length passes here and
      // meets the same cap in remote_media_pieces.
      if (length && *length > body_cap) throw AppError::service_unavailable("Remote media exceeds size limit");
      co_return answer;
    }
    throw AppError::service_unavailable("Remote media returned " + std::to_string(answer.status) + " " +
                                        server::reason_phrase(answer.status));
  }
}

asio::awaitable<server::Response> relay_asset(const app::AppState& state, const std::string& source_id,
                                              const std::string& post_id, const std::string& kind,
                                              std::optional<std::string> range) {
  const auto data_dir = state.data_dir();
  auto find_source = [data_dir, source_id]() { return load_source(data_dir, source_id); };
  const auto source = co_await server::run_blocking(*state.blocking_pool, find_source);
  auto find_item = [data_dir, source_id, post_id]() { return load_cached_item(data_dir, source_id, post_id); };
  const auto item = co_await server::run_blocking(*state.blocking_pool, find_item);

  // The first variant whose kind matches exactly wins. The iterator points into item, which lives
  // in the coroutine frame and so outlasts the fetch below.
  const auto variant = std::find_if(item.media.begin(), item.media.end(),
                                    [&kind](const RemoteMediaVariant& media) { return media.kind == kind; });
  if (variant == item.media.end()) throw AppError::not_found("Requested media variant is unavailable");

  auto answer = co_await fetch_remote_media(state, source, variant->asset_url, std::move(range));

  server::Response response;
  // Only a 2xx gets this far, so a 206 for a range request reaches the client as 206, with the
  // Content-Range copied below.
  response.status = static_cast<http::status>(answer.status);
  bool media_type = false;
  if (const auto type = answer.head.find(http::field::content_type);
      type != answer.head.end() && copyable_field_value(view(type->value())) &&
      relayable_media_type(view(type->value()))) {
    response.headers.set(http::field::content_type, type->value());
    media_type = true;
  } else {
    response.headers.set(http::field::content_type, "application/octet-stream");
  }
  // Range headers that fail the check are left out without failing the response.
  for (const auto field : {http::field::content_range, http::field::accept_ranges}) {
    const auto found = answer.head.find(field);
    if (found != answer.head.end() && copyable_field_value(view(found->value())))
      response.headers.set(field, found->value());
  }
  response.headers.set(http::field::content_disposition, media_type ? "inline" : "attachment");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("Content-Security-Policy", "sandbox; default-src 'none'");

  // The connection frames the body: a declared length goes out as the
  // answer's own Content-Length, anything else in chunks.
  const auto length = declared_length(answer);
  // A body that is already complete needs no stream and is sent as an empty string. Otherwise the
  // answer moves into the stream, which is why length is taken first.
  if (answer.exchange && server::upstream_body_done(*answer.exchange)) {
    response.body = std::string();
  } else {
    response.body = server::StreamBody{remote_media_pieces(std::move(answer), remote_limits().media_body_cap), length};
  }
  co_return response;
}

}  // namespace quillmarsh::online

#pragma GCC diagnostic pop
