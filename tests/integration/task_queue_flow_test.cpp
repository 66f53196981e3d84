// A task's life as the page sees it: queued while paused, run by a worker
// after resume, retried, failed for good, and put back in line, with every
// step on the live event stream.
#include "services/task_queue.h"
#include "support/eventually.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace quillmarsh;
using namespace std::chrono_literals;
namespace tq = services::task_queue;

TEST(TaskQueueFlow, AFailingScanIsRetriedFailedAndRetriedAgainOverHttp) {
  test::TestServer server;
  ASSERT_EQ(server.request("POST", "/api/library/queue/pause").status, 200);

  tq::QueueOptions options;
  options.worker_count = 1;
  options.timings.paused_poll = 20ms;
  options.timings.idle_wait = 50ms;
  tq::start_task_queue(server.state_ptr(), options);

  auto id = tq::enqueue_task(server.state(), "scan_directory",
                             {{"directory_id", 1}, {"library_id", "not-mounted"}}, 0, std::nullopt);
  ASSERT_TRUE(id.has_value());

  auto queue = server.request("GET", "/api/library/queue").json();
  EXPECT_EQ(queue["by_status"]["pending"], 1);
  auto listed = server.request("GET", "/api/library/queue/tasks?status=pending&task_type=scan_directory").json();
  ASSERT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["tasks"][0]["payload"]["library_id"], "not-mounted");

  // Watch the stream while the worker runs the task three times, from
  // before the worker resumes.
  const auto receivers = server.state().events.library.receiver_count();
  auto stream = std::async(std::launch::async, [&] {
    return server.read_stream("/api/library/events", 60s, "\"status\":\"failed\"");
  });
  ASSERT_TRUE(test::eventually([&] { return server.state().events.library.receiver_count() > receivers; }));
  ASSERT_EQ(server.request("POST", "/api/library/queue/resume").status, 200);
  auto events = stream.get();
  tq::stop_task_queue(server.state());

  EXPECT_TRUE(events.starts_with("data: {\"timestamp\":")) << events;
  EXPECT_NE(events.find("\"type\":\"task_started\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"type\":\"task_updated\""), std::string::npos) << events;

  auto failed = server.request("GET", "/api/library/queue/tasks?status=failed").json();
  ASSERT_EQ(failed["total"], 1);
  EXPECT_EQ(failed["tasks"][0]["attempts"], 3);
  EXPECT_NE(failed["tasks"][0]["error_message"].get<std::string>().find("not-mounted"), std::string::npos);

  ASSERT_EQ(server.request("POST", "/api/library/queue/retry-failed").status, 200);
  auto again = server.request("GET", "/api/library/queue/tasks?status=pending").json();
  ASSERT_EQ(again["total"], 1);
  EXPECT_EQ(again["tasks"][0]["attempts"], 0);
}
