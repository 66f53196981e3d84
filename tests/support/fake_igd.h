// A stand-in UPnP Internet gateway (tests/support/fake_igd.py, a Python
// process of its own) for the port-mapping tests, which run inside the test
// network namespace (tests/netns/run): it joins 239.255.255.250:1900 on lo,
// answers a search for InternetGatewayDevice:1 from 10.1.2.3 with
// LOCATION http://10.1.2.3:<port>/rootDesc.xml, serves its descriptions and
// answers the SOAP control requests at /ctl/IPConn as scripted.
//
// The script is one JSON object (see fake_igd.py for every member), re-read
// by the gateway at every datagram and request:
//   "ssdp": false                     answer no search
//   "responders": [{"from", "location", "omit_location", "raw"}]
//                                     the answers to one search, in order
//   "descriptions": {path: {"service", "control_url", "scpd_url",
//                           "padding", "stall"}}
//   "service", "control_url", "padding", "stall"    the same for /rootDesc.xml
//   "scpd": {action: [argument names]} the connection service's action list
//   "external_ip", "connection_status"
//   "mappings": [{"NewExternalPort": 8790, ...}]   the table (restarted from the
//                                     script whenever the script changes)
//   "answer_every_index": true        an entry at every index
//   "actions": {action: {"fault", "fault_description", "omit", "values",
//                        "stall", "close"}}
// "{address}" and "{port}" in locations and control URLs stand for 10.1.2.3
// and the gateway's HTTP port.
//
// Log lines, in order: {"kind":"ssdp", "from", "start_line", "headers"} per
// datagram, {"kind":"http", "method", "path", "host", "headers",
// "soapaction", "action", "arguments":[[name, value]...]} per request.
#pragma once

#include "support/temp_dir.h"
#include "util/process.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::test {

class FakeIgd {
 public:
  explicit FakeIgd(nlohmann::json script = nlohmann::json::object(), std::string address = "10.1.2.3");
  ~FakeIgd();
  FakeIgd(const FakeIgd&) = delete;
  FakeIgd& operator=(const FakeIgd&) = delete;

  // Replaces the whole script.
  void set_script(nlohmann::json script);
  const nlohmann::json& script() const { return script_; }

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // "10.1.2.3:<port>"
  std::string addr() const;

  // Every line logged so far, in order.
  std::vector<nlohmann::json> log() const;
  // The logged SOAP requests (kind "http", method POST), in order.
  std::vector<nlohmann::json> soap_requests() const;
  // The logged search datagrams.
  std::vector<nlohmann::json> searches() const;
  // Waits (up to `within`) until `done` holds for the log; throws with the
  // log when it does not.
  std::vector<nlohmann::json> wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                                       std::chrono::milliseconds within = std::chrono::seconds(30)) const;

  // A SOAP request's arguments as [name, value] pairs in the order sent.
  static std::vector<std::pair<std::string, std::string>> arguments(const nlohmann::json& request);

  void stop();

 private:
  void write_control();

  TempDir dir_;
  std::string address_;
  nlohmann::json script_;
  int port_ = 0;
  bool running_ = false;
  util::process::Child child_;
};

}  // namespace quillmarsh::test
