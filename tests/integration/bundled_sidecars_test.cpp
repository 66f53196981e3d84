// The bundled add-ons as a user gets them: installed by the program from a
// package index (the stand-in index: Debian's libraries passed through, the
// missing ones as stand-ins), started by the program, and driven through its
// proxy. Each sidecar's own port answers its health to anyone and nothing
// else without the program's secret.
//
// The sidecars listen on the catalogue's fixed ports, so the suite's name
// carries "SidecarPorts" and its tests run one at a time.
#include "support/eventually.h"
#include "support/package_index.h"
#include "support/scoped_env.h"
#include "support/sidecar_standins.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include "addons/files.h"
#include "addons/manager.h"
#include "util/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Headers;

const Headers JSON_BODY{{"Content-Type", "application/json"}};
constexpr std::chrono::seconds LONG_WAIT{60};
// Debian's own interpreter and tools, never a version manager's shims: the
// pass-through wheels name Debian's packages, built for its Python.
constexpr const char* DEBIAN_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";
// A full path, so the helper scripts use the same interpreter even when a test changes PATH.
constexpr const char* PYTHON = "/usr/bin/python3";

// A file that cannot be opened gives an empty string, which then fails the caller's check on the
// content.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates missing parent folders and replaces existing content. The stream is a temporary that
// closes at the end of the statement, so the text is written out before the caller hashes the file
// or starts a program that reads it.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs a helper program to its end; its standard output, or a failed test.
std::string run_or_fail(const std::vector<std::string>& argv) {
  // Gives up after 120 seconds. The check below is non-fatal, so after a failure the caller goes
  // on with whatever output there was.
  auto result = util::process::run({.argv = argv, .timeout = std::chrono::seconds(120)});
  EXPECT_TRUE(result.success()) << argv.front() << ": " << result.err;
  return result.out;
}

// With -c, Python puts "-c" itself in sys.argv[0], so the first element of args arrives as
// sys.argv[1].
std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {PYTHON, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_or_fail(argv);
}

// The sidecar the program carries for `id` is still the empty placeholder.
bool placeholder_sidecar(const std::string& id) {
  // Decides by a marker text inside app.py.
  for (const auto& file : addons::embedded_sidecar_files(id))
    if (file.name == "app.py") return file.contents.find("Not written yet") != std::string::npos;
  // A sidecar without an app.py counts as a placeholder too, so its test is skipped rather than
  // failed.
  return true;
}

// The events of a server-sent event stream, in order.
std::vector<json> sse_events(const std::string& body) {
  // Keeps the lines that start with "data: " and parses the rest of each as one JSON object; blank
  // separator lines and other fields are passed over.
  std::vector<json> events;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    const std::string line = body.substr(at, end - at);
    if (line.starts_with("data: ")) events.push_back(json::parse(line.substr(6)));
    at = end + 1;
  }
  return events;
}

