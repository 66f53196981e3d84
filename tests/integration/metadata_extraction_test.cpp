// Generation parameters over HTTP with the real queue workers: a directory's
// metadata settings, ComfyUI node discovery, re-extraction and the tasks it
// queues, what those tasks store and log, and the import completion a stored
// task row can still ask for.
#include "services/importer/hashing.h"
#include "services/importer/thumbnails.h"
#include "services/task_queue.h"
#include "services/task_queue_metadata.h"
#include "support/eventually.h"
#include "support/generation_sidecar.h"
#include "support/image_library.h"
#include "support/log_capture.h"
#include "support/png_chunks.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "util/domain_error.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace tq = services::task_queue;

namespace {

// Line one is the prompt, the second line the negative prompt, and the last line holds the
// settings as comma-separated "key: value" pairs. The first test checks the values that come out
// of it, so a change here has to be made there too.
constexpr const char* A1111_TEXT =
    "a cat, masterpiece\nNegative prompt: blurry\nSteps: 20, Sampler: Euler a, CFG scale: 7, Seed: 1234, Size: "
    "512x512, Model: dreamshaper";
// Bodies need this type: the refusal table below has the same PATCH as text/plain answered with
// 415.
const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};

// Each test gets its own server, a library with directory 1 and a temporary folder for its
// pictures. The usual course is to write a picture and its row, start the workers, call reextract,
// wait until completed holds, and read the result through record or directory_value. Workers are
// not started by the constructor, so a test can put rows, settings or a pause in place first.
class MetadataExtractionFlow : public ::testing::Test {
 protected:
  // fixture_ is built from library(), which reads server_; this works because server_ is declared
  // first and is therefore already constructed.
  MetadataExtractionFlow() : fixture_(library()) {
    fs::create_directories(folder_);
    fixture_.add_directory(1, {.name = "Generated"});
    // Points the row at the real temporary folder. Node discovery answers 400 for a directory
    // whose path does not exist.
    library_exec(fmt::format("UPDATE watch_directories SET path = '{}' WHERE id = 1", folder_.string()));
  }
  // Members are destroyed after this body, so the workers are stopped while the folder, the
  // databases and the server state they use still exist.
  ~MetadataExtractionFlow() override { tq::stop_task_queue(server_.state()); }

  db::library::Library& library() { return *server_.state().libraries.primary(); }
  // Runs SQL on the library's own database, which holds watch_directories and task_queue; the
  // images of directory 1 are reached through directory_exec.
  void library_exec(const std::string& sql) { library().pool().get()->exec(sql); }
  void directory_exec(const std::string& sql) { library().directory_dbs().get_pool(1).get()->exec(sql); }
  // Gives the first column of the first row. A missing row and a NULL have different texts, so a
  // check for "<null>" cannot pass because the image row is gone.
  std::string directory_value(const std::string& sql) {
    auto connection = library().directory_dbs().get_pool(1).get();
    SQLite::Statement query(*connection, sql);
    if (!query.executeStep()) return "<no row>";
    return query.getColumn(0).isNull() ? "<null>" : query.getColumn(0).getString();
  }

  // Two workers may run the tasks of one re-extraction side by side, so the tests assume no order
  // among them. The waits are cut to milliseconds to keep the polling tests short.
  void start_workers() {
    tq::QueueOptions options;
    options.worker_count = 2;
    options.timings.idle_wait = 50ms;
    options.timings.paused_poll = 20ms;
    tq::start_task_queue(server_.state_ptr(), options);
  }

  // A status that is missing from the map counts as zero.
  std::int64_t count(std::string_view status) {
    const auto counts = tq::count_tasks_by_status(server_.state());
    const auto found = counts.find(std::string(status));
    return found == counts.end() ? 0 : found->second;
  }
  // Every queued task has ended, and `expected` of them completed.
  bool completed(std::int64_t expected) {
    // The completed count runs over the whole test, not over one re-extraction: two images
    // extracted twice need completed(4). A task that ended in another status leaves the count
    // short, and the caller's wait then fails.
    return count(tq::kStatusPending) == 0 && count(tq::kStatusProcessing) == 0 &&
           count(tq::kStatusCompleted) == expected;
  }

