// Port mapping on a home router, against the stand-in gateway
// (support/fake_igd.h), inside the test network namespace (netns/run):
// 10.1.2.3 is this computer's local address and multicast runs over lo.
#include "server/middleware/access_control.h"
#include "support/fake_igd.h"
#include "support/test_server.h"
#include "util/process.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string JSON_TYPE = "application/json";

// The namespace gives this computer 10.1.2.3; anywhere else the suite cannot mean anything.
bool inside_test_namespace() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code error;
  acceptor.open(boost::asio::ip::tcp::v4(), error);
  if (!error) acceptor.bind({boost::asio::ip::make_address("10.1.2.3"), 0}, error);
  return !error;
}

class NetNsUpnp : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so outside the namespace no test of
  // this fixture sends a search to a real network.
  void SetUp() override {
    ASSERT_TRUE(inside_test_namespace()) << "NetNsUpnp runs inside tests/netns/run (10.1.2.3 is not an address here)";
  }

  // The content type is set here because the open-port route answers 415 without it; the test of
  // refused requests goes round this helper to show that.
  TestServer::Response post(const std::string& path, const std::string& body) {
    return server.request("POST", "/api/network/upnp" + path, {{"Content-Type", JSON_TYPE}}, body);
  }
  TestServer::Response get(const std::string& path) { return server.request("GET", "/api/network/upnp" + path); }
  TestServer::Response discover() { return server.request("POST", "/api/network/upnp/discover"); }
  TestServer::Response close_port(const std::string& port) {
    return server.request("DELETE", "/api/network/upnp/close-port/" + port);
  }

  // Picks the control requests of one action out of the gateway's log and keeps their order, which
  // the checks by index and by back() rely on. A request without an action matches none of the
  // names asked for.
  static std::vector<json> requests_for(const FakeIgd& igd, const std::string& action) {
    std::vector<json> found;
    for (auto& request : igd.soap_requests()) {
      if (request.value("action", "") == action) found.push_back(std::move(request));
    }
    return found;
  }

  // at() throws when detail is absent, so an answer of another shape fails the test rather than
  // comparing with null.
  static json detail_of(const TestServer::Response& answer) { return answer.json().at("detail"); }

  TestServer server;
};

// One row of the gateway's table. An empty remote host stands for any host and lease 0 for a
// permanent mapping, as UPnP defines them. enabled is a json value so that a test can give a
// string such as "2", which is not a boolean.
json mapping(int external, const std::string& protocol, int internal, const std::string& client,
             const std::string& description, json enabled = 1) {
  return {{"NewRemoteHost", ""},          {"NewExternalPort", external},
          {"NewProtocol", protocol},      {"NewInternalPort", internal},
          {"NewInternalClient", client},  {"NewEnabled", std::move(enabled)},
          {"NewPortMappingDescription", description}, {"NewLeaseDuration", 0}};
}

TEST_F(NetNsUpnp, DiscoverAnswersTheGatewayFound) {
  FakeIgd igd;
  const auto answer = discover();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json(), json({{"gateway", {{"addr", igd.addr()}, {"control_url", "/ctl/IPConn"},
                                              {"root_url", "/rootDesc.xml"}}},
                                 {"gateway_found", true},
                                 {"success", true}}));
  const auto searches = igd.searches();
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0]["start_line"], "M-SEARCH * HTTP/1.1");
  EXPECT_EQ(searches[0]["headers"]["st"], "urn:schemas-upnp-org:device:InternetGatewayDevice:1");
  EXPECT_EQ(searches[0]["headers"]["man"], "\"ssdp:discover\"");
  // MX is the longest time in seconds a device may wait before it answers, well inside the 10
  // seconds the search lasts.
  EXPECT_EQ(searches[0]["headers"]["mx"], "3");
  EXPECT_TRUE(igd.soap_requests().empty()) << "discovery sends no control request";
}

TEST_F(NetNsUpnp, EveryConnectionServiceIsControlledAsWanIpConnectionOne) {
  // The gateway offers each type in turn; the request must carry WANIPConnection:1 whichever was
  // found.
  for (const std::string service : {"WANIPConnection:1", "WANIPConnection:2", "WANPPPConnection:1"}) {
    SCOPED_TRACE(service);
    FakeIgd igd(json{{"service", service}});
    const auto answer = get("/external-ip");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json(), json({{"external_ip", "81.2.69.142"}, {"success", true}}));
    const auto sent = requests_for(igd, "GetExternalIPAddress");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["soapaction"], "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"");
    // The action's namespace in the body has to agree with the SOAPAction header, so both are
    // checked.
    EXPECT_NE(sent[0]["body"].get<std::string>().find(
                  "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"),
              std::string::npos);
  }
}

