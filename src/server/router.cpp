/*
 * Turns registered patterns into trees of path segments and resolves each request's method and
 * path against them. Registration splits a pattern, walks or creates one node per segment and
 * stores the endpoint under its method in the last node; an undeclared, malformed or duplicate
 * entry throws. Matching splits the request path the same way and searches the route tree first,
 * then the fallback tree, then takes the not-found answer. A layer marks just the endpoints
 * already stored, so the order of registration and layering calls decides what a request passes.
 * Match results point into the router, which has to outlive them.
 */
#include "server/router.h"

#include <map>
#include <stdexcept>

namespace quillmarsh::server {
namespace {

// "/a/b" gives "a" and "b". The loop runs while start equals the size too, so "/a/" gives "a" and
// an empty segment and is a different pattern from "/a".
std::vector<std::string> split_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') throw std::logic_error("route pattern must start with '/': " + std::string(pattern));
  std::vector<std::string> segments;
  std::size_t start = 1;
  while (start <= pattern.size()) {
    auto end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    segments.emplace_back(pattern.substr(start, end - start));
    start = end + 1;
  }
  // "/" is the root: no segments.
  if (segments.size() == 1 && segments[0].empty()) segments.clear();
  return segments;
}

// No slash is inserted or removed: "/api" and "/x" give "/api/x", while "/api" and "/" give plain
// "/api". An empty prefix leaves the pattern as it is.
std::string join_prefix(std::string_view prefix, std::string_view pattern) {
  if (pattern == "/") return std::string(prefix.empty() ? "/" : prefix);
  return std::string(prefix) + std::string(pattern);
}

// A capture needs a name of at least one character. "{}" and "{*}" pass neither this test nor
// is_rest, so insert takes them for literals and refuses them for their braces.
bool is_capture(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}' && segment[1] != '*';
}

bool is_rest(const std::string& segment) {
  return segment.size() > 3 && segment.front() == '{' && segment.back() == '}' && segment[1] == '*';
}

// "{name}" has 6 characters, so 4 are taken from index 1; "{*rest}" has 7, so 4 are taken from
// index 2.
std::string capture_name(const std::string& segment) {
  return segment.substr(is_rest(segment) ? 2 : 1, segment.size() - (is_rest(segment) ? 3 : 2));
}

// Registration refuses an entry that does not say who may call it.
const RouteOptions& declared(const RouteOptions& options, std::string_view method, std::string_view pattern) {
  if (!options.access)
    throw std::logic_error("route declares no access: " + std::string(method) + " " + std::string(pattern));
  // Its own check is all that stands between such an entry and every peer.
  if (options.access->kind() == Access::SelfGuarded && !options.pre_body_check)
    throw std::logic_error("self-guarded route without its check: " + std::string(method) + " " +
                           std::string(pattern));
  return options;
}

}  // namespace

// Access is checked here, but the pattern is kept as text: a malformed one throws only when the
// sub-router is mounted.
SubRouter& SubRouter::route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
  entries_.push_back(
      {std::string(method), std::string(pattern), std::move(handler), declared(options, method, pattern)});
  return *this;
}

// Entries are copied, so routes added to the inner router afterwards do not appear here.
SubRouter& SubRouter::nest(std::string_view prefix, const SubRouter& inner) {
  for (const auto& entry : inner.entries())
    entries_.push_back({entry.method, join_prefix(prefix, entry.pattern), entry.handler, entry.options});
  return *this;
}

struct Router::Impl {
  struct Endpoint {
    Handler handler;
    RouteOptions options;
    unsigned layers = 0;
    // How many leading characters of the request path match() cuts off to form mount_path.
    std::size_t mount_prefix_length = 0;
  };