// The calls a stand-in recorded (one JSON object a line).
std::vector<json> recorded_calls(const fs::path& folder, const std::string& module) {
  std::vector<json> calls;
  std::ifstream in(folder / (module + ".jsonl"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) calls.push_back(json::parse(line));
  return calls;
}

// One program with its data folder, a HOME of its own, the stand-in index
// for pip and Debian's tools on the search path.
class BundledSidecarPorts : public ::testing::Test {
 protected:
  // Sets the environment before a test creates its server, because the server, pip and the
  // sidecars it starts inherit it. Tests that need more variables must likewise set them before
  // starting the sidecar.
  void SetUp() override {
    auto& index = test::bundled_sidecar_index();
    env_.set("PATH", std::string(DEBIAN_PATH));
    env_.set("HOME", home_.path().string());
    for (const auto& [name, value] : index.pip_environment()) env_.set(name, value);
    fs::create_directories(record_dir());
    env_.set("QUILLMARSH_STANDIN_RECORD", record_dir().string());
  }

  // Runs after a failed assertion too, and stops the sidecar so that its fixed port is free for
  // the next test. server_ is still null when a test was skipped before make_server(). The answer
  // is ignored, since the sidecar may not have been started.
  void TearDown() override {
    if (server_ && !id_.empty()) server_->request("POST", "/api/addons/" + id_ + "/stop");
  }

  fs::path work() const { return work_.path(); }
  fs::path record_dir() const { return work_.path() / "record"; }

  // Makes the program; `id` is the add-on the test drives.
  void make_server(const std::string& id, test::TestServer::Options options = {}) {
    // Remembered for proxy(), install_and_start() and TearDown(), which build their routes from
    // it.
    id_ = id;
    server_ = std::make_unique<test::TestServer>(std::move(options));
  }

  test::TestServer& server() { return *server_; }
  fs::path data_dir() const { return server_->data_dir(); }

  // Installs through the route and starts the sidecar.
  void install_and_start() {
    const auto installed = server_->request("POST", "/api/addons/" + id_ + "/install");
    // A fatal assertion leaves just this helper, not the test that called it. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(installed.status, 200) << installed.body;
    // The extra parentheses are needed: the preprocessor would otherwise split the braced value at
    // its commas into several macro arguments.
    EXPECT_EQ(installed.json(), (json{{"addon_id", id_}, {"status", "installed"}}));
    const auto started = server_->request("POST", "/api/addons/" + id_ + "/start");
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_EQ(started.json(), (json{{"addon_id", id_}, {"status", "started"}}));
  }

  // A request through the program's proxy to the sidecar.
  test::HttpResponse proxy(const std::string& method, const std::string& path, const std::optional<json>& body = {}) {
    // For the add-on svp, a path of "/health" becomes /api/addons/svp/api/health.
    const std::string target = "/api/addons/" + id_ + "/api" + path;
    // Passing json::object() sends "{}" with a JSON content type, whereas leaving the body out
    // sends neither.
    if (body) return server_->request(method, target, JSON_BODY, body->dump());
    return server_->request(method, target);
  }

  // Only the program gets in: on the sidecar's own port, GET /health
  // answers anyone, `protected_path` (a POST) nobody without the program's
  // secret, whatever the body; through the program's proxy it is let in.
  void check_only_the_program_gets_in(std::uint16_t expected_port, const std::string& protected_path) {
    // The program's own record of the running sidecar must name the expected port, so the direct
    // requests below are known to reach this add-on.
    const auto endpoint = addons::manager::running_sidecar_endpoint(*server_->state().addon_manager, id_);
    ASSERT_TRUE(endpoint);
    ASSERT_EQ(endpoint->base_url, fmt::format("http://127.0.0.1:{}", expected_port));
    // Goes straight to the sidecar's port, past the program's proxy, and carries no secret.
    const auto health = test::http_request(expected_port, "GET", "/health");
    EXPECT_EQ(health.status, 200) << health.body;
    const json refused{{"detail", "Invalid sidecar token"}};
    struct Case {
      const char* name;
      Headers headers;
      std::string body;
    };
    // The third case sends a body that is not JSON and must still get 403: the secret is checked
    // before the body is read, so a stranger learns nothing about what the route accepts.
    const Case cases[] = {
        {"no secret", JSON_BODY, "{}"},
        {"a wrong secret", {{"Content-Type", "application/json"}, {"X-Quillmarsh-Sidecar-Token", "0123"}}, "{}"},
        {"no secret and no JSON", {{"Content-Type", "text/plain"}}, "not json"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto answer = test::http_request(expected_port, "POST", protected_path, c.headers, c.body);
      EXPECT_EQ(answer.status, 403) << answer.body;
      EXPECT_EQ(answer.json(), refused);
    }
    // An empty object may well be refused for its content, as /detect does with 422. What counts
    // is that the answer is not the secret check's 403.
    const auto proxied = proxy("POST", protected_path, json::object());
    EXPECT_NE(proxied.status, 403) << proxied.body;
    // Zero is no HTTP status, so this rules out a request that got no answer at all.
    EXPECT_NE(proxied.status, 0);
  }

 private:
  // Members are destroyed in reverse order: server_ goes first, then the temporary folders it
  // works in, and the environment is restored last.
  test::ScopedEnv env_;
  test::TempDir home_;
  test::TempDir work_;
  std::string id_;
  std::unique_ptr<test::TestServer> server_;
};

// ---------------------------------------------------------------------------
// Auto Tagger

// A WD14-shaped model: the mean colour over the picture (in the channel
// order the tagger feeds it), times a 3xN matrix, plus a bias, through a
// sigmoid. Rows: the four ratings, red_thing, blue_thing, hero. Prints the
// model's SHA-256 and size.
constexpr const char* WRITE_TAGGER_MODEL = R"(import hashlib, os, sys
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
# Input channels are B, G, R. Red things are redder than blue, and so on.
weights = np.array([
    # general sensitive questionable explicit red_thing blue_thing hero
    [0.0, 0.0, 0.0, 0.0, -4.0, 4.0, 0.0],
    [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0],
    [0.0, 0.0, 0.0, 0.0, 4.0, -4.0, 0.0],
], dtype=np.float32)
bias = np.array([3.0, -3.0, -3.0, -3.0, 0.0, 0.0, -8.0], dtype=np.float32)
graph = helper.make_graph(
    [
        helper.make_node("ReduceMean", ["input_1"], ["mean"], axes=[1, 2], keepdims=0),
        helper.make_node("MatMul", ["mean", "weights"], ["scaled"]),
        helper.make_node("Add", ["scaled", "bias"], ["logits"]),
        helper.make_node("Sigmoid", ["logits"], ["predictions_sigmoid"]),
    ],
    "tagger",
    [helper.make_tensor_value_info("input_1", TensorProto.FLOAT, [1, 448, 448, 3])],
    [helper.make_tensor_value_info("predictions_sigmoid", TensorProto.FLOAT, [1, 7])],
    [numpy_helper.from_array(weights, "weights"), numpy_helper.from_array(bias, "bias")],
)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
onnx.checker.check_model(model)
path = os.path.join(folder, "model.onnx")
onnx.save(model, path)
with open(os.path.join(folder, "selected_tags.csv"), "w") as tags:
    tags.write("tag_id,name,category,count\n")
    for i, (name, category) in enumerate([("general", 9), ("sensitive", 9), ("questionable", 9), ("explicit", 9),
                                          ("red_thing", 0), ("blue_thing", 0), ("hero", 4)]):
        tags.write(f"{i},{name},{category},100\n")
data = open(path, "rb").read()
print(hashlib.sha256(data).hexdigest(), len(data))
)";

// Arguments are the output path, width, height and colour; Pillow chooses the format from the file
// extension.
constexpr const char* WRITE_SOLID_IMAGE = R"(import sys
from PIL import Image
Image.new("RGB", (int(sys.argv[2]), int(sys.argv[3])), sys.argv[4]).save(sys.argv[1])
)";

