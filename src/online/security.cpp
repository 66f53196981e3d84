#include "online/security.h"

#include "addons/catalog.h"
#include "app/state.h"
#include "config/settings_store.h"
#include "online/limits.h"
#include "server/app_error.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

namespace quillmarsh::online::security {
namespace asio = boost::asio;
using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using server::AppError;

namespace {

constexpr std::uint16_t DEFAULT_CONFIGURED_PORT = 8790;

bool v4_private_or_reserved(const address_v4& address) {
  const auto b = address.to_bytes();
  const unsigned a0 = b[0], a1 = b[1], a2 = b[2];
  if (a0 == 0 || a0 == 10 || a0 == 127) return true;
  if (a0 == 100 && a1 >= 64 && a1 <= 127) return true;  // shared address space (overlay networks)
  if (a0 == 169 && a1 == 254) return true;
  if (a0 == 172 && a1 >= 16 && a1 <= 31) return true;
  if (a0 == 192 && a1 == 0 && a2 == 2) return true;
  if (a0 == 192 && a1 == 168) return true;
  if (a0 == 198 && a1 == 51 && a2 == 100) return true;
  if (a0 == 203 && a1 == 0 && a2 == 113) return true;
  return a0 >= 224;
}

bool v4_loopback_like(const address_v4& address) {
  const auto first = address.to_bytes()[0];
  return first == 127 || first == 0;
}

using Groups = std::array<unsigned, 8>;

Groups groups_of(const address_v6& address) {
  const auto bytes = address.to_bytes();
  Groups groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  return groups;
}

address_v4 v4_from(unsigned high, unsigned low) {
  return address_v4(static_cast<address_v4::uint_type>((high << 16) | low));
}

// The IPv4 address an IPv6 address carries, for the forms that carry one:
// IPv4-mapped, NAT64 (64:ff9b::/96), 6to4 (2002::/16) and IPv4-compatible
// (::a.b.c.d, other than :: and ::1).
std::optional<address_v4> carried_v4(const Groups& g) {
  const bool first_five_zero = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
  if (first_five_zero && g[5] == 0xffff) return v4_from(g[6], g[7]);
  if (g[0] == 0x64 && g[1] == 0xff9b && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0) return v4_from(g[6], g[7]);
  if (g[0] == 0x2002) return v4_from(g[1], g[2]);
  if (first_five_zero && g[5] == 0 && !(g[6] == 0 && g[7] <= 1)) return v4_from(g[6], g[7]);
  return std::nullopt;
}

bool v6_private_or_reserved(const address_v6& address) {
  const Groups g = groups_of(address);
  bool leading_zero = true;
  for (int i = 0; i < 7; ++i) leading_zero = leading_zero && g[i] == 0;
  if (leading_zero && g[7] <= 1) return true;          // :: and ::1
  if ((g[0] & 0xffc0) == 0xfe80) return true;          // link-local
  if (g[0] >= 0xff00) return true;                     // multicast
  if ((g[0] & 0xfe00) == 0xfc00) return true;          // unique local
  if (auto v4 = carried_v4(g)) return v4_private_or_reserved(*v4);
  return false;
}

// --- The lookup -------------------------------------------------------------

std::mutex resolver_mutex;
ResolverForTests resolver_for_tests;

ResolverForTests current_resolver() {
  std::lock_guard lock(resolver_mutex);
  return resolver_for_tests;
}

// getaddrinfo for every address family; nothing on failure.
std::optional<std::vector<address>> system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<address> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      addresses.emplace_back(address_v4(bytes));
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      addresses.emplace_back(address_v6(bytes, in6->sin6_scope_id));
    }
  }
  return addresses;
}

using LookupResult = std::optional<std::vector<address>>;
using LookupChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, LookupResult)>;

// What the lookup thread and the waiting task share. The channel belongs to
// the task (it must go before its executor does); the thread only sends
// into it while the task still listens.
struct LookupMeeting {
  std::mutex mutex;
  std::unique_ptr<LookupChannel> channel;
};

// The lookup on a thread of its own, so that neither the calling task nor
// the blocking pool waits on a slow resolver; an answer later than `limit`
// is dropped and the result is nothing.
asio::awaitable<LookupResult> lookup_within(const std::string& host, std::uint16_t port,
                                            std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto meeting = std::make_shared<LookupMeeting>();
  meeting->channel = std::make_unique<LookupChannel>(executor, 1);
  ResolverForTests seam = current_resolver();
  try {
    std::thread([meeting, host, port, seam = std::move(seam)] {
      LookupResult result;
      try {
        result = seam ? seam(host) : system_lookup(host, port);
      } catch (...) {
        result.reset();
      }
      std::lock_guard lock(meeting->mutex);
      if (meeting->channel) meeting->channel->try_send(boost::system::error_code{}, std::move(result));
    }).detach();
  } catch (const std::exception&) {
    std::lock_guard lock(meeting->mutex);
    meeting->channel.reset();
    co_return std::nullopt;
  }

  // Whatever ends the wait, the thread must find no channel afterwards.
  // Normally the channel goes here, on its own executor; when the frame is
  // destroyed unresumed (its context is going away) the channel is left
  // behind rather than destroyed against a service that is shutting down.
  struct Leave {
    LookupMeeting& meeting;
    bool resumed = false;
    ~Leave() {
      std::lock_guard lock(meeting.mutex);
      if (resumed)
        meeting.channel.reset();
      else
        static_cast<void>(meeting.channel.release());
    }
  } leave{*meeting};

  asio::steady_timer timer(executor, limit);
  LookupResult result;
  try {
    auto outcome = co_await (meeting->channel->async_receive(asio::use_awaitable) ||
                             timer.async_wait(asio::use_awaitable));
    leave.resumed = true;
    if (outcome.index() == 0) result = std::move(std::get<0>(outcome));
  } catch (...) {
    leave.resumed = true;
    throw;
  }
  co_return result;
}