  // One position in a path. It has at most one capture child and one rest child, whose names are
  // stored here in the parent, so all patterns passing through must agree on them.
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> capture;
    std::string capture_name;
    std::unique_ptr<Node> rest;
    std::string rest_name;
    // Method ("GET", "ANY", ...) to endpoint; empty for nodes without an entry.
    std::map<std::string, Endpoint, std::less<>> methods;
  };

  Node routes;
  // Kept apart from the routes so that a known path called with the wrong method gets its 405
  // instead of reaching a fallback.
  Node fallbacks;
  std::optional<Endpoint> not_found;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<Declaration> declarations;

  static Node& insert(Node& root, const std::vector<std::string>& segments) {
    Node* node = &root;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& segment = segments[i];
      if (is_rest(segment)) {
        // find() hands the whole remainder to a rest node and never descends below it, so a
        // segment after it could not match.
        if (i + 1 != segments.size()) throw std::logic_error("a rest capture must be the last segment");
        if (!node->rest) {
          node->rest = std::make_unique<Node>();
          node->rest_name = capture_name(segment);
        } else if (node->rest_name != capture_name(segment)) {
          throw std::logic_error("conflicting capture names at one position");
        }
        node = node->rest.get();
      } else if (is_capture(segment)) {
        if (!node->capture) {
          node->capture = std::make_unique<Node>();
          node->capture_name = capture_name(segment);
        } else if (node->capture_name != capture_name(segment)) {
          throw std::logic_error("conflicting capture names at one position: " + segment);
        }
        node = node->capture.get();
      } else {
        if (segment.find_first_of("{}") != std::string::npos) throw std::logic_error("invalid segment: " + segment);
        auto& child = node->literals[segment];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      }
    }
    return *node;
  }

  static void add(Node& root, std::string_view method, std::string_view pattern, Endpoint endpoint) {
    Node& node = insert(root, split_pattern(pattern));
    // emplace leaves an existing endpoint untouched and reports false, which is how a duplicate is
    // noticed.
    if (!node.methods.emplace(std::string(method), std::move(endpoint)).second)
      throw std::logic_error("duplicate route: " + std::string(method) + " " + std::string(pattern));
  }

  // Depth-first, literal before capture before rest, so "/images/folders"
  // beats "/images/{image_id}" and a dead end falls back to the capture.
  static const Node* find(const Node& node, const std::vector<std::string_view>& segments, std::size_t index,
                          RouteParams& params) {
    if (index == segments.size()) {
      if (!node.methods.empty()) return &node;
      // A rest capture also matches an empty remainder only through "/{*rest}"
      // with a trailing slash, which yields one empty segment; nothing here.
      return nullptr;
    }
    const auto segment = segments[index];
    if (auto found = node.literals.find(segment); found != node.literals.end()) {
      if (auto* hit = find(*found->second, segments, index + 1, params)) return hit;
    }
    // An empty segment never fills a capture: "/images/" does not match "/images/{image_id}".
    if (node.capture && !segment.empty()) {
      params.add(node.capture_name, std::string(segment));
      if (auto* hit = find(*node.capture, segments, index + 1, params)) return hit;
      // The branch failed, so its value is taken back; params then holds just the captures along
      // the path that finally matches.
      params.pop();
    }
    if (node.rest && !node.rest->methods.empty()) {
      // The slashes lost in splitting are put back: segments "a", "b" and "" give "a/b/".
      std::string rest;
      for (std::size_t i = index; i < segments.size(); ++i) {
        if (i > index) rest += '/';
        rest += segments[i];
      }
      params.add(node.rest_name, rest);
      return node.rest.get();
    }
    return nullptr;
  }

  // The segments are views into `path`, whose text must stay alive during the search. A missing
  // leading slash is tolerated.
  static std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    // "/" yields no segments, like the root pattern, so it reaches the root node itself and not a
    // "/{*rest}" entry.
    if (path.empty() || path == "/") return segments;
    std::size_t start = path.front() == '/' ? 1 : 0;
    while (start <= path.size()) {
      auto end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      segments.push_back(path.substr(start, end - start));
      start = end + 1;
    }
    return segments;
  }

  static void add_layer(Node& node, unsigned layer) {
    // Layers are bits joined with OR, so adding the same one twice changes nothing.
    for (auto& [method, endpoint] : node.methods) endpoint.layers |= layer;
    for (auto& [segment, child] : node.literals) add_layer(*child, layer);
    if (node.capture) add_layer(*node.capture, layer);
    if (node.rest) add_layer(*node.rest, layer);
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
  // The endpoint gets a copy of the options, and declared() has thrown if access is unset, so
  // dereferencing it below is valid.
  Impl::add(impl_->routes, method, pattern, {std::move(handler), declared(options, method, pattern), 0, 0});
  impl_->pairs.emplace_back(std::string(method), std::string(pattern));
  impl_->declarations.push_back(
      {Declaration::Table::Route, std::string(method), std::string(pattern), *options.access});
  return *this;
}

Router& Router::mount(std::string_view prefix, const SubRouter& sub) {
  for (const auto& entry : sub.entries()) {
    auto full = join_prefix(prefix, entry.pattern);
    Impl::add(impl_->routes, entry.method, full,
              {entry.handler, declared(entry.options, entry.method, full), 0, prefix.size()});
    impl_->pairs.emplace_back(entry.method, full);
    impl_->declarations.push_back({Declaration::Table::Route, entry.method, full, *entry.options.access});
  }
  return *this;
}

