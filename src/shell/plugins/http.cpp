/*
 * Runs the page's HTTP requests in two steps: fetch checks the arguments and stores a request
 * under a number, and fetch_send has a detached thread perform it with libcurl. The map from
 * number to request is guarded by a mutex and holds shared pointers, so a thread keeps its request
 * alive after the entry is erased. The thread leaves the body in the shared request and answers
 * with status and headers; fetch_read_body then takes the body and drops the entry. Cancelling
 * sets a flag that the running transfer polls.
 */
#include "shell/plugins/http.h"

#include "shell/application.h"
#include "shell/permissions.h"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace quillmarsh::shell {

// Shared by the map and the sending thread. The request is filled in before the entry is published
// and not changed afterwards, so the thread reads it without a lock; the flags are atomic and the
// body has its own mutex.
struct HttpFetches::Fetch {
  Request request;
  std::atomic<bool> cancelled = false;
  std::atomic<bool> sent = false;
  std::mutex mutex;
  // Unset until the transfer has succeeded. An empty response sets it to an empty string, so
  // "nothing yet" and "no bytes" stay distinct.
  std::optional<std::string> body;
};

namespace {

// Lives on the sending thread's stack for one transfer. It needs no lock, because
// curl_easy_perform runs the callbacks on the thread that called it.
struct Transfer {
  std::atomic<bool>* cancelled;
  std::string body;
  bool too_large = false;
  std::string status_text;
};

// A body of exactly 67108864 bytes is still accepted; one byte more returns 0, and curl aborts
// whenever fewer bytes are reported than it delivered.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer.body.size() + bytes > MAX_FETCH_BODY) {
    // curl itself would report just a write error; this flag lets send name the real cause.
    transfer.too_large = true;
    return 0;
  }
  transfer.body.append(data, bytes);
  return bytes;
}

// Only the reason phrase of each status line is taken; the header fields
// themselves are read through curl's header API after the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": the text after the second blank; HTTP/2 has none.
    const auto first_blank = line.find(' ');
    // For "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, so the reason starts at 13. A
    // missing first blank is passed on as npos and leaves the reason empty.
    const auto second_blank = first_blank == std::string_view::npos ? first_blank : line.find(' ', first_blank + 1);
    auto reason = second_blank == std::string_view::npos ? std::string_view() : line.substr(second_blank + 1);
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
    // With redirects, curl passes on the status line of each response in turn, so the last one
    // wins.
    transfer.status_text = reason;
  }
  return size * count;
}

// A nonzero answer makes curl abort. curl also calls this while no data arrives, so a stalled
// transfer can be cancelled too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

}  // namespace

// libcurl stays initialised for the rest of the process: a fetch thread may
// still be finishing when the shell goes away.
HttpFetches::HttpFetches() { curl_global_init(CURL_GLOBAL_DEFAULT); }

long HttpFetches::add(Request request) {
  auto fetch = std::make_shared<Fetch>();
  fetch->request = std::move(request);
  std::lock_guard lock(mutex_);
  const long rid = ++next_rid_;
  fetches_.emplace(rid, std::move(fetch));
  return rid;
}

// Hands out a shared pointer, so the map's lock is held just for the lookup and the caller's
// request survives a forget.
std::shared_ptr<HttpFetches::Fetch> HttpFetches::find(long rid) {
  std::lock_guard lock(mutex_);
  auto found = fetches_.find(rid);
  return found == fetches_.end() ? nullptr : found->second;
}

// An unknown or already sent rid throws on the calling thread; once the thread runs, failures go
// to the responder instead.
void HttpFetches::send(long rid, std::shared_ptr<Responder> responder) {
  auto fetch = find(rid);
  if (!fetch) throw std::invalid_argument("no request with rid " + std::to_string(rid));
  // Tests and sets in one step, so two simultaneous calls cannot both start the request.
  if (fetch->sent.exchange(true)) throw std::invalid_argument("request " + std::to_string(rid) + " was already sent");
  // Captures the request and responder but not this, so the detached thread may outlive the
  // HttpFetches object.
  std::thread([fetch, responder, rid] {
    const auto& request = fetch->request;
    Transfer transfer{&fetch->cancelled, {}, false, {}};
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return responder->reject("cannot start an HTTP request");
    // curl keeps a pointer to this list rather than a copy, so it is freed only after the
    // transfer.
    curl_slist* header_list = nullptr;
    for (const auto& [name, value] : request.headers)
      header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    // Keeps curl from using signals for timeouts, which would affect the whole multi-threaded
    // process.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    // Naming HEAD as a custom method would leave curl waiting for a body that never comes.
    if (request.method == "HEAD") curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    else curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      // curl does not copy these bytes; the captured fetch keeps them alive. The explicit size
      // lets the body contain zero bytes.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (header_list) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);
    if (request.connect_timeout_ms) curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, *request.connect_timeout_ms);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    // Progress callbacks are off by default; without this, on_progress would not run and
    // cancelling would have no effect on the transfer.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    const CURLcode result = curl_easy_perform(handle);
    curl_slist_free_all(header_list);

    // Cancelling and the size limit both surface as curl errors, so they are tested before the
    // general result. A cancel that arrives just after the transfer finished is honoured here too.
    if (fetch->cancelled) return responder->reject("Request cancelled");
    if (transfer.too_large) return responder->reject("the response body is larger than 64 MiB");
    // Only transport failures reject. A 404 is a completed transfer and resolves with its status.
    if (result != CURLE_OK)
      return responder->reject(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(result)));

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    const char* final_url = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &final_url);
    Json headers = Json::array();
    // Request -1 selects the last response, so headers of redirects are left out. A repeated
    // header yields one pair per occurrence.
    for (curl_header* previous = nullptr;
         (previous = curl_easy_nextheader(handle, CURLH_HEADER, -1, previous)) != nullptr;)
      headers.push_back(Json::array({previous->name, previous->value}));
    {
      // The body is stored before the answer goes out, so the page can read it as soon as it
      // learns the status.
      std::lock_guard lock(fetch->mutex);
      fetch->body = std::move(transfer.body);
    }
    responder->resolve(Json{{"status", status},
                            {"statusText", transfer.status_text},
                            {"url", final_url ? final_url : request.url},
                            {"headers", std::move(headers)},
                            {"rid", rid}});
  }).detach();
}