// Follows the model through its life: not loaded after start, loaded by the first prediction, then
// identified and probed. The order of requests matters, because the early checks hold just until
// /predict has run.
TEST_F(BundledSidecarPorts, TheAutoTaggerTagsAPictureOnTheCpuAndSaysSo) {
  if (placeholder_sidecar("auto-tagger")) GTEST_SKIP() << "the Auto Tagger's sidecar is not written yet";
  std::string model_sha256;
  std::uintmax_t model_bytes = 0;
  // The model is written into the data folder from the prepare callback, so the sidecar finds it
  // in place and need not download one. The callback fills the two variables above by reference
  // and must have run by the time make_server() returns.
  make_server("auto-tagger", {.settings_json = R"({"auto_tagger":{"device":"cpu"}})",
                              .prepare = [&](const fs::path& data) {
                                std::istringstream printed(
                                    python(WRITE_TAGGER_MODEL, {(data / "models" / "tagger" / "vit-v3").string()}));
                                // The script prints the hash and the byte count on one line,
                                // separated by a space, which the two extractions take apart.
                                printed >> model_sha256 >> model_bytes;
                              }});
  // A SHA-256 has 64 hex digits. This stops the test early if the callback did not run or the
  // script printed nothing.
  ASSERT_EQ(model_sha256.size(), 64u);
  const fs::path pictures = work() / "pictures";
  fs::create_directories(pictures);
  python(WRITE_SOLID_IMAGE, {(pictures / "red.png").string(), "640", "480", "red"});
  ASSERT_NO_FATAL_FAILURE(install_and_start());

  const auto before = proxy("GET", "/health");
  ASSERT_EQ(before.status, 200) << before.body;
  const auto fresh = before.json();
  // Starting the sidecar does not load the model, so device and execution state are still open
  // here.
  EXPECT_EQ(fresh["model_loaded"], false);
  EXPECT_EQ(fresh["requested_device"], "cpu");
  EXPECT_EQ(fresh["execution_state"], "not_run");
  EXPECT_EQ(fresh["runtime_diagnostics"], json::object());

  const auto too_early = proxy("POST", "/runtime-diagnostic");
  // The probe needs a loaded model, so before the first prediction it answers 503 instead of
  // loading one itself.
  EXPECT_EQ(too_early.status, 503);
  EXPECT_EQ(too_early.json(), (json{{"detail", "No loaded Auto Tagger model to probe"}}));

  // The first prediction loads the model; the second health check below depends on it.
  const auto predicted = proxy("POST", "/predict", json{{"file_path", (pictures / "red.png").string()}});
  ASSERT_EQ(predicted.status, 200) << predicted.body;
  const auto prediction = predicted.json();
  ASSERT_FALSE(prediction["tags"].empty()) << prediction.dump();
  // The model scores red_thing as 4 times red minus 4 times blue, and blue_thing the other way
  // round. A red picture thus puts red_thing first; with red and blue swapped on the way in,
  // blue_thing would win.
  EXPECT_EQ(prediction["tags"][0]["name"], "red_thing");
  EXPECT_EQ(prediction["tags"][0]["category"], "general");
  for (const auto& tag : prediction["tags"]) EXPECT_NE(tag["name"], "blue_thing");
  EXPECT_TRUE(prediction.contains("timings_ms")) << prediction.dump();

  const auto after = proxy("GET", "/health").json();
  EXPECT_EQ(after["model_loaded"], true);
  EXPECT_EQ(after["execution_state"], "cpu");
  // Now that a prediction has run, the sidecar reports the provider that did the work, not just
  // the requested device.
  EXPECT_EQ(after["execution_verified"], true);
  EXPECT_EQ(after["active_provider"], "CPUExecutionProvider");
  EXPECT_EQ(after["model_identity"]["name"], "vit-v3");
  // Hash and size must equal what the script printed, which proves that the prepared file is the
  // one in use.
  EXPECT_EQ(after["model_identity"]["sha256"], model_sha256);
  EXPECT_EQ(after["model_identity"]["bytes"], model_bytes);

  // Check CUDA, with the installed environment's own interpreter: there is
  // no GPU here, so the check fails and says why.
  const auto checked = proxy("POST", "/runtime-diagnostic");
  // A failed check is a valid result: the request itself answers 200, and the failure stands in
  // the body's status and exit code.
  ASSERT_EQ(checked.status, 200) << checked.body;
  const auto diagnostic = checked.json();
  EXPECT_EQ(diagnostic["status"], "failed");
  EXPECT_EQ(diagnostic["exit_code"], 1);
  // Importing ONNX Runtime worked, so the failure comes from the missing CUDA provider and not
  // from a broken installation.
  EXPECT_EQ(diagnostic["inventory"]["probe"]["runtime"]["ort_import"], "succeeded") << checked.body;
  EXPECT_NE(diagnostic.value("highlights", "").find("CUDAExecutionProvider"), std::string::npos) << checked.body;

  // This file does not exist either, yet the answer is "skipped" and not 404: the extension is
  // judged before the file is looked for. The missing PNG below gets as far as the file check.
  const auto video = proxy("POST", "/predict", json{{"file_path", (pictures / "gone.webm").string()}});
  ASSERT_EQ(video.status, 200) << video.body;
  EXPECT_EQ(video.json(), (json{{"tags", json::array()},
                                {"rating", "pg"},
                                {"rating_scores", json::object()},
                                {"skipped", true},
                                {"reason", "video_file"}}));
  const auto missing = proxy("POST", "/predict", json{{"file_path", (pictures / "gone.png").string()}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), (json{{"detail", "Image file not found"}}));

  check_only_the_program_gets_in(18001, "/predict");
}

// ---------------------------------------------------------------------------
// Age Detector

// An 800x600 picture holding two of the face stand-in's markers: a 200x200
// face of 34 at (100, 100) and an 80x80 face of 8 at (500, 300). A marker is
// a solid rectangle of RGB (255, 255 - age, 0 or 255).
constexpr const char* WRITE_FACES = R"(import sys
from PIL import Image, ImageDraw
picture = Image.new("RGB", (800, 600), (128, 128, 128))
draw = ImageDraw.Draw(picture)
for x, y, size, age in ((100, 100, 200, 34), (500, 300, 80, 8)):
    draw.rectangle((x, y, x + size - 1, y + size - 1), fill=(255, 255 - age, 255))
