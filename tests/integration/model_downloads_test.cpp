// The model routes against a loopback HTTPS hub that the test runs, with a
// catalogue whose vit-v3 files point at it and carry the served files' pins.
#include "services/models/catalogue.h"

#include "support/eventually.h"
#include "support/model_hub.h"
#include "support/runtime_archive.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/tls_certificates.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <thread>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using services::models::ModelCatalogue;
using services::models::ModelDownloadStatus;

const test::Headers JSON{{"Content-Type", "application/json"}};
// The 17 bytes past 3 MiB make this 3145745, so the model is not a whole number of kilobytes and a
// last short block has to arrive too.
constexpr std::size_t MODEL_SIZE = 3 * 1024 * 1024 + 17;

// One hub for the whole file: starting Python for every case costs more than the cases.
struct Shared {
  test::ModelHub hub;
  std::string model = test::random_bytes(MODEL_SIZE);
  // A 27-byte header line, 307200 filler bytes and a newline: 307228 bytes, about a tenth of the
  // model.
  std::string tags = "tag_id,name,category,count\n" + std::string(300 * 1024, 'a') + "\n";
  // Members are initialised in the order they are declared, so the hub, the model and the tags all
  // exist before the files are registered here.
  Shared() {
    hub.add_file("model.onnx", model);
    hub.add_file("selected_tags.csv", tags);
  }
};

// The static is built on the first call and lives until the program exits, so every test sees the
// same hub with its request counters still running. Tests must therefore compare counts before and
// after, not absolute numbers.
Shared& shared() {
  static Shared made;
  return made;
}

// The compiled catalogue with vit-v3's files served by the hub in the given modes.
std::shared_ptr<const ModelCatalogue> hub_catalogue(const std::string& model_mode, const std::string& tags_mode,
                                                    bool pinned = true) {
  // Works on a copy, so that the compiled catalogue stays as it is for the tests that use it
  // unchanged.
  auto catalogue = std::make_shared<ModelCatalogue>(*services::models::compiled_catalogue());
  // Relies on the catalogue's order: vit-v3 is the first model, with model.onnx as its first file
  // and selected_tags.csv as its second.
  auto& files = catalogue->front().files;
  files[0].url = shared().hub.url(model_mode, "model.onnx");
  // Size and hash come from the true bytes whatever the mode serves. That is what lets modes such
  // as `wrongbyte` and `extra` end in a mismatch.
  files[0].size = shared().model.size();
  files[0].sha256 = test::sha256_hex(shared().model);
  files[1].url = shared().hub.url(tags_mode, "selected_tags.csv");
  files[1].size = shared().tags.size();
  files[1].sha256 = test::sha256_hex(shared().tags);
  // An empty URL alone makes the file count as unpinned; its size and hash stay filled in.
  if (!pinned) files[0].url.clear();
  return catalogue;
}

fs::path vit_dir(const test::TestServer& server) { return server.data_dir() / "models" / "tagger" / "vit-v3"; }

// The answer tells only whether a job is running or the files are already there. How the job ends
// has to be read with finished_record.
test::HttpResponse post_download(test::TestServer& server, const std::string& name) {
  return server.request("POST", "/api/settings/models/download", JSON,
                        nlohmann::json{{"model_name", name}}.dump());
}

// Waits until the job left `downloading`; the progress route's record then.
nlohmann::json finished_record(test::TestServer& server) {
  // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT; after a
  // timeout the record is still fetched and the caller's checks fail on it. A model without an
  // entry counts as not finished, so call this only after a download was posted.
  EXPECT_TRUE(test::eventually(
      [&] {
        auto entry = server.state().model_downloads->get("vit-v3");
        return entry && entry->status != ModelDownloadStatus::Downloading;
      },
      60s));
  // The wait polls the store directly, but the result is taken from the route, so the callers
  // check the JSON a client would get.
  return server.request("GET", "/api/settings/models/vit-v3/progress").json();
}

bool any_part_file(const fs::path& dir) {
  std::error_code ignored;
  // A folder that was never created holds no part files. Without this check the iterator below
  // would throw on it.
  if (!fs::exists(dir, ignored)) return false;
  // extension() gives only the last suffix, so `model.onnx.part` yields `.part` and is found.
  for (const auto& item : fs::directory_iterator(dir))
    if (item.path().extension() == ".part") return true;
  return false;
}