TEST_F(NetNsUpnp, OpenPortMapsThisComputerInTheServiceDescriptionsArgumentOrder) {
  // Another order than the usual one, and one argument this program has no value for.
  const std::vector<std::string> order = {"NewLeaseDuration", "NewProtocol",       "NewInternalClient",
                                          "NewExternalPort",  "NewVendorExtension", "NewEnabled",
                                          "NewRemoteHost",    "NewInternalPort",   "NewPortMappingDescription"};
  // The script declares AddPortMapping with nine arguments; the request below carries eight, in
  // this order, with NewVendorExtension left out instead of sent empty.
  FakeIgd igd(json{{"scpd",
                {{"AddPortMapping", order},
                 {"DeletePortMapping", {"NewRemoteHost", "NewExternalPort", "NewProtocol"}},
                 {"GetExternalIPAddress", {"NewExternalIPAddress"}}}}});
  const auto answer = post("/open-port", R"({"external_port":8790})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Just the external port was given: the internal port takes the same number, the protocol is TCP
  // and the description Hollowmere. The text is compared whole, key order included.
  EXPECT_EQ(answer.body, R"({"description":"Hollowmere","external_port":8790,"internal_port":8790,)"
                         R"("protocol":"TCP","success":true})");
  const auto sent = requests_for(igd, "AddPortMapping");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["soapaction"], "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
  EXPECT_EQ(FakeIgd::arguments(sent[0]), (Pairs{{"NewLeaseDuration", "0"},
                                                {"NewProtocol", "TCP"},
                                                {"NewInternalClient", "10.1.2.3"},
                                                {"NewExternalPort", "8790"},
                                                {"NewEnabled", "1"},
                                                {"NewRemoteHost", ""},
                                                {"NewInternalPort", "8790"},
                                                {"NewPortMappingDescription", "Hollowmere"}}));
}

TEST_F(NetNsUpnp, OpenPortTakesItsDefaultsAndEscapesWhatItSends) {
  FakeIgd igd;
  const auto answer = post("/open-port", R"({"external_port":9000,"internal_port":9001,"protocol":"udp",)"
                                         R"("description":"<A & B's \"box\">"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json(), json({{"description", "<A & B's \"box\">"},
                                 {"external_port", 9000},
                                 {"internal_port", 9001},
                                 {"protocol", "UDP"},
                                 {"success", true}}));
  const auto sent = requests_for(igd, "AddPortMapping");
  ASSERT_EQ(sent.size(), 1u);
  // arguments() gives the values back unescaped, so this compares what the gateway reads; the
  // escaped form is checked on the raw body.
  EXPECT_EQ(FakeIgd::arguments(sent[0]), (Pairs{{"NewRemoteHost", ""},
                                                {"NewExternalPort", "9000"},
                                                {"NewProtocol", "UDP"},
                                                {"NewInternalPort", "9001"},
                                                {"NewInternalClient", "10.1.2.3"},
                                                {"NewEnabled", "1"},
                                                {"NewPortMappingDescription", "<A & B's \"box\">"},
                                                {"NewLeaseDuration", "0"}}));
  // The description holds all five characters XML reserves, and each has to arrive as its entity;
  // a bare less-than sign would be read as the start of an element.
  EXPECT_NE(sent[0]["body"].get<std::string>().find("&lt;A &amp; B&apos;s &quot;box&quot;&gt;"), std::string::npos);

  // The array form, nulls taking the defaults.
  const auto array = post("/open-port", R"([9100,null,null,null])");
  ASSERT_EQ(array.status, 200) << array.body;
  EXPECT_EQ(array.json(), json({{"description", "Hollowmere"},
                                {"external_port", 9100},
                                {"internal_port", 9100},
                                {"protocol", "TCP"},
                                {"success", true}}));
}