picture.save(sys.argv[1])
)";

TEST_F(BundledSidecarPorts, TheAgeDetectorCountsFacesAndAgesThem) {
  if (placeholder_sidecar("age-detector")) GTEST_SKIP() << "the Age Detector's sidecar is not written yet";
  make_server("age-detector", {.prepare = [](const fs::path& data) {
                // The face detector's model pack, placed by hand: no download.
                fs::create_directories(data / "models" / "insightface" / "buffalo_l");
                write_file(data / "models" / "insightface" / "buffalo_l" / "det_10g.onnx", "stand-in pack");
              }});
  const fs::path picture = work() / "faces.png";
  python(WRITE_FACES, {picture.string()});
  ASSERT_NO_FATAL_FAILURE(install_and_start());

  const auto detected = proxy("POST", "/detect", json{{"file_path", picture.string()}});
  ASSERT_EQ(detected.status, 200) << detected.body;
  const auto result = detected.json();
  // Both rectangles must be found. The ages below keep the order of the faces, 34 before 8, while
  // minimum and maximum are worked out separately.
  EXPECT_EQ(result["num_faces"], 2);
  EXPECT_EQ(result["detected_ages"], "34,8");
  EXPECT_EQ(result["min_age"], 8);
  EXPECT_EQ(result["max_age"], 34);
  ASSERT_EQ(result["faces"].size(), 2u);
  // An age of 34 falls into a decade bracket, while 8 is simply "child".
  EXPECT_EQ(result["faces"][0]["age_bracket"], "30s");
  EXPECT_EQ(result["faces"][1]["age_bracket"], "child");
  // Each face padded by a tenth of its size on every side, inside the picture.
  EXPECT_EQ(result["faces"][0]["bbox"], (json{80, 80, 320, 320}));
  // A tenth of 80 is 8: the left and top edges move from 500 and 300 to 492 and 292, the right and
  // bottom from 580 and 380 to 588 and 388. The larger face moves by 20 in the same way.
  EXPECT_EQ(result["faces"][1]["bbox"], (json{492, 292, 588, 388}));

  // With neither a path nor a URL, the request is refused as invalid input before any picture is
  // opened.
  const auto nothing = proxy("POST", "/detect", json::object());
  EXPECT_EQ(nothing.status, 422);
  EXPECT_EQ(nothing.json(), (json{{"detail", "file_path or url required"}}));
  // The URL leads to the program's own server, which is up and listening. The refusal therefore
  // comes from the address rule and not from a failed connection.
  const auto loopback =
      proxy("POST", "/detect", json{{"url", fmt::format("http://127.0.0.1:{}/api", server().port())}});
  EXPECT_EQ(loopback.status, 502);
  EXPECT_EQ(loopback.json(), (json{{"detail", "Failed to fetch image: address is not allowed"}}));

  check_only_the_program_gets_in(18002, "/detect");
}

// ---------------------------------------------------------------------------
// Whisper Subtitles

// ffmpeg and ffprobe that note each run in `log` and then run Debian's.
void write_counting_tools(const fs::path& bin, const fs::path& log) {
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    const fs::path script = bin / tool;
    // The wrapper appends its tool's name to the log, then exec replaces the shell with the real
    // program, so arguments, output and exit status pass through unchanged. The full path keeps
    // the wrapper from finding itself on the search path.
    write_file(script, fmt::format("#!/bin/sh\necho {} >> '{}'\nexec /usr/bin/{} \"$@\"\n", tool, log.string(), tool));
    // A newly written file is not executable, so without this the search path would pass the
    // wrapper over.
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
}