TEST(ModelRoutes, RefusalsTouchNothing) {
  test::TestServer server;
  struct Case {
    std::string name, method, target;
    test::Headers headers;
    std::string body;
    int status;
    std::string answer;  // the whole body, or its beginning when `prefix`
    bool prefix = false;
  };
  // The rows separate three kinds of refusal: 415 for the wrong content type, 422 for valid JSON
  // of the wrong shape, and 400 for text that is not JSON or for an id the catalogue lacks. Ids
  // are case-sensitive, so `VIT-V3` is unknown.
  const std::vector<Case> cases = {
      {"upper-case id", "POST", "/api/settings/models/download", JSON, R"({"model_name":"VIT-V3"})", 400,
       R"({"detail":"Unknown model 'VIT-V3'"})"},
      {"unknown progress", "GET", "/api/settings/models/nosuch/progress", {}, "", 400,
       R"({"detail":"Unknown model 'nosuch'"})"},
      {"text/plain", "POST", "/api/settings/models/download", {{"Content-Type", "text/plain"}},
       R"({"model_name":"vit-v3"})", 415, "Expected request with `Content-Type: application/json`"},
      {"empty object", "POST", "/api/settings/models/download", JSON, "{}", 422,
       "Failed to deserialize the JSON body into the target type", true},
      {"number", "POST", "/api/settings/models/download", JSON, R"({"model_name":5})", 422,
       "Failed to deserialize the JSON body into the target type", true},
      {"malformed", "POST", "/api/settings/models/download", JSON, R"({"model_name":)", 400,
       "Failed to parse the request body as JSON", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = server.request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(answer.body.starts_with(c.answer)) << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.answer);
    }
  }
  const auto get_download = server.request("GET", "/api/settings/models/download");
  EXPECT_EQ(get_download.status, 405);
  // ASSERT stops the test here, since the next line dereferences the pointer.
  ASSERT_NE(get_download.header("allow"), nullptr);
  EXPECT_EQ(*get_download.header("allow"), "POST");
  const auto post_list = server.request("POST", "/api/settings/models", JSON, "{}");
  EXPECT_EQ(post_list.status, 405);
  ASSERT_NE(post_list.header("allow"), nullptr);
  EXPECT_EQ(*post_list.header("allow"), "GET,HEAD");
  // vit-v3 is a real id and was named in the text/plain request, so this also shows that a refused
  // request leaves no entry for a model that exists.
  for (const char* id : {"VIT-V3", "nosuch", "vit-v3"}) EXPECT_EQ(server.state().model_downloads->get(id), std::nullopt);
}

TEST(ModelRoutes, FreshListThenHandPlacedModelNeedsNoNetwork) {
  test::TestServer server;
  const auto list = server.request("GET", "/api/settings/models");
  ASSERT_EQ(list.status, 200);
  const nlohmann::json models = list.json()["models"];
  // Has to hold before the loop and the checks on models[3] index into the array.
  ASSERT_EQ(models.size(), 4u);
  const std::vector<std::string> ids = {"vit-v3", "eva02-large-v3", "swinv2-v3", "age-detector"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(models[i]["name"], ids[i]);
    EXPECT_EQ(models[i]["status"], "not_downloaded");
    EXPECT_EQ(models[i]["progress"], 0);
    EXPECT_EQ(models[i]["on_disk"], false);
    EXPECT_TRUE(models[i]["error"].is_null());
  }
  EXPECT_TRUE(models[3]["model_dir"].get<std::string>().ends_with("models/age-detector"));
  EXPECT_EQ(models[3]["files"], nlohmann::json::array({"model.onnx"}));

  // Copied in by hand (this build pins nothing, so any fetch would fail).
  fs::create_directories(vit_dir(server));
  // One byte each, matching neither size nor hash: a model counts as downloaded because its files
  // are present, not because their content was checked.
  test::write_file(vit_dir(server) / "model.onnx", "m");
  test::write_file(vit_dir(server) / "selected_tags.csv", "t");
  // No job has run and no entry was put yet, so this status can only come from the disk.
  const auto record = server.request("GET", "/api/settings/models/vit-v3/progress").json();
  EXPECT_EQ(record["status"], "downloaded");
  EXPECT_EQ(record["progress"], 100);
  EXPECT_EQ(record["on_disk"], true);
  // Even after a failed attempt, files on disk answer at once.
  server.state().model_downloads->put("vit-v3", {ModelDownloadStatus::Failed, 10, "earlier"});
  const auto answer = post_download(server, "vit-v3");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"model_name":"vit-v3","status":"downloaded"})");
  const auto entry = server.state().model_downloads->get("vit-v3");
  // The request replaced the failed entry put above and cleared its error, so the stale failure
  // does not outlive the files being there.
  EXPECT_EQ(entry->status, ModelDownloadStatus::Downloaded);
  EXPECT_EQ(entry->error, std::nullopt);
}