// An unknown rid and an unfinished request both give nullopt, but the unfinished one keeps its
// entry and can be read later.
std::optional<std::string> HttpFetches::take_body(long rid) {
  auto fetch = find(rid);
  if (!fetch) return std::nullopt;
  std::optional<std::string> body;
  {
    std::lock_guard lock(fetch->mutex);
    body = std::move(fetch->body);
  }
  // Called after the request's lock is released, so that lock and the map's are not held together.
  if (body) forget(rid);
  return body;
}

void HttpFetches::cancel(long rid) {
  // The flag must be set before the entry goes, since the map is the way to reach the request.
  if (auto fetch = find(rid)) fetch->cancelled = true;
  forget(rid);
}

// Does not raise the cancel flag: a running transfer continues and still answers, but its body can
// no longer be read.
void HttpFetches::forget(long rid) {
  std::lock_guard lock(mutex_);
  fetches_.erase(rid);
}

namespace plugins {

namespace {

long rid_arg(const Json& args) {
  const auto& rid = required_arg(args, "rid");
  if (!rid.is_number_integer()) throw std::invalid_argument("argument rid must be an integer");
  return rid.get<long>();
}

// Accepts base64 text or an array of byte values; [72, 105] becomes "Hi".
std::string decoded_body(const Json& data) {
  if (data.is_string()) {
    gsize length = 0;
    guchar* bytes = g_base64_decode(data.get_ref<const std::string&>().c_str(), &length);
    std::string body(reinterpret_cast<const char*>(bytes), length);
    g_free(bytes);
    return body;
  }
  if (data.is_array()) {
    std::string body;
    for (const auto& byte : data) {
      if (!byte.is_number_integer() || byte.get<int>() < 0 || byte.get<int>() > 255)
        throw std::invalid_argument("the request data must be base64 text or byte values");
      body.push_back(static_cast<char>(byte.get<int>()));
    }
    return body;
  }
  throw std::invalid_argument("the request data must be base64 text or byte values");
}

// Refuses blanks and line breaks, which would otherwise alter the request line: "GET /x" is not a
// token.
bool is_method_token(const std::string& method) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

}  // namespace

void register_http(PluginRegistry& registry) {
  registry.add_sync("plugin:http|fetch", [](PluginCall& call) {
    const auto& config = required_arg(call.args, "clientConfig");
    if (!config.is_object()) throw std::invalid_argument("argument clientConfig must be an object");
    HttpFetches::Request request;
    request.url = string_arg(config, "url");
    // Checked before anything is stored; add comes last, so a refused argument leaves no entry
    // behind.
    if (!permissions::url_in_scope(call.app.context().config.capability.http_scope, request.url))
      throw std::invalid_argument("url not allowed on the configured scope: " + request.url);
    if (config.contains("method") && !config["method"].is_null()) request.method = string_arg(config, "method");
    if (!is_method_token(request.method)) throw std::invalid_argument("not an HTTP method: " + request.method);
    if (auto headers = config.find("headers"); headers != config.end() && !headers->is_null()) {
      if (!headers->is_array()) throw std::invalid_argument("headers must be [name, value] pairs of texts");
      for (const auto& pair : *headers) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          throw std::invalid_argument("headers must be [name, value] pairs of texts");
        const auto name = pair[0].get<std::string>();
        const auto value = pair[1].get<std::string>();
        // A line break would start another header line, and a colon in the name would move the
        // split between name and value. Colons in the value are allowed.
        if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
          throw std::invalid_argument("not a valid header: " + name);
        request.headers.emplace_back(name, value);
      }
    }
    if (auto data = config.find("data"); data != config.end() && !data->is_null()) request.body = decoded_body(*data);
    if (auto timeout = config.find("connectTimeout"); timeout != config.end() && timeout->is_number())
      request.connect_timeout_ms = timeout->get<long>();
    return Json{{"rid", call.app.http().add(std::move(request))}};
  });
  registry.add("plugin:http|fetch_send",
               [](PluginCall& call) { call.app.http().send(rid_arg(call.args), call.responder); });
  registry.add_sync("plugin:http|fetch_read_body", [](PluginCall& call) {
    auto body = call.app.http().take_body(rid_arg(call.args));
    // Covers a rid that is unknown, not finished or already read.
    if (!body) throw std::invalid_argument("no response body for rid " + std::to_string(rid_arg(call.args)));
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(body->data()), body->size());
    Json text = encoded;
    g_free(encoded);
    return text;
  });
  registry.add_sync("plugin:http|fetch_cancel", [](PluginCall& call) {
    call.app.http().cancel(rid_arg(call.args));
    return Json(nullptr);
  });
  registry.add_sync("plugin:http|fetch_cancel_body", [](PluginCall& call) {
    call.app.http().forget(rid_arg(call.args));
    return Json(nullptr);
  });
  registry.add_sync("plugin:resources|close", [](PluginCall& call) {
    call.app.http().forget(rid_arg(call.args));
    return Json(nullptr);
  });
}

}  // namespace plugins
}  // namespace quillmarsh::shell