// One line stands for one run of either tool. A log that does not exist yet counts as 0.
std::size_t tool_runs(const fs::path& log) {
  std::ifstream in(log);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// Lists names directly in the folder, without descending. As a set, two listings compare equal
// whatever order the file system returns them in.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Transcribes a clip once, checks the events and the files left beside it, then asks again to
// prove the kept subtitles are reused.
TEST_F(BundledSidecarPorts, WhisperSubtitlesTranscribesAClipAndKeepsItsSubtitles) {
  if (placeholder_sidecar("whisper-subtitles")) GTEST_SKIP() << "the Whisper sidecar is not written yet";
  const fs::path bin = work() / "bin";
  const fs::path tool_log = work() / "tools.log";
  write_counting_tools(bin, tool_log);
  // The wrappers' folder comes first on the path, so they are found before Debian's tools. This
  // must precede the server's start, as the sidecar inherits the variable.
  test::ScopedEnv env("PATH", bin.string() + ":" + DEBIAN_PATH);
  // The first event must not come before the test listens, even on a busy machine.
  env.set("QUILLMARSH_STANDIN_WHISPER_LOAD_DELAY", "3");

  const fs::path videos = work() / "videos";
  // The clip lies one level below videos, so the test can later check that nothing was written
  // into the parent folder.
  const fs::path folder = videos / "W";
  fs::create_directories(folder);
  const fs::path clip = folder / "clip.mp4";
  // 65 s whose tone changes every 10 s.
  run_or_fail({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=64x64:r=5:d=65", "-f", "lavfi",
               "-i", "aevalsrc=0.5*sin(2*PI*(300+100*floor(t/10))*t):s=44100:d=65", "-c:v", "libx264", "-c:a", "aac",
               "-shortest", clip.string()});
  make_server("whisper-subtitles", {.prepare = [](const fs::path& data) {
                // The stand-in "tiny" speech model, placed by hand.
                write_file(data / "models" / "whisper" / "tiny" / "model.bin", "stand-in tiny model");
              }});
  ASSERT_NO_FATAL_FAILURE(install_and_start());

  // The client chooses the stream id and uses the same one to subscribe to the events of its job.
  const std::string stream_id = "0b6f4c53-6f84-4a5d-9a0e-2f1c3e7d8a90";
  const json request{{"file_path", clip.string()},
                     {"stream_id", stream_id},
                     {"language", "en"},
                     {"task", "transcribe"},
                     {"config", {{"model_size", "tiny"}}}};
  const auto generated = proxy("POST", "/whisper/generate", request);
  ASSERT_EQ(generated.status, 200) << generated.body;
  EXPECT_EQ(generated.json()["cached"], false);
  // The answer comes back before the work is done; progress and result follow on the event stream.
  EXPECT_EQ(generated.json()["completed"], false);

  // The stream ends after its last event.
  const auto stream =
      server().stream("/api/addons/whisper-subtitles/api/whisper/events/" + stream_id, std::chrono::seconds(120));
  ASSERT_EQ(stream.status, 200) << stream.body;
  // The stream has ended by now, so the body holds the complete list of events.
  const auto events = sse_events(stream.body);
  std::vector<std::string> types;
  std::vector<int> chunks;
  for (const auto& event : events) {
    types.push_back(event["type"]);
    // Progress events alone carry a chunk number here, and it is collected to check count and
    // order.
    if (event["type"] == "progress") chunks.push_back(event["chunk"]);
  }
  ASSERT_FALSE(events.empty()) << stream.body;
  // Seeing "started" first shows that the test subscribed in time; the loading delay set above
  // makes room for that.
  EXPECT_EQ(types.front(), "started") << stream.body;
  EXPECT_NE(std::find(types.begin(), types.end(), "cue"), types.end()) << stream.body;
  // The 65 seconds are worked through in three chunks, numbered from 0, each reported once and in
  // order.
  EXPECT_EQ(chunks, (std::vector<int>{0, 1, 2})) << stream.body;
  const json& completed = events.back();
  EXPECT_EQ(completed["type"], "completed");
  EXPECT_EQ(completed["chunks_processed"], 3);
  // By the end the subtitles have been stored, so the job now counts as cached, unlike in the
  // first answer.
  EXPECT_EQ(completed["cached"], true);
  // The language goes into the file name between the clip's name and the extension: clip.mp4 with
  // "en" gives clip.en.vtt.
  EXPECT_EQ(completed["cue_path"], (folder / "clip.en.vtt").string());

  const std::string vtt = read_file(folder / "clip.en.vtt");
  EXPECT_TRUE(vtt.starts_with("WEBVTT")) << vtt;
  // The tone changes every 10 seconds, so its fourth stretch runs from 30 to 40. Finding that cue
  // shows that times count from the start of the clip, not of a chunk.
  EXPECT_NE(vtt.find("00:00:30.000 --> 00:00:40.000"), std::string::npos) << vtt;
  // A small file beside the subtitles records the settings they were made with. Comparing the
  // whole object means that an additional key would fail the test as well.
  EXPECT_EQ(json::parse(read_file(folder / "clip.en.vtt.quillmarsh.json")),
            (json{{"source_type", "whisper"},
                  {"cue_format", "vtt"},
                  {"language", "en"},
                  {"task", "transcribe"},
                  {"model_size", "tiny"}}));

  // Asked again: the kept file, no tool run at all.
  const auto runs_before = tool_runs(tool_log);
  json again = request;
  // A fresh stream id makes this a new job, so the quick answer must come from the kept file and
  // not from the finished stream.
  again["stream_id"] = "5d2a9e31-0c4b-4f6e-8a7d-1b3c5e7f9a2b";
  const auto cached = proxy("POST", "/whisper/generate", again);
  ASSERT_EQ(cached.status, 200) << cached.body;
  EXPECT_EQ(cached.json()["cached"], true);
  EXPECT_EQ(cached.json()["completed"], true);
  // Neither ffmpeg nor ffprobe ran, so even the clip's length was not probed again.
  EXPECT_EQ(tool_runs(tool_log), runs_before);

  // A language that names a path writes nothing anywhere.
  const auto in_folder = names_in(folder);
  const auto in_parent = names_in(videos);
  json escaping = request;
  escaping["stream_id"] = "9c8b7a65-4321-4fed-8cba-0987654321ab";
  escaping["language"] = "../x";
  const auto refused = proxy("POST", "/whisper/generate", escaping);
  // The value is refused as invalid input, and the listings below confirm that no file was left
  // behind.
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.json(), (json{{"detail", "Invalid language"}}));
  EXPECT_EQ(names_in(folder), in_folder);
  EXPECT_EQ(names_in(videos), in_parent);

  check_only_the_program_gets_in(18003, "/whisper/stop");
}

// ---------------------------------------------------------------------------
// Chromecast/DLNA

// The receivers the cast stand-ins find: one Chromecast, one DLNA renderer.
json cast_scenario() {
  // The hosts come from a range reserved for documentation, so the scenario cannot name a real
  // device on the network.
  return {{"chromecasts",
           {{{"uuid", "6a3e1c2b-0d4f-4e5a-9b8c-7d6e5f4a3b2c"},
             {"friendly_name", "Den Speaker"},
             {"model_name", "Chromecast"},
             {"host", "192.0.2.10"},
             {"port", 8009}}}},
          {"dlna",
           {{{"usn", "uuid:abc::urn:schemas-upnp-org:device:MediaRenderer:1"},
             {"server", "Linux/5.10 UPnP/1.0 DLNADOC/1.50 Renderer/2.0"},
             {"st", "urn:schemas-upnp-org:device:MediaRenderer:1"},
             {"location", "http://192.0.2.20:49152/description.xml"},
             {"headers", {{"_FRIENDLY_NAME", "Hall TV"}}},
             {"friendly_name", "Hall TV"}}}}};
}

