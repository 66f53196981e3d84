// The address check every request to a remote source passes first, again
// for every redirect target, and whose approved addresses are the only ones
// the request may connect to.
#pragma once

#include "online/url.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::app { struct AppState; }

namespace quillmarsh::online::security {

// True for the private, loopback, link-local, documentation, multicast and
// reserved classes, 100.64.0.0/10 included; IPv4-mapped, NAT64 (64:ff9b::/96),
// 6to4 (2002::/16) and IPv4-compatible (::a.b.c.d) IPv6 addresses are judged
// by the IPv4 address they carry.
bool is_private_or_reserved(const boost::asio::ip::address& address);
// Loopback: 127.0.0.0/8, ::1, their IPv4-mapped forms, and the unspecified
// addresses 0.0.0.0/8 and :: (on Linux they reach this computer).
bool is_loopback_like(const boost::asio::ip::address& address);

// Who is asking, as far as the rules care.
struct ReachRule {
  bool allow_local_network = false;
  // The source's base URL names this computer: "localhost", 127.x.y.z or [::1].
  bool source_on_this_computer = false;
  // The ports of the program's own services on loopback: the bound port,
  // the configured port and every fixed port of the add-on catalogue.
  std::vector<std::uint16_t> own_ports;
};

// The rule of one source: its flag, whether its base URL's host is loopback,
// and the program's own ports from `state`.
ReachRule reach_rule(const app::AppState& state, bool allow_local_network, const std::string& normalized_base_url);

// The addresses one hop may connect to, with the port.
struct ApprovedAddresses {
  std::vector<boost::asio::ip::address> addresses;
  std::uint16_t port = 0;
};

// The check: host, port, lookup (a dotted-decimal IPv4 or bracketed IPv6
// host stands for itself; a name goes to getaddrinfo off the calling task,
// and a lookup still running when `lookup_timeout` ends fails with 503
// "Could not resolve source host"), the internet rule, the plain-HTTP rule,
// then the loopback rules. Throws server::AppError with the fixed texts.
boost::asio::awaitable<ApprovedAddresses> check_source_address(const url::Url& url, const ReachRule& rule);

// The resolver seam of the in-process harness: given a host name, its
// addresses, or nothing for a lookup failure. Unset, getaddrinfo is asked.
using ResolverForTests = std::function<std::optional<std::vector<boost::asio::ip::address>>(const std::string& host)>;
void set_resolver_for_tests(ResolverForTests resolver);

}  // namespace quillmarsh::online::security
