/*
 * Sends HTTP requests to remote sources and reads their answers. A request is built first, may
 * then get a credential, and is sent last; most building failures are stored in it and thrown only
 * by the sending step. JSON bodies are gathered whole under a size limit and one deadline, while
 * media bodies are handed on piece by piece from a reader that works ahead under a byte cap and a
 * stall rule. The TLS contexts and the parsed roots are shared by the whole process, and proxies
 * come from the environment.
 */
#include "online/client.h"

#include "online/db.h"
#include "online/limits.h"
#include "server/app_error.h"
#include "util/private_file.h"
#include "util/unique_fd.h"

#include <stdexcept>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace quillmarsh::online {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = server::http;

// Debian's ca-certificates bundle as it was when the program was built.
constexpr char BUILT_IN_ROOTS[] =
#include "root_certificates.inc"
    ;

// Bytes a header value may hold: tab, 32 to 126, 128 to 255.
bool valid_header_bytes(std::string_view value) {
  // The cast matters where char is signed: bytes from 128 up would be negative there and be
  // refused as control characters.
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 32 && byte != '\t') || byte == 127;
  });
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<std::uint16_t> scheme_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::uint16_t> port_of(const url::Url& u) {
  if (u.port) return u.port;
  return scheme_default_port(u.scheme);
}

// The host as a name or address to connect to and compare: without the
// brackets of an IPv6 literal.
std::string bare_host(const url::Url& u) {
  if (!u.host) return {};
  const std::string& host = *u.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The built-in roots, once: parsing them costs more than a loopback request.
struct BuiltInRoots {
  std::vector<X509*> certificates;
  std::string error;
  ~BuiltInRoots() {
    for (auto* certificate : certificates) X509_free(certificate);
  }
};

const BuiltInRoots& built_in_roots() {
  // A local static is initialised once even when several threads arrive together, and the list is
  // not changed afterwards, so it can be read without a lock.
  static const BuiltInRoots roots = [] {
    BuiltInRoots read;
    // The length leaves out the terminating zero of the string literal, which is no part of the
    // PEM text.
    BIO* bio = BIO_new_mem_buf(BUILT_IN_ROOTS, static_cast<int>(sizeof(BUILT_IN_ROOTS) - 1));
    if (!bio) {
      read.error = "cannot read the built-in root certificates";
      return read;
    }
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) read.certificates.push_back(certificate);
    BIO_free(bio);
    if (read.certificates.empty()) read.error = "the built-in root certificates are unreadable";
    return read;
  }();
  return roots;
}

// The TLS settings of requests to remote sources: the built-in roots, plus
// the file SSL_CERT_FILE names when it is set (an unreadable one adds
// nothing, as OpenSSL treats it). Verification is always on. Made once per
// value of SSL_CERT_FILE.
std::shared_ptr<ssl::context> remote_tls_context() {
  const char* extra = std::getenv("SSL_CERT_FILE");
  // The plus sign keeps an unset variable (key "") apart from one set to the empty string (key
  // "+").
  const std::string key = extra ? std::string("+") + extra : std::string();
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
  // Held until the new context is in the map, so two callers with the same key cannot both build
  // one.
  std::lock_guard lock(mutex);
  if (auto found = contexts.find(key); found != contexts.end()) return found->second;
  const auto& roots = built_in_roots();
  if (!roots.error.empty()) throw server::AppError::internal(roots.error);
  std::shared_ptr<ssl::context> context;
  try {
    context = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    throw server::AppError::internal(e.what());
  }
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  // The store takes its own reference to each certificate, so the shared list keeps its own and
  // can fill further contexts.
  for (auto* certificate : roots.certificates) X509_STORE_add_cert(store, certificate);
  if (extra && *extra) {
    boost::system::error_code ignored;
    context->load_verify_file(extra, ignored);
  }
  context->set_verify_mode(ssl::verify_peer);
  // Keeps the map from growing when the variable keeps changing. Clearing drops only the map's
  // references: a request that already holds a context keeps it alive.
  if (contexts.size() >= 8) contexts.clear();
  contexts.emplace(key, context);
  return context;
}

