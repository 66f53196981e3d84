// Access: what a request has to bring for the access layer to let it reach an
// entry of the router. Every route, fallback and not-found entry declares one
// (RouteOptions::access; registering an entry without it throws), and the
// access layer (middleware/access_control.h) decides from the matched
// entry's declaration alone: no list of paths anywhere else says who may
// call a route.
//
// The host machine (a loopback peer) passes every kind; the dispatcher holds
// its requests to the loopback guard (Host and Origin) instead. Every other
// peer, and a request without a peer, needs:
//
//   Public            nothing: the health answer, the API description, the page and its files
//   SelfGuarded       nothing from the access layer: the entry's own pre-body check refuses whom
//                     it must (the relay to another server), so one is required
//   TokenFree         no token: the route checks its own proof (login, token verification, media
//                     tokens); a HEAD is not freed (it is decided as Token)
//   Token             a bearer token (not a scoped one) whose account is active, and whose access
//                     level admits the peer's network
//   MediaGet          Token, or for GET a `media` token in the query (`?token=`): the image API
//   MediaRead         Token, or for GET and HEAD a `media` token in the query: the thumbnail files
//   HostArea          the host machine only, unless network.allow_settings_local_network lets a
//                     local-network peer with a bearer token in (settings, network, accounts)
//   HostAreaExempt    a route inside a host area that is freed from its host-only rule: decided
//                     as Token
//   StrictlyHostOnly  the host machine only, whatever the token and the setting (direct files,
//                     device sessions)
//   HostMachine       the host machine only, refused before any token is read and with its own
//                     answer: what changes which folders of this computer are read or served
//
// Refusals: 401 "Authentication required" when the token is missing or
// unusable; 403 "This endpoint is only accessible from localhost" from the
// host-only kinds (HostMachine: its own detail); 403 "Write access required"
// when a read-only credential sends a method other than GET and HEAD (and a
// POST marked read-only), or any method to an entry marked as needing write
// access, which is checked for every kind but Public, SelfGuarded and
// HostMachine, before the host-only rules. OPTIONS passes,
// except on HostMachine entries (preflights of the API are answered by the
// CORS layer before the access layer).
#pragma once

#include <span>
#include <string>

namespace quillmarsh::server {

class Access {
 public:
  enum Kind : unsigned char {
    Public,
    SelfGuarded,
    TokenFree,
    Token,
    MediaGet,
    MediaRead,
    HostArea,
    HostAreaExempt,
    StrictlyHostOnly,
    HostMachine,
  };

  // Implicit, so that a declaration reads `.access = Access::Token`.
  constexpr Access(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  // The same, for a route whose POST changes nothing (token verification): a
  // read-only credential may send it.
  static constexpr Access read_only_post(Kind kind) {
    Access access(kind);
    access.read_only_post_ = true;
    return access;
  }

  // The same, for a route whose GET acts on the credential's behalf (it has
  // this computer fetch from the internet): a read-only credential may not
  // send it, whatever the method.
  static constexpr Access write_required(Kind kind) {
    Access access(kind);
    access.write_required_ = true;
    return access;
  }

  constexpr Kind kind() const { return kind_; }
  constexpr bool post_reads_only() const { return read_only_post_; }
  constexpr bool requires_write() const { return write_required_; }

  // "token", "host-area", ...; "token-free, read-only POST" or "host-area,
  // write access" when marked.
  std::string describe() const;

  // What a request meets whose path has entries, none of them for its method
  // (a 405 past the access layer): the strictest host rule among them
  // (StrictlyHostOnly, then HostArea), else a media kind (MediaRead before
  // MediaGet), else Public when every entry is Public, else Token. What
  // belongs to one method stays with it: TokenFree, HostMachine and
  // SelfGuarded entries count as Token here, no POST reads only and no
  // method needs write access beyond the usual rule.
  static Access for_other_methods(std::span<const Access> declarations);

  friend constexpr bool operator==(const Access&, const Access&) = default;

 private:
  Kind kind_;
  bool read_only_post_ = false;
  bool write_required_ = false;
};

}  // namespace quillmarsh::server