TEST_F(NetNsUpnp, OpenPortFailuresAnswerTheirTexts) {
  struct Case {
    json script;
    std::string body;
    std::string detail;
    bool sends_add;
  };
  const std::string prefix = "Failed to add UPnP port mapping: ";
  // The numbered faults with a text of their own are 605, 606, 718, 724 and 725; 501 has none, so
  // its number and the gateway's description are passed on. A missing action, external port 0 and
  // internal port 0 are caught by the program before an AddPortMapping request is sent.
  const std::vector<Case> cases = {
      {{{"actions", {{"AddPortMapping", {{"fault", 605}}}}}}, R"({"external_port":8790})",
       prefix + "The description was too long for the gateway to handle.", true},
      {{{"actions", {{"AddPortMapping", {{"fault", 606}}}}}}, R"({"external_port":8790})",
       prefix + "The client is not authorized to map this port.", true},
      {{{"actions", {{"AddPortMapping", {{"fault", 718}}}}}}, R"({"external_port":8790})",
       prefix + "The requested mapping conflicts with a mapping assigned to another client.", true},
      {{{"actions", {{"AddPortMapping", {{"fault", 724}}}}}}, R"({"external_port":8790,"internal_port":8791})",
       prefix + "The gateway requires that the requested internal and external ports are the same.", true},
      {{{"actions", {{"AddPortMapping", {{"fault", 725}}}}}}, R"({"external_port":8790})",
       prefix + "The gateway only supports permanent leases (ie. a `lease_duration` of 0),", true},
      {{{"actions", {{"AddPortMapping", {{"fault", 501}, {"fault_description", "Action Failed"}}}}}},
       R"({"external_port":8790})", prefix + "Request error. Gateway response error 501: Action Failed", true},
      {{{"scpd", {{"DeletePortMapping", {"NewRemoteHost", "NewExternalPort", "NewProtocol"}}}}},
       R"({"external_port":8790})", prefix + "Request error. Gateway does not support action: AddPortMapping", false},
      {json::object(), R"({"external_port":0})",
       prefix + "External port number 0 (any port) is considered invalid by the gateway.", false},
      {json::object(), R"({"external_port":8790,"internal_port":0})",
       prefix + "Can not add a mapping for local port 0", false},
      // A mapping of this port held by another computer: the gateway's own refusal.
      {{{"mappings", {mapping(8790, "TCP", 8790, "10.1.2.99", "theirs")}}}, R"({"external_port":8790})",
       prefix + "The requested mapping conflicts with a mapping assigned to another client.", true},
  };
  FakeIgd igd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    igd.set_script(c.script);
    // Counted just before the call and compared as a difference, so requests left in the log by
    // earlier cases do not matter.
    const auto before = requests_for(igd, "AddPortMapping").size();
    const auto answer = post("/open-port", c.body);
    ASSERT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(answer.json(), json({{"detail", c.detail}}));
    EXPECT_EQ(requests_for(igd, "AddPortMapping").size(), before + (c.sends_add ? 1 : 0));
  }
}

TEST_F(NetNsUpnp, RefusedRequestsSendNoSearch) {
  FakeIgd igd;
  const auto sctp = post("/open-port", R"({"external_port":8790,"protocol":"sctp"})");
  EXPECT_EQ(sctp.status, 400);
  EXPECT_EQ(sctp.body, R"({"detail":"Invalid protocol 'SCTP'. Must be TCP or UDP"})");
  // Full upper-casing: "ß" is "SS" before the comparison.
  const auto unicode = post("/open-port", R"({"external_port":8790,"protocol":"tcpß"})");
  EXPECT_EQ(unicode.status, 400);
  EXPECT_EQ(detail_of(unicode), "Invalid protocol 'TCPSS'. Must be TCP or UDP");

  // Valid JSON of the wrong shape gives 422: a port above 65535, none at all, a negative one, an
  // array of three places and a key given twice.
  for (const std::string body : {R"({"external_port":70000})", R"({})", R"({"external_port":-1})",
                                 R"([8790,null,null])", R"({"external_port":8790,"external_port":8791})"}) {
    SCOPED_TRACE(body);
    const auto answer = post("/open-port", body);
    EXPECT_EQ(answer.status, 422) << answer.body;
    // rfind with position 0 can match at the start alone, so this is a starts-with check; the
    // detail that follows the sentence is left open.
    EXPECT_EQ(answer.body.rfind("Failed to deserialize the JSON body into the target type", 0), 0u) << answer.body;
  }
  const auto not_json = post("/open-port", "{");
  EXPECT_EQ(not_json.status, 400);
  const auto no_type = server.request("POST", "/api/network/upnp/open-port", {}, R"({"external_port":8790})");
  EXPECT_EQ(no_type.status, 415);
  // A bad port in the path is 400 and not the 422 of a bad body. 70000 does not fit in 16 bits,
  // whose highest value is 65535.
  for (const std::string port : {"abc", "70000", "-1"}) {
    SCOPED_TRACE(port);
    const auto answer = close_port(port);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.body.rfind("Invalid URL", 0), 0u) << answer.body;
  }

  // One search afterwards: once it is answered the gateway has logged every
  // datagram that reached it, and this is the only one.
  ASSERT_EQ(discover().status, 200);
  EXPECT_EQ(igd.searches().size(), 1u);
}

