/*
 * Opens a server-sent event stream with a hand-written GET and picks single events out of the raw
 * text. Opening waits for the connected frame, and later reads continue on that same connection.
 * Text read while looking for one event is dropped afterwards, so a test asks for events in the
 * order they arrive.
 */
#include "support/event_stream.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace quillmarsh::test {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

ClientConnection open_stream(TestServer& server, const std::string& target, const std::string& extra_head) {
  auto connection = server.connect();
  connection.write_raw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                       "\r\n" + extra_head + "\r\n");
  const auto opened = connection.read_raw(10s, R"("type":"connected")");
  // A missing frame only marks the test as failed; the connection is still returned to the caller.
  EXPECT_NE(opened.find(R"("type":"connected")"), std::string::npos) << opened;
  return connection;
}

}  // namespace

ClientConnection open_event_stream(TestServer& server, const std::string& extra_head) {
  return open_stream(server, "/api/library/events", extra_head);
}

ClientConnection open_migration_event_stream(TestServer& server, const std::string& extra_head) {
  return open_stream(server, "/api/settings/migration/events", extra_head);
}

json next_event(ClientConnection& stream, const std::string& type) {
  auto text = stream.read_raw(10s, R"("type":")" + type + R"(")");
  // The marker can arrive before the end of its frame's line.
  const auto marker = text.find(R"("type":")" + type + R"(")");
  if (marker != std::string::npos && text.find('\n', marker) == std::string::npos) text += stream.read_raw(10s, "\n");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("data: ")) continue;
    // Parsing without exceptions gives a discarded value for bad JSON, which is_object() then
    // turns away. The 6 is the length of "data: ".
    const auto envelope = json::parse(line.substr(6), nullptr, false);
    if (envelope.is_object() && envelope["type"] == type) return envelope["data"];
  }
  ADD_FAILURE() << "no " << type << " event in " << text;
  return nullptr;
}

std::shared_ptr<services::directory_watcher::DirectoryWatcher> start_watcher(
    const std::shared_ptr<services::ServiceContext>& state, boost::asio::any_io_executor runtime,
    services::directory_watcher::WatcherTimings timings) {
  auto watcher = services::directory_watcher::start(state, std::move(runtime), timings);
  // The check is not fatal: after 30 s without a finished start the test has failed, yet the
  // caller still gets the watcher.
  EXPECT_TRUE(eventually([&] { return watcher->started(); }, 30s)) << "the watcher's start did not finish";
  return watcher;
}

}  // namespace quillmarsh::test
