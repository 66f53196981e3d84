#!/usr/bin/env python3
"""A stand-in UPnP Internet gateway (IGD 1.0) for the port-mapping tests.

Meant to run inside the test network namespace (tests/netns/run), where
10.1.2.3 is this computer's local address and multicast runs over lo. It
answers SSDP searches, serves its device and service descriptions and answers
SOAP control requests, each as the test scripts it.

Command line:
    fake_igd.py --control CONTROL.json --log REQUESTS.jsonl
                [--address 10.1.2.3] [--bind 0.0.0.0] [--port 0]
                [--ssdp-port 1900]

    --control  JSON object, re-read at every datagram and request; written
               whole by the test (temporary, then renamed)
    --log      one JSON line per datagram or request, appended and flushed
               before any answer
    --address  the address the gateway names in its default LOCATION
    --bind     where its HTTP server listens (all addresses by default, so a
               client that follows a LOCATION it should have refused is seen
               in the log)
    --port     the HTTP port (0: any free one)

The first line on standard output is JSON: {"port": <HTTP port>}, written
once the SSDP socket has joined 239.255.255.250 on lo. The process runs until
it is killed.

The control object (every member optional; "{address}" and "{port}" in the
texts below are replaced by --address and the HTTP port):
    "ssdp": false                 answer no search at all
    "responders": [...]           the answers to one search, sent in order,
                                  each from a UDP socket bound to "from":
        {"from": "10.1.2.3",
         "location": "http://{address}:{port}/rootDesc.xml",
         "omit_location": false,  an answer without LOCATION
         "raw": "..."}            the whole datagram, as given
                                  (default: one answer from --address naming
                                  http://{address}:{port}/rootDesc.xml)
    "descriptions": {path: {...}} device descriptions by path; the one at
                                  "/rootDesc.xml" also takes the top-level
                                  members of the same names:
        "service": "WANIPConnection:1" | "WANIPConnection:2" | "WANPPPConnection:1"
        "control_url": "/ctl/IPConn"   (may name another origin)
        "scpd_url": "/WANIPCn.xml"
        "padding": N              N bytes of comment before <device>
        "stall": true             read the request, never answer
    "scpd": {action: [argument names in order], ...}
                                  the WAN connection service's action list
                                  (default: the standard actions in the
                                  standard argument order); the direction of
                                  each argument comes from the action's
                                  standard outputs
    "external_ip": "81.2.69.142"
    "connection_status": "Connected"
    "mappings": [{"NewRemoteHost": "", "NewExternalPort": 8790,
                  "NewProtocol": "TCP", "NewInternalPort": 8790,
                  "NewInternalClient": "10.1.2.3", "NewEnabled": 1,
                  "NewPortMappingDescription": "x", "NewLeaseDuration": 0}]
                                  the gateway's table, answered by index as
                                  written (values sent as their text); taken
                                  anew whenever the control file changes,
                                  then AddPortMapping and DeletePortMapping
                                  change it
    "answer_every_index": true    GetGenericPortMappingEntry answers every
                                  index with a made-up entry
    "actions": {action: {...}}    how one control action answers instead:
        "fault": 718, "fault_description": "..."   a SOAP fault (status 500)
        "omit": ["NewExternalIPAddress"]           outputs left out
        "values": {"NewExternalIPAddress": "x"}    outputs replaced
        "stall": true                              read it, never answer
                                  (until the client closes)
        "close": true                              read it, close without
                                                   a byte

Log lines:
    {"kind": "ssdp", "from": "ip:port", "start_line", "headers": {...}}
    {"kind": "http", "method", "path", "host", "headers": {...},
     "soapaction", "action", "service", "arguments": [[name, value], ...]}
    (header names lower-cased; "action" and "arguments" only for a SOAP
    body that parsed, in the order the body gives them)
"""

import argparse
import http.server
import json
import os
import select
import socket
import struct
import sys
import threading
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

SSDP_GROUP = "239.255.255.250"
IGD_TYPE = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"

LOG_LOCK = threading.Lock()
STATE_LOCK = threading.Lock()

PORT_MAPPING_OUTPUTS = [
    "NewRemoteHost", "NewExternalPort", "NewProtocol", "NewInternalPort",
    "NewInternalClient", "NewEnabled", "NewPortMappingDescription",
    "NewLeaseDuration",
]