TEST_F(NetNsUpnp, MappingsListsTheEntriesInIndexOrder) {
  // The rows differ where a mix-up would otherwise stay hidden: 5000 and 5001 tell the external
  // port from the internal one, and the third has a remote host, a lease and enabled 0.
  FakeIgd igd(json{{"mappings",
                {mapping(8790, "TCP", 8790, "10.1.2.3", "Hollowmere"), mapping(5000, "UDP", 5001, "10.1.2.7", ""),
                 {{"NewRemoteHost", "198.51.100.4"}, {"NewExternalPort", 22}, {"NewProtocol", "TCP"},
                  {"NewInternalPort", 22}, {"NewInternalClient", "10.1.2.8"}, {"NewEnabled", 0},
                  {"NewPortMappingDescription", "ssh"}, {"NewLeaseDuration", 3600}}}}});
  const auto answer = get("/mappings");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Enabled 1 and 0 become true and false, and ports and leases are numbers. The text is compared
  // whole, so the order of rows and keys counts.
  EXPECT_EQ(answer.body,
            R"({"mappings":[)"
            R"({"description":"Hollowmere","enabled":true,"external_port":8790,"internal_client":"10.1.2.3",)"
            R"("internal_port":8790,"lease_duration":0,"protocol":"TCP","remote_host":""},)"
            R"({"description":"","enabled":true,"external_port":5000,"internal_client":"10.1.2.7",)"
            R"("internal_port":5001,"lease_duration":0,"protocol":"UDP","remote_host":""},)"
            R"({"description":"ssh","enabled":false,"external_port":22,"internal_client":"10.1.2.8",)"
            R"("internal_port":22,"lease_duration":3600,"protocol":"TCP","remote_host":"198.51.100.4"}],)"
            R"("success":true})");
  const auto asked = requests_for(igd, "GetGenericPortMappingEntry");
  // The program learns the length of the table by asking until the gateway refuses an index, which
  // costs one request more than there are entries.
  ASSERT_EQ(asked.size(), 4u) << "three entries, then 713 at index 3";
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(FakeIgd::arguments(asked[i]), (Pairs{{"NewPortMappingIndex", std::to_string(i)}}));
  }
}

// A failure on the way is not an error of the route: the answer is 200 with the entries read so
// far.
TEST_F(NetNsUpnp, MappingsEndAtTheFirstFailure) {
  struct Case {
    std::string name;
    json script;
    std::size_t entries;
  };
  const auto good = mapping(8790, "TCP", 8790, "10.1.2.3", "Hollowmere");
  // A bad entry ends the list instead of being skipped: with good, enabled 2, good the count is 1,
  // not 2, and with two good ones before port 70000 it is 2. The last case has no end of its own,
  // so the program stops by itself after 1024 entries.
  const std::vector<Case> cases = {
      {"refused at index 0", {{"mappings", {good}}, {"actions", {{"GetGenericPortMappingEntry", {{"fault", 606}}}}}}, 0},
      {"enabled 2", {{"mappings", {good, mapping(1, "TCP", 1, "10.1.2.3", "x", "2"), good}}}, 1},
      {"protocol SCTP", {{"mappings", {good, mapping(2, "SCTP", 2, "10.1.2.3", "x")}}}, 1},
      {"port 70000", {{"mappings", {good, good, mapping(70000, "TCP", 2, "10.1.2.3", "x")}}}, 2},
      {"empty client", {{"mappings", {mapping(3, "TCP", 3, "", "x")}}}, 0},
      {"a missing output", {{"mappings", {good}}, {"actions", {{"GetGenericPortMappingEntry", {{"omit", {"NewLeaseDuration"}}}}}}}, 0},
      {"a gateway that answers every index", {{"answer_every_index", true}}, 1024},
  };
  FakeIgd igd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    igd.set_script(c.script);
    const auto answer = get("/mappings");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto body = answer.json();
    EXPECT_EQ(body.at("success"), true);
    EXPECT_EQ(body.at("mappings").size(), c.entries);
    // note belongs to the answer for no gateway at all; here one was found, so a short list must
    // not carry it.
    EXPECT_FALSE(body.contains("note"));
  }
}

