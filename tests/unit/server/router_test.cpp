/*
 * Builds route tables and checks what match returns for a method and path, without running a
 * handler. Routes reach the Router directly or through SubRouters that are nested and mounted
 * under a prefix; fallbacks form a second table, consulted when no route knows the path. A match
 * carries its kind, captured parameters, path below the mount, allowed methods, layers and body
 * limit. Registration order matters for layers, which apply to what is already there.
 */
#include "server/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace quillmarsh::server;

namespace {

// A handler that answers with its own name, so a match can be identified.
Handler named(std::string name) {
  // The name is captured by value, but the coroutine reads it through the lambda object, so the
  // handler must outlive the awaitable it returns.
  return [name](RequestContext&) -> boost::asio::awaitable<Response> {
    co_return Response::text(http::status::ok, name);
  };
}

}  // namespace

class RouterMatch : public ::testing::Test {
 protected:
  // The sub-routers are locals that are gone when SetUp returns, while the tests match against the
  // router afterwards; it can rely only on what it took over in mount.
  void SetUp() override {
    SubRouter images;
    images.route("GET", "/", named("list"), {.access = Access::Token})
        .route("GET", "/folders", named("folders"), {.access = Access::Token})
        .route("GET", "/{image_id}", named("one"), {.access = Access::Token})
        .route("DELETE", "/{image_id}", named("delete"), {.access = Access::Token})
        .route("GET", "/{image_id}/file", named("file"), {.access = Access::Token})
        .route("GET", "/{image_id}/preview-frame/{frame_index}", named("frame"), {.access = Access::Token});
    SubRouter addons;
    // ANY accepts every method, and {*rest} captures the remaining path with its slashes, as in
    // rest=a/b/c.
    addons.route("ANY", "/{addon_id}/api/{*rest}", named("proxy"), {.access = Access::Token});
    SubRouter family;
    family.route("POST", "/unlock", named("unlock"), {.access = Access::Token});
    SubRouter settings;
    settings.route("GET", "/", named("settings"), {.access = Access::Token}).nest("/family-mode", family);
    router.mount("/api/images", images).mount("/api/addons", addons).mount("/api/settings", settings);
    router.route("GET", "/health", named("health"), {.access = Access::Token});
  }
  Router router;
};

TEST_F(RouterMatch, LiteralsCapturesAndRest) {
  struct Case {
    const char* method;
    const char* path;
    Router::Match::Kind kind;
    const char* params;  // name=value;...
    const char* mount_path;
  };
  using K = Router::Match::Kind;
  // A literal segment wins over a capture, so /folders is not an image id. Yet /folders/file has
  // no literal route and falls back to the capture, with image_id=folders. A GET route also
  // answers HEAD. Paths are case-sensitive, and a trailing slash makes a different path. The mount
  // path is what follows the mounted prefix only: a nested prefix such as /family-mode stays in
  // it.
  for (const auto& c : std::initializer_list<Case>{
           {"GET", "/api/images", K::Handler, "", "/"},
           {"HEAD", "/api/images", K::Handler, "", "/"},
           {"GET", "/api/images/folders", K::Handler, "", "/folders"},
           {"GET", "/api/images/17", K::Handler, "image_id=17", "/17"},
           {"GET", "/api/images/folders/file", K::Handler, "image_id=folders", "/folders/file"},
           {"GET", "/api/images/3/preview-frame/9", K::Handler, "image_id=3;frame_index=9", "/3/preview-frame/9"},
           {"DELETE", "/api/addons/x/api/a/b/c", K::Handler, "addon_id=x;rest=a/b/c", "/x/api/a/b/c"},
           {"POST", "/api/settings/family-mode/unlock", K::Handler, "", "/family-mode/unlock"},
           {"GET", "/api/images/", K::NotFound, "", ""},
           {"GET", "/api/Images", K::NotFound, "", ""},
           {"GET", "/api/images/3/file/extra", K::NotFound, "", ""},
           {"PATCH", "/api/images/3", K::MethodNotAllowed, "image_id=3", ""},
       }) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto match = router.match(c.method, c.path);
    EXPECT_EQ(match.kind, c.kind);
    std::string params;
    for (const auto& [name, value] : match.params.all()) params += (params.empty() ? "" : ";") + name + "=" + value;
    // Parameters are compared for a refused method too, since the path itself matched; for an
    // unknown path they are left unchecked.
    if (c.kind != K::NotFound) {
      EXPECT_EQ(params, c.params);
    }
    if (c.kind == K::Handler) {
      EXPECT_EQ(match.mount_path, c.mount_path);
    }
  }
}

TEST_F(RouterMatch, MethodNotAllowedListsTheMethodsOfThePath) {
  auto match = router.match("PATCH", "/api/images/3");
  EXPECT_EQ(match.kind, Router::Match::Kind::MethodNotAllowed);
  // The list joins the methods of both routes that fit the path, sorted and without spaces, and
  // HEAD comes along with GET.
  EXPECT_EQ(match.allow, "DELETE,GET,HEAD");
  EXPECT_EQ(router.match("POST", "/health").allow, "GET,HEAD");
}

