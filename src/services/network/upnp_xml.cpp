/*
 * Reads what a gateway sends and writes the SOAP requests that go back to it, without doing any
 * network work itself. A search answer passes through ssdp_location and usable_location to give an
 * origin, and resolve_on_origin then ties later URLs to that origin. The XML readers share parse()
 * and a few tree helpers that match elements by local name, ignoring namespaces. Results are
 * copied out of the tree before it is freed, and unusable input gives an empty result or an unset
 * flag instead of an UpnpError.
 */
#include "services/network/upnp_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

namespace quillmarsh::services::network {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the
  // casts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Doc owns the whole tree. Every xmlNode pointer taken from it dies with it, so the readers return
// copied strings and no nodes.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Network access off; neither DTD loading, DTD attributes nor entity
// substitution asked for; no messages on standard error.
constexpr int PARSE_OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

Doc parse(std::string_view document) {
  static std::once_flag initialised;
  // libxml2 has to be initialised once before threads parse at the same time.
  std::call_once(initialised, [] { xmlInitParser(); });
  // The size limit also keeps the cast to int below from overflowing.
  if (document.empty() || document.size() > UPNP_DOCUMENT_LIMIT) return nullptr;
  return Doc(xmlReadMemory(document.data(), static_cast<int>(document.size()), "gateway.xml", nullptr,
                           PARSE_OPTIONS));
}

// libxml2 stores the prefix apart from the name, so "s:Body" and "SOAP-ENV:Body" both read as
// "Body".
std::string_view local_name(const xmlNode* node) {
  return node->name ? std::string_view(reinterpret_cast<const char*>(node->name)) : std::string_view();
}

bool is_element(const xmlNode* node, std::string_view name) {
  return node->type == XML_ELEMENT_NODE && local_name(node) == name;
}

// The element's own character data. Only text and CDATA count: an entity
// reference is left out, never looked up.
std::string text_of(const xmlNode* element) {
  std::string text;
  for (const xmlNode* child = element->children; child; child = child->next) {
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content)
      text += reinterpret_cast<const char*>(child->content);
  }
  return text;
}

// Looks at direct children and not deeper, so a name inside a nested device is not mistaken for
// the parent's own.
const xmlNode* child_element(const xmlNode* parent, std::string_view name) {
  for (const xmlNode* child = parent->children; child; child = child->next) {
    if (is_element(child, name)) return child;
  }
  return nullptr;
}

// A missing element and an empty one both give an empty string; callers that must tell them apart
// use child_element.
std::string child_text(const xmlNode* parent, std::string_view name) {
  const auto* child = child_element(parent, name);
  return child ? std::string(trim(text_of(child))) : std::string();
}

// Visits the node, its later siblings and all their descendants in document order, a parent before
// its children. The visitor cannot stop the walk, so callers wanting one match have to ignore the
// later ones.
template <class Visit>
void each_element(const xmlNode* node, std::string_view name, const Visit& visit) {
  for (const xmlNode* at = node; at; at = at->next) {
    if (at->type != XML_ELEMENT_NODE) continue;
    if (local_name(at) == name) visit(at);
    each_element(at->children, name, visit);
  }
}

const xmlNode* first_element(const xmlNode* node, std::string_view name) {
  const xmlNode* found = nullptr;
  each_element(node, name, [&](const xmlNode* element) {
    if (!found) found = element;
  });
  return found;
}

// Accepts literals alone, so a host name gives nothing and no lookup takes place. IPv6 is accepted
// in brackets only.
std::optional<boost::asio::ip::address> address_literal(std::string_view host) {
  boost::system::error_code error;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto address = boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), error);
    if (error) return std::nullopt;
    return boost::asio::ip::address(address);
  }
  auto address = boost::asio::ip::make_address_v4(std::string(host), error);
  if (error) return std::nullopt;
  return boost::asio::ip::address(address);
}

bool same_address(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
  const auto plain = [](const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      return boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()));
    return address;
  };
  return plain(a) == plain(b);
}