TEST_F(NetNsUpnp, ClosePortRemovesTheTcpMapping) {
  FakeIgd igd(json{{"mappings", {mapping(8790, "TCP", 8790, "10.1.2.3", "Hollowmere")}}});
  const auto closed = close_port("8790");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json(), json({{"external_port", 8790}, {"success", true}}));
  const auto sent = requests_for(igd, "DeletePortMapping");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["soapaction"], "\"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"");
  // The route has no way to give a protocol and asks for TCP.
  EXPECT_EQ(FakeIgd::arguments(sent[0]),
            (Pairs{{"NewRemoteHost", ""}, {"NewExternalPort", "8790"}, {"NewProtocol", "TCP"}}));

  // Gone now: the gateway says it was not mapped.
  const auto again = close_port("8790");
  ASSERT_EQ(again.status, 500);
  EXPECT_EQ(again.json(), json({{"detail", "Failed to remove UPnP port mapping: The port was not mapped"}}));

  // A UDP mapping is out of its reach.
  ASSERT_EQ(post("/open-port", R"({"external_port":5000,"protocol":"UDP"})").status, 200);
  // The gateway now holds 5000 for UDP and not for TCP. The program asks for TCP, is told there is
  // no such mapping and leaves the UDP one in the list.
  const auto udp = close_port("5000");
  EXPECT_EQ(udp.status, 500);
  EXPECT_EQ(detail_of(udp), "Failed to remove UPnP port mapping: The port was not mapped");
  EXPECT_EQ(FakeIgd::arguments(requests_for(igd, "DeletePortMapping").back()),
            (Pairs{{"NewRemoteHost", ""}, {"NewExternalPort", "5000"}, {"NewProtocol", "TCP"}}));
  const auto listed = get("/mappings").json();
  ASSERT_EQ(listed["mappings"].size(), 1u);
  EXPECT_EQ(listed["mappings"][0]["protocol"], "UDP");

  // The scripted fault decides the answer, though 8790 is gone already. 606 has another text here
  // than for open-port.
  igd.set_script({{"actions", {{"DeletePortMapping", {{"fault", 606}}}}}});
  const auto refused = close_port("8790");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(detail_of(refused), "Failed to remove UPnP port mapping: The client is not authorized to remove the port");
}

TEST_F(NetNsUpnp, ExternalIpFailuresAnswerTheirTexts) {
  struct Case {
    json action;
    std::string detail;
  };
  const std::string prefix = "Failed to get external IP: ";
  // After two faults come two replies that succeed and cannot be used: one without the address and
  // one whose value is a host name. The texts are matched to the letter, with the capital E in
  // Request Error where open-port has a small one.
  const std::vector<Case> cases = {
      {{{"fault", 606}}, prefix + "The client is not authorized to remove the port"},
      {{{"fault", 501}}, prefix + "Request Error. Gateway response error 501: Action Failed"},
      {{{"omit", {"NewExternalIPAddress"}}},
       prefix + "Request Error. Invalid response from gateway: NewExternalIPAddress is missing"},
      {{{"values", {{"NewExternalIPAddress", "gateway.example"}}}},
       prefix + "Request Error. Invalid response from gateway: NewExternalIPAddress 'gateway.example' is not an address"},
  };
  FakeIgd igd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    igd.set_script({{"actions", {{"GetExternalIPAddress", c.action}}}});
    const auto answer = get("/external-ip");
    ASSERT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(answer.json(), json({{"detail", c.detail}}));
  }
  // An IPv6 address is passed on as it came. This script has no actions, so the fault of the last
  // case no longer applies.
  igd.set_script({{"external_ip", "2001:db8::7"}});
  EXPECT_EQ(get("/external-ip").json(), json({{"external_ip", "2001:db8::7"}, {"success", true}}));
}

TEST_F(NetNsUpnp, AStalledControlUrlAnswers500AfterFiveSeconds) {
  FakeIgd igd(json{{"actions", {{"GetExternalIPAddress", {{"stall", true}}}, {"AddPortMapping", {{"stall", true}}}}}});
  const auto started = std::chrono::steady_clock::now();
  // launch::async gives each call its own thread. Side by side the two waits take about 5 seconds;
  // one after the other they would take 10 and break the upper limit.
  auto address = std::async(std::launch::async, [&] { return get("/external-ip"); });
  auto open = std::async(std::launch::async, [&] { return post("/open-port", R"({"external_port":8790})"); });
  const auto address_answer = address.get();
  const auto open_answer = open.get();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(address_answer.status, 500);
  EXPECT_EQ(detail_of(address_answer),
            "Failed to get external IP: Request Error. IO error. The gateway did not answer within 5 seconds");
  EXPECT_EQ(open_answer.status, 500);
  EXPECT_EQ(detail_of(open_answer),
            "Failed to add UPnP port mapping: Request error. IO error. The gateway did not answer within 5 seconds");
  EXPECT_GE(took, 5s);
  // Well before the search's own 10 seconds: the exchange's limit ended it.
  EXPECT_LT(took, 9s);
}