// The arguments of the renderer actions named `action` the stand-in received, in order.
std::vector<json> renderer_actions(const fs::path& record, const std::string& action) {
  std::vector<json> found;
  for (const auto& call : recorded_calls(record, "async_upnp_client"))
    if (call.value("call", "") == "action" && call.value("action", "") == action) found.push_back(call["arguments"]);
  return found;
}

TEST_F(BundledSidecarPorts, CastFindsReceiversAndPlaysOnADlnaRenderer) {
  if (placeholder_sidecar("cast")) GTEST_SKIP() << "the cast sidecar is not written yet";
  const fs::path scenario = work() / "cast-scenario.json";
  write_file(scenario, cast_scenario().dump());
  // The program's environment is the sidecar's.
  test::ScopedEnv env("QUILLMARSH_STANDIN_CAST_SCENARIO", scenario.string());
  make_server("cast");
  ASSERT_NO_FATAL_FAILURE(install_and_start());

  const auto refreshed = proxy("POST", "/devices/refresh", json::object());
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const auto devices = refreshed.json()["devices"];
  ASSERT_EQ(devices.size(), 2u) << refreshed.body;
  EXPECT_EQ(devices[0]["type"], "chromecast");
  EXPECT_EQ(devices[0]["name"], "Den Speaker");
  // Built from the part of the renderer's USN before the double colon, "uuid:abc", with "dlna-" in
  // front.
  EXPECT_EQ(devices[1]["id"], "dlna-uuid:abc");
  EXPECT_EQ(devices[1]["name"], "Hall TV");
  EXPECT_EQ(devices[1]["type"], "dlna");
  // Taken from the last word of the renderer's server text, "Linux/5.10 UPnP/1.0 DLNADOC/1.50
  // Renderer/2.0".
  EXPECT_EQ(devices[1]["model"], "Renderer/2.0");

  const auto played = proxy("POST", "/play",
                            json{{"device_id", "dlna-uuid:abc"},
                                 {"media_url", "http://192.0.2.1:8790/a/x.MKV"},
                                 {"title", "Rock & Roll"}});
  ASSERT_EQ(played.status, 200) << played.body;
  const auto play = played.json();
  EXPECT_EQ(play["success"], true);
  EXPECT_EQ(play["device_id"], "dlna-uuid:abc");
  EXPECT_EQ(play["device_name"], "Hall TV");
  EXPECT_EQ(play["device_type"], "dlna");
  const auto transports = renderer_actions(record_dir(), "SetAVTransportURI");
  // Exactly one transport call: starting playback must not hand the renderer its address twice.
  ASSERT_EQ(transports.size(), 1u);
  const std::string meta = transports[0].value("CurrentURIMetaData", "");
  // The metadata is XML sent as a single line.
  EXPECT_EQ(meta.find('\n'), std::string::npos) << meta;
  // The title holds an ampersand, which must be escaped for the metadata to stay valid XML.
  EXPECT_NE(meta.find("<dc:title>Rock &amp; Roll</dc:title>"), std::string::npos) << meta;
  // The address ends in ".MKV" in capitals, so the media type must be found without regard to
  // case.
  EXPECT_NE(meta.find("protocolInfo=\"http-get:*:video/x-matroska:*\""), std::string::npos) << meta;

  // 3725.9 seconds are 1 hour, 2 minutes and 5.9 seconds. The target below is 01:02:05, so the
  // fraction is cut off rather than rounded up.
  const auto seek = proxy("POST", "/control", json{{"action", "seek"}, {"value", 3725.9}});
  EXPECT_EQ(seek.status, 200) << seek.body;
  const auto seeks = renderer_actions(record_dir(), "Seek");
  ASSERT_FALSE(seeks.empty());
  EXPECT_EQ(seeks.back()["Target"], "01:02:05");
  // Volume runs from 0 to 1 on the route. A value of 1.5 is limited to 1.0, which reaches the
  // renderer as 100 on its own scale.
  const auto volume = proxy("POST", "/control", json{{"action", "volume"}, {"value", 1.5}});
  ASSERT_EQ(volume.status, 200) << volume.body;
  EXPECT_EQ(volume.json()["volume"], 1.0);
  const auto volumes = renderer_actions(record_dir(), "SetVolume");
  ASSERT_FALSE(volumes.empty());
  EXPECT_EQ(volumes.back()["DesiredVolume"], 100);
  // Sent while a session is active, so the 400 is about the action's name and not about a missing
  // session.
  const auto rewind = proxy("POST", "/control", json{{"action", "rewind"}});
  EXPECT_EQ(rewind.status, 400);
  EXPECT_EQ(rewind.json(), (json{{"detail", "Unknown action: rewind"}}));

  // Ends the session; the idle status and the 409 below depend on it.
  const auto stopped = proxy("POST", "/stop", json::object());
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  const auto status = proxy("GET", "/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json()["status"], "idle");
  EXPECT_EQ(status.json()["active"], false);
  // "pause" was not refused for its name but for its timing: without a session the answer is 409,
  // a conflict with the current state.
  const auto control = proxy("POST", "/control", json{{"action", "pause"}});
  EXPECT_EQ(control.status, 409);
  EXPECT_EQ(control.json(), (json{{"detail", "No active cast session"}}));

  check_only_the_program_gets_in(18006, "/stop");
}

// ---------------------------------------------------------------------------
// SVP

void write_clip(const fs::path& path, const std::string& rate) {
  // Four seconds of a test pattern with a sine tone. The rate is text so that a fraction such as
  // 60000/1001 reaches ffmpeg exactly.
  run_or_fail({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
               "testsrc=size=160x120:rate=" + rate + ":duration=4", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=4", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
               path.string()});
}

// The fake SVPflow libraries the VapourSynth stand-in recognises.
constexpr const char* WRITE_SVP_PLUGINS = R"(import sys
sys.path.insert(0, sys.argv[1])
import vapoursynth
vapoursynth.write_plugins(sys.argv[2])
)";

