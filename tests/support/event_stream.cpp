#include "support/event_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace quillmarsh::test {

using namespace std::chrono_literals;
using nlohmann::json;

ClientConnection open_event_stream(TestServer& server, const std::string& extra_head) {
  auto connection = server.connect();
  connection.write_raw("GET /api/library/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                       "\r\n" + extra_head + "\r\n");
  const auto opened = connection.read_raw(10s, R"("type":"connected")");
  EXPECT_NE(opened.find(R"("type":"connected")"), std::string::npos) << opened;
  return connection;
}

json next_event(ClientConnection& stream, const std::string& type) {
  const auto text = stream.read_raw(10s, R"("type":")" + type + R"(")");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("data: ")) continue;
    const auto envelope = json::parse(line.substr(6), nullptr, false);
    if (envelope.is_object() && envelope["type"] == type) return envelope["data"];
  }
  ADD_FAILURE() << "no " << type << " event in " << text;
  return nullptr;
}

}  // namespace quillmarsh::test
