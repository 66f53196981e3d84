// Router: method and path to handler, with the layers each entry carries.
//
// Patterns are literal segments, {name} (one segment) and {*name} (the rest
// of the path). Matching is exact and case-sensitive; a literal segment wins
// over a capture at the same position. A GET entry also answers HEAD; "ANY"
// entries take every method. Route modules build a SubRouter of relative
// paths; mounting it at a prefix turns its "/" entry into the bare prefix.
//
// Layers are added to the entries that exist when they are added, so what a
// request passes depends on the entry it matched. Every entry declares what a
// caller must bring (RouteOptions::access); registering one without it throws
// std::logic_error, so no route reaches the network undeclared.
#pragma once

#include "server/access.h"
#include "server/http.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::server {

enum Layer : unsigned {
  LAYER_CORS = 1u << 0,
  LAYER_ACCESS_CONTROL = 1u << 1,
  LAYER_CACHE_CONTROL = 1u << 2,    // Cache-Control: no-store unless set
  LAYER_REFERRER_POLICY = 1u << 3,  // Referrer-Policy: no-referrer unless set
};

// A check of a route that the request's head alone decides (a rate limit,
// for example): run while the request is admitted, before any body byte is
// read. A response refuses the request; nothing lets it go on. Runs on a
// network thread: it must not block. An exception it throws is answered as a
// handler's would be.
using PreBodyCheck = std::function<std::optional<Response>(const Request&, app::AppState&)>;

struct RouteOptions {
  // Who may call the entry (server/access.h). Required.
  std::optional<Access> access;
  std::size_t body_limit = DEFAULT_BODY_LIMIT;
  // The body goes to Request::spooled_body (a file) instead of memory.
  bool spool_body = false;
  // The handler reads the body as JSON (server/extract.h): a large one is
  // parsed on the blocking pool before the handler runs, so that the
  // network threads never spend long on a parse.
  bool json_body = false;
  // Over HTTP/1.1 the handler takes a chunked body, or one longer than
  // STREAMED_BODY_THRESHOLD, as it arrives (Request::body_source) instead of
  // whole: a proxy passes it on while the client still sends it. A shorter
  // one, and every body over HTTP/2, still arrives whole in Request::body.
  bool stream_body = false;
  PreBodyCheck pre_body_check = {};
};

// The declared length from which a streaming route's body is streamed: a
// shorter one arrives in a piece or two anyway, costs nothing to hold, and
// arriving whole it can be sent upstream again when a kept-alive
// connection fails under it.
inline constexpr std::size_t STREAMED_BODY_THRESHOLD = 64 * 1024;

class SubRouter {
 public:
  struct Entry {
    std::string method;   // GET, POST, PATCH, DELETE or ANY
    std::string pattern;  // relative to the mount prefix, "/" for the prefix itself
    Handler handler;
    RouteOptions options;
  };

  SubRouter& route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options = {});
  // Mounts another sub-router below this one (prefix relative to this one).
  SubRouter& nest(std::string_view prefix, const SubRouter& inner);

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Route table entries. A second handler for one method and path, an
  // invalid pattern, or options without an access declaration throw
  // std::logic_error.
  Router& route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& mount(std::string_view prefix, const SubRouter& sub);

  // Fallback table entries (searched only when no route matches the path).
  Router& fallback(std::string_view pattern, Handler handler, std::string_view mount_prefix = "",
                   RouteOptions options = {});
  // The answer when nothing matches at all.
  Router& not_found(Handler handler, RouteOptions options = {});

  // Adds a layer to every entry present now (both tables and the not-found answer).
  Router& add_layer(Layer layer);

  struct Match {
    enum class Kind { Handler, MethodNotAllowed, NotFound };
    Kind kind = Kind::NotFound;
    const Handler* handler = nullptr;  // also the not-found handler when one is set
    unsigned layers = 0;
    RouteParams params;
    std::string mount_path;
    std::string allow;  // for MethodNotAllowed: "GET,HEAD,POST"
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    bool spool_body = false;
    // The matched entry's declaration; for MethodNotAllowed what the path's
    // entries demand of other methods (Access::for_other_methods); nothing
    // only when no entry matched at all.
    std::optional<Access> access;
    bool json_body = false;
    bool stream_body = false;
    const PreBodyCheck* pre_body_check = nullptr;  // into the router; null when the route has none
  };
  Match match(std::string_view method, std::string_view path) const;

  // Every (method, full pattern) pair of the route table, in insertion order.
  std::vector<std::pair<std::string, std::string>> route_pairs() const;

  // Every entry with its access declaration, in insertion order: routes,
  // fallbacks (method "ANY") and the not-found answer (pattern empty).
  struct Declaration {
    enum class Table { Route, Fallback, NotFound };
    Table table;
    std::string method;
    std::string pattern;
    Access access;
  };
  std::vector<Declaration> declarations() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmarsh::server