std::optional<std::string> environment(const char* lower_name, const char* upper_name) {
  // The lower case name is asked first. An empty value counts as unset, so an empty http_proxy
  // still lets HTTP_PROXY decide.
  for (const char* name : {lower_name, upper_name}) {
    const char* value = std::getenv(name);
    if (value && *value) return std::string(value);
  }
  return std::nullopt;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Whether one entry of no_proxy names `host` (lower case, no brackets).
bool no_proxy_entry_matches(std::string entry, const std::string& host) {
  // An entry can be a star, a network with a prefix length, an address or a domain name. Whether
  // the host itself parses as an address decides which comparison applies, so an address is not
  // matched by name suffix. An entry that cannot be read matches nothing and raises no error.
  entry = lower(entry);
  if (entry == "*") return true;
  boost::system::error_code not_address;
  const auto host_address = asio::ip::make_address(host, not_address);
  const bool host_is_address = !not_address;
  if (const auto slash = entry.find('/'); slash != std::string::npos) {
    if (!host_is_address) return false;
    std::string base = entry.substr(0, slash);
    if (base.size() >= 2 && base.front() == '[' && base.back() == ']') base = base.substr(1, base.size() - 2);
    unsigned long bits = 0;
    try {
      std::size_t used = 0;
      bits = std::stoul(entry.substr(slash + 1), &used);
      if (used != entry.size() - slash - 1) return false;
    } catch (const std::exception&) {
      return false;
    }
    boost::system::error_code bad;
    const auto network_address = asio::ip::make_address(base, bad);
    if (bad) return false;
    try {
      if (network_address.is_v4() && host_address.is_v4()) {
        if (bits > 32) return false;
        const auto prefix = static_cast<unsigned short>(bits);
        return asio::ip::make_network_v4(network_address.to_v4(), prefix).network() ==
               asio::ip::make_network_v4(host_address.to_v4(), prefix).network();
      }
      if (network_address.is_v6() && host_address.is_v6()) {
        if (bits > 128) return false;
        const auto prefix = static_cast<unsigned short>(bits);
        return asio::ip::make_network_v6(network_address.to_v6(), prefix).network() ==
               asio::ip::make_network_v6(host_address.to_v6(), prefix).network();
      }
    } catch (const std::exception&) {
      return false;
    }
    // One address is IPv4 and the other IPv6: these do not match here, whatever the prefix.
    return false;
  }
  // A bracketed address, or one with a port: the host part alone.
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string::npos) return false;
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    // Exactly one colon means a host with a port, so "example.org:8080" becomes "example.org". A
    // bare IPv6 address such as ::1 has more than one and is left whole.
    entry = entry.substr(0, entry.find(':'));
  }
  if (host_is_address) {
    boost::system::error_code bad;
    const auto entry_address = asio::ip::make_address(entry, bad);
    // Compared as parsed addresses, not as text, so 0:0:0:0:0:0:0:1 in the list matches the host
    // ::1.
    return !bad && entry_address == host_address;
  }
  while (entry.starts_with('.')) entry.erase(0, 1);
  if (entry.empty()) return false;
  // A longer host must have a dot just before the suffix. With the entry "example.org" (11
  // characters), "a.example.org" has 13 and a dot at index 13 - 11 - 1 = 1, so it matches;
  // "myexample.org" has a 'y' there and does not. As leading dots were removed, ".example.org"
  // covers the bare domain too.
  return host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                           host[host.size() - entry.size() - 1] == '.');
}

bool bypasses_proxy(const std::string& host) {
  const auto list = environment("no_proxy", "NO_PROXY");
  if (!list) return false;
  std::string entry;
  std::istringstream entries(*list);
  while (std::getline(entries, entry, ',')) {
    // Trimmed so that "a.example, b.example" works with its space; blank entries, as from a
    // doubled comma, are skipped.
    entry = trim(entry);
    if (!entry.empty() && no_proxy_entry_matches(entry, host)) return true;
  }
  return false;
}