// Answers that would steer this computer's requests elsewhere are passed
// over; the search goes on to the gateway that answers properly.
TEST_F(NetNsUpnp, HostileAnswersArePassedOver) {
  // The first answer is sent from loopback, the next four name a host other than their sender,
  // then come an https URL and an answer with no location: these seven are refused unread. The
  // last three name their sender and are read, then refused for a description of over 71,680
  // bytes, a control URL on another address and one on another port.
  const json hostile_responders = {
      {{"from", "127.0.0.1"}, {"location", "http://127.0.0.1:{port}/rootDesc.xml"}},
      {{"from", "10.1.2.3"}, {"location", "http://127.0.0.1:{port}/rootDesc.xml"}},
      {{"from", "10.1.2.3"}, {"location", "http://100.64.0.7:{port}/rootDesc.xml"}},
      {{"from", "10.1.2.3"}, {"location", "http://0.0.0.0:{port}/rootDesc.xml"}},
      {{"from", "10.1.2.3"}, {"location", "http://localhost:{port}/rootDesc.xml"}},
      {{"from", "10.1.2.3"}, {"location", "https://10.1.2.3:{port}/rootDesc.xml"}},
      {{"from", "10.1.2.3"}, {"omit_location", true}},
      {{"from", "10.1.2.3"}, {"location", "http://10.1.2.3:{port}/big.xml"}},
      {{"from", "10.1.2.3"}, {"location", "http://10.1.2.3:{port}/elsewhere.xml"}},
      {{"from", "10.1.2.3"}, {"location", "http://10.1.2.3:{port}/otherport.xml"}},
  };
  json responders = hostile_responders;
  // The good answer is listed last, so it is reached after each hostile one has been dealt with.
  responders.push_back({{"from", "10.1.2.3"}, {"location", "http://10.1.2.3:{port}/rootDesc.xml"}});
  const json descriptions = {
      {"/big.xml", {{"padding", 70 * 1024}}},
      {"/elsewhere.xml", {{"control_url", "http://100.64.0.7:{port}/ctl/IPConn"}}},
      {"/otherport.xml", {{"control_url", "http://10.1.2.3:1/ctl/IPConn"}}},
  };
  FakeIgd igd(json{{"responders", responders}, {"descriptions", descriptions}});
  const auto answer = discover();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["gateway"], json({{"addr", igd.addr()}, {"control_url", "/ctl/IPConn"},
                                            {"root_url", "/rootDesc.xml"}}));
  // A second route makes a search of its own, since nothing is kept from discover(); that is why
  // the list of reads below is doubled.
  ASSERT_EQ(get("/external-ip").status, 200);
  std::vector<std::string> read;
  for (const auto& line : igd.log()) {
    if (line["kind"] != "http") continue;
    // Never on another address, though the gateway listens on every one.
    EXPECT_EQ(line["host"], "10.1.2.3") << line.dump();
    if (line["method"] == "GET") read.push_back(line["path"]);
  }
  // Each search read the descriptions of the answers that named their sender
  // (and refused what they said), then the good one's; only one control
  // request went out, to the good one.
  const std::vector<std::string> per_search = {"/big.xml", "/elsewhere.xml", "/otherport.xml", "/rootDesc.xml",
                                               "/WANIPCn.xml"};
  // WANIPCn.xml is the service's own description, read for the gateway that was accepted, so it
  // follows rootDesc.xml. Seven hostile answers have no path here: their sender or location ruled
  // them out before a read.
  std::vector<std::string> expected = per_search;
  expected.insert(expected.end(), per_search.begin(), per_search.end());
  EXPECT_EQ(read, expected);
  ASSERT_EQ(igd.soap_requests().size(), 1u);
  EXPECT_EQ(igd.soap_requests()[0]["path"], "/ctl/IPConn");
}

// A description that never comes costs its 5 seconds and is passed over.
TEST_F(NetNsUpnp, AStalledDescriptionIsPassedOver) {
  // The slow answer is listed first, so it is tried and timed out before the good one is reached.
  FakeIgd igd(json{{"responders",
                {{{"from", "10.1.2.3"}, {"location", "http://10.1.2.3:{port}/slow.xml"}},
                 {{"from", "10.1.2.3"}, {"location", "http://10.1.2.3:{port}/rootDesc.xml"}}}},
               {"descriptions", {{"/slow.xml", {{"stall", true}}}}}});
  const auto started = std::chrono::steady_clock::now();
  const auto answer = discover();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["gateway_found"], true);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
}

