/*
 * Checks that access declarations are demanded at registration, combined for methods a path lacks,
 * and returned by the router. The first test feeds lists of declarations straight to the combining
 * rule. The others go through SubRouter and Router, and the last one reads match() for direct
 * hits, 405 answers, fallbacks and unknown paths, so the combining rule shows up again there in
 * its routed form.
 */
#include "server/access.h"
#include "server/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace quillmarsh::server;

namespace {

Handler answer() {
  return [](RequestContext&) -> boost::asio::awaitable<Response> { co_return Response::empty(http::status::ok); };
}

}  // namespace

// A path answered 405 for a method it has no entry for: the access layer
// holds that method to what the path's entries demand of methods they do
// not name.
TEST(AccessForOtherMethods, StrictestHostRuleThenMediaThenToken) {
  struct Case {
    std::vector<Access> declared;
    Access expected;
  };
  // Public survives only when every entry is Public; one Token beside it gives Token. TokenFree
  // and HostMachine do not carry over to other methods and end as Token, while a host or media
  // rule outranks them. The empty list also gives Token, so a path with nothing declared does not
  // count as Public.
  const std::vector<Case> cases = {
      {{Access::Public}, Access::Public},
      {{Access::Public, Access::Public}, Access::Public},
      {{Access::Public, Access::Token}, Access::Token},
      {{Access::Token}, Access::Token},
      {{Access::TokenFree}, Access::Token},
      {{Access::read_only_post(Access::TokenFree)}, Access::Token},
      {{Access::HostMachine, Access::Token}, Access::Token},
      {{Access::SelfGuarded}, Access::Token},
      {{Access::HostAreaExempt}, Access::Token},
      {{Access::MediaGet, Access::HostMachine}, Access::MediaGet},
      {{Access::MediaGet, Access::MediaRead}, Access::MediaRead},
      {{Access::HostArea, Access::TokenFree}, Access::HostArea},
      {{Access::read_only_post(Access::HostArea)}, Access::HostArea},
      {{Access::write_required(Access::HostArea)}, Access::HostArea},
      {{Access::write_required(Access::Token), Access::Public}, Access::Token},
      {{Access::HostArea, Access::StrictlyHostOnly, Access::MediaRead}, Access::StrictlyHostOnly},
      {{}, Access::Token},
  };
  for (const auto& c : cases) {
    // Names the failing row by its declarations, since the loop reports the same source line for
    // all rows.
    std::string label;
    for (const auto& access : c.declared) label += access.describe() + "; ";
    EXPECT_EQ(Access::for_other_methods(c.declared), c.expected) << label;
  }
}

TEST(AccessDeclaration, EveryKindOfEntryRefusesToRegisterWithoutOne) {
  // Setting another option, here the body limit, must not pass for a declaration.
  const RouteOptions undeclared{.access = std::nullopt, .body_limit = 16};
  SubRouter sub;
  EXPECT_THROW(sub.route("GET", "/x", answer(), undeclared), std::logic_error);
  EXPECT_THROW(sub.route("GET", "/x", answer()), std::logic_error);
  Router router;
  EXPECT_THROW(router.route("GET", "/x", answer()), std::logic_error);
  EXPECT_THROW(router.fallback("/x/{*rest}", answer()), std::logic_error);
  EXPECT_THROW(router.not_found(answer()), std::logic_error);
  // An entry that stands only on its own check must have one.
  EXPECT_THROW(router.fallback("/relay", answer(), "", {.access = Access::SelfGuarded}), std::logic_error);
  // Differs from the refused call above only by the check, so its presence alone decides.
  EXPECT_NO_THROW(router.fallback(
      "/relay", answer(), "",
      {.access = Access::SelfGuarded, .pre_body_check = [](const Request&, quillmarsh::app::AppState&) { return std::nullopt; }}));
  EXPECT_NO_THROW(router.route("GET", "/x", answer(), {.access = Access::Token}));
}

TEST(AccessDeclaration, MatchCarriesTheEntrysDeclaration) {
  SubRouter users;
  users.route("GET", "/", answer(), {.access = Access::HostArea})
      .route("POST", "/verify", answer(), {.access = Access::read_only_post(Access::TokenFree)})
      .route("GET", "/{id}", answer(), {.access = Access::HostArea})
      .route("DELETE", "/{id}", answer(), {.access = Access::HostMachine});
  Router router;
  router.mount("/api/users", users);
  router.fallback("/api/{*rest}", answer(), "", {.access = Access::Token});
  router.not_found(answer(), {.access = Access::Public});

  struct Case {
    const char* method;
    const char* path;
    std::optional<Access> expected;
  };
  // GET on /verify would also fit /{id}, but the literal path wins and has only a POST, so the
  // combining rule turns its token-free proof into Token. PATCH on /7 combines HostArea and
  // HostMachine into HostArea.
  const std::vector<Case> cases = {
      {"GET", "/api/users", Access::HostArea},
      {"HEAD", "/api/users", Access::HostArea},
      {"POST", "/api/users/verify", Access::read_only_post(Access::TokenFree)},
      {"GET", "/api/users/verify", Access::Token},  // 405: the token-free proof is the POST's alone
      {"DELETE", "/api/users/7", Access::HostMachine},
      {"PATCH", "/api/users/7", Access::HostArea},  // 405
      {"GET", "/api/users/7/x", Access::Token},     // fallback
      {"GET", "/elsewhere", Access::Public},        // not found
  };
  for (const auto& c : cases) {
    const auto match = router.match(c.method, c.path);
    EXPECT_EQ(match.access, c.expected) << c.method << " " << c.path;
  }
  // With no routes and no not_found entry there is no declaration to carry, so access stays empty.
  EXPECT_EQ(Router().match("GET", "/").access, std::nullopt);
}