std::string base64(std::string_view bytes) {
  // Four characters for each three bytes begun, plus one for the zero that EVP_EncodeBlock writes
  // at the end. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize drops the zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

// A proxy variable's value as where to connect. Its text never goes into
// an error: it may hold a password.
server::UpstreamProxy read_proxy(const std::string& value, const char* variable) {
  std::string text = trim(value);
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw RemoteTransportError(std::string("the proxy named by ") + variable + " is not a valid URL");
  const auto& uri = *parsed;
  if (lower(uri.scheme()) != "http")
    throw RemoteTransportError(std::string("the proxy named by ") + variable + " does not use http://, the only proxy scheme supported");
  if (uri.encoded_host().empty())
    throw RemoteTransportError(std::string("the proxy named by ") + variable + " has no host");
  server::UpstreamProxy proxy;
  proxy.host = uri.host_address();
  proxy.port = uri.has_port() && !uri.port().empty() ? std::string(uri.port()) : "80";
  if (uri.has_userinfo()) {
    // user() and password() return percent-decoded text, so a password written with %40 is sent as
    // one holding an @, as Basic authentication expects.
    const std::string credentials = uri.user() + ":" + uri.password();
    proxy.authorization = "Basic " + base64(credentials);
  }
  return proxy;
}

// The whole file; any failure (a missing file too) as "IO error: <text>".
std::string read_whole_file(const std::filesystem::path& path) {
  const auto io_error = [](int error) {
    return server::api_error_from_io_error(std::system_error(error, std::generic_category()));
  };
  util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw io_error(errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the call before it read anything; that is no failure of the file, so
      // the read is repeated.
      if (errno == EINTR) continue;
      throw io_error(errno);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

std::string describe(const boost::system::error_code& ec) { return ec.message(); }

}  // namespace

std::size_t built_in_root_certificate_count() { return built_in_roots().certificates.size(); }

// The variable for the target's scheme is tried first, then all_proxy. The bypass list is asked
// before the value is parsed, so a malformed proxy setting does not disturb hosts that go direct.
// For other hosts it throws RemoteTransportError.
std::optional<server::UpstreamProxy> remote_proxy_for(const url::Url& target, bool local_source) {
  if (local_source) return std::nullopt;
  std::optional<std::string> value;
  const char* variable = nullptr;
  if (target.scheme == "http") {
    value = environment("http_proxy", "HTTP_PROXY");
    variable = "HTTP_PROXY";
  } else if (target.scheme == "https") {
    value = environment("https_proxy", "HTTPS_PROXY");
    variable = "HTTPS_PROXY";
  }
  if (!value) {
    value = environment("all_proxy", "ALL_PROXY");
    variable = "ALL_PROXY";
  }
  if (!value) return std::nullopt;
  if (bypasses_proxy(lower(bare_host(target)))) return std::nullopt;
  return read_proxy(*value, variable);
}

// Failures found here are recorded in both building_error and request.invalid and do not throw, so
// the caller meets them when sending. An internal error from making the TLS context does leave
// this function directly.
RemoteRequest build_remote_request(std::string_view method, const url::Url& target,
                                   const security::ApprovedAddresses& approved, bool local_source) {
  RemoteRequest built;
  const auto fail = [&built](std::string why) {
    // Keeps the first failure, since later ones may merely follow from it.
    if (!built.building_error) built.building_error = std::move(why);
  };
  const bool tls = target.scheme == "https";
  if (!tls && target.scheme != "http") fail("unsupported URL scheme (only http:// and https://)");
  if (!target.host || target.host->empty()) fail("the URL has no host");
  const auto port = port_of(target);
  // The authority is made from the parsed parts and the target is set as
  // the URL gave it: the standard's encoding may keep bytes that a strict
  // URI parser refuses.
  std::string authority = target.host.value_or("");
  // Only a port the URL itself names goes into the authority; the default port is used just for
  // connecting.
  if (target.port) authority += ":" + std::to_string(*target.port);
  std::string origin = (tls ? "https://" : "http://") + authority;
  // After a failed check a placeholder URL lets the message still be made, and the recorded error
  // keeps it from being sent. Otherwise only the origin is passed, and the real path and query are
  // set further down.
  built.request = server::make_upstream_request(method, built.building_error ? "http://invalid/" : origin + "/",
                                                {{"User-Agent", std::string(REMOTE_USER_AGENT)}, {"Accept", "*/*"}});
  auto& request = built.request;
  std::string path_and_query = target.path.empty() ? "/" : target.path;
  if (target.query) path_and_query += "?" + *target.query;
  request.target_url = origin + path_and_query;
  if (request.invalid) fail(*request.invalid);
  if (built.building_error) {
    request.invalid = built.building_error;
    return built;
  }
  request.message.target(path_and_query);
  // The address to connect to must lack the brackets of an IPv6 literal, while the authority above
  // keeps them.
  request.host = bare_host(target);
  request.port = std::to_string(port.value_or(tls ? 443 : 80));
  request.tls = tls;
  request.accept_any_certificate = false;
  if (tls) request.tls_context = remote_tls_context();
  try {
    // Chosen before the approved addresses are looked at, because a proxied request does not need
    // them. A bad proxy setting is turned into a building error like the other failures.
    request.proxy = remote_proxy_for(target, local_source);
  } catch (const RemoteTransportError& e) {
    fail(e.what());
    request.invalid = built.building_error;
    return built;
  }
  // Through a proxy the proxy resolves the host; else only the addresses
  // the check approved are connected to.
  if (!request.proxy) {
    // Never a lookup of its own: without approved addresses nothing is sent.
    if (approved.addresses.empty()) {
      fail("no approved address to connect to");
      request.invalid = built.building_error;
      return built;
    }
    request.approved_addresses = approved.addresses;
    // A port given with the approval replaces the one from the URL, so the connection goes to the
    // address and port approved together. Zero means none was given.
    if (approved.port != 0) request.port = std::to_string(approved.port);
  }
  return built;
}

// Belongs between building and sending. No credential leaves the request as it is, and a kind
// other than the two handled here throws, so the request is not sent without the authentication it
// was meant to carry.
void apply_remote_auth(RemoteRequest& request, const std::optional<StoredCredential>& credential) {
  if (!credential) return;
  if (credential->auth_kind == "bearer") {
    if (request.building_error) return;
    // Not tested in advance: a refused byte fails the request when it is
    // sent, and nothing leaves. The text never holds the value.
    if (!valid_header_bytes(credential->secret)) {
      request.building_error = "invalid header value for Authorization";
      request.request.invalid = request.building_error;
      return;
    }
    request.request.message.insert(http::field::authorization, "Bearer " + credential->secret);
    return;
  }
  if (credential->auth_kind == "api_key_header") {
    // Checked before building_error, unlike the bearer case: unusable bytes in a key are reported
    // to the caller at once, even when the request had already failed to build.
    if (!valid_header_bytes(credential->secret))
      throw server::AppError::bad_request("Credential contains invalid header bytes");
    if (request.building_error) return;
    request.request.message.insert("x-api-key", credential->secret);
    return;
  }
  throw server::AppError::bad_request("Unsupported remote authentication kind");
}

std::optional<StoredCredential> load_source_credential(const std::filesystem::path& data_dir,
                                                        const std::string& source_id) {
  // The database yields only a reference; the secret is in a file of its own. The reference is
  // copied out here so that the file is read after the database work is over.
  std::optional<std::string> reference;
  {
    auto db = open_online_db(data_dir);
    try {
      // The connection probed last wins. SQLite sorts NULL lowest, so connections without a probe
      // time come last in this order, and connection_id makes ties come out the same each time.
      SQLite::Statement query(*db,
                              "SELECT credential_ref FROM remote_connections WHERE source_id=?1 AND credential_ref IS "
                              "NOT NULL ORDER BY last_probe_at DESC, connection_id LIMIT 1");
      query.bind(1, source_id);
      if (query.executeStep()) reference = query.getColumn(0).getString();
    } catch (const SQLite::Exception& e) {
      throw server::api_error_from_sqlite(e);
    }
  }
  // No reference is a normal result, a source without a credential. From here on a missing,
  // unreadable or corrupt file is an error, so a source that has a credential is not quietly asked
  // without it.
  if (!reference) return std::nullopt;
  std::filesystem::path path;
  try {
    path = util::credential_path(data_dir, *reference);
  } catch (const util::InvalidCredentialReference&) {
    throw server::AppError::internal("Invalid credential reference");
  }
  const std::string text = read_whole_file(path);
  auto credential = read_credential_text(text);
  if (!credential) throw server::AppError::internal("Stored remote credential is corrupt");
  return credential;
}

// Scheme, host and effective port must agree; path and query play no part. Hosts are compared byte
// for byte, so both URLs should come from the same parser.
bool same_origin(const url::Url& a, const url::Url& b) {
  if (a.scheme != b.scheme) return false;
  if (a.host.has_value() != b.host.has_value()) return false;
  if (a.host && *a.host != *b.host) return false;
  return port_of(a) == port_of(b);
}

// Returns once the head is in, with the body still to be read from the exchange. A JSON transfer
// has one limit for connecting, head and body together; a media transfer limits only the time to
// the head, since a long body may rightly take longer and falls under the stall rule.
boost::asio::awaitable<RemoteAnswer> send_remote(RemoteRequest request, TransferKind kind) {
  if (request.building_error) throw RemoteTransportError(*request.building_error);
  const auto limits = remote_limits();
  // Taken before connecting, so that the time spent reaching the host counts against the JSON
  // total.
  const auto started = std::chrono::steady_clock::now();
  const auto whole = kind == TransferKind::Json ? limits.json_total : limits.media_head;
  // An answer to HEAD may declare a length but carries no body, so the sender has to know not to
  // wait for one.
  const bool head_request = request.request.message.method() == http::verb::head;
  auto attempt = co_await server::send_upstream(request.request, limits.connect, head_request, whole);
  if (!attempt.exchange) throw RemoteTransportError(attempt.error);
  RemoteAnswer answer;
  answer.head = server::upstream_head(*attempt.exchange);
  answer.status = answer.head.result_int();
  answer.exchange = std::move(attempt.exchange);
  if (kind == TransferKind::Json) {
    answer.deadline = started + limits.json_total;
    server::set_upstream_deadline(*answer.exchange, answer.deadline);
  }
  co_return answer;
}

boost::asio::awaitable<std::string> read_remote_body(RemoteAnswer& answer, std::uint64_t limit) {
  std::string body;
  // Without an exchange there is nothing to read, and the body counts as empty.
  if (!answer.exchange) co_return body;
  if (const auto declared = server::upstream_body_length(*answer.exchange)) {
    // Refused before reserving, so a huge declared length costs no memory and no download.
    if (*declared > limit) throw RemoteBodyTooLarge();
    body.reserve(static_cast<std::size_t>(*declared));
  }
  if (answer.deadline != std::chrono::steady_clock::time_point{})
    server::set_upstream_deadline(*answer.exchange, answer.deadline);
  try {
    while (auto piece = co_await server::next_upstream_piece(answer.exchange)) {
      // Needed besides the check above because a chunked body declares no length. Tested before
      // appending, so the text does not outgrow the limit; a body of exactly the limit passes.
      if (body.size() + piece->size() > limit) throw RemoteBodyTooLarge();
      body += *piece;
    }
  } catch (const boost::system::system_error& e) {
    throw RemoteTransportError("error reading the response body: " + describe(e.code()));
  }
  co_return body;
}

namespace {

// A media body's reading. The stall rule counts only the time spent
// waiting for the board: a viewer that pauses a video holds the relay's
// writes, and that is not the board stalling.
struct MediaReading {
  std::shared_ptr<server::UpstreamExchange> exchange;
  std::uint64_t cap = 0;
  std::uint64_t total = 0;
  // Copied when the body is set up, so one body is judged by the same limits from start to end.
  RemoteLimits limits;
  // Waiting time and bytes since the window last filled.
  std::chrono::steady_clock::duration waited{};
  std::uint64_t in_window = 0;
};

std::string stalled_text(const RemoteLimits& limits) {
  return "the remote answer stalled: fewer than " + std::to_string(limits.stall_min_bytes) + " bytes arrived within " +
         std::to_string(limits.stall_window.count()) + " ms";
}

// The next piece within the stall rule and the cap; nothing at the end.
boost::asio::awaitable<std::optional<std::string>> read_media_piece(MediaReading& reading) {
  const auto began = std::chrono::steady_clock::now();
  // The piece gets only what is left of the window. With a window of 10 s and 4 s already waited,
  // the deadline is 6 s from now. Because waited is reset or the reading fails once it reaches the
  // window, the remainder is positive here.
  server::set_upstream_deadline(*reading.exchange, began + (reading.limits.stall_window - reading.waited));
  std::optional<std::string> piece;
  boost::system::error_code failure;
  try {
    piece = co_await server::next_upstream_piece(reading.exchange);
  } catch (const boost::system::system_error& e) {
    failure = e.code();
  }
  if (failure == boost::beast::error::timeout) throw RemoteTransportError(stalled_text(reading.limits));
  if (failure) throw RemoteTransportError("error reading the response body: " + describe(failure));
  // Only the time inside this call is added; whatever passes between two calls, such as a slow
  // viewer, is not counted.
  reading.waited += std::chrono::steady_clock::now() - began;
  if (!piece) co_return std::nullopt;
  reading.total += piece->size();
  // The piece that crosses the cap is not handed on. A body of exactly the cap passes.
  if (reading.total > reading.cap)
    throw RemoteTransportError("the remote answer exceeded " + std::to_string(reading.cap) + " bytes");
  reading.in_window += piece->size();
  // Asked before the time, so a piece that brings enough bytes is accepted even if it used up the
  // window. With a minimum of 1000 bytes, pieces of 600 and 600 make 1200, and both counters start
  // again from zero.
  if (reading.in_window >= reading.limits.stall_min_bytes) {
    reading.in_window = 0;
    reading.waited = {};
  } else if (reading.waited >= reading.limits.stall_window) {
    throw RemoteTransportError(stalled_text(reading.limits));
  }
  co_return piece;
}

// The pieces read one ahead: the next arrives while the one before is
// written to the viewer. At most one waits.
struct MediaAhead {
  using Channel = boost::asio::experimental::channel<void(boost::system::error_code, std::exception_ptr,
                                                          std::optional<std::string>)>;
  // With room for one, the reader can put a piece down before anyone asks for it. The next send
  // then waits for a receive, so a slow viewer holds back the reading and memory stays bounded.
  explicit MediaAhead(const boost::asio::any_io_executor& executor) : pieces(executor, 1) {}
  Channel pieces;
  boost::asio::cancellation_signal stop;
};

// Held by the streamed body alone: when it goes (the answer ended, or the
// viewer left), the reading stops.
struct MediaHandle {
  std::shared_ptr<MediaReading> reading;
  std::shared_ptr<MediaAhead> ahead;
  bool ended = false;
  ~MediaHandle() {
    // No reader exists when no piece was ever asked for. Otherwise the signal breaks off a wait in
    // progress, and closing the channel makes a later send fail, so the loop ends either way.
    if (!ahead) return;
    ahead->stop.emit(boost::asio::cancellation_type::all);
    ahead->pieces.close();
  }
};

// Holds the reading and the channel but not the MediaHandle. A reference to the handle would keep
// its destructor from running, and that destructor is what stops this loop.
boost::asio::awaitable<void> read_media_ahead(std::shared_ptr<MediaReading> reading, std::shared_ptr<MediaAhead> ahead) {
  try {
    for (;;) {
      std::optional<std::string> piece;
      std::exception_ptr failure;
      try {
        piece = co_await read_media_piece(*reading);
      } catch (...) {
        // A failure travels through the channel as a value, behind the pieces read before it, so
        // the viewer gets those first and the error keeps its own text.
        failure = std::current_exception();
      }
      // Settled before the piece is moved into the channel. The end and a failure are sent like
      // any piece, and the loop stops after them.
      const bool last = failure || !piece;
      auto [ec] = co_await ahead->pieces.async_send(boost::system::error_code(), failure, std::move(piece),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec || last) co_return;
    }
  } catch (...) {
    // Stopped: nobody waits for the pieces any more.
  }
}

boost::asio::awaitable<std::optional<std::string>> next_media_piece(std::shared_ptr<MediaHandle> handle) {
  // After the end or a failure the reader is gone; waiting on the channel again would never
  // finish.
  if (handle->ended) co_return std::nullopt;
  // The reader starts with the first request for a piece, as the executor is known only inside a
  // running coroutine. A body nobody reads starts no reader.
  if (!handle->ahead) {
    const auto executor = co_await boost::asio::this_coro::executor;
    handle->ahead = std::make_shared<MediaAhead>(executor);
    boost::asio::co_spawn(executor, read_media_ahead(handle->reading, handle->ahead),
                          boost::asio::bind_cancellation_slot(handle->ahead->stop.slot(), boost::asio::detached));
  }
  auto [ec, failure, piece] =
      co_await handle->ahead->pieces.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    handle->ended = true;
    throw RemoteTransportError("error reading the response body: " + describe(ec));
  }
  if (failure) {
    handle->ended = true;
    std::rethrow_exception(failure);
  }
  // Neither a failure nor a piece is the orderly end of the body.
  if (!piece) handle->ended = true;
  co_return piece;
}

}  // namespace

// Takes over the exchange and returns a function that yields one piece per call, then nothing.
// Calls must follow one another, since they share the ended flag and the channel. Without an
// exchange the first call already reports the end.
server::ChunkSource remote_media_pieces(RemoteAnswer answer, std::uint64_t cap) {
  auto handle = std::make_shared<MediaHandle>();
  handle->reading = std::make_shared<MediaReading>();
  handle->reading->exchange = std::move(answer.exchange);
  handle->reading->cap = cap;
  handle->reading->limits = remote_limits();
  if (!handle->reading->exchange) handle->ended = true;
  return [handle]() { return next_media_piece(handle); };
}

// Narrower than valid_header_bytes: bytes from 128 up are refused as well. An empty text passes.
bool plain_header_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

url::Url redirect_target(const RemoteAnswer& answer, const url::Url& current) {
  const auto location = answer.head.find(http::field::location);
  const std::string_view text =
      location == answer.head.end() ? std::string_view{} : std::string_view(location->value().data(), location->value().size());
  if (location == answer.head.end() || !plain_header_text(text))
    throw server::AppError::service_unavailable("Remote redirect omitted Location");
  auto next = url::parse(text, &current);
  if (!next || (next->scheme != "http" && next->scheme != "https"))
    throw server::AppError::service_unavailable("Remote redirect was invalid");
  return std::move(*next);
}

}  // namespace quillmarsh::online