// The mount prefix is not joined to the pattern, which must be the full path; only its length
// counts, for cutting mount_path.
Router& Router::fallback(std::string_view pattern, Handler handler, std::string_view mount_prefix,
                         RouteOptions options) {
  Impl::add(impl_->fallbacks, "ANY", pattern,
            {std::move(handler), declared(options, "ANY", pattern), 0, mount_prefix.size()});
  impl_->declarations.push_back({Declaration::Table::Fallback, "ANY", std::string(pattern), *options.access});
  return *this;
}

Router& Router::not_found(Handler handler, RouteOptions options) {
  impl_->not_found = Impl::Endpoint{std::move(handler), declared(options, "ANY", "(not found)"), 0, 0};
  impl_->declarations.push_back({Declaration::Table::NotFound, "ANY", "", *options.access});
  return *this;
}

Router& Router::add_layer(Layer layer) {
  Impl::add_layer(impl_->routes, layer);
  Impl::add_layer(impl_->fallbacks, layer);
  if (impl_->not_found) impl_->not_found->layers |= layer;
  return *this;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  const auto segments = Impl::split_path(path);
  auto endpoint_match = [&](const Impl::Endpoint& endpoint) {
    result.kind = Match::Kind::Handler;
    result.handler = &endpoint.handler;
    result.layers = endpoint.layers;
    result.body_limit = endpoint.options.body_limit;
    result.spool_body = endpoint.options.spool_body;
    result.access = endpoint.options.access;
    result.json_body = endpoint.options.json_body;
    result.stream_body = endpoint.options.stream_body;
    result.pre_body_check = endpoint.options.pre_body_check ? &endpoint.options.pre_body_check : nullptr;
    // The min keeps substr from throwing when the path is shorter than the prefix. With a prefix
    // of 7 characters, "/remote/x" gives "/x" and "/remote" gives "/".
    auto rest = path.substr(std::min(endpoint.mount_prefix_length, path.size()));
    result.mount_path = rest.empty() ? "/" : std::string(rest);
  };

  RouteParams params;
  // The path alone picks the node, before the method is looked at. If "/images/folders" takes only
  // POST, a GET for it ends in 405 even when "/images/{image_id}" takes GET.
  if (const auto* node = Impl::find(impl_->routes, segments, 0, params)) {
    result.params = std::move(params);
    const auto& methods = node->methods;
    std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
    if (auto found = methods.find(wanted); found != methods.end()) {
      endpoint_match(found->second);
      return result;
    }
    // An entry for the exact method wins over "ANY", which is tried second.
    if (auto any = methods.find("ANY"); any != methods.end()) {
      endpoint_match(any->second);
      return result;
    }
    // Known path, other method: 405 carries the layers of the path's entries.
    result.kind = Match::Kind::MethodNotAllowed;
    std::vector<Access> declarations;
    // The map is sorted by name, so GET and POST entries give "GET,HEAD,POST". The handler pointer
    // stays null in this answer.
    for (const auto& [name, endpoint] : methods) {
      declarations.push_back(*endpoint.options.access);
      if (!result.allow.empty()) result.allow += ',';
      result.allow += name;
      if (name == "GET") result.allow += ",HEAD";
      result.layers |= endpoint.layers;
    }
    result.access = Access::for_other_methods(declarations);
    return result;
  }

  RouteParams fallback_params;
  if (const auto* node = Impl::find(impl_->fallbacks, segments, 0, fallback_params)) {
    result.params = std::move(fallback_params);
    // find() returns only nodes that have methods, and fallbacks are stored under "ANY" alone, so
    // the first entry is the only one.
    endpoint_match(node->methods.begin()->second);
    return result;
  }
  if (impl_->not_found) {
    endpoint_match(*impl_->not_found);
    // Must follow endpoint_match, which sets the kind to Handler. Without a not-found handler the
    // result keeps its defaults: NotFound, a null handler and no access.
    result.kind = Match::Kind::NotFound;
    result.params = RouteParams();
  }
  return result;
}

std::vector<std::pair<std::string, std::string>> Router::route_pairs() const { return impl_->pairs; }

std::vector<Router::Declaration> Router::declarations() const { return impl_->declarations; }

}  // namespace quillmarsh::server
