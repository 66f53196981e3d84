/*
 * Checks, address by address, the two judgements the source address rules rest on: whether an
 * address is private or reserved, and whether it reaches this computer. One table holds both
 * expected answers, and one parameterised test asks both functions about each row.
 */
#include "online/security.h"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <string>

namespace security = quillmarsh::online::security;
using boost::asio::ip::make_address;

namespace {

struct ClassCase {
  const char* address;
  bool private_or_reserved;
  bool loopback_like;
};

const ClassCase kClassCases[] = {
    // IPv4 inside the classes.
    {"10.1.2.3", true, false},
    {"10.255.255.255", true, false},
    {"172.20.0.1", true, false},
    {"172.16.0.0", true, false},
    {"172.31.255.255", true, false},
    {"192.168.0.10", true, false},
    {"192.168.1.20", true, false},
    {"127.0.0.1", true, true},
    {"127.255.255.254", true, true},
    {"169.254.1.1", true, false},
    {"0.0.0.0", true, true},
    {"0.1.2.3", true, true},
    {"224.0.0.1", true, false},
    {"239.255.255.255", true, false},
    {"240.0.0.1", true, false},
    {"255.255.255.255", true, false},
    {"192.0.2.7", true, false},
    {"198.51.100.7", true, false},
    {"203.0.113.7", true, false},
    // The shared address space of overlay networks counts as the local network.
    {"100.64.0.1", true, false},
    {"100.127.255.255", true, false},
    // IPv4 outside.
    {"100.63.255.255", false, false},
    {"100.128.0.0", false, false},
    {"198.18.0.1", false, false},
    {"192.0.0.1", false, false},
    {"192.88.99.1", false, false},
    {"172.15.255.255", false, false},
    {"172.32.0.0", false, false},
    {"192.0.3.0", false, false},
    {"198.51.101.0", false, false},
    {"203.0.114.0", false, false},
    {"8.8.8.8", false, false},
    {"1.1.1.1", false, false},
    {"223.255.255.255", false, false},
    {"11.0.0.1", false, false},
    {"169.253.1.1", false, false},
    {"126.255.255.255", false, false},
    {"128.0.0.1", false, false},
    // IPv6 inside.
    {"::", true, true},
    {"::1", true, true},
    {"fd12:3456::1", true, false},
    {"fc00::1", true, false},
    {"fe80::1", true, false},
    {"febf:ffff::1", true, false},
    {"ff02::1", true, false},
    {"ff00::", true, false},
    {"::ffff:192.168.1.1", true, false},
    {"::ffff:127.0.0.1", true, true},
    {"::ffff:0.0.0.0", true, true},
    {"::ffff:100.64.0.1", true, false},
    // Forms that carry an IPv4 address are judged by it.
    {"64:ff9b::a00:1", true, false},
    {"64:ff9b::7f00:1", true, false},
    {"2002:c0a8:101::1", true, false},
    {"2002:7f00:1::", true, false},
    {"::2", true, false},
    {"::127.0.0.1", true, false},
    {"::10.0.0.1", true, false},
    // IPv6 outside.
    {"::ffff:8.8.8.8", false, false},
    {"64:ff9b::808:808", false, false},
    {"2002:808:808::1", false, false},
    {"::8.8.8.8", false, false},
    {"fec0::1", false, false},
    {"fe00::1", false, false},
    {"2001:db8::1", false, false},
    {"100::1", false, false},
    {"2606:4700::1111", false, false},
    {"64:ff9b:1::a00:1", false, false},
    {"::1:0:0:1", false, false},
};

class OnlineAddressClasses : public ::testing::TestWithParam<ClassCase> {};

TEST_P(OnlineAddressClasses, JudgesTheAddress) {
  const ClassCase& c = GetParam();
  const auto address = make_address(c.address);
  EXPECT_EQ(security::is_private_or_reserved(address), c.private_or_reserved) << c.address;
  EXPECT_EQ(security::is_loopback_like(address), c.loopback_like) << c.address;
}

std::string case_name(const ::testing::TestParamInfo<ClassCase>& info) {
  std::string name;
  // The cast matters because isalnum() is undefined for negative char values.
  for (const char* p = info.param.address; *p; ++p)
    name += (std::isalnum(static_cast<unsigned char>(*p)) != 0) ? *p : '_';
  return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Table, OnlineAddressClasses, ::testing::ValuesIn(kClassCases), case_name);

}  // namespace