// An http:// URL's address, port and target; nothing for anything else.
std::optional<GatewayOrigin> parse_http_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!istarts_with(url, scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto end = url.find_first_of("/?#");
  const auto authority = url.substr(0, end);
  std::string path(end == std::string_view::npos ? std::string_view() : url.substr(end));
  if (const auto fragment = path.find('#'); fragment != std::string::npos) path.erase(fragment);
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  // With user information the text before the "@" can look like the host while another address
  // follows, so such URLs are refused.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    // An IPv6 literal contains colons itself, so the port is looked for after the closing bracket.
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  GatewayOrigin origin;
  const auto address = address_literal(host);
  if (!address) return std::nullopt;
  origin.address = *address;
  // With no port, or nothing after the colon, the port GatewayOrigin starts with stays in place.
  if (!port_text.empty()) {
    // The wider type lets 70000 be read and then refused instead of wrapping to a valid port.
    unsigned port = 0;
    const auto [ptr, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || ptr != port_text.data() + port_text.size() || port == 0 || port > 65535)
      return std::nullopt;
    origin.port = static_cast<std::uint16_t>(port);
  }
  origin.path = std::move(path);
  return origin;
}

}  // namespace

std::optional<std::string> ssdp_location(std::string_view datagram) {
  std::size_t start = 0;
  bool first = true;
  while (start < datagram.size()) {
    auto end = datagram.find('\n', start);
    // The last line may lack its newline. Taking the end of the data instead moves start past the
    // end and stops the loop.
    if (end == std::string_view::npos) end = datagram.size();
    auto line = datagram.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (first) {
      first = false;  // the status line
      continue;
    }
    // An empty line ends the headers, so a LOCATION after it does not count.
    if (line.empty()) break;
    // The first colon splits name from value; the URL's own colons stay in the value.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals(trim(line.substr(0, colon)), "LOCATION")) return std::string(trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::optional<GatewayOrigin> usable_location(std::string_view location, const boost::asio::ip::address& sender) {
  auto origin = parse_http_url(trim(location));
  if (!origin) return std::nullopt;
  if (origin->address.is_loopback() || origin->address.is_unspecified()) return std::nullopt;
  if (origin->address.is_v6() && origin->address.to_v6().is_v4_mapped()) {
    const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, origin->address.to_v6());
    if (v4.is_loopback() || v4.is_unspecified()) return std::nullopt;
  }
  if (!same_address(origin->address, sender)) return std::nullopt;
  return origin;
}

// Returns a path with its query and never a host, so the caller can send the request to the base's
// address and port alone.
std::optional<std::string> resolve_on_origin(std::string_view url, const GatewayOrigin& base) {
  url = trim(url);
  if (url.empty()) return std::nullopt;
  if (url.starts_with("//")) {
    // A reference naming its own host: the same rules as an absolute URL.
    return resolve_on_origin("http:" + std::string(url), base);
  }
  if (istarts_with(url, "http://")) {
    const auto origin = parse_http_url(url);
    // The port must match too: for a base on port 5000, a URL on the same address with port 5001
    // is refused.
    if (!origin || !same_address(origin->address, base.address) || origin->port != base.port) return std::nullopt;
    return origin->path;
  }
  // Any other scheme (https:, file:, ...) is refused; a colon before the
  // first slash can only be one.
  const auto colon = url.find(':');
  // "file:x" has no slash, so find gives npos and the colon counts as earlier. In "ctl/a:b" the
  // slash at 3 precedes the colon at 5, and the text is a relative path.
  if (colon != std::string_view::npos && colon < url.find('/')) return std::nullopt;
  std::string target(url);
  if (const auto fragment = target.find('#'); fragment != std::string::npos) target.erase(fragment);
  if (target.empty()) return std::nullopt;
  if (target.front() == '/') return target;
  // The query goes first because it may hold slashes. A base of /igd/desc.xml?f=a/b is cut to
  // /igd/desc.xml, then to /igd/, and "ctl" gives /igd/ctl.
  auto directory = base.path.substr(0, base.path.find('?'));
  directory = directory.substr(0, directory.rfind('/') + 1);
  if (directory.empty()) directory = "/";
  return directory + target;
}

