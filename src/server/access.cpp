/*
 * Names an access declaration in words and picks the one that applies when a path has entries but
 * none for the request's method.
 */
#include "server/access.h"

#include <algorithm>

namespace quillmarsh::server {

namespace {

const char* kind_name(Access::Kind kind) {
  switch (kind) {
    case Access::Public: return "public";
    case Access::SelfGuarded: return "self-guarded";
    case Access::TokenFree: return "token-free";
    case Access::Token: return "token";
    case Access::MediaGet: return "media-get";
    case Access::MediaRead: return "media-read";
    case Access::HostArea: return "host-area";
    case Access::HostAreaExempt: return "host-area-exempt";
    case Access::StrictlyHostOnly: return "strictly-host-only";
    case Access::HostMachine: return "host-machine";
  }
  // Reached only by a value outside the enumeration, as the switch has no default.
  return "unknown";
}

}  // namespace

std::string Access::describe() const {
  std::string text = kind_name(kind_);
  if (read_only_post_) text += ", read-only POST";
  if (write_required_) text += ", write access";
  return text;
}

Access Access::for_other_methods(std::span<const Access> declarations) {
  auto any = [&](Kind kind) {
    return std::any_of(declarations.begin(), declarations.end(), [&](const Access& a) { return a.kind() == kind; });
  };
  // The order is the precedence: with MediaGet on GET and StrictlyHostOnly on DELETE, a PUT meets
  // StrictlyHostOnly. Returning the bare kind drops the entry's marks.
  for (Kind kind : {StrictlyHostOnly, HostArea, MediaRead, MediaGet})
    if (any(kind)) return kind;
  // all_of is true for an empty span, so without the first test a path with no declarations would
  // come out Public instead of Token.
  const bool all_public = !declarations.empty() && std::all_of(declarations.begin(), declarations.end(),
                                                               [](const Access& a) { return a.kind() == Public; });
  return all_public ? Public : Token;
}

}  // namespace quillmarsh::server