TEST(ModelRoutes, UnpinnedBuildFailsBeforeAnyRequest) {
  test::TestServer server;
  // The request is accepted all the same: the missing pin is found by the job, so it shows up in
  // the record and not in this answer.
  EXPECT_EQ(post_download(server, "vit-v3").body, R"({"model_name":"vit-v3","status":"downloading"})");
  const auto record = finished_record(server);
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["error"], "No pinned download for model.onnx in this build");
}

TEST(ModelDownloads, DripRisesThroughBothHalvesAndTwoRequestsStartOneJob) {
  // Declared before the server, so it is destroyed after it and stays in force while the server
  // shuts down.
  test::TrustTestCa trust;
  test::TestServer server;
  server.state().model_catalogue = hub_catalogue("drip", "drip");
  // The hub outlives the single test, so the requests made here are counted as a difference.
  const int before_model = shared().hub.requests("drip", "model.onnx");
  const int before_tags = shared().hub.requests("drip", "selected_tags.csv");

  // Sent from another thread so the two requests can overlap. Either may come first; both must get
  // the same answer.
  auto second = std::async(std::launch::async, [&] { return post_download(server, "vit-v3"); });
  const auto first = post_download(server, "vit-v3");
  EXPECT_EQ(first.body, R"({"model_name":"vit-v3","status":"downloading"})");
  EXPECT_EQ(second.get().body, R"({"model_name":"vit-v3","status":"downloading"})");

  std::vector<double> seen;
  const bool ended = test::eventually(
      [&] {
        auto entry = server.state().model_downloads->get("vit-v3");
        if (!entry || entry->status != ModelDownloadStatus::Downloading) return true;
        // Keeps a value only when it differs from the last one. A fall in progress would thus be
        // stored and break the sort check below.
        if (seen.empty() || seen.back() != entry->progress) seen.push_back(entry->progress);
        return false;
      },
      60s);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Progress has to be caught both strictly between 0 and 50 and from 50 to 99. The starting 0
  // does not count as movement.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double p) { return p > 0 && p < 50; }));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double p) { return p >= 50 && p <= 99; }));
  // 100 is kept for the finished state: a job that still says downloading must not report it.
  EXPECT_LE(seen.back(), 99);

  const auto record = server.request("GET", "/api/settings/models/vit-v3/progress").json();
  EXPECT_EQ(record["status"], "downloaded");
  EXPECT_EQ(record["progress"], 100);
  EXPECT_EQ(record["on_disk"], true);
  EXPECT_FALSE(any_part_file(vit_dir(server)));
  EXPECT_EQ(test::read_file(vit_dir(server) / "model.onnx"), shared().model);
  EXPECT_EQ(test::read_file(vit_dir(server) / "selected_tags.csv"), shared().tags);
  // Two posts but one request per file, which proves that the second post joined the running job
  // instead of starting its own.
  EXPECT_EQ(shared().hub.requests("drip", "model.onnx") - before_model, 1);
  EXPECT_EQ(shared().hub.requests("drip", "selected_tags.csv") - before_tags, 1);
  // The mask singles out the owner's write bit; the other permission bits are left unchecked.
  EXPECT_EQ(fs::status(vit_dir(server) / "model.onnx").permissions() & fs::perms::owner_write,
            fs::perms::owner_write);
}