// The graph SVP Manager would hand over: the source as it is.
constexpr const char* PASS_THROUGH_GRAPH = "video_in.set_output()\n";

// The empty end argument keeps Python from adding a newline, which would otherwise become part of
// the digest and break the comparison.
std::string sha256_hex(const fs::path& path) {
  return python("import hashlib, sys; print(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest(), end='')",
                {path.string()});
}

// Adds up seconds of video, as the buffer limit in the session test is a duration and not a number
// of fragments.
double total_duration(const std::vector<json>& segments) {
  double total = 0;
  for (const auto& segment : segments) total += segment["duration"].get<double>();
  return total;
}

// Exercises the sidecar's two ways of delivering video: an HLS stream that is simply played, and a
// session whose fragments the client must acknowledge. Both start from the 30 fps clip.
TEST_F(BundledSidecarPorts, SvpRaisesTheFrameRateOfAClipAsAStreamAndAsASession) {
  if (placeholder_sidecar("svp")) GTEST_SKIP() << "the SVP sidecar is not written yet";
  const fs::path standins = test::standins_source_dir();
  const fs::path plugins = work() / "svp-plugins";
  python(WRITE_SVP_PLUGINS, {standins.string(), plugins.string()});
  const fs::path snapshots = work() / "snapshots";
  fs::create_directories(snapshots);
  // Folder and snapshot are given to the owner alone, set explicitly because a new file's mode
  // otherwise depends on the umask.
  fs::permissions(snapshots, fs::perms::owner_all);
  const fs::path snapshot = snapshots / "manager_snapshot-1.vpy";
  write_file(snapshot, PASS_THROUGH_GRAPH);
  fs::permissions(snapshot, fs::perms::owner_read | fs::perms::owner_write);
  // Computed after the snapshot is written, so that the session request can name exactly this
  // content.
  const std::string snapshot_sha256 = sha256_hex(snapshot);
  // These variables must be in place before the sidecar starts, since it reads its tools and
  // folders from the environment it inherits.
  test::ScopedEnv env("QUILLMARSH_VSPIPE", (standins / "vapoursynth" / "vspipe.py").string());
  env.set("QUILLMARSH_SVP_PLUGIN_PATH", plugins.string());
  env.set("QUILLMARSH_SVP_SNAPSHOT_ROOT", snapshots.string());
  // One clip is far from the target of 60 frames a second and must be converted; the other, at
  // 59.94, is close enough to be left alone.
  const fs::path clip30 = work() / "clip30.mp4";
  const fs::path clip5994 = work() / "clip5994.mp4";
  write_clip(clip30, "30");
  write_clip(clip5994, "60000/1001");
  make_server("svp");
  ASSERT_NO_FATAL_FAILURE(install_and_start());

  // The tool checks run beside the server: ready once they have finished.
  json health;
  // The condition looks at "ready" and the last answer is kept in health, so the full comparison
  // below runs on the answer that ended the wait.
  ASSERT_TRUE(test::eventually_is([&] { return proxy("GET", "/health").json(); },
                                  [](const json& h) { return h.value("ready", false); }, LONG_WAIT, &health));
  EXPECT_EQ(health, (json{{"status", "ok"},
                          {"ready", true},
                          {"vapoursynth_available", true},
                          {"vspipe_available", true},
                          {"svp_plugins_available", true},
                          {"nvenc_available", false}}));

  {
    SCOPED_TRACE("HLS stream");
    const auto played =
        proxy("POST", "/svp/play", json{{"file_path", clip30.string()}, {"target_fps", 60}, {"use_nvof", false}});
    ASSERT_EQ(played.status, 200) << played.body;
    const auto play = played.json();
    EXPECT_EQ(play["success"], true);
    EXPECT_EQ(play["message"], "SVP stream started");
    const std::string stream_id = play.value("stream_id", "");
    // The id is eight lowercase hex digits; the search below looks for the first character outside
    // that set and must find none.
    ASSERT_EQ(stream_id.size(), 8u) << played.body;
    EXPECT_EQ(stream_id.find_first_not_of("0123456789abcdef"), std::string::npos) << stream_id;

    const auto segment = proxy("GET", "/svp/stream/" + stream_id + "/segment_000.ts");
    ASSERT_EQ(segment.status, 200);
    const fs::path first = work() / "segment_000.ts";
    // ffprobe is given a file to read, so the segment received over HTTP is first saved to disk.
    write_file(first, segment.body);
    const auto probed = json::parse(run_or_fail({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                                 "-show_entries", "stream=codec_name,r_frame_rate", "-of", "json",
                                                 first.string()}));
    EXPECT_EQ(probed["streams"][0]["codec_name"], "h264");
    // The source has 30 frames a second, so a rate of 60/1 proves that the segment went through
    // the conversion rather than being copied.
    EXPECT_EQ(probed["streams"][0]["r_frame_rate"], "60/1");

    const auto skipped =
        proxy("POST", "/svp/play", json{{"file_path", clip5994.string()}, {"target_fps", 60}, {"use_nvof", false}});
    ASSERT_EQ(skipped.status, 200) << skipped.body;
    // 60000/1001 is about 59.94. Skipping is a success, so the status is 200 and the body gives
    // the reason.
    EXPECT_EQ(skipped.json()["skipped"], true);
    EXPECT_EQ(skipped.json()["reason"], "Source fps (59.94) already near target (60fps)");
    EXPECT_EQ(skipped.json()["message"], "SVP stream not needed");
  }

  {
    SCOPED_TRACE("processing session");
    // Kept in a variable because the same request is sent again at the end, still carrying the
    // hash of the original snapshot. The limit of 3 seconds is what the buffer checks below refer
    // to.
    const json open{{"protocol_version", 1},
                    {"generation", 1},
                    {"file_path", clip30.string()},
                    {"graph",
                     {{"kind", "manager_snapshot"},
                      {"revision", 1},
                      {"snapshot_path", snapshot.string()},
                      {"snapshot_sha256", snapshot_sha256}}},
                    {"max_buffer_duration", 3}};
    const auto opened = proxy("POST", "/svp/sessions", open);
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(opened.json()["state"], "running");
    const std::string session_id = opened.json().value("session_id", "");
    // A session id has 32 hex digits, unlike the 8 of a stream id.
    ASSERT_EQ(session_id.size(), 32u) << opened.body;
    EXPECT_EQ(session_id.find_first_not_of("0123456789abcdef"), std::string::npos) << session_id;
    const std::string session = "/svp/sessions/" + session_id;

    std::vector<json> events;
    // Fetches what is new since the last call and returns the whole history so far, so it can
    // serve as the value that a polling helper examines.
    const auto read_events = [&] {
      // Asks for events after the last one held. The -1 of the first call also lets in an event
      // numbered 0.
      const int after = events.empty() ? -1 : events.back()["event_sequence"].get<int>();
      const auto batch = proxy("GET", fmt::format("{}/events?after={}", session, after));
      EXPECT_EQ(batch.status, 200) << batch.body;
      // A failed answer is recorded but adds nothing, so the next poll asks again from the same
      // position.
      if (batch.status == 200) {
        const json answer = batch.json();
        for (const auto& event : answer["events"]) events.push_back(event);
      }
      return events;
    };
    const auto segments_in = [](const std::vector<json>& seen) {
      std::vector<json> segments;
      for (const auto& event : seen)
        if (event["type"] == "segment_ready") segments.push_back(event["segment"]);
      return segments;
    };
    // An error or the end also stops the wait, so a broken session shows up in the checks below at
    // once instead of after the full timeout. Otherwise two seconds of video are enough to go on.
    const auto full_or_failed = [&](const std::vector<json>& seen) {
      for (const auto& event : seen)
        if (event["type"] == "terminal_error" || event["type"] == "ended") return true;
      return total_duration(segments_in(seen)) >= 2.0;
    };
    // Unacknowledged, the one-second fragments fill the store up to its three
    // seconds, and production waits there.
    ASSERT_TRUE(test::eventually([&] { return full_or_failed(read_events()); }, LONG_WAIT))
        << json(events).dump() << "\n"
        << proxy("GET", session).body;
    // Three opening events and at least one fragment, which the four checks below read by
    // position.
    ASSERT_GE(events.size(), 4u);
    // The order matters to a player: it needs the description and the initialisation data before
    // the first fragment.
    EXPECT_EQ(events[0]["type"], "metadata");
    EXPECT_EQ(events[1]["type"], "init_ready");
    EXPECT_EQ(events[2]["type"], "buffer_state");
    EXPECT_EQ(events[3]["type"], "segment_ready");
    // A copy, so its size still tells how many fragments there were before the acknowledgement,
    // even as events grows.
    const auto held = segments_in(events);
    ASSERT_FALSE(held.empty());
    // The thousandth of a second allows for rounding when the durations are added up.
    EXPECT_LE(total_duration(held), 3.0 + 1e-3);
    const auto status = proxy("GET", session).json();
    EXPECT_LE(status["buffered_duration"].get<double>(), 3.0 + 1e-3) << status.dump();

    // An acknowledgement makes room: the next fragment follows.
    const auto acknowledged =
        proxy("DELETE", session + "/segments",
              json{{"protocol_version", 1}, {"generation", 1}, {"sequence", held.front()["sequence"]}});
    // The request named the oldest held fragment by its sequence number, along with the generation
    // the session was opened with.
    EXPECT_EQ(acknowledged.status, 200) << acknowledged.body;
    // Waits for more fragments than were held before, which shows that production has resumed.
    ASSERT_TRUE(test::eventually_is(
        read_events, [&](const std::vector<json>& seen) { return segments_in(seen).size() > held.size(); },
        LONG_WAIT));
    // Goes over the complete history once more, including the time after the acknowledgement: the
    // limit must hold in every reported state.
    for (const auto& event : events) {
      if (event["type"] == "buffer_state") {
        EXPECT_LE(event["buffered_duration"].get<double>(), 3.0 + 1e-3) << event.dump();
      }
    }
    // Closes the session, naming the generation it was opened with, before another one is
    // requested.
    EXPECT_EQ(proxy("DELETE", session + "?expected_generation=1").status, 200);

    // One changed byte after naming it, and the snapshot is refused.
    write_file(snapshot, std::string("V") + std::string(PASS_THROUGH_GRAPH).substr(1));
    // Restores the same mode as before, so that the changed content is the one difference the
    // sidecar can object to.
    fs::permissions(snapshot, fs::perms::owner_read | fs::perms::owner_write);
    // The file now begins with "Video_in" instead of "video_in": the length is the same but the
    // hash is not, and the request still carries the old one.
    const auto refused = proxy("POST", "/svp/sessions", open);
    EXPECT_EQ(refused.status, 503);
    // Sessions report errors as an object with a code and a message, where the other add-ons'
    // refusals in these tests have a plain text in "detail".
    EXPECT_EQ(refused.json(),
              (json{{"detail",
                     {{"code", "processor_unavailable"}, {"message", "SVP Manager snapshot hash does not match"}}}}));
  }

  // Comes last because it posts to the stop route, which would disturb a stream or session still
  // in use.
  check_only_the_program_gets_in(18008, "/svp/stop");
}

}  // namespace
}  // namespace quillmarsh