TEST_F(RouterMatch, FallbackTableIsSearchedOnlyWithoutARoute) {
  // The third argument is the prefix taken off to form the mount path. An empty one keeps the path
  // whole, while /remote turns /remote/api/images into /api/images and /remote itself into /.
  router.fallback("/{*path}", named("page"), "", {.access = Access::Token});
  router.fallback("/remote", named("remote"), "/remote", {.access = Access::Token});
  router.fallback("/remote/{*rest}", named("remote"), "/remote", {.access = Access::Token});
  auto page = router.match("GET", "/some/page");
  EXPECT_EQ(page.kind, Router::Match::Kind::Handler);
  EXPECT_EQ(page.mount_path, "/some/page");
  // The more specific /remote pattern wins although the catch-all was registered before it.
  EXPECT_EQ(router.match("GET", "/remote/api/images").mount_path, "/api/images");
  EXPECT_EQ(router.match("GET", "/remote").mount_path, "/");
  // A route still wins, and a known path with another method stays 405.
  EXPECT_EQ(router.match("GET", "/health").kind, Router::Match::Kind::Handler);
  EXPECT_EQ(router.match("POST", "/health").kind, Router::Match::Kind::MethodNotAllowed);
}

TEST_F(RouterMatch, LayersCoverOnlyTheEntriesPresentWhenAdded) {
  // Each add_layer call marks the entries registered so far. The routes from SetUp precede both
  // calls and get both layers, /assets comes between them and gets only LAYER_CORS, and the last
  // catch-all gets none. Moving a registration across an add_layer call therefore changes its
  // layers.
  router.not_found(named("missing"), {.access = Access::Token});
  router.add_layer(LAYER_CACHE_CONTROL);
  router.fallback("/assets/{*path}", named("assets"), "", {.access = Access::Token});
  router.add_layer(LAYER_CORS);
  router.fallback("/{*path}", named("page"), "", {.access = Access::Token});

  EXPECT_EQ(router.match("GET", "/health").layers, LAYER_CACHE_CONTROL | LAYER_CORS);
  // An answer of 405 carries the same layers as the path's routes.
  EXPECT_EQ(router.match("PATCH", "/health").layers, LAYER_CACHE_CONTROL | LAYER_CORS);
  EXPECT_EQ(router.match("GET", "/assets/app.js").layers, unsigned(LAYER_CORS));
  EXPECT_EQ(router.match("GET", "/index.html").layers, 0u);
}

TEST_F(RouterMatch, NotFoundAnswerCarriesItsLayers) {
  router.not_found(named("missing"), {.access = Access::Token});
  router.add_layer(LAYER_ACCESS_CONTROL);
  auto match = router.match("GET", "/nowhere");
  EXPECT_EQ(match.kind, Router::Match::Kind::NotFound);
  // The kind stays NotFound even though a handler is supplied, so a caller must look at both to
  // tell a custom answer from none.
  EXPECT_NE(match.handler, nullptr);
  EXPECT_EQ(match.layers, unsigned(LAYER_ACCESS_CONTROL));
}

TEST(Router, BuildErrorsAreProgrammingErrors) {
  Router router;
  router.route("GET", "/a/{id}", named("a"), {.access = Access::Token});
  // Refused in turn: the same method and pattern twice, another capture name at a position already
  // named id, a pattern without a leading slash, and a rest capture that is not last.
  EXPECT_THROW(router.route("GET", "/a/{id}", named("again"), {.access = Access::Token}), std::logic_error);
  EXPECT_THROW(router.route("GET", "/a/{other}/x", named("renamed"), {.access = Access::Token}), std::logic_error);
  EXPECT_THROW(router.route("GET", "no-slash", named("bad"), {.access = Access::Token}), std::logic_error);
  EXPECT_THROW(router.route("GET", "/{*rest}/x", named("bad"), {.access = Access::Token}), std::logic_error);
  // A second method on a known pattern is allowed, and the refused calls before it have not made
  // the router unusable.
  EXPECT_NO_THROW(router.route("POST", "/a/{id}", named("post"), {.access = Access::Token}));
}

TEST(Router, BodyLimitFollowsTheMatchedRoute) {
  Router router;
  router.route("POST", "/upload", named("upload"), RouteOptions{.access = Access::Token, .body_limit = 1024});
  router.route("POST", "/small", named("small"), {.access = Access::Token});
  EXPECT_EQ(router.match("POST", "/upload").body_limit, 1024u);
  EXPECT_EQ(router.match("POST", "/small").body_limit, DEFAULT_BODY_LIMIT);
  // An unmatched path still has a limit, the default one, so a caller need not treat it specially.
  EXPECT_EQ(router.match("POST", "/unknown").body_limit, DEFAULT_BODY_LIMIT);
}