# The WAN connection service's actions: inputs, then outputs, as IGD 1.0
# declares them.
STANDARD_ACTIONS = {
    "SetConnectionType": (["NewConnectionType"], []),
    "GetConnectionTypeInfo": ([], ["NewConnectionType", "NewPossibleConnectionTypes"]),
    "RequestConnection": ([], []),
    "ForceTermination": ([], []),
    "GetStatusInfo": ([], ["NewConnectionStatus", "NewLastConnectionError", "NewUptime"]),
    "GetNATRSIPStatus": ([], ["NewRSIPAvailable", "NewNATEnabled"]),
    "GetGenericPortMappingEntry": (["NewPortMappingIndex"], PORT_MAPPING_OUTPUTS),
    "GetSpecificPortMappingEntry": (
        ["NewRemoteHost", "NewExternalPort", "NewProtocol"],
        ["NewInternalPort", "NewInternalClient", "NewEnabled", "NewPortMappingDescription",
         "NewLeaseDuration"]),
    "AddPortMapping": (PORT_MAPPING_OUTPUTS, []),
    "DeletePortMapping": (["NewRemoteHost", "NewExternalPort", "NewProtocol"], []),
    "GetExternalIPAddress": ([], ["NewExternalIPAddress"]),
}

COMMON_ACTIONS = {
    "GetCommonLinkProperties": ([], ["NewWANAccessType", "NewLayer1UpstreamMaxBitRate",
                                     "NewLayer1DownstreamMaxBitRate", "NewPhysicalLinkStatus"]),
    "GetTotalBytesSent": ([], ["NewTotalBytesSent"]),
    "GetTotalBytesReceived": ([], ["NewTotalBytesReceived"]),
    "GetTotalPacketsSent": ([], ["NewTotalPacketsSent"]),
    "GetTotalPacketsReceived": ([], ["NewTotalPacketsReceived"]),
}

FAULT_TEXTS = {
    401: "Invalid Action", 402: "Invalid Args", 501: "Action Failed",
    605: "StringArgumentTooLong", 606: "Action not authorized",
    713: "SpecifiedArrayIndexInvalid", 714: "NoSuchEntryInArray",
    715: "WildCardNotPermittedInSrcIP", 716: "WildCardNotPermittedInExtPort",
    718: "ConflictInMappingEntry", 724: "SamePortValuesRequired",
    725: "OnlyPermanentLeasesSupported",
}

COMMON_CONTROL = "/ctl/CmnIfCfg"
COMMON_SCPD = "/WANCfg.xml"


def text_of(value):
    if isinstance(value, bool):
        return "1" if value else "0"
    return "" if value is None else str(value)