// Each route pays the full 10 seconds when nothing usable answers, all
// five at once here, so the suite pays them once for the hostile answers.
TEST_F(NetNsUpnp, OnlyHostileAnswersMeanNoGateway) {
  FakeIgd igd(json{{"responders",
                {{{"from", "127.0.0.1"}, {"location", "http://127.0.0.1:{port}/rootDesc.xml"}},
                 {{"from", "10.1.2.3"}, {"location", "http://100.64.0.7:{port}/rootDesc.xml"}},
                 {{"from", "10.1.2.3"}, {"location", "http://10.1.2.3:{port}/big.xml"}},
                 {{"from", "10.1.2.3"}, {"location", "http://10.1.2.3:{port}/elsewhere.xml"}}}},
               {"descriptions",
                {{"/big.xml", {{"padding", 70 * 1024}}},
                 {"/elsewhere.xml", {{"control_url", "http://100.64.0.7:{port}/ctl/IPConn"}}}}}});
  auto found = std::async(std::launch::async, [&] { return discover(); });
  auto listed = std::async(std::launch::async, [&] { return get("/mappings"); });
  auto address = std::async(std::launch::async, [&] { return get("/external-ip"); });
  auto open = std::async(std::launch::async, [&] { return post("/open-port", R"({"external_port":8790})"); });
  auto closed = std::async(std::launch::async, [&] { return close_port("8790"); });
  const auto found_answer = found.get();
  EXPECT_EQ(found_answer.status, 200);
  // Finding nothing is a result for discover, not a failure of the route: 200 with success false
  // and the reason.
  EXPECT_EQ(found_answer.json(), json({{"error", "No UPnP gateway found: No response within timeout"},
                                       {"gateway_found", false},
                                       {"success", false}}));
  const auto listed_answer = listed.get();
  EXPECT_EQ(listed_answer.status, 200);
  // mappings answers success true with an empty list and a note, where the three routes below
  // answer 500.
  EXPECT_EQ(listed_answer.json(),
            json({{"mappings", json::array()}, {"note", "No UPnP gateway found"}, {"success", true}}));
  // Futures cannot be copied, so the loop goes over their addresses. These three routes can do
  // nothing without a gateway and share one text.
  for (auto* pending : {&address, &open, &closed}) {
    const auto refused = pending->get();
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"({"detail":"UPnP gateway discovery failed: No response within timeout"})");
  }
  EXPECT_TRUE(igd.soap_requests().empty());
  for (const auto& line : igd.log()) {
    if (line["kind"] == "http") {
      EXPECT_EQ(line["host"], "10.1.2.3") << line.dump();
    }
  }
}

TEST_F(NetNsUpnp, NoGatewayTakesTheWholeSearch) {
  // No fake gateway is made here, so nothing answers the search at all. The answers are the same
  // as for hostile ones: a caller cannot tell the two apart.
  const auto started = std::chrono::steady_clock::now();
  auto found = std::async(std::launch::async, [&] { return discover(); });
  auto listed = std::async(std::launch::async, [&] { return get("/mappings"); });
  auto address = std::async(std::launch::async, [&] { return get("/external-ip"); });
  auto open = std::async(std::launch::async, [&] { return post("/open-port", R"({"external_port":8790})"); });
  auto closed = std::async(std::launch::async, [&] { return close_port("8790"); });
  const auto found_answer = found.get();
  EXPECT_EQ(found_answer.status, 200);
  EXPECT_EQ(found_answer.body,
            R"({"error":"No UPnP gateway found: No response within timeout","gateway_found":false,"success":false})");
  EXPECT_EQ(listed.get().body, R"({"mappings":[],"note":"No UPnP gateway found","success":true})");
  for (auto* pending : {&address, &open, &closed}) {
    const auto refused = pending->get();
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"({"detail":"UPnP gateway discovery failed: No response within timeout"})");
  }
  // The five run at once, so the lower limit of 10 seconds holds for the slowest of them and the
  // test need not wait for five searches in a row.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
}

