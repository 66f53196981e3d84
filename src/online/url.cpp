/*
 * Parses URLs by the URL Standard's rules and writes them back as text. parse() turns the optional
 * base into a Record whose path is a list of segments, runs the state machine over the input, and
 * joins the segments into one path again. A host takes its own route through percent-decoding,
 * IDNA and the IPv4 and IPv6 readers, so that different spellings of one address end as the same
 * text. The parts are stored already encoded, and href() only has to join them. Invalid input
 * gives an empty optional, not a partial result. The only state kept between calls is one IDNA
 * converter per thread.
 */
#include "online/url.h"

#include <boost/url/ipv6_address.hpp>

#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace quillmarsh::online::url {
namespace {

// ---------------------------------------------------------------------------
// Percent-encode sets, as the URL Standard names them. A byte is encoded
// when it is in the set; every byte above 0x7E is in every set.

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

// Control characters are in every set as well, so the switch only has to decide about the
// printable ones, 0x20 to 0x7E.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto in = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return in(" \"<>`");
    case EncodeSet::Query: return in(" \"#<>");
    case EncodeSet::SpecialQuery: return in(" \"#<>'");
    // The sets for URL parts leave '%' out, so an escape already in the input, such as "%20",
    // stays as it is instead of becoming "%2520". Component and Form do contain it, because they
    // encode plain values.
    case EncodeSet::Path: return in(" \"#<>?^`{}");
    case EncodeSet::Userinfo: return in(" \"#<>?^`{}/:;=@[\\]|");
    case EncodeSet::Component: return in(" \"#<>?^`{}/:;=@[\\]|$%&+,");
    case EncodeSet::Form: return in(" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~");
  }
  return true;
}

// Works on single bytes, so a UTF-8 character becomes one escape for each of its bytes: "é" gives
// "%C3%A9".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Gives -1 for a character that is not a hexadecimal digit; callers test for that before using the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hexadecimal digits after it is copied unchanged, not refused. Decoding is done
// once: "%2541" gives "%41", not "A".
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII only and independent of the locale; bytes of UTF-8 characters pass unchanged.
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

// Expects a scheme already in lower case. For these schemes the parser treats a backslash like a
// slash, wants a host (file excepted) and reads the host as a domain or an IP address.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// ---------------------------------------------------------------------------
// Hosts.

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so a '%' still present is refused here rather than left for some
// later reader to decode again.
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// One IPv4 part: decimal, octal after a leading zero, hex after "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part, as in "1..2", is not a number, whereas "0x" with nothing after it counts as
  // zero below.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_value(c);
    // hex_value accepts a to f for any radix, so the radix test is what rejects "08" as octal and
    // "1a" as decimal.
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Anything this large fails the range test below anyway.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;
  }
  return value;
}

// The result has at least one element, even for an empty string, so callers may use back() without
// a test. The views point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes the earlier ones leave over. With two parts that is three
  // bytes, a limit of 2^24; with four parts it is one byte, a limit of 256.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t value = numbers.back();
  // The first number goes to the top byte, shifted by 24, the next by 16, then by 8. For "127.1"
  // this adds 127 << 24 to 1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return std::to_string((value >> 24) & 0xFF) + "." + std::to_string((value >> 16) & 0xFF) + "." +
         std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

// The standard's IPv6 serialisation: lower-case hex, the first longest run
// of two or more zero groups compressed, no embedded IPv4 form.
std::string serialize_ipv6(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  // Starting at length 1 means that a single zero group does not qualify, and the strict
  // comparison below keeps the first of two equally long runs.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && groups[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // After an earlier group its own colon is already written, so one more completes the "::";
      // at the start both are needed. 1:0:0:2:0:0:0:3 comes out as "1:0:0:2::3".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string group_text;
    unsigned v = groups[i];
    // Runs at least once, so a zero group outside the compressed run is written as "0"; leading
    // zeros do not appear.
    do {
      group_text.insert(group_text.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += group_text;
    if (i != 7) out += ':';
  }
  return out;
}

// UTS #46 ToASCII with the options the URL Standard asks for: no STD3
// rules, no hyphen checks, no DNS length check, non-transitional.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  struct Closer {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
  };
  // Opened once per thread and reused by later calls on it; the deleter closes it when the thread
  // ends.
  thread_local std::unique_ptr<UIDNA, Closer> idna(uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status));
  if (!idna || U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU returns the length it needs, so a second try with that size is enough. The
    // info and the status are reset because the first call has written to both.
    out.assign(static_cast<std::size_t>(length) + 1, '\0');
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU reports the masked errors whatever options it was opened with, so they are filtered out
  // here. Other errors, such as a disallowed character or broken punycode, still refuse the
  // domain.
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  // A domain made only of characters that the mapping deletes, such as a soft hyphen, ends up
  // empty and is no host.
  if (out.empty()) return std::nullopt;
  return out;
}

