/*
 * Decides whether a page's command may run in its window and whether a URL lies within a scope,
 * both on top of one wildcard matcher. A command is weighed by window label, command list and page
 * origin, and the verdict can then be turned into a refusal text. A URL is parsed into scheme,
 * host and port, and each part is matched separately against the same part of a pattern.
 */
#include "shell/permissions.h"
#include "util/text.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <optional>

namespace quillmarsh::shell::permissions {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0;
  // Position of the last "*" seen; star_text is where the text after its match begins. An earlier
  // star never needs another try, since the later one can absorb whatever the earlier would have.
  std::optional<std::size_t> star;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star) {
      // On a mismatch the last star takes one more character and matching resumes after it: "*ab"
      // on "aab" fails at the second "a", then succeeds from index 1.
      p = *star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Verdict check(const config::Capability& capability, std::string_view command, std::string_view window_label,
              bool local_page) {
  const bool window_matches = std::any_of(capability.windows.begin(), capability.windows.end(),
                                          [&](const std::string& pattern) { return glob_match(pattern, window_label); });
  const bool listed = std::find(capability.commands.begin(), capability.commands.end(), command) !=
                      capability.commands.end();
  // Tested before locality, so a remote page asking for an unlisted command gets NotAllowed, not
  // NotLocal.
  if (!window_matches || !listed) return Verdict::NotAllowed;
  if (capability.local_only && !local_page) return Verdict::NotLocal;
  return Verdict::Allowed;
}

std::string refusal(Verdict verdict, std::string_view command, std::string_view window_label) {
  if (verdict == Verdict::NotLocal)
    return std::string(command) + " not allowed: only pages of the app's own origin may call it";
  return std::string(command) + " not allowed on window \"" + std::string(window_label) + "\"";
}

namespace {

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<UrlParts> split_pattern(std::string_view pattern) {
  const auto separator = pattern.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = pattern.substr(0, separator);
  auto authority = pattern.substr(separator + 3);
  authority = authority.substr(0, authority.find('/'));
  const auto colon = authority.rfind(':');
  parts.host = authority.substr(0, colon);
  parts.port = colon == std::string_view::npos ? std::string("*") : std::string(authority.substr(colon + 1));
  return parts;
}

bool matches(const std::string& pattern, const UrlParts& url) {
  auto parts = split_pattern(pattern);
  return parts && glob_match(parts->scheme, url.scheme) && glob_match(parts->host, url.host) &&
         glob_match(parts->port, url.port);
}

}  // namespace

bool url_in_scope(const config::UrlScope& scope, std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return false;
  UrlParts parts;
  parts.scheme = util::ascii_lower(parsed->scheme());
  parts.host = parsed->encoded_host();
  if (parsed->has_port()) {
    parts.port = parsed->port();
  } else if (parts.scheme == "http") {
    parts.port = "80";
  } else if (parts.scheme == "https") {
    parts.port = "443";
  }
  auto any = [&](const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return matches(p, parts); });
  };
  // A denied pattern wins over an allowed one, and an empty allow list refuses every URL.
  return !any(scope.deny) && any(scope.allow);
}

}  // namespace quillmarsh::shell::permissions