// Debian's miniupnpc client reads the stand-in as a gateway and sees what
// the program mapped, and the program sees what it mapped.
TEST_F(NetNsUpnp, UpnpcAndTheProgramSeeTheSameMappings) {
  FakeIgd igd(json{{"mappings", {mapping(8790, "TCP", 8790, "10.1.2.3", "Hollowmere")}}});
  ASSERT_EQ(post("/open-port", R"({"external_port":9000,"protocol":"UDP","description":"media"})").status, 200);
  // -l lists the gateway's mappings. The timeout is there for a upnpc that hangs, so the suite
  // does not hang with it.
  const auto listed = util::process::run({.argv = {"upnpc", "-l"}, .timeout = 60s});
  ASSERT_TRUE(listed.success()) << listed.err;
  EXPECT_NE(listed.out.find("ExternalIPAddress = 81.2.69.142"), std::string::npos) << listed.out;
  // Port columns in upnpc's output are five wide, which is where the double spaces around 8790
  // come from. After the address stand the description, the remote host and the lease.
  EXPECT_NE(listed.out.find("TCP  8790->10.1.2.3:8790  'Hollowmere' '' 0"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("UDP  9000->10.1.2.3:9000  'media' '' 0"), std::string::npos) << listed.out;

  const auto added = util::process::run({.argv = {"upnpc", "-e", "from upnpc", "-a", "10.1.2.3", "9100", "9100", "TCP"},
                                         .timeout = 60s});
  ASSERT_TRUE(added.success()) << added.err;
  const auto mine = get("/mappings").json();
  ASSERT_EQ(mine["mappings"].size(), 3u) << mine.dump();
  // Index 2, after the row of the script and the one opened above: the program also lists mappings
  // that other clients made, with their description.
  EXPECT_EQ(mine["mappings"][2], json({{"description", "from upnpc"},
                                       {"enabled", true},
                                       {"external_port", 9100},
                                       {"internal_client", "10.1.2.3"},
                                       {"internal_port", 9100},
                                       {"lease_duration", 0},
                                       {"protocol", "TCP"},
                                       {"remote_host", ""}}));
}


// Who may reach the routes, decided before any handler runs, so that none
// of these requests searches for anything (this suite runs outside the
// namespace too).
class UpnpAccess : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter is the value of allow_settings_local_network. Each pair of doubled braces gives
  // one, so false makes {"network":{"allow_settings_local_network":false}}.
  UpnpAccess()
      : server(TestServer::Options{
            .settings_json = fmt::format(R"({{"network":{{"allow_settings_local_network":{}}}}})", GetParam())}) {}

  // Makes a token as a user on the local network would hold it: a row in users and claims with the
  // same id, name and level, encoded with the server's own secret. OR IGNORE lets the row exist
  // already. The token is good for an hour.
  std::string lan_token() {
    server.state().libraries.primary()->pool().get()->exec(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
        "VALUES (40, 'user40', 'x', 'local_network', 1)");
    server::middleware::access_control::Claims claims{
        40, "user40", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    return encode_claims(claims, server.state().jwt_secret);
  }

  TestServer server;
};

TEST_P(UpnpAccess, WhatTheInternetReachesIsChangedOnlyFromThisComputer) {
  // The token is valid, so a refusal is about where the request comes from and not about who sends
  // it.
  const Headers lan{{"Authorization", "Bearer " + lan_token()}, {"Content-Type", JSON_TYPE}};
  const std::string peer = "192.168.1.20";
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/network/upnp/open-port"}, {"DELETE", "/api/network/upnp/close-port/8790"}}) {
    SCOPED_TRACE(path);
    // The last argument sets the address the request seems to come from, which lets this run
    // without the namespace.
    const auto answer = server.request(method, path, lan, R"({"external_port":8790})", peer);
    // 403 with the switch on as well as off: opening the settings to the local network does not
    // open these two.
    EXPECT_EQ(answer.status, 403) << answer.body;
    EXPECT_EQ(answer.json().at("error"), "This endpoint is only accessible from localhost");
  }
  // Asked with the switch off alone, since a request let through would start a search.
  if (!GetParam()) {
    // The reading routes follow the host-area rule: closed to the local
    // network while the switch is off.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/network/upnp/discover"},
             {"GET", "/api/network/upnp/mappings"},
             {"GET", "/api/network/upnp/external-ip"}}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(server.request(method, path, lan, {}, peer).status, 403);
    }
  }
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/network/upnp/discover"}, {"POST", "/api/network/upnp/open-port"}}) {
    SCOPED_TRACE(path);
    // From a public address without a token the answer is 403 for a reading route and for a
    // changing one, with the switch either way.
    EXPECT_EQ(server.request(method, path, {}, R"({"external_port":8790})", "203.0.113.9").status, 403);
  }
}

// Runs each UpnpAccess test twice, with the switch off and on.
INSTANTIATE_TEST_SUITE_P(Upnp, UpnpAccess, ::testing::Bool());

}  // namespace
}  // namespace quillmarsh::test
