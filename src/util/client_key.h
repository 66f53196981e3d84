// The key a client's address is counted under by the per-client limits
// (concurrent work, PIN attempts): an IPv4 address as itself (an IPv4-mapped
// IPv6 one too), an IPv6 address by its /64, since one machine commonly
// holds many addresses of its network's prefix.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <string>

namespace quillmarsh::util {

// "192.168.1.20", "2001:db8:1:2::/64".
inline std::string client_key(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace quillmarsh::util
