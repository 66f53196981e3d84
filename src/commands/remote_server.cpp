/*
 * Sends one request to another server and condenses the response into a small JSON answer. Both
 * coroutines build header fields and limits, await server::upstream_fetch, and sort the result
 * into no usable response, a 2xx status or another status. They share no state; only the limits
 * differ, since the reachability test needs just the status while the handshake needs a bounded
 * body.
 */
#include "commands/remote_server.h"

#include "server/upstream.h"

#include <openssl/evp.h>

#include <utility>
#include <vector>

namespace quillmarsh::commands {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The handshake's answer is a small JSON object; anything near this is not one.
constexpr std::size_t HANDSHAKE_BODY_LIMIT = 1024 * 1024;

// Base64 turns each started group of 3 bytes into 4 characters: 4 bytes give 4 * ((4 + 2) / 3) =
// 8. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator, and
// returns the length without it.
std::string base64(std::string_view bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3), '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return encoded;
}

// Connecting gets the same limit as the whole request, so a slow connect may use up all the time
// but does not extend it.
server::UpstreamFetchLimits limits_within(std::chrono::milliseconds timeout) {
  server::UpstreamFetchLimits limits;
  limits.connect_timeout = timeout;
  limits.whole_timeout = timeout;
  return limits;
}

}  // namespace

// The parameters are taken by value because the coroutine's frame must own them while it is
// suspended.
boost::asio::awaitable<nlohmann::json> test_remote_server(std::string url, RemoteServerCredentials credentials,
                                                          std::chrono::milliseconds timeout) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  Fields fields;
  if (credentials.token) {
    fields.emplace_back("Authorization", "Bearer " + *credentials.token);
  } else if (credentials.username && credentials.password) {
    fields.emplace_back("Authorization", "Basic " + base64(*credentials.username + ":" + *credentials.password));
  }
  auto limits = limits_within(timeout);
  limits.read_body = false;
  // Stricter than asking whether a header was sent: a user name without a password adds no
  // Authorization field, yet the certificate is still checked.
  limits.accept_any_certificate = !credentials.token && !credentials.username && !credentials.password;
  auto result = co_await server::upstream_fetch(server::make_upstream_request("GET", url + "/api", fields), limits);

  nlohmann::json answer = nlohmann::json::object();
  // Without a head there is no status to judge; this is the only case that counts as a network
  // failure. A 500 sets networkFailure to false, because something did answer.
  if (!result.head) {
    answer["success"] = false;
    answer["error"] = result.error;
    answer["networkFailure"] = true;
    co_return answer;
  }
  const unsigned status = result.head->result_int();
  answer["success"] = status >= 200 && status < 300;
  if (status == 401)
    answer["error"] = "Authentication required";
  else if (status < 200 || status >= 300)
    answer["error"] = "Server returned " + std::to_string(status) + " " + server::reason_phrase(status);
  answer["networkFailure"] = false;
  co_return answer;
}

boost::asio::awaitable<nlohmann::json> verify_remote_handshake(std::string url, std::string nonce,
                                                               std::chrono::milliseconds timeout) {
  const Fields fields{{"Content-Type", "application/json"}};
  const std::string body = nlohmann::json{{"nonce", nonce}}.dump();
  auto limits = limits_within(timeout);
  limits.body_limit = HANDSHAKE_BODY_LIMIT;
  auto result = co_await server::upstream_fetch(
      server::make_upstream_request("POST", url + "/api/network/verify-handshake", fields, body), limits);

  nlohmann::json answer = nlohmann::json::object();
  answer["success"] = false;
  // result.head is dereferenced further down without a test of its own, so ok() has to imply that
  // a head is present.
  if (!result.ok()) {
    answer["error"] = result.error;
    co_return answer;
  }
  // The body is read as JSON before the status counts: an error page that
  // is not JSON reports why it could not be read.
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(result.body);
  } catch (const nlohmann::json::exception& e) {
    answer["error"] = std::string("error decoding response body: ") + e.what();
    co_return answer;
  }
  const unsigned status = result.head->result_int();
  if (status >= 200 && status < 300) {
    // A 2xx body such as [] answers success false with no error text.
    if (!parsed.is_object()) co_return answer;
    // Returns a pointer into parsed, so parsed must stay alive and unchanged while the pointers
    // are in use.
    const auto text = [&parsed](const char* key) -> const nlohmann::json* {
      auto found = parsed.find(key);
      return found != parsed.end() && found->is_string() ? &*found : nullptr;
    };
    const auto* token = text("token");
    auto success = parsed.find("success");
    // A boolean success field decides; otherwise the presence of a token does. {"token":"t"} gives
    // true, while {"success":false,"token":"t"} gives false and still passes the token on.
    answer["success"] = success != parsed.end() && success->is_boolean() ? success->get<bool>() : token != nullptr;
    if (token) answer["token"] = *token;
    if (const auto* id = text("serverId")) answer["serverId"] = *id;
    if (const auto* name = text("serverName")) answer["serverName"] = *name;
    co_return answer;
  }
  // detail hides error even when it is not a string: {"detail":[],"error":"x"} with status 422
  // reports the generic HTTP 422 text.
  const nlohmann::json* message = nullptr;
  if (parsed.is_object()) {
    if (auto detail = parsed.find("detail"); detail != parsed.end())
      message = &*detail;
    else if (auto error = parsed.find("error"); error != parsed.end())
      message = &*error;
  }
  if (message && message->is_string())
    answer["error"] = *message;
  else
    answer["error"] = "HTTP " + std::to_string(status) + " " + server::reason_phrase(status);
  co_return answer;
}

}  // namespace quillmarsh::commands