TEST(ModelDownloads, HowEachTransferEnds) {
  test::TrustTestCa trust;
  struct Case {
    std::string name;
    std::string model_mode;
    // Empty: downloaded. Otherwise the error, exactly or (with `contains`) in part.
    std::string error;
    // With `contains` and an empty error, the row expects a failure whose wording is left open, as
    // for `reset` and `hold`.
    bool contains = false;
    // What stays in the model folder afterwards.
    bool model_left = false;
    // True only where the finished part cannot take its final name because a folder already has
    // it.
    bool part_left = false;
    std::function<void(const fs::path& dir)> prepare = [](const fs::path&) {};
    bool pinned = true;
  };
  // The stale part is 3149841 bytes, 4096 more than the model. Were it overwritten without being
  // truncated, 4096 bytes of `z` would remain at the end and the file would not match.
  const std::vector<Case> cases = {
      {"with a length", "plain", "", false, true},
      {"without a length", "nolength", "", false, true},
      {"ten redirects", "redirect-10", "", false, true},
      {"404", "missing", "HTTP 404 Not Found downloading model.onnx"},
      {"one wrong byte", "wrongbyte", "SHA-256 mismatch downloading model.onnx"},
      {"one byte too many", "extra", "Size mismatch downloading model.onnx"},
      {"eleven redirects", "redirect-11", "redirect", true},
      {"redirect to http", "tohttp", "https://", true},
      {"reset mid-body", "reset", "", true},
      {"stall", "hold", "", true},
      {"a truncated part from before", "plain", "", false, true, false,
       [](const fs::path& dir) { test::write_file(dir / "model.onnx.part", std::string(MODEL_SIZE + 4096, 'z')); }},
      {"a folder named model.onnx", "plain", "", true, true, true,
       [](const fs::path& dir) { fs::create_directories(dir / "model.onnx"); }},
      {"no pin", "plain", "No pinned download for model.onnx in this build", false, false, false,
       [](const fs::path&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestServer server;
    server.state().model_catalogue = hub_catalogue(c.model_mode, "plain", c.pinned);
    // Must be set before the download is posted. It lets the `hold` row fail after 700 ms without
    // data, well inside the 60 seconds finished_record waits.
    server.state().model_downloads->idle_timeout = 700ms;
    fs::create_directories(vit_dir(server));
    // Runs after the folder is created, because the prepared files and folders go inside it.
    c.prepare(vit_dir(server));
    const int before = shared().hub.all_requests();
    // Counted per file name, so fetching the tags, which are also served as `plain`, does not
    // disturb it.
    const int before_http = shared().hub.requests("plain", "model.onnx");

    EXPECT_EQ(post_download(server, "vit-v3").body, R"({"model_name":"vit-v3","status":"downloading"})");
    const nlohmann::json record = finished_record(server);
    // An empty error alone does not mean success; the row must also leave `contains` unset.
    if (c.error.empty() && !c.contains) {
      EXPECT_EQ(record["status"], "downloaded") << record.dump();
      EXPECT_EQ(record["progress"], 100);
      EXPECT_EQ(record["on_disk"], true);
      EXPECT_EQ(test::read_file(vit_dir(server) / "model.onnx"), shared().model);
    } else {
      EXPECT_EQ(record["status"], "failed");
      ASSERT_TRUE(record["error"].is_string());
      const std::string error = record["error"];
      // Needed for the rows with an empty expected text: finding an empty string succeeds in any
      // message, so this is the check that demands one.
      EXPECT_FALSE(error.empty());
      if (c.contains) {
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
      } else {
        EXPECT_EQ(error, c.error);
      }
      EXPECT_EQ(record["on_disk"], false);
      // exists() is true for folders as well, so in the folder row this sees the prepared folder,
      // while on_disk above must still be false.
      EXPECT_EQ(fs::exists(vit_dir(server) / "model.onnx"), c.model_left);
    }
    EXPECT_EQ(fs::exists(vit_dir(server) / "model.onnx.part"), c.part_left);
    if (!c.pinned) {
      // Compares all requests, so the job must not have asked for the pinned tags file either
      // before giving up on the model.
      EXPECT_EQ(shared().hub.all_requests(), before);
    }
    // A redirect to http:// is never followed.
    if (c.model_mode == "tohttp") {
      EXPECT_EQ(shared().hub.requests("plain", "model.onnx"), before_http);
    }
  }
}

TEST(ModelDownloads, StopOfAllEndsARunningTransferAtOnce) {
  test::TrustTestCa trust;
  test::TestServer server;
  server.state().model_catalogue = hub_catalogue("hold", "plain");
  EXPECT_EQ(post_download(server, "vit-v3").body, R"({"model_name":"vit-v3","status":"downloading"})");
  const fs::path part = vit_dir(server) / "model.onnx.part";
  // Waits until bytes have reached the part file, so the stop hits a transfer in mid-body. For a
  // missing file file_size returns the largest value and sets the error, so the size test alone
  // would pass too early.
  ASSERT_TRUE(test::eventually([&] {
    std::error_code error;
    return fs::file_size(part, error) > 0 && !error;
  }, 30s));

  // The shutdown coroutine runs on a context of its own: run() returns once it has no work left,
  // and get() rethrows whatever the coroutine threw.
  boost::asio::io_context io;
  auto stopped = boost::asio::co_spawn(io, server.state().shutdown(), boost::asio::use_future);
  io.run();
  stopped.get();
  // The hub holds the body back for good: only the stop ends the job.
  const auto entry = [&] { return server.state().model_downloads->get("vit-v3"); };
  EXPECT_TRUE(test::eventually([&] { return entry()->status == ModelDownloadStatus::Failed; }, 5s));
  EXPECT_EQ(entry()->error, "Application shutdown is in progress");
  // The stopped transfer removes its partial file, so nothing half-written is left behind.
  EXPECT_FALSE(fs::exists(part));
}

}  // namespace
}  // namespace quillmarsh