class Gateway:
    def __init__(self, settings):
        self.settings = settings
        self.port = 0
        self.control_text = None
        self.control = {}
        self.mappings = []

    def read_control(self):
        """The control object; the mapping table restarts from it when its text changed."""
        try:
            with open(self.settings.control, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            text = "{}"
        with STATE_LOCK:
            if text != self.control_text:
                self.control_text = text
                self.control = json.loads(text) if text.strip() else {}
                self.mappings = [
                    {name: text_of(entry.get(name, "")) for name in PORT_MAPPING_OUTPUTS}
                    for entry in self.control.get("mappings", [])
                ]
            return self.control

    def fill(self, text):
        return text.replace("{address}", self.settings.address).replace("{port}", str(self.port))

    def log(self, record):
        with LOG_LOCK:
            with open(self.settings.log, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
                f.flush()

    def description(self, path):
        control = self.read_control()
        described = dict(control.get("descriptions", {}).get(path, {}))
        if path == "/rootDesc.xml":
            for key in ("service", "control_url", "scpd_url", "padding", "stall"):
                if key in control and key not in described:
                    described[key] = control[key]
        elif path not in control.get("descriptions", {}):
            return None
        return described


def parse_headers(lines):
    headers = {}
    for line in lines:
        name, colon, value = line.partition(":")
        if colon:
            headers[name.strip().lower()] = value.strip()
    return headers


def ssdp_answer(gateway, responder, search_target):
    if "raw" in responder:
        return gateway.fill(responder["raw"]).encode("latin-1")
    location = gateway.fill(responder.get("location", "http://{address}:{port}/rootDesc.xml"))
    lines = [
        "HTTP/1.1 200 OK",
        "CACHE-CONTROL: max-age=120",
        "EXT:",
        "SERVER: Linux/6 UPnP/1.0 FakeIGD/1.0",
        "ST: " + search_target,
        "USN: uuid:fa4e16d0-0000-4000-8000-000000000001::" + search_target,
    ]
    if not responder.get("omit_location"):
        lines.append("LOCATION: " + location)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def serve_ssdp(gateway, sock):
    while True:
        data, sender = sock.recvfrom(4096)
        text = data.decode("latin-1")
        lines = text.split("\r\n")
        headers = parse_headers(lines[1:])
        gateway.log({"kind": "ssdp", "from": "%s:%d" % sender, "start_line": lines[0], "headers": headers})
        if not lines[0].upper().startswith("M-SEARCH"):
            continue
        target = headers.get("st", "")
        if target != IGD_TYPE:
            continue
        control = gateway.read_control()
        if control.get("ssdp") is False:
            continue
        responders = control.get("responders", [{"from": gateway.settings.address}])
        for responder in responders:
            source = responder.get("from", gateway.settings.address)
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
                    out.bind((source, 0))
                    out.sendto(ssdp_answer(gateway, responder, target), sender)
            except OSError as error:
                sys.stderr.write("cannot answer from %s: %s\n" % (source, error))


def device_description(gateway, described):
    service = described.get("service", "WANIPConnection:1")
    control_url = gateway.fill(described.get("control_url", "/ctl/IPConn"))
    scpd_url = described.get("scpd_url", "/WANIPCn.xml")
    connection_device = "WANConnectionDevice:2" if service.endswith(":2") else "WANConnectionDevice:1"
    padding = int(described.get("padding", 0))
    filler = ""
    if padding > 0:
        filler = "<!--" + ("p" * max(0, padding - 7)) + "-->\n"
    return f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
{filler}<device>
<deviceType>{IGD_TYPE}</deviceType>
<friendlyName>Fake gateway</friendlyName>
<manufacturer>Hollowmere tests</manufacturer>
<modelName>FakeIGD</modelName>
<UDN>uuid:fa4e16d0-0000-4000-8000-000000000001</UDN>
<serviceList>
<service>
<serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
<serviceId>urn:upnp-org:serviceId:L3Forwarding1</serviceId>
<SCPDURL>/L3F.xml</SCPDURL>
<controlURL>/ctl/L3F</controlURL>
<eventSubURL>/evt/L3F</eventSubURL>
</service>
</serviceList>
<deviceList>
<device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<friendlyName>WAN device</friendlyName>
<UDN>uuid:fa4e16d0-0000-4000-8000-000000000002</UDN>
<serviceList>
<service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<SCPDURL>{COMMON_SCPD}</SCPDURL>
<controlURL>{COMMON_CONTROL}</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL>
</service>
</serviceList>
<deviceList>
<device>
<deviceType>urn:schemas-upnp-org:device:{connection_device}</deviceType>
<friendlyName>WAN connection</friendlyName>
<UDN>uuid:fa4e16d0-0000-4000-8000-000000000003</UDN>
<serviceList>
<service>
<serviceType>urn:schemas-upnp-org:service:{service}</serviceType>
<serviceId>urn:upnp-org:serviceId:WANConn1</serviceId>
<SCPDURL>{escape(scpd_url)}</SCPDURL>
<controlURL>{escape(control_url)}</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL>
</service>
</serviceList>
</device>
</deviceList>
</device>
</deviceList>
</device>
</root>
"""


def scpd_document(actions_in_order, table):
    parts = ['<?xml version="1.0"?>\n<scpd xmlns="urn:schemas-upnp-org:service-1-0">',
             "<specVersion><major>1</major><minor>0</minor></specVersion>", "<actionList>"]
    for action, names in actions_in_order:
        outputs = table.get(action, ([], []))[1]
        parts.append("<action><name>%s</name><argumentList>" % escape(action))
        for name in names:
            direction = "out" if name in outputs else "in"
            parts.append("<argument><name>%s</name><direction>%s</direction>"
                         "<relatedStateVariable>%s</relatedStateVariable></argument>"
                         % (escape(name), direction, escape(name[3:] if name.startswith("New") else name)))
        parts.append("</argumentList></action>")
    parts.append("</actionList>\n<serviceStateTable></serviceStateTable>\n</scpd>\n")
    return "\n".join(parts)


def soap_answer(service, action, outputs):
    body = "".join("<%s>%s</%s>" % (name, escape(text_of(value)), name) for name, value in outputs)
    return ('<?xml version="1.0"?>\n<s:Envelope xmlns:s="%s" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%sResponse xmlns:u="urn:schemas-upnp-org:service:%s">%s</u:%sResponse>'
            "</s:Body></s:Envelope>\n" % (SOAP_ENV, action, service, body, action))


def soap_fault(code, description):
    return ('<?xml version="1.0"?>\n<s:Envelope xmlns:s="%s" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
            "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
            '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
            "<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault></s:Body>"
            "</s:Envelope>\n" % (SOAP_ENV, code, escape(description)))


class Fault(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def parse_soap(body):
    """(action, [[name, value], ...]) of a SOAP body, or (None, None)."""
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return None, None
    envelope_body = root.find("{%s}Body" % SOAP_ENV)
    if envelope_body is None or len(envelope_body) == 0:
        return None, None
    element = envelope_body[0]
    action = element.tag.rpartition("}")[2]
    arguments = [[child.tag.rpartition("}")[2], child.text or ""] for child in element]
    return action, arguments


def run_action(gateway, control, action, arguments):
    """The outputs of a connection-service action, in order; raises Fault."""
    given = {name: value for name, value in arguments}
    if action == "GetExternalIPAddress":
        return [("NewExternalIPAddress", control.get("external_ip", "81.2.69.142"))]
    if action == "GetStatusInfo":
        return [("NewConnectionStatus", control.get("connection_status", "Connected")),
                ("NewLastConnectionError", "ERROR_NONE"), ("NewUptime", "4242")]
    if action == "GetConnectionTypeInfo":
        return [("NewConnectionType", "IP_Routed"), ("NewPossibleConnectionTypes", "IP_Routed")]
    if action == "GetNATRSIPStatus":
        return [("NewRSIPAvailable", "0"), ("NewNATEnabled", "1")]
    if action == "GetGenericPortMappingEntry":
        try:
            index = int(given.get("NewPortMappingIndex", ""))
        except ValueError:
            raise Fault(402)
        if control.get("answer_every_index"):
            return [("NewRemoteHost", ""), ("NewExternalPort", str(1 + index % 65535)), ("NewProtocol", "TCP"),
                    ("NewInternalPort", str(1 + index % 65535)), ("NewInternalClient", "10.1.2.99"),
                    ("NewEnabled", "1"), ("NewPortMappingDescription", "entry %d" % index),
                    ("NewLeaseDuration", "0")]
        with STATE_LOCK:
            if index < 0 or index >= len(gateway.mappings):
                raise Fault(713)
            entry = gateway.mappings[index]
            return [(name, entry[name]) for name in PORT_MAPPING_OUTPUTS]
    if action == "GetSpecificPortMappingEntry":
        key = (given.get("NewExternalPort", ""), given.get("NewProtocol", "").upper())
        with STATE_LOCK:
            for entry in gateway.mappings:
                if (entry["NewExternalPort"], entry["NewProtocol"].upper()) == key:
                    return [(name, entry[name]) for name in PORT_MAPPING_OUTPUTS[3:]]
        raise Fault(714)
    if action == "AddPortMapping":
        entry = {name: given.get(name, "") for name in PORT_MAPPING_OUTPUTS}
        key = (entry["NewExternalPort"], entry["NewProtocol"].upper())
        with STATE_LOCK:
            for i, existing in enumerate(gateway.mappings):
                if (existing["NewExternalPort"], existing["NewProtocol"].upper()) == key:
                    if existing["NewInternalClient"] != entry["NewInternalClient"]:
                        raise Fault(718)
                    gateway.mappings[i] = entry
                    return []
            gateway.mappings.append(entry)
        return []
    if action == "DeletePortMapping":
        key = (given.get("NewExternalPort", ""), given.get("NewProtocol", "").upper())
        with STATE_LOCK:
            for i, existing in enumerate(gateway.mappings):
                if (existing["NewExternalPort"], existing["NewProtocol"].upper()) == key:
                    del gateway.mappings[i]
                    return []
        raise Fault(714)
    raise Fault(401)


def common_action(action):
    if action == "GetCommonLinkProperties":
        return [("NewWANAccessType", "Ethernet"), ("NewLayer1UpstreamMaxBitRate", "100000000"),
                ("NewLayer1DownstreamMaxBitRate", "100000000"), ("NewPhysicalLinkStatus", "Up")]
    if action in COMMON_ACTIONS:
        return [(COMMON_ACTIONS[action][1][0], "0")]
    raise Fault(401)


def make_handler(gateway):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "FakeIGD/1.0"
        sys_version = ""

        def log_message(self, *args):
            pass

        def headers_dict(self):
            found = {}
            for name, value in self.headers.items():
                key = name.lower()
                found[key] = found[key] + ", " + value if key in found else value
            return found

        def wait_for_close(self):
            # Holds the exchange open, answering nothing, until the client gives up.
            try:
                while True:
                    ready, _, _ = select.select([self.connection], [], [], 60)
                    if ready and not self.connection.recv(65536):
                        break
            except OSError:
                pass
            self.close_connection = True

        def send(self, status, content_type, text):
            data = text.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def record(self, extra):
            line = {"kind": "http", "method": self.command, "path": self.path.split("?", 1)[0],
                    "host": self.connection.getsockname()[0], "headers": self.headers_dict()}
            line.update(extra)
            gateway.log(line)

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            self.record({})
            control = gateway.read_control()
            described = gateway.description(path)
            if described is not None:
                if described.get("stall"):
                    self.wait_for_close()
                    return
                self.send(200, 'text/xml; charset="utf-8"', device_description(gateway, described))
                return
            scpd_paths = {d.get("scpd_url", "/WANIPCn.xml")
                          for d in list(control.get("descriptions", {}).values()) + [control]}
            scpd_paths.add("/WANIPCn.xml")
            if path in scpd_paths:
                if "scpd" in control:
                    actions = list(control["scpd"].items())
                else:
                    actions = [(name, ins + outs) for name, (ins, outs) in STANDARD_ACTIONS.items()]
                self.send(200, 'text/xml; charset="utf-8"', scpd_document(actions, STANDARD_ACTIONS))
                return
            if path == COMMON_SCPD:
                actions = [(name, ins + outs) for name, (ins, outs) in COMMON_ACTIONS.items()]
                self.send(200, 'text/xml; charset="utf-8"', scpd_document(actions, COMMON_ACTIONS))
                return
            self.send(404, "text/plain", "not found\n")

        def do_POST(self):
            path = self.path.split("?", 1)[0]
            length = int(self.headers.get("Content-Length", "0") or "0")
            body = self.rfile.read(length) if length > 0 else b""
            soapaction = self.headers.get("SOAPAction")
            action, arguments = parse_soap(body)
            extra = {"soapaction": soapaction, "body": body.decode("utf-8", "replace")}
            if action is not None:
                extra["action"] = action
                extra["arguments"] = arguments
            self.record(extra)
            control = gateway.read_control()
            if action is None:
                self.send(500, 'text/xml; charset="utf-8"', soap_fault(402, FAULT_TEXTS[402]))
                return
            if path == COMMON_CONTROL:
                service = "WANCommonInterfaceConfig:1"
                try:
                    self.send(200, 'text/xml; charset="utf-8"', soap_answer(service, action, common_action(action)))
                except Fault as fault:
                    self.send(500, 'text/xml; charset="utf-8"', soap_fault(fault.code, FAULT_TEXTS[fault.code]))
                return
            service = control.get("service", "WANIPConnection:1")
            script = control.get("actions", {}).get(action, {})
            if script.get("stall"):
                self.wait_for_close()
                return
            if script.get("close"):
                self.close_connection = True
                return
            if "fault" in script:
                code = int(script["fault"])
                self.send(500, 'text/xml; charset="utf-8"',
                          soap_fault(code, script.get("fault_description", FAULT_TEXTS.get(code, "Error"))))
                return
            try:
                outputs = run_action(gateway, control, action, arguments)
            except Fault as fault:
                self.send(500, 'text/xml; charset="utf-8"', soap_fault(fault.code, FAULT_TEXTS[fault.code]))
                return
            values = script.get("values", {})
            outputs = [(name, values.get(name, value)) for name, value in outputs]
            omitted = set(script.get("omit", []))
            outputs = [(name, value) for name, value in outputs if name not in omitted]
            self.send(200, 'text/xml; charset="utf-8"', soap_answer(service, action, outputs))

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def ssdp_socket(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if hasattr(socket, "SO_REUSEPORT"):
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("0.0.0.0", port))
    # struct ip_mreqn: the group, no local address, the interface by index.
    membership = struct.pack("4s4si", socket.inet_aton(SSDP_GROUP), socket.inet_aton("0.0.0.0"),
                             socket.if_nametoindex("lo"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    return sock


def main():
    parser = argparse.ArgumentParser(description="stand-in UPnP Internet gateway")
    parser.add_argument("--control", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--address", default="10.1.2.3")
    parser.add_argument("--bind", default="0.0.0.0")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ssdp-port", type=int, default=1900)
    settings = parser.parse_args()

    gateway = Gateway(settings)
    server = Server((settings.bind, settings.port), make_handler(gateway))
    gateway.port = server.server_address[1]
    multicast = ssdp_socket(settings.ssdp_port)
    threading.Thread(target=serve_ssdp, args=(gateway, multicast), daemon=True).start()
    sys.stdout.write(json.dumps({"port": gateway.port}) + "\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
