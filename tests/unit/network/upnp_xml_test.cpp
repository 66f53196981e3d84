/*
 * Checks the parsing side of finding and controlling a UPnP gateway, with texts in place of a
 * network. The functions follow the path of a real exchange: a location from an SSDP answer, the
 * origin it may name, the device description found there, URLs resolved against that origin, the
 * service description, and SOAP requests and replies. Each step gets hostile or broken input
 * beside good input, as the texts come from other devices. A refusal shows as an empty result, or
 * for SOAP as parsed being false.
 */
#include "services/network/upnp_xml.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::services::network {
namespace {

using boost::asio::ip::make_address;

// Builds a description whose first service, Layer3Forwarding, is a decoy on the outer device; the
// service under test sits on a nested one, so a reader has to skip the first and descend. The
// arguments go in unescaped, which lets tests pass spaces and entity references. The doctype lands
// between the XML declaration and the root element, where XML requires it.
std::string description_with(const std::string& doctype, const std::string& control_url,
                             const std::string& service = "urn:schemas-upnp-org:service:WANIPConnection:1") {
  return "<?xml version=\"1.0\"?>\n" + doctype +
         "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><serviceList>"
         "<service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
         "<controlURL>/l3f</controlURL><SCPDURL>/l3f.xml</SCPDURL></service></serviceList>"
         "<deviceList><device><serviceList><service><serviceType>" +
         service + "</serviceType><controlURL>" + control_url +
         "</controlURL><SCPDURL>/scpd.xml</SCPDURL></service></serviceList></device></deviceList>"
         "</device></root>";
}

TEST(UpnpXml, SsdpLocationIsFoundWhateverTheFieldNamesCase) {
  // White space on both sides of the value is trimmed; the next check has none after the colon.
  EXPECT_EQ(ssdp_location("HTTP/1.1 200 OK\r\nST: x\r\nlocation:  http://10.1.2.3:5000/a.xml \r\n\r\n"),
            "http://10.1.2.3:5000/a.xml");
  EXPECT_EQ(ssdp_location("HTTP/1.1 200 OK\r\nLoCaTiOn:http://10.1.2.3/\r\n\r\n"), "http://10.1.2.3/");
  EXPECT_EQ(ssdp_location("HTTP/1.1 200 OK\r\nST: x\r\n\r\n"), std::nullopt);
  // The body is not a header.
  EXPECT_EQ(ssdp_location("HTTP/1.1 200 OK\r\nST: x\r\n\r\nLOCATION: http://10.1.2.3/\r\n"), std::nullopt);
}

TEST(UpnpXml, OnlyALocationNamingItsSenderIsFollowed) {
  // Port and path are compared just for usable locations, so the refused rows carry fillers.
  struct Case {
    std::string location;
    std::string sender;
    bool usable;
    std::uint16_t port = 0;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"http://10.1.2.3:5000/rootDesc.xml", "10.1.2.3", true, 5000, "/rootDesc.xml"},
      {"HTTP://10.1.2.3/root?x=1", "10.1.2.3", true, 80, "/root?x=1"},
      {"http://10.1.2.3:5000", "10.1.2.3", true, 5000, "/"},
      {"http://10.1.2.4:5000/rootDesc.xml", "10.1.2.3", false, 0, ""},
      {"http://127.0.0.1:5000/rootDesc.xml", "127.0.0.1", false, 0, ""},
      {"http://0.0.0.0:5000/rootDesc.xml", "0.0.0.0", false, 0, ""},
      {"http://router.lan:5000/rootDesc.xml", "10.1.2.3", false, 0, ""},
      {"https://10.1.2.3:5000/rootDesc.xml", "10.1.2.3", false, 0, ""},
      {"ftp://10.1.2.3/rootDesc.xml", "10.1.2.3", false, 0, ""},
      {"http://user@10.1.2.3:5000/rootDesc.xml", "10.1.2.3", false, 0, ""},
      {"http://10.1.2.3:0/rootDesc.xml", "10.1.2.3", false, 0, ""},
      {"http://10.1.2.3:70000/rootDesc.xml", "10.1.2.3", false, 0, ""},
      {"http://10.1.2.3:50a/rootDesc.xml", "10.1.2.3", false, 0, ""},
      {"http://[::1]:5000/rootDesc.xml", "::1", false, 0, ""},
      {"http://[fe80::1]:5000/rootDesc.xml", "fe80::1", true, 5000, "/rootDesc.xml"},
      {"", "10.1.2.3", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    const auto origin = usable_location(c.location, make_address(c.sender));
    ASSERT_EQ(origin.has_value(), c.usable);
    if (!origin) continue;
    EXPECT_EQ(origin->address, make_address(c.sender));
    EXPECT_EQ(origin->port, c.port);
    EXPECT_EQ(origin->path, c.path);
  }
}

TEST(UpnpXml, UrlsResolveOnlyOnTheDescriptionsOwnOrigin) {
  // The file name in the base path matters: a relative URL replaces what follows the last slash,
  // so "ctl/IPConn" becomes "/igd/ctl/IPConn".
  const GatewayOrigin base{make_address("10.1.2.3"), 5000, "/igd/rootDesc.xml"};
  struct Case {
    std::string url;
    std::optional<std::string> target;
  };
  // The result is a path on the base's own address and port, so an absolute URL passes when
  // scheme, address and port all match. Without a port it means 80, not the base's 5000, and is
  // refused. A URL starting with "//" takes its scheme from the base and is then held to the same
  // address and port.
  const std::vector<Case> cases = {
      {"/ctl/IPConn", "/ctl/IPConn"},
      {"  /ctl/IPConn\n", "/ctl/IPConn"},
      {"ctl/IPConn", "/igd/ctl/IPConn"},
      {"http://10.1.2.3:5000/ctl/IPConn", "/ctl/IPConn"},
      {"http://10.1.2.3:5001/ctl/IPConn", std::nullopt},
      {"http://10.1.2.3/ctl/IPConn", std::nullopt},
      {"http://10.1.2.4:5000/ctl/IPConn", std::nullopt},
      {"http://127.0.0.1:5000/ctl/IPConn", std::nullopt},
      {"//10.1.2.4:5000/ctl/IPConn", std::nullopt},
      {"//10.1.2.3:5000/ctl/IPConn", "/ctl/IPConn"},
      {"https://10.1.2.3:5000/ctl/IPConn", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(resolve_on_origin(c.url, base), c.target);
  }
}

TEST(UpnpXml, TheFirstConnectionServiceOfTheDescriptionIsFound) {
  for (const std::string service : {"urn:schemas-upnp-org:service:WANIPConnection:1",
                                    "urn:schemas-upnp-org:service:WANIPConnection:2",
                                    "urn:schemas-upnp-org:service:WANPPPConnection:1"}) {
    SCOPED_TRACE(service);
    // The control URL is given with spaces around it and has to come back trimmed.
    const auto found = read_device_description(description_with("", " /ctl/IPConn ", service));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->service_type, service);
    EXPECT_EQ(found->control_url, "/ctl/IPConn");
    EXPECT_EQ(found->scpd_url, "/scpd.xml");
  }
  // Neither the decoy nor WANCommonInterfaceConfig is a connection service, so a well-formed
  // description can still yield nothing.
  EXPECT_FALSE(read_device_description(
      description_with("", "/ctl", "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1")));
  EXPECT_FALSE(read_device_description("<root><device>"));
  EXPECT_FALSE(read_device_description(""));
}

TEST(UpnpXml, DocumentsOverSixtyFourKibAreNotRead) {
  const auto small = description_with("", "/ctl/IPConn");
  // Fills the text up to exactly the limit, the largest size still read. White space after the
  // root element is valid XML, so when one more space is refused the length alone is the cause.
  // The small document must stay below the limit, or the unsigned subtraction wraps.
  const std::string padding(UPNP_DOCUMENT_LIMIT - small.size(), ' ');
  EXPECT_TRUE(read_device_description(small + padding));
  EXPECT_FALSE(read_device_description(small + padding + " "));
}

TEST(UpnpXml, EntitiesAreNeitherSubstitutedNorLoaded) {
  // An internal entity stays a reference: it adds nothing to the text.
  const auto internal = read_device_description(
      description_with("<!DOCTYPE root [<!ENTITY target \"http://10.9.9.9:1/evil\">]>\n", "/ctl&target;"));
  // The document itself is still accepted; just the reference drops out, so "/ctl&target;" reads
  // as "/ctl".
  ASSERT_TRUE(internal);
  EXPECT_EQ(internal->control_url, "/ctl");

  // An external one is never fetched or read.
  const auto external = read_device_description(
      description_with("<!DOCTYPE root [<!ENTITY secret SYSTEM \"file:///etc/hostname\">]>\n", "&secret;"));
  // With nothing but the reference in the element, the service is found and its control URL is
  // empty.
  ASSERT_TRUE(external);
  EXPECT_EQ(external->control_url, "");

  // Nested entities do not multiply.
  std::string doctype = "<!DOCTYPE root [<!ENTITY a0 \"xxxxxxxxxx\">";
  // Each level refers ten times to the one below: a1 stands for 100 characters, a2 for 1000, and
  // a9 would come to ten thousand million. The test can finish only because nothing expands them.
  for (int i = 1; i < 10; ++i) {
    doctype += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) doctype += "&a" + std::to_string(i - 1) + ";";
    doctype += "\">";
  }
  doctype += "]>\n";
  const auto laughs = read_device_description(description_with(doctype, "/c&a9;"));
  // Refusing the document and reading it are both allowed. If it is read, no entity text may show
  // up in the URL.
  if (laughs) {
    EXPECT_EQ(laughs->control_url, "/c");
  }

