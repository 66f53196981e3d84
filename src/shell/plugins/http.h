// The HTTP plugin: requests the page asks the program to send (so they are
// not bound by the page's own origin rules), over libcurl on a thread of
// their own, never on the main thread. Only URLs inside the capability's
// HTTP scope are sent ("url not allowed on the configured scope: <url>");
// redirects are followed only to http and https URLs, which the scope
// allows. A request lives from `fetch` until its body is read, cancelled or
// closed.
//   fetch {clientConfig:{method,url,headers:[[name,value]],data?,connectTimeout?}} -> {rid}
//   fetch_send {rid} -> {status,statusText,url,headers,rid}
//   fetch_read_body {rid} -> the body as base64 text
//   fetch_cancel {rid}, fetch_cancel_body {rid}, resources|close {rid} -> null
#pragma once

#include "shell/plugin_registry.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::shell {

// The longest response body kept for the page.
inline constexpr std::size_t MAX_FETCH_BODY = 64 * 1024 * 1024;

class HttpFetches {
 public:
  struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<long> connect_timeout_ms;
  };

  HttpFetches();

  long add(Request request);
  // Sends the request on a thread of its own and answers `responder` there.
  void send(long rid, std::shared_ptr<Responder> responder);
  // The received body (the request is done with), or nullopt.
  std::optional<std::string> take_body(long rid);
  // Stops a request in flight and forgets it.
  void cancel(long rid);
  void forget(long rid);

 private:
  struct Fetch;
  std::shared_ptr<Fetch> find(long rid);

  std::mutex mutex_;
  long next_rid_ = 0;
  std::map<long, std::shared_ptr<Fetch>> fetches_;
};

namespace plugins {
void register_http(PluginRegistry& registry);
}

}  // namespace quillmarsh::shell