namespace quillmarsh::online {

// The upload counterpart of send_remote. The request body is streamed, so it falls under the stall
// window and minimum bytes and not one total time, which would punish large files. It returns with
// the head read and the answer's body still to come, for read_remote_body to collect.
boost::asio::awaitable<RemoteAnswer> send_remote_upload(RemoteRequest request, server::BodySource& body) {
  if (request.building_error) throw RemoteTransportError(*request.building_error);
  const auto limits = remote_limits();
  server::StreamedUploadLimits upload;
  upload.connect_timeout = limits.connect;
  upload.stall_window = limits.stall_window;
  upload.stall_min_bytes = limits.stall_min_bytes;
  upload.head_timeout = limits.media_head;
  // A BodyReadError of `body` passes through: the connection was reset.
  auto attempt = co_await server::send_streamed_upload(request.request, body, upload);
  if (!attempt.exchange) throw RemoteTransportError(attempt.error);
  RemoteAnswer answer;
  answer.head = server::upstream_head(*attempt.exchange);
  answer.status = answer.head.result_int();
  answer.exchange = std::move(attempt.exchange);
  // The answer itself is short: its body is due within the head's time
  // again, counted from the head's arrival.
  answer.deadline = std::chrono::steady_clock::now() + limits.media_head;
  server::set_upstream_deadline(*answer.exchange, answer.deadline);
  co_return answer;
}

}  // namespace quillmarsh::online
