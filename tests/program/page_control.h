// Watching and driving the real program's page from a test, through the
// program's own bridge. The test script (QUILLMARSH_TEST_PAGE_SCRIPT) runs in
// the page beside the page's own code: it reports the program's events on
// their way to the page's dispatcher and what the page shows (an element
// appearing, changing its text, going), and it carries out actions the test
// queues (a program command through the bridge, fetches of the app scheme).
// It talks to a small HTTP server of the test on loopback.
#pragma once

#include "shell/reports.h"
#include "support/temp_dir.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;

namespace quillmarsh::test {

class PageControl {
 public:
  PageControl();
  ~PageControl();
  PageControl(const PageControl&) = delete;
  PageControl& operator=(const PageControl&) = delete;

  // The script for QUILLMARSH_TEST_PAGE_SCRIPT.
  std::filesystem::path script() const { return dir_ / "page-control.js"; }

  // Runs `action` in the page and answers {"value": ...} or {"thrown": ...};
  // null (and a test failure) when the page does not answer in time.
  Json run(Json action, std::chrono::milliseconds limit = 30s);
  // Queues `action` without waiting for its answer.
  void post(Json action);
  // A program command through the page's bridge: the bridge's own answer,
  // {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
  Json invoke(const std::string& command, Json args = Json::object(), std::chrono::milliseconds limit = 30s);
  // The text content of the first element matching `selector`, or null.
  Json text(const std::string& selector);

  // What the page shows: "loading" (the loading screen), "version" (the
  // title bar's version), "lightbox" (the direct file's name); each report is
  // {"text": <text or null when gone>, "at": <page time in ms>}.
  Json wait_shown(const std::string& name, const std::function<bool(const Json&)>& accept,
                  std::chrono::milliseconds limit = 60s);
  std::vector<Json> shown(const std::string& name) { return reports_.all("shown:" + name); }
  // The page's own calls of a program command through the bridge, once answered:
  // {"args": ..., "reply": {"ok": ..., "value"/"error": ...}, "thrown": null, "sent": <page time in ms>}.
  Json wait_call(const std::string& command, const std::function<bool(const Json&)>& accept,
                 std::chrono::milliseconds limit = 30s);
  std::vector<Json> calls(const std::string& command) { return reports_.all("call:" + command); }
  // Events the program sent to the page: {"payload": ..., "at": ...}.
  Json wait_event(const std::string& name, const std::function<bool(const Json&)>& accept,
                  std::chrono::milliseconds limit = 30s);
  std::vector<Json> events(const std::string& name) { return reports_.all("event:" + name); }

 private:
  void serve();
  static void handle(SoupServer* server, SoupServerMessage* message, const char* path, GHashTable* query,
                     gpointer self);

  TempDir dir_;
  Reports reports_;
  std::mutex mutex_;
  std::deque<Json> pending_;
  long next_id_ = 0;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
};

}  // namespace quillmarsh::test