// Brackets mean IPv6 for every scheme. For a scheme that is not special the rest is an opaque
// text, kept in its case and only escaped. For a special one the order is decode, convert, check,
// then IPv4, because each step may produce what the next one looks for.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto parsed = boost::urls::parse_ipv6_address(input.substr(1, input.size() - 2));
    if (!parsed) return std::nullopt;
    return "[" + serialize_ipv6(parsed->to_bytes()) + "]";
  }
  if (!special) {
    std::string out;
    for (char c : input) {
      if (forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
      append_encoded(out, static_cast<unsigned char>(c), EncodeSet::C0Control);
    }
    return out;
  }
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Checked on the converted text, not on the input: in "a%2Fb" the slash only appears after
  // decoding.
  for (char c : *ascii)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---------------------------------------------------------------------------
// The parser: the standard's state machine, for the states a URL that is
// not a setter's input can reach.

struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;  // segments
  // When set, the path is the single text in opaque_path and the segment list is not used.
  bool opaque = false;
  std::string opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Rebuilds the parser's form from a finished Url and does the reverse of the joining in parse():
// "/a/b" becomes the segments "a" and "b", and "/" becomes one empty segment.
Record record_from(const Url& url) {
  Record r;
  r.scheme = url.scheme;
  r.username = url.username;
  r.password = url.password;
  r.host = url.host;
  r.port = url.port;
  // Url has no opaque flag, so it is recognised by its shape: no host, a scheme that is not
  // special, and a path without a leading slash.
  if (!url.host && (url.path.empty() || url.path.front() != '/') && !is_special(url.scheme)) {
    r.opaque = true;
    r.opaque_path = url.path;
  } else if (!url.path.empty()) {
    std::string_view p = url.path;
    p.remove_prefix(1);
    std::size_t start = 0;
    for (;;) {
      std::size_t slash = p.find('/', start);
      if (slash == std::string_view::npos) {
        r.path.emplace_back(p.substr(start));
        break;
      }
      r.path.emplace_back(p.substr(start, slash - start));
      start = slash + 1;
    }
  }
  r.query = url.query;
  r.fragment = url.fragment;
  return r;
}

// "C:" and "C|" both count, the second only when normalized_only is false; the parser stores the
// form with the colon.
bool is_windows_drive_letter(std::string_view s, bool normalized_only) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// The letter must be a whole segment: "C:/x" and "C|?q" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2), false)) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

void shorten_path(Record& r) {
  if (r.scheme == "file" && r.path.size() == 1 && is_windows_drive_letter(r.path[0], true)) return;
  if (!r.path.empty()) r.path.pop_back();
}

bool is_single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
// The escaped spellings count too, so "%2e%2E" climbs a level just as ".." does.
bool is_double_dot(std::string_view s) {
  std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A state either consumes the current character or hands it to the next state by stepping the
// position back.
enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment
};

constexpr int kEof = -1;

// Reads one character per turn and fills the record as it goes. The base may be null; then input
// without a scheme fails. An empty optional means the input is no valid URL.
std::optional<Record> run_parser(std::string_view raw, const Record* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // everywhere.
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string input;
  input.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input.push_back(raw[i]);

  Record url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::size_t n = input.size();

  auto at = [&](std::size_t i) -> int {
    return i < n ? static_cast<unsigned char>(input[i]) : kEof;
  };
  // Looks at what follows position i, not at i itself.
  auto remaining_starts = [&](std::size_t i, std::string_view s) {
    return input.size() > i && std::string_view(input).substr(i + 1).substr(0, s.size()) == s;
  };

  // The step p runs up to and including n, where the end marker is read, so that each state can
  // finish its part. A --p makes the next turn read the same character again; at p = 0 it wraps
  // round to the largest value, and the loop's increment brings it back to 0. The test at the
  // bottom excludes that value for this reason.
  for (std::size_t p = 0;; ++p) {
    const int c = at(p);
    // Computed before the state runs, so a state that sets the scheme itself has to ask is_special
    // again.
    const bool special = is_special(url.scheme);
    switch (state) {
      case State::SchemeStart:
        if (c != kEof && is_alpha(static_cast<char>(c))) {
          buffer.push_back(to_lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '+' || c == '-' ||
                          c == '.')) {
          buffer.push_back(to_lower(static_cast<char>(c)));
        } else if (c == ':') {
          // Only a colon makes the collected letters a scheme. What follows decides the route:
          // "//" leads towards a host, a single "/" to a path, and anything else after a scheme
          // that is not special to an opaque path, as in "mailto:a".
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (is_special(url.scheme) && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (is_special(url.scheme)) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts(p, "/")) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque = true;
            state = State::OpaquePath;
          }
        } else {
          // No colon came, so the letters were no scheme. "img/a.png" is read again from its first
          // character as a relative reference.
          buffer.clear();
          state = State::NoScheme;
          p = static_cast<std::size_t>(-1);  // start over
        }
        break;

      case State::NoScheme:
        // Without a base there is nothing to complete the input with, and an opaque base has no
        // segments to resolve against, so only a fragment can be put on it.
        if (!base || (base->opaque && c != '#')) return std::nullopt;
        if (base->opaque && c == '#') {
          url.scheme = base->scheme;
          url.opaque = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts(p, "/")) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // The value of special was taken while the scheme could still be empty, hence the new
        // is_special call below.
        url.scheme = base->scheme;
        if (c == '/') {
          state = State::RelativeSlash;
        } else if (is_special(url.scheme) && c == '\\') {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          // Empty input ends here with the base's query kept and no fragment. A new query or path
          // replaces this copy below, while a lone fragment leaves it in place.
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // The last segment of the base is replaced: "c" against "/a/b" gives "/a/c".
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (is_special(url.scheme) && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // An absolute path keeps the base's authority but takes neither its path nor its query.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts(p, "/")) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // The earlier '@' turned out to belong to the credentials, so it is put back in escaped
          // form. "a@b@host" gives the user name "a%40b" and the host "host": the last '@' is the
          // one that separates.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char bc : buffer) {
            // Only the first colon separates name and password; "u:p:q@" gives the password
            // "p%3Aq".
            if (bc == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(bc),
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        // Inside brackets a colon belongs to the IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          // Only schemes that are not special may have an empty host here, and only without a
          // port.
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (c != kEof && is_digit(static_cast<char>(c))) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so the number cannot overflow however long the input is;
              // leading zeros do no harm.
              if (port > 65535) return std::nullopt;
            }
            auto def = default_port(url.scheme);
            if (def && *def == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        url.scheme = "file";
        // A file URL has a host even when none is written; the states after this one may replace
        // the empty text.
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A reference that starts with a drive letter replaces the base's whole path; any
            // other replaces its last segment only.
            if (!starts_with_windows_drive_letter(std::string_view(input).substr(p)))
              shorten_path(url);
            else
              url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(std::string_view(input).substr(p)) && !base->path.empty() &&
                is_windows_drive_letter(base->path[0], true))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer, false)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return std::nullopt;
            // For files "localhost" and no host mean the same, so the empty form stands for both.
            if (*host == "localhost") host = "";
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // A ".." or "." at the end names a directory, so an empty segment keeps the closing
            // slash: "/a/b/.." gives "/a/".
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only a first segment can be a drive; "C|" is rewritten so that later tests for the
            // normalised form recognise it.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer, false)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          append_encoded(url.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          // Encoded in one go at the end of the query. Special schemes also escape the single
          // quote.
          for (char qc : buffer)
            append_encoded(*url.query, static_cast<unsigned char>(qc),
                           special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // The end has been seen by a state that did not step back: done.
    if (p != static_cast<std::size_t>(-1) && p >= n) break;
  }
  return url;
}

}  // namespace

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without this a path beginning with "//" would be read as a host when the text is parsed
    // again. The "." segment disappears in that parse, so "web:/.//x" gives the path "//x" back.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  std::optional<Record> base_record;
  if (base) base_record = record_from(*base);
  auto record = run_parser(input, base_record ? &*base_record : nullptr);
  if (!record) return std::nullopt;
  Url url;
  url.scheme = std::move(record->scheme);
  url.username = std::move(record->username);
  url.password = std::move(record->password);
  url.host = std::move(record->host);
  url.port = record->port;
  if (record->opaque) {
    url.path = std::move(record->opaque_path);
  } else {
    // Each segment brings its own leading slash: "a" and an empty segment give "/a/", and an empty
    // list gives an empty path.
    for (const auto& segment : record->path) url.path += "/" + segment;
  }
  url.query = std::move(record->query);
  url.fragment = std::move(record->fragment);
  return url;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The parser removes default ports, so a caller that needs the number to connect to must ask here
// and not read url.port. A scheme without a default gives an empty optional.
std::optional<std::uint16_t> effective_port(const Url& url) {
  if (url.port) return url.port;
  return default_port(url.scheme);
}

// The brackets belong to the URL's notation and not to the address, so "[::1]" becomes "::1". The
// result is empty when the URL has no host.
std::string host_for_connect(const Url& url) {
  if (!url.host) return {};
  const std::string& host = *url.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// A space becomes '+', and a real '+' is in the Form set and becomes "%2B", so the two stay
// distinct: "a b+c" gives "a+b%2Bc".
std::string form_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == ' ')
      out.push_back('+');
    else
      append_encoded(out, static_cast<unsigned char>(c), EncodeSet::Form);
  }
  return out;
}

}  // namespace quillmarsh::online::url