  // Predefined and character references are plain text.
  const auto plain = read_device_description(description_with("", "/ctl?a=1&amp;b=&#50;"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->control_url, "/ctl?a=1&b=2");
}

TEST(UpnpXml, TheServiceDescriptionGivesEachActionsArgumentsInOrder) {
  const auto actions = read_service_description(
      "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList>"
      "<action><name>AddPortMapping</name><argumentList>"
      "<argument><name>NewLeaseDuration</name><direction>in</direction></argument>"
      "<argument><name> NewRemoteHost </name><direction>in</direction></argument>"
      "</argumentList></action>"
      "<action><name>GetExternalIPAddress</name><argumentList>"
      "<argument><name>NewExternalIPAddress</name><direction>out</direction></argument>"
      "</argumentList></action>"
      "<action><name>ForceTermination</name></action>"
      "</actionList></scpd>");
  ASSERT_TRUE(actions);
  // An action without an argument list is kept, with no arguments.
  ASSERT_EQ(actions->size(), 3u);
  EXPECT_EQ((*actions)[0].name, "AddPortMapping");
  // The order is that of the document, and names are trimmed. Out arguments are listed like in
  // arguments, as the next check shows.
  EXPECT_EQ((*actions)[0].arguments, (std::vector<std::string>{"NewLeaseDuration", "NewRemoteHost"}));
  EXPECT_EQ((*actions)[1].arguments, (std::vector<std::string>{"NewExternalIPAddress"}));
  EXPECT_TRUE((*actions)[2].arguments.empty());
  // Well-formed XML that is no service description gives no result, as opposed to an empty list of
  // actions.
  EXPECT_FALSE(read_service_description("<root/>"));
}

TEST(UpnpXml, SoapAnswersAndFaultsAreRead) {
  const auto answer = read_soap_reply(
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
      "<NewExternalIPAddress>81.2.69.142</NewExternalIPAddress><Empty/></u:GetExternalIPAddressResponse>"
      "</s:Body></s:Envelope>");
  EXPECT_TRUE(answer.parsed);
  EXPECT_FALSE(answer.fault);
  ASSERT_TRUE(answer.output("NewExternalIPAddress"));
  EXPECT_EQ(*answer.output("NewExternalIPAddress"), "81.2.69.142");
  // An element present but empty gives an empty text, which callers can tell from a missing one,
  // where output() gives nothing.
  ASSERT_TRUE(answer.output("Empty"));
  EXPECT_EQ(*answer.output("Empty"), "");
  EXPECT_FALSE(answer.output("Missing"));

  const auto fault = read_soap_reply(
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
      "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode> 718 </errorCode>"
      "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail></s:Fault></s:Body>"
      "</s:Envelope>");
  EXPECT_TRUE(fault.fault);
  // The code arrives as " 718 " and is read as a number despite the spaces.
  EXPECT_EQ(fault.fault_code, 718);
  EXPECT_EQ(fault.fault_description, "ConflictInMappingEntry");

  EXPECT_FALSE(read_soap_reply("not xml").parsed);
}

TEST(UpnpXml, TheEnvelopeEscapesItsValues) {
  const auto envelope = soap_envelope("AddPortMapping", {{"NewPortMappingDescription", "<a & 'b' \"c\">"},
                                                         {"NewRemoteHost", ""}});
  // Looked for as a part, so the wrapping around the body is left open. Arguments must keep the
  // order given, and an empty value still gets its pair of tags.
  EXPECT_NE(envelope.find("<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                          "<NewPortMappingDescription>&lt;a &amp; &apos;b&apos; &quot;c&quot;&gt;"
                          "</NewPortMappingDescription><NewRemoteHost></NewRemoteHost></u:AddPortMapping>"),
            std::string::npos)
      << envelope;
  // It reads back as sent.
  const auto again = read_soap_reply(envelope);
  // The reader takes outputs from a request element as well, which makes this round trip possible;
  // it shows that escaping and unescaping match.
  ASSERT_TRUE(again.output("NewPortMappingDescription"));
  EXPECT_EQ(*again.output("NewPortMappingDescription"), "<a & 'b' \"c\">");
}

}  // namespace
}  // namespace quillmarsh::services::network