std::optional<DescribedService> read_device_description(std::string_view document) {
  const auto doc = parse(document);
  if (!doc) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return std::nullopt;
  std::optional<DescribedService> found;
  // Services lie inside nested devices, so the whole tree is searched. The first match in the
  // document wins, whatever its place in UPNP_CONNECTION_SERVICES.
  each_element(root, "service", [&](const xmlNode* service) {
    if (found) return;
    const auto type = child_text(service, "serviceType");
    for (const auto wanted : UPNP_CONNECTION_SERVICES) {
      if (type == wanted) {
        found = DescribedService{type, child_text(service, "controlURL"), child_text(service, "SCPDURL"), {}};
        return;
      }
    }
  });
  if (found) found->url_base = child_text(root, "URLBase");
  return found;
}

// Nothing means the document is not a service description; an empty list means it is one that
// declares no actions.
std::optional<std::vector<UpnpAction>> read_service_description(std::string_view document) {
  const auto doc = parse(document);
  if (!doc) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || local_name(root) != "scpd") return std::nullopt;
  std::vector<UpnpAction> actions;
  const auto* list = child_element(root, "actionList");
  if (!list) return actions;
  for (const xmlNode* action = list->children; action; action = action->next) {
    if (!is_element(action, "action")) continue;
    UpnpAction read{child_text(action, "name"), {}};
    if (const auto* arguments = child_element(action, "argumentList")) {
      for (const xmlNode* argument = arguments->children; argument; argument = argument->next) {
        if (is_element(argument, "argument")) read.arguments.push_back(child_text(argument, "name"));
      }
    }
    actions.push_back(std::move(read));
  }
  return actions;
}

// The pointer is valid while the reply lives and its outputs are unchanged; the first of several
// equal names is returned.
const std::string* SoapReply::output(std::string_view name) const {
  for (const auto& [key, value] : outputs) {
    if (key == name) return &value;
  }
  return nullptr;
}

SoapReply read_soap_reply(std::string_view document) {
  SoapReply reply;
  const auto doc = parse(document);
  if (!doc) return reply;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return reply;
  reply.parsed = true;
  // UPnPError sits inside the general Fault element and carries the code, so it has to be looked
  // for first.
  if (const auto* error = first_element(root, "UPnPError")) {
    reply.fault = true;
    const auto code = child_text(error, "errorCode");
    int value = 0;
    const auto [ptr, failure] = std::from_chars(code.data(), code.data() + code.size(), value);
    // The code must be a number throughout: "718" is stored, while "718x" or nothing leaves
    // fault_code unset with fault still true.
    if (failure == std::errc() && ptr == code.data() + code.size() && !code.empty()) reply.fault_code = value;
    reply.fault_description = child_text(error, "errorDescription");
    return reply;
  }
  if (first_element(root, "Fault")) {
    reply.fault = true;
    return reply;
  }
  const auto* body = first_element(root, "Body");
  if (!body) return reply;
  for (const xmlNode* answer = body->children; answer; answer = answer->next) {
    if (answer->type != XML_ELEMENT_NODE) continue;
    // Output text is kept as it came, blanks included, so that descriptions stay intact; callers
    // trim what they parse.
    for (const xmlNode* output = answer->children; output; output = output->next) {
      if (output->type == XML_ELEMENT_NODE) reply.outputs.emplace_back(local_name(output), text_of(output));
    }
    // The first element in the body is the answer, and any after it are ignored.
    break;
  }
  return reply;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input means that the ampersands of inserted entities are not escaped a
  // second time.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Values are escaped, but the action and argument names go in as they are. They must be valid XML
// names, which control() ensures by sending just names that match its caller's own list.
std::string soap_envelope(std::string_view action, const std::vector<std::pair<std::string, std::string>>& arguments) {
  std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  body += action;
  body += " xmlns:u=\"";
  body += UPNP_CONTROL_SERVICE;
  body += "\">";
  for (const auto& [name, value] : arguments) {
    body += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
  }
  body += "</u:";
  body += action;
  body += "></s:Body></s:Envelope>\r\n";
  return body;
}

}  // namespace quillmarsh::services::network