  // Writes the file alone, without a database row, for tests that need a row with its own hash,
  // extension or several files.
  fs::path picture(const std::string& name, const std::string& bytes) {
    const auto path = folder_ / name;
    test::write_file(path, bytes);
    return path;
  }
  // Writes the file and adds an image with that single path to directory 1; the result is the
  // image id.
  std::int64_t add_picture(const std::string& name, const std::string& bytes) {
    return fixture_.add_image(1, {.files = {{.path = picture(name, bytes).string()}}});
  }

  // Reads the image through the HTTP listing, so the tests see values as a client gets them. An id
  // that is not listed records a test failure and gives an empty object.
  json record(std::int64_t id) {
    const auto answer = server_.request("GET", "/api/images?directory_id=1");
    EXPECT_EQ(answer.status, 200) << answer.body;
    // Kept in a named variable because the loop below holds references into it.
    const auto page = answer.json();
    for (const auto& image : page["images"])
      if (image["id"] == id) return image;
    ADD_FAILURE() << "no record of image " << id << ": " << answer.body;
    return json::object();
  }

  test::HttpResponse patch_config(const std::string& body, std::int64_t directory = 1) {
    return server_.request("PATCH", fmt::format("/api/directories/{}/comfyui-config", directory), JSON_TYPE, body);
  }
  // The answer reports what was queued, not what was extracted; callers have to wait on completed
  // before they look at the stored values.
  test::HttpResponse reextract(std::int64_t directory = 1) {
    return server_.request("POST", fmt::format("/api/directories/{}/reextract-metadata", directory));
  }

  // The order of these members matters: fixture_ needs server_, and folder_ is derived from
  // media_.
  test::TestServer server_;
  test::ImageLibrary fixture_;
  test::TempDir media_;
  fs::path folder_ = media_.path() / "generated";
};

// Turns nodes keyed by node id into the JSON text that goes into a picture's "prompt" chunk. The
// keys are written in string order, so "10" and "12" come before "3".
std::string comfyui_graph(const json& nodes) { return nodes.dump(); }

