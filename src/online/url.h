// URLs as the online sources read, compare and write them: the subset of the
// WHATWG URL Standard that source addresses, board answers and redirects
// need, built on Boost.URL with ICU's UTS #46 for host names.
//   - scheme and host lower-cased, an international host in ASCII (IDNA);
//   - an IPv4 host in any numeric form ("0x7f.1", "2130706433") written
//     dotted-decimal; a bracketed IPv6 host compressed;
//   - the scheme's default port dropped (http 80, https 443, ws 80, wss 443,
//     ftp 21); an empty user name and password dropped;
//   - dot segments resolved; the standard's percent-encode sets applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::online::url {

// A parsed, normalised absolute URL. Only what the serialisation holds.
struct Url {
  std::string scheme;                     // lower-case, without ':'
  std::string username;                   // percent-encoded; empty when none
  std::string password;                   // percent-encoded; empty when none
  std::optional<std::string> host;        // serialised: "board.example", "10.0.0.1", "[::1]"
  std::optional<std::uint16_t> port;      // explicit and not the scheme's default
  std::string path;                       // percent-encoded, "/" for an empty http(s) path
  std::optional<std::string> query;       // without '?'; present-but-empty for a bare "?"
  std::optional<std::string> fragment;    // without '#'; present-but-empty for a bare "#"

  // The standard's serialisation (href).
  std::string href() const;
  bool operator==(const Url&) const = default;
};

// `input` parsed as an absolute URL, or resolved against `base` when given
// (a redirect's Location). Leading and trailing C0 controls and spaces are
// stripped, tab and newline removed inside, as the standard does. Nothing
// when it does not parse.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme, or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);
// The explicit port, else the scheme's default.
std::optional<std::uint16_t> effective_port(const Url& url);

// The host without brackets, as a name or address literal to connect to.
std::string host_for_connect(const Url& url);

// application/x-www-form-urlencoded byte serialisation of one value (space
// as '+', the form percent-encode set otherwise).
std::string form_encode(std::string_view value);

}  // namespace quillmarsh::online::url