bool is_literal_v4(const std::string& host, address& out) {
  boost::system::error_code error;
  auto parsed = asio::ip::make_address_v4(host, error);
  if (error) return false;
  out = parsed;
  return true;
}

}  // namespace

bool is_private_or_reserved(const address& address) {
  if (address.is_v4()) return v4_private_or_reserved(address.to_v4());
  return v6_private_or_reserved(address.to_v6());
}

bool is_loopback_like(const address& address) {
  if (address.is_v4()) return v4_loopback_like(address.to_v4());
  const Groups g = groups_of(address.to_v6());
  bool leading_zero = true;
  for (int i = 0; i < 7; ++i) leading_zero = leading_zero && g[i] == 0;
  if (leading_zero && g[7] <= 1) return true;  // :: and ::1
  const bool first_five_zero = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
  // The IPv4-mapped forms of 127/8 and 0/8 reach this computer as they do.
  if (first_five_zero && g[5] == 0xffff) return v4_loopback_like(v4_from(g[6], g[7]));
  return false;
}

ReachRule reach_rule(const app::AppState& state, bool allow_local_network, const std::string& normalized_base_url) {
  ReachRule rule;
  rule.allow_local_network = allow_local_network;
  if (auto base = url::parse(normalized_base_url); base && base->host) {
    const std::string& host = *base->host;
    address literal;
    rule.source_on_this_computer =
        host == "localhost" || host == "[::1]" || (is_literal_v4(host, literal) && literal.to_v4().to_bytes()[0] == 127);
  }
  rule.own_ports.push_back(state.port.load());
  std::uint16_t configured = DEFAULT_CONFIGURED_PORT;
  if (state.settings) configured = state.settings->network().local_port.value_or(DEFAULT_CONFIGURED_PORT);
  rule.own_ports.push_back(configured);
  for (const auto& addon : addons::manager::ADDON_CATALOG)
    if (addon.port) rule.own_ports.push_back(*addon.port);
  std::sort(rule.own_ports.begin(), rule.own_ports.end());
  rule.own_ports.erase(std::unique(rule.own_ports.begin(), rule.own_ports.end()), rule.own_ports.end());
  return rule;
}

asio::awaitable<ApprovedAddresses> check_source_address(const url::Url& url, const ReachRule& rule) {
  if (!url.host || url.host->empty()) throw AppError::bad_request("Source URL has no host");
  const auto port = url::effective_port(url);
  if (!port) throw AppError::bad_request("Source URL has no usable port");

  ApprovedAddresses approved;
  approved.port = *port;
  const std::string& host = *url.host;
  address literal;
  if (is_literal_v4(host, literal)) {
    approved.addresses.push_back(literal);
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // A bracketed IPv6 literal is the address it names.
    boost::system::error_code error;
    auto v6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), error);
    if (error) throw AppError::service_unavailable("Could not resolve source host");
    approved.addresses.emplace_back(v6);
  } else {
    // The lookup counts against the connect limit of the hop it serves.
    auto found = co_await lookup_within(host, *port, remote_limits().connect);
    if (!found) throw AppError::service_unavailable("Could not resolve source host");
    approved.addresses = std::move(*found);
  }
  if (approved.addresses.empty()) throw AppError::service_unavailable("Source host resolved to no addresses");

  if (!rule.allow_local_network &&
      std::any_of(approved.addresses.begin(), approved.addresses.end(),
                  [](const address& a) { return is_private_or_reserved(a); }))
    throw AppError::forbidden("Internet source resolved to a private or reserved address");
  if (url.scheme == "http" && std::any_of(approved.addresses.begin(), approved.addresses.end(),
                                          [](const address& a) { return !is_private_or_reserved(a); }))
    throw AppError::forbidden("HTTP sources must be on the local network");

  // This computer: never the program's own services, and only for a source
  // that itself lives here. The loopback callers of this server are trusted
  // with everything, so a board must not make the program call it.
  for (const auto& a : approved.addresses) {
    if (!is_loopback_like(a)) continue;
    if (std::find(rule.own_ports.begin(), rule.own_ports.end(), *port) != rule.own_ports.end())
      throw AppError::forbidden("Remote sources cannot reach this program's own services");
  }
  for (const auto& a : approved.addresses) {
    if (!is_loopback_like(a)) continue;
    if (!(rule.allow_local_network && rule.source_on_this_computer))
      throw AppError::forbidden("Only sources on this computer may reach loopback addresses");
  }
  co_return approved;
}

void set_resolver_for_tests(ResolverForTests resolver) {
  std::lock_guard lock(resolver_mutex);
  resolver_for_tests = std::move(resolver);
}

}  // namespace quillmarsh::online::security