json text_node(const std::string& text) { return {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", text}}}}; }
// A node without any text input. Its "model" value becomes the array ["4", 0], a link to another
// node, because the inner list is not made of key and value pairs.
json sampler_node(int seed) {
  return {{"class_type", "KSampler"}, {"inputs", {{"seed", seed}, {"steps", 30}, {"cfg", 6}, {"model", {"4", 0}}}}};
}

}  // namespace

// Follows one picture from its PNG text chunk through the queue to the listing and the log.
TEST_F(MetadataExtractionFlow, AnA1111PictureIsReadByAReextraction) {
  test::LogCapture logs;
  const auto id = add_picture("cat.png", test::png::picture_with_text({{"parameters", A1111_TEXT}}));
  start_workers();

  const auto answer = reextract();
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The whole body is compared, which also fixes the order of the keys.
  EXPECT_EQ(answer.body,
            R"({"directory_id":1,"message":"Queued metadata extraction for 1 images","queued":1,"total_images":1})");
  ASSERT_TRUE(test::eventually([&] { return completed(1); }));

  const auto stored = record(id);
  EXPECT_EQ(stored["prompt"], "a cat, masterpiece");
  EXPECT_EQ(stored["negative_prompt"], "blurry");
  EXPECT_EQ(stored["steps"], 20);
  EXPECT_EQ(stored["sampler"], "Euler a");
  EXPECT_EQ(stored["cfg_scale"], 7.0);
  // The seed comes back as a string, while steps and cfg_scale come back as numbers.
  EXPECT_EQ(stored["seed"], "1234");
  EXPECT_EQ(stored["model_name"], "dreamshaper");
  // The capture was opened before the workers started, so exactly one line also shows that the
  // picture was extracted once.
  const auto lines = logs.matching(fmt::format("[TaskQueue] Metadata extracted for image #{} (format: a1111)", id));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  EXPECT_EQ(lines[0].target, "quillmarsh_lib::services::task_queue");
}

// Covers how node ids are stored and read back, and which check wins when a request is wrong in
// several ways.
TEST_F(MetadataExtractionFlow, ConfigurationAnswersAndRefusals) {
  // Stored with its blanks and the empty entry. Cleaning happens on reading: split at the commas,
  // trim each part and drop empty ones, which turns " 6 , ,7 " into 6 and 7.
  const auto saved = patch_config(R"({"comfyui_prompt_node_ids":" 6 , ,7 "})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // A null here means that the request did not carry the field; it does not show the value in the
  // row.
  EXPECT_EQ(saved.body, R"({"comfyui_negative_node_ids":null,"comfyui_prompt_node_ids":" 6 , ,7 ","id":1,)"
                        R"("metadata_format":null,"updated":true})");
  const auto nodes = server_.request("GET", "/api/directories/1/comfyui-nodes");
  ASSERT_EQ(nodes.status, 200) << nodes.body;
  EXPECT_EQ(nodes.body, R"({"current_config":{"comfyui_negative_node_ids":[],"comfyui_prompt_node_ids":["6","7"]},)"
                        R"("nodes":[],"samples_scanned":0})");

  // Stored as sent; a JSON array is split at its commas here.
  ASSERT_EQ(patch_config(R"({"comfyui_negative_node_ids":"[\"6\",\"7\"]","metadata_format":"comfyui"})").status, 200);
  auto connection = library().pool().get();
  // In SQLite, joining with NULL gives NULL, so this text also proves that all three columns are
  // set and that the second request left the prompt ids alone.
  EXPECT_EQ(connection->execAndGet("SELECT comfyui_prompt_node_ids || '|' || comfyui_negative_node_ids || '|' || "
                                   "metadata_format FROM watch_directories WHERE id = 1")
                .getString(),
            R"( 6 , ,7 |["6","7"]|comfyui)");
  EXPECT_EQ(server_.request("GET", "/api/directories/1/comfyui-nodes").json()["current_config"],
            json({{"comfyui_negative_node_ids", {"[\"6\"", "\"7\"]"}}, {"comfyui_prompt_node_ids", {"6", "7"}}}));

  // An empty detail means that only the status is checked, as for the 415 and 422 answers.
  struct Case {
    std::string target;
    std::string body;
    test::Headers headers;
    int status;
    std::string detail;
  };
  // Filled in at run time with the value sent, hence fmt::runtime below.
  const std::string invalid = "Invalid metadata_format '{}'. Must be one of: auto, a1111, comfyui, none";
  // The rows also fix the order of the checks. An invalid format is answered 400 even when the
  // library is unknown, while a valid one gets as far as the 404. Null fields and unknown keys
  // count as not sent, an empty string counts as a value, and the format names are case-sensitive.
  const std::vector<Case> cases = {
      {"/api/directories/1/comfyui-config", R"({"metadata_format":"AUTO"})", JSON_TYPE, 400,
       fmt::format(fmt::runtime(invalid), "AUTO")},
      {"/api/directories/1/comfyui-config?library_id=nope", R"({"metadata_format":"AUTO"})", JSON_TYPE, 400,
       fmt::format(fmt::runtime(invalid), "AUTO")},
      {"/api/directories/1/comfyui-config", R"({"metadata_format":""})", JSON_TYPE, 400,
       fmt::format(fmt::runtime(invalid), "")},
      {"/api/directories/1/comfyui-config", "{}", JSON_TYPE, 400, "No fields to update"},
      {"/api/directories/1/comfyui-config", R"({"metadata_format":null,"comfyui_prompt_node_ids":null})", JSON_TYPE,
       400, "No fields to update"},
      {"/api/directories/1/comfyui-config", R"({"format":"none"})", JSON_TYPE, 400, "No fields to update"},
      {"/api/directories/99/comfyui-config", R"({"metadata_format":"none"})", JSON_TYPE, 404, "Directory not found"},
      {"/api/directories/1/comfyui-config?library_id=nope", R"({"metadata_format":"none"})", JSON_TYPE, 404,
       "Library 'nope' not found or not mounted"},
      {"/api/directories/1/comfyui-config", R"({"metadata_format":5})", JSON_TYPE, 422, ""},
      {"/api/directories/1/comfyui-config", R"({"metadata_format":"none"})", {{"Content-Type", "text/plain"}}, 415,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const auto answer = server_.request("PATCH", c.target, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(answer.json()["detail"], c.detail);
    }
  }
  // Nothing of the refused requests reached the row.
  EXPECT_EQ(connection->execAndGet("SELECT metadata_format FROM watch_directories WHERE id = 1").getString(),
            "comfyui");
}

// Asking about a directory that is hidden, unknown or has no database must neither reveal it nor
// leave a new database file behind.
TEST_F(MetadataExtractionFlow, HiddenUnknownAndMissingDirectoriesAnswerAsAbsent) {
  fixture_.add_directory(2, {.name = "Hidden", .family_safe = false});
  fixture_.add_directory_row(3, {.name = "Gone"});  // its folder /fixture/directory-3 does not exist
  // With family mode locked, directory 2 must give the same 404 text as directory 99, which has no
  // row at all.
  server_.state().family_mode_locked = true;
  const auto databases = library().directory_dbs().base_dir();

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string detail;
  };
  // Directory 3 is refused by node discovery alone, which needs the folder on disk; its
  // re-extraction further down succeeds with nothing queued.
  const std::vector<Case> cases = {
      {"GET", "/api/directories/2/comfyui-nodes", "", 404, "Directory not found"},
      {"PATCH", "/api/directories/2/comfyui-config", R"({"metadata_format":"none"})", 404, "Directory not found"},
      {"POST", "/api/directories/2/reextract-metadata", "", 404, "Directory not found"},
      {"GET", "/api/directories/99/comfyui-nodes", "", 404, "Directory not found"},
      {"POST", "/api/directories/99/reextract-metadata", "", 404, "Directory not found"},
      {"POST", "/api/directories/1/reextract-metadata?library_id=nope", "", 404,
       "Library 'nope' not found or not mounted"},
      {"GET", "/api/directories/3/comfyui-nodes", "", 400, "Directory path does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto answer = server_.request(c.method, c.target, c.body.empty() ? test::Headers{} : JSON_TYPE, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json()["detail"], c.detail);
  }
  // A lookup that opened the database before checking the row would have created this file.
  EXPECT_FALSE(fs::exists(databases / "99.db"));
  auto connection = library().pool().get();
  EXPECT_EQ(connection->execAndGet("SELECT metadata_format FROM watch_directories WHERE id = 2").getString(), "auto");
  // No workers run in this test, so a task queued by one of the refused requests would still be
  // pending here.
  EXPECT_EQ(count(tq::kStatusPending), 0);

  // A directory whose database was never made has nothing to queue, and gets no database.
  EXPECT_EQ(reextract(3).body,
            R"({"directory_id":3,"message":"Queued metadata extraction for 0 images","queued":0,"total_images":0})");
  EXPECT_FALSE(fs::exists(databases / "3.db"));
}

// The same two pictures are extracted first without and then with a configured prompt node, after
// discovery has listed their nodes.
TEST_F(MetadataExtractionFlow, NodeDiscoveryAndExtractionFollowTheConfiguredNodes) {
  test::LogCapture logs;
  // One character over the length at which discovery cuts sample texts; it comes back as 200
  // characters followed by "...".
  const std::string long_text(201, 'a');
  // Two text nodes and two samplers, with ids whose string order differs from their numeric order,
  // so the checks below can tell the two apart.
  const auto first = add_picture(
      "first.png",
      test::png::picture_with_text({{"prompt", comfyui_graph({{"10", text_node("a castle")},
                                                               {"3", text_node("  a dragon  ")},
                                                               {"12", sampler_node(7)},
                                                               {"4", sampler_node(9)}})}}));
  // Node 20 has no class_type and no inputs, which gives the type "Unknown" and null for field and
  // sample_text.
  const auto second = add_picture(
      "second.png",
      test::png::picture_with_text(
          {{"prompt", comfyui_graph({{"9", text_node(long_text)}, {"20", {{"inputs", json::object()}}}})}}));

  const auto found = server_.request("GET", "/api/directories/1/comfyui-nodes");
  ASSERT_EQ(found.status, 200) << found.body;
  const auto answer = found.json();
  EXPECT_EQ(answer["samples_scanned"], 2);
  std::vector<std::string> order;
  for (const auto& node : answer["nodes"]) order.push_back(node["node_id"]);
  // Nodes with text come first, over both pictures, and each group is in string order: 10, 3, 9,
  // then 12, 20, 4.
  EXPECT_EQ(order, (std::vector<std::string>{"10", "3", "9", "12", "20", "4"}));
  // The sample text is trimmed; the node holds "  a dragon  ".
  EXPECT_EQ(answer["nodes"][1], json({{"field", "text"}, {"has_text", true}, {"node_id", "3"},
                                      {"node_type", "CLIPTextEncode"}, {"sample_text", "a dragon"}}));
  EXPECT_EQ(answer["nodes"][2]["sample_text"], std::string(200, 'a') + "...");
  EXPECT_EQ(answer["nodes"][4], json({{"field", nullptr}, {"has_text", false}, {"node_id", "20"},
                                      {"node_type", "Unknown"}, {"sample_text", nullptr}}));

  start_workers();
  ASSERT_EQ(reextract().json()["queued"], 2);
  ASSERT_TRUE(test::eventually([&] { return completed(2); }));
  // With no node configured the tasks still complete, but they log the mismatch instead of an
  // extraction.
  for (const auto id : {first, second})
    EXPECT_TRUE(logs.contains(fmt::format("[TaskQueue] Metadata config mismatch for image #{}: ComfyUI metadata "
                                          "found but no node mapping configured",
                                          id)));
  // The seed of the sampler nodes is not stored on its own either when no prompt node is
  // configured.
  EXPECT_EQ(directory_value(fmt::format("SELECT seed FROM images WHERE id = {}", first)), "<null>");

  ASSERT_EQ(patch_config(R"({"comfyui_prompt_node_ids":"3"})").status, 200);
  ASSERT_EQ(reextract().json()["queued"], 2);
  // Two tasks from the first round and two from this one.
  ASSERT_TRUE(test::eventually([&] { return completed(4); }));
  const auto stored = record(first);
  EXPECT_EQ(stored["prompt"], "a dragon");
  // This is the seed of node 12, which precedes node 4 in string order; numeric order would have
  // given 9.
  EXPECT_EQ(stored["seed"], "7");
  EXPECT_TRUE(logs.contains(fmt::format("[TaskQueue] Metadata extracted for image #{} (format: comfyui)", first)));
  // Node 3 does not exist in the second picture, so its task finds a graph but no prompt.
  EXPECT_TRUE(logs.contains(fmt::format("[TaskQueue] Metadata config mismatch for image #{}: ComfyUI metadata "
                                        "found but configured nodes yielded no prompts",
                                        second)));
}

// One photo goes through three rounds: format none, format comfyui, and a sidecar whose digest no
// longer matches as written.
TEST_F(MetadataExtractionFlow, ASidecarIsReadUnderEveryFormatButNoneAndOnlyWhileItMatches) {
  // The bytes begin like a JPEG and carry no generation data, so a stored prompt can come only
  // from the sidecar.
  const auto photo = picture("photo.jpg", std::string("\xFF\xD8\xFF\xE0") + " a photo's bytes");
  const auto id = fixture_.add_image(1, {.files = {{.extension = "jpg", .path = photo.string()}}});
  auto document = test::sidecar_document(photo, {{"prompt", "a lake"}, {"seed", "42"}, {"steps", 12}});
  test::write_sidecar_text(photo, test::sidecar_text(document));
  start_workers();

  // Under "none" the image is still queued and its task completes; it just stores nothing.
  ASSERT_EQ(patch_config(R"({"metadata_format":"none"})").status, 200);
  ASSERT_EQ(reextract().json()["queued"], 1);
  ASSERT_TRUE(test::eventually([&] { return completed(1); }));
  EXPECT_EQ(record(id)["prompt"], nullptr);

  // The sidecar is no ComfyUI graph and no nodes are configured, yet it is read under this format
  // as well.
  ASSERT_EQ(patch_config(R"({"metadata_format":"comfyui"})").status, 200);
  ASSERT_EQ(reextract().json()["queued"], 1);
  ASSERT_TRUE(test::eventually([&] { return completed(2); }));
  auto stored = record(id);
  EXPECT_EQ(stored["prompt"], "a lake");
  EXPECT_EQ(stored["seed"], "42");
  EXPECT_EQ(stored["steps"], 12);

  // The same record with its digest in capitals is refused: nothing changes.
  std::string digest = document["image_sha256"];
  // toupper is undefined for negative values, which a plain char may hold; hence the cast to
  // unsigned char.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  document["image_sha256"] = digest;
  // The prompt changes together with the digest, so an accepted sidecar would show up as "a sea".
  document["generation"]["prompt"] = "a sea";
  test::write_sidecar_text(photo, test::sidecar_text(document));
  ASSERT_EQ(reextract().json()["queued"], 1);
  ASSERT_TRUE(test::eventually([&] { return completed(3); }));
  EXPECT_EQ(record(id)["prompt"], "a lake");
}

// One readable picture with a bare prompt and two unreadable sources share a re-extraction; all
// three tasks have to complete.
TEST_F(MetadataExtractionFlow, OnlyTheFieldsFoundAreWrittenAndRefusedSourcesWriteNothing) {
  test::LogCapture logs;
  const auto plain = add_picture("plain.png", test::png::picture_with_text({{"parameters", "just a prompt"}}));
  // Values set beforehand show that fields absent from the picture keep what the row had instead
  // of being cleared.
  directory_exec(fmt::format("UPDATE images SET seed = '555', steps = 9 WHERE id = {}", plain));
  // After the signature comes a single tEXt chunk and nothing else, so this is no complete PNG.
  const auto damaged = add_picture(
      "damaged.png", test::png::signature() + test::png::chunk("tEXt", test::png::text_data("parameters", "x"), 1000));
  // Balanced JSON brackets, 128 levels deep, with no node graph inside.
  const auto deep = add_picture(
      "deep.png", test::png::picture_with_text({{"prompt", std::string(128, '[') + std::string(128, ']')}}));
  start_workers();

  ASSERT_EQ(reextract().json()["queued"], 3);
  ASSERT_TRUE(test::eventually([&] { return completed(3); }));
  const auto stored = record(plain);
  EXPECT_EQ(stored["prompt"], "just a prompt");
  EXPECT_EQ(stored["seed"], "555");
  EXPECT_EQ(stored["steps"], 9);
  for (const auto id : {damaged, deep}) {
    EXPECT_EQ(directory_value(fmt::format("SELECT prompt FROM images WHERE id = {}", id)), "<null>");
    // An unreadable source may leave trace or debug lines, but nothing at info or above.
    for (const auto& line : logs.matching(fmt::format("image #{}", id)))
      EXPECT_LT(line.level, spdlog::level::info) << line.message;
  }
}

// Asking twice while the first tasks still wait must not double them.
TEST_F(MetadataExtractionFlow, AReextractionWhileTasksWaitQueuesNothingTwice) {
  const auto a = picture("a.png", test::png::picture_with_text({{"parameters", "a"}}));
  const auto b = picture("b.png", test::png::picture_with_text({{"parameters", "b"}}));
  // One image with two files. With c.png that makes two images and three files, which is why the
  // answer below has queued 2 but total_images 3.
  fixture_.add_image(1, {.files = {{.path = a.string()}, {.path = b.string()}}});
  add_picture("c.png", test::png::picture_with_text({{"parameters", "c"}}));
  // Paused before the workers start, so the queued tasks are still pending at the second request.
  ASSERT_EQ(server_.request("POST", "/api/library/queue/pause").status, 200);
  start_workers();

  EXPECT_EQ(reextract().body,
            R"({"directory_id":1,"message":"Queued metadata extraction for 2 images","queued":2,"total_images":3})");
  EXPECT_EQ(reextract().body,
            R"({"directory_id":1,"message":"Queued metadata extraction for 0 images","queued":0,"total_images":3})");
  EXPECT_EQ(count(tq::kStatusPending), 2);
  const auto listed = server_.request("GET", "/api/library/queue/tasks?task_type=extract_metadata").json();
  ASSERT_EQ(listed["total"], 2);
  // Re-extraction tasks have priority 1; the stored import completion in the next test uses 0.
  EXPECT_EQ(listed["tasks"][0]["priority"], 1);
  EXPECT_EQ(listed["tasks"][0]["payload"]["library_id"], library().uuid());
  EXPECT_EQ(listed["tasks"][0]["payload"]["directory_id"], 1);
}

TEST_F(MetadataExtractionFlow, AStoredImportCompletionKeepsTheQuickHash) {
  const auto path = picture("made.png", test::png::picture_with_text({{"parameters", "a moth"}}));
  // The row starts with a hash that is not the file's, so the check below proves that the task
  // replaced it.
  const auto id = fixture_.add_image(1, {.file_hash = "00000000feedbeef", .files = {{.path = path.string()}}});
  // Written straight into the table before the workers start. The payload has no image_path, so
  // the task has to find the file through the image's row. The doubled braces are fmt's escape for
  // single ones.
  library_exec(fmt::format("INSERT INTO task_queue (task_type, payload, status, priority) VALUES ('extract_metadata', "
                           "'{{\"complete_import\":true,\"directory_id\":1,\"image_id\":{}}}', 'pending', 0)",
                           id));
  start_workers();
  ASSERT_TRUE(test::eventually([&] { return completed(1); }));

  const auto quick = services::importer::compute_quick_hash(path);
  // A NULL in any of the four columns would turn the whole text into "<null>", so hash, size and
  // prompt must all have been stored.
  EXPECT_EQ(directory_value(fmt::format("SELECT file_hash || '|' || width || '|' || height || '|' || prompt FROM "
                                        "images WHERE id = {}",
                                        id)),
            quick + "|1|1|a moth");
  // The thumbnail is filed under the new hash, not under the one the row began with.
  EXPECT_TRUE(fs::exists(services::importer::ThumbnailSpec::path(library().root(), quick)));
}

TEST_F(MetadataExtractionFlow, AnExtractionForADirectoryWithoutDatabaseCreatesNone) {
  test::LogCapture logs;
  // Adds the row without making a database for directory 4.
  fixture_.add_directory_row(4, {.name = "Never scanned"});
  const auto path = picture("lonely.png", test::png::picture_with_text({{"parameters", "a lonely prompt"}}));
  start_workers();
  // The file exists and has a readable prompt, so the missing database is what keeps the
  // extraction from storing anything.
  ASSERT_TRUE(tq::enqueue_task(server_.state(), "extract_metadata",
                               {{"directory_id", 4}, {"image_id", 1}, {"image_path", path.string()}}));
  ASSERT_TRUE(test::eventually([&] { return completed(1); }));
  EXPECT_FALSE(fs::exists(library().directory_dbs().base_dir() / "4.db"));
  EXPECT_FALSE(logs.contains("Metadata extracted"));
}

TEST_F(MetadataExtractionFlow, AnImportCompletionRefusesAHashAnotherImageHoldsAndPassesOverAVanishedFile) {
  const auto path = picture("twin.png", test::png::picture_with_text({{"parameters", "a twin"}}));
  const auto quick = services::importer::compute_quick_hash(path);
  // This image already holds the hash that belongs to twin.png; its own path names a file that was
  // not written.
  fixture_.add_image(1, {.file_hash = quick, .files = {{.path = (folder_ / "first-twin.png").string()}}});
  const auto id = fixture_.add_image(1, {.file_hash = "00000000feedbeef", .files = {{.path = path.string()}}});

  // Called directly instead of through a worker, so the error reaches the test.
  try {
    tq::update_file_hash_task(library(), 1, id, path.string());
    ADD_FAILURE() << "a hash another image holds was stored";
  } catch (const util::DomainError& e) {
    EXPECT_EQ(e.message(), "Database error: UNIQUE constraint failed: images.file_hash");
  }
  EXPECT_EQ(directory_value(fmt::format("SELECT file_hash FROM images WHERE id = {}", id)), "00000000feedbeef");
  // The refused hash must not leave a thumbnail behind either.
  EXPECT_FALSE(fs::exists(services::importer::ThumbnailSpec::path(library().root(), quick)));

  // A file that has vanished is no error: the call returns normally and the row keeps its hash.
  tq::update_file_hash_task(library(), 1, id, (folder_ / "gone.png").string());
  EXPECT_EQ(directory_value(fmt::format("SELECT file_hash FROM images WHERE id = {}", id)), "00000000feedbeef");
}
