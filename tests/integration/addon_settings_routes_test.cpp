// The add-on sections of Settings through the real server: for each route a
// table of (stored settings.json, request) -> (status, answer, settings.json
// afterwards, byte for byte); the body refusals and wrong methods; callers
// from other machines; the installs of the cast service and the age detector
// against a stand-in package index; and the Auto Tagger's restart for new
// settings with fixture sidecars. Tests that start sidecars on the
// catalogue's fixed ports carry "SidecarPorts" in their suite's name.
#include "support/addon_fixture.h"
#include "support/addon_status_watcher.h"
#include "support/addon_manager_rig.h"
#include "support/eventually.h"
#include "support/package_index.h"
#include "support/test_server.h"

#include "addons/manager.h"
#include "addons/status.h"
#include "server/middleware/access_control.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Routes that read a JSON body demand this content type. The refusal test below sends text/plain
// instead and gets 415.
const test::Headers JSON_BODY{{"Content-Type", "application/json"}};
// The answer to a write when settings.json holds valid JSON of another kind, such as an array.
constexpr const char* NOT_AN_OBJECT = R"({"detail":"Settings file is not a JSON object"})";
// Only the fixed start of the refusal. The reason that follows it is not compared, so rows with
// this text set `prefix`.
constexpr const char* BAD_RECORD = "Failed to deserialize the JSON body into the target type: ";

// The sections' defaults, as the answers carry them (keys sorted).
constexpr const char* TAGGER_DEFAULTS =
    R"({"character_threshold":0.75,"device":"auto","general_threshold":0.35,"model":"vit-v3"})";
// The pieces join into one string without any space, because answers are compared byte for byte.
// There is no "temperature" among the defaults: it appears in an answer only after a caller has
// set it, which is why the rows add it with over().
constexpr const char* WHISPER_DEFAULTS =
    R"({"auto_generate":false,"beam_size":8,"cache_subtitles":true,"chunk_duration":30,"compute_type":"auto",)"
    R"("device":"auto","enabled":false,"language":"ja","model_size":"medium","subtitle_bg_opacity":0.75,)"
    R"("subtitle_color":"#ffffff","subtitle_font":"Trebuchet MS","subtitle_font_size":1.3,)"
    R"("subtitle_outline_color":"#000000","subtitle_style":"outline","suppress_nst":true,"task":"translate",)"
    R"("vad_filter":true})";
// "target_bitrate" has no default, and the three custom members default to null, which the routes
// keep apart from an empty string.
constexpr const char* SVP_DEFAULTS =
    R"({"artifact_masking":100,"custom_analyse":null,"custom_smooth":null,"custom_super":null,"enabled":false,)"
    R"("frame_interpolation":2,"preset":"balanced","shader":23,"target_fps":60,"use_nvof":true})";
// Only reads carry the presets. The answer to a write has the settings alone.
constexpr const char* SVP_PRESETS =
    R"({"animation":{"description":"Optimized for animated content","name":"Animation"},)"
    R"("balanced":{"description":"Good quality/performance balance","name":"Balanced"},)"
    R"("fast":{"description":"Low quality, minimal GPU usage","name":"Fast"},)"
    R"("film":{"description":"Optimized for live-action film","name":"Film"},)"
    R"("max":{"description":"Best quality, maximum GPU usage","name":"Maximum"},)"
    R"("quality":{"description":"High quality, more GPU usage","name":"Quality"}})";
// What a read adds while nothing is installed. It is computed for each answer and takes the place
// of a stored member named "status".
constexpr const char* WHISPER_STATUS = R"({"faster_whisper_installed":false,"installed":false,"running":false})";
constexpr const char* SVP_STATUS = R"({"installed":false,"ready":false,"running":false})";

// Binary mode, so that no line ending is translated before the comparison. A missing file reads as
// an empty string.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// `defaults` with `members` laid over it, as compact JSON text.
std::string over(const char* defaults, const json& members) {
  // Relies on the JSON library keeping object keys sorted, as the answers do. For instance,
  // over(TAGGER_DEFAULTS, {{"device", "cpu"}}) gives the default text with "cpu" in place of
  // "auto" and everything else in the same position.
  json merged = json::parse(defaults);
  // Replaces whole values and does not merge nested objects. A key missing from the defaults is
  // added at its sorted place, as happens with "temperature" and "status".
  for (const auto& [key, value] : members.items()) merged[key] = value;
  return merged.dump();
}

// The settings file as the store writes `document` (sorted, indented by two).
std::string written(const std::string& document) { return json::parse(document).dump(2); }

// One row: the stored file (nothing: none), the request, and what must come
// of it. `answer` is the body's exact text (a prefix when `prefix`); `after`
// the file's document afterwards (nothing: the stored bytes, untouched).
struct Row {
  const char* name;
  // Written as given, so it need not be in the store's own layout. The rows use compact text on
  // purpose: a needless rewrite would indent it and show up as a difference.
  std::optional<std::string> stored;
  const char* method;
  const char* target;
  // When empty, the request goes out without the JSON content type as well.
  std::string body;
  int status;
  std::string answer;
  // Left at its default in rows for reads and refusals, which then demand that the file did not
  // change at all.
  std::optional<std::string> after = std::nullopt;
  bool prefix = false;
};

const std::optional<std::string> NO_FILE = std::nullopt;
// Valid JSON that is not an object. Reads answer as if there were no file, while writes are
// refused with 500, so the unexpected content is never overwritten.
const std::string NOT_OBJECT_FILE = "[1]";

// One server serves all rows of a table. What keeps the rows independent is store(), which puts
// the file and the server's view of it back before each request. run() then sends the request and
// checks the status, the body and the file on disk, in that order.
class AddonSettingsRoutes : public ::testing::Test {
 protected:
  fs::path file() const { return server_.data_dir() / "settings.json"; }

  void store(const std::optional<std::string>& bytes) {
    // The temporary stream below is destroyed at the end of its statement, so the bytes are
    // flushed and the file closed before the reload.
    if (bytes)
      std::ofstream(file(), std::ios::binary | std::ios::trunc) << *bytes;
    else
      fs::remove(file());
    // The file was changed behind the back of the running server. Without a reload it could answer
    // from what the previous row left in memory.
    server_.state().settings->reload();
  }

  void run(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      // Puts the row's name and request into every failure message, since all rows share the same
      // assertions.
      SCOPED_TRACE(fmt::format("{}: {} {} {}", row.name, row.method, row.target, row.body));
      store(row.stored);
      const auto answer = server_.request(row.method, row.target, row.body.empty() ? test::Headers{} : JSON_BODY,
                                          row.body);
      // Not fatal, so one wrong row does not hide the results of those after it.
      EXPECT_EQ(answer.status, row.status) << answer.body;
      if (row.prefix)
        EXPECT_TRUE(answer.body.starts_with(row.answer)) << answer.body;
      else
        EXPECT_EQ(answer.body, row.answer);
      // Three outcomes: a document that must now be stored in the store's layout, a file that must
      // be byte for byte as it was, or no file at all.
      if (row.after) {
        EXPECT_EQ(read_bytes(file()), written(*row.after));
      } else if (row.stored) {
        EXPECT_EQ(read_bytes(file()), *row.stored);
      } else {
        // Neither a read nor a refused write may create the file.
        EXPECT_FALSE(fs::exists(file()));
      }
    }
  }

  test::TestServer server_;
};

TEST_F(AddonSettingsRoutes, AutoTaggerChecksInOrderClampsTheThresholdsAndStoresTheRest) {
  const std::string unchanged = TAGGER_DEFAULTS;
  // Holds a member outside the section and a device that is not the default, to show that a write
  // keeps both.
  const std::string tagger_file = R"({"library_uuid":"u","auto_tagger":{"device":"cpu"}})";
  // Thresholds are clamped to 0..1 and not refused: 1.5 is stored as 1.0, -2 as 0.0, and the
  // integer 1 as 1.0. Only members that were sent reach the file; defaults are filled in for the
  // answer. An unknown member refuses the whole request, so the valid model sent beside it is not
  // stored. Model is checked before device, as the row with two bad values shows. A section that
  // is not an object is replaced by the first write.
  run({
      {"fresh", NO_FILE, "GET", "/api/settings/auto-tagger", "", 200, TAGGER_DEFAULTS},
      {"clamped", NO_FILE, "POST", "/api/settings/auto-tagger", R"({"general_threshold":1.5,"character_threshold":-2})",
       200, R"({"character_threshold":0.0,"device":"auto","general_threshold":1.0,"model":"vit-v3"})",
       R"({"auto_tagger":{"character_threshold":0.0,"general_threshold":1.0}})"},
      {"integer one", NO_FILE, "POST", "/api/settings/auto-tagger", R"({"general_threshold":1})", 200,
       over(TAGGER_DEFAULTS, {{"general_threshold", 1.0}}), R"({"auto_tagger":{"general_threshold":1.0}})"},
      {"unknown member", tagger_file, "POST", "/api/settings/auto-tagger", R"({"model":"swinv2-v3","extra":[1]})", 400,
       R"({"detail":"Unknown setting: auto_tagger.extra"})"},
      {"known members", tagger_file, "POST", "/api/settings/auto-tagger", R"({"model":"swinv2-v3"})", 200,
       over(TAGGER_DEFAULTS, {{"device", "cpu"}, {"model", "swinv2-v3"}}),
       R"({"library_uuid":"u","auto_tagger":{"device":"cpu","model":"swinv2-v3"}})"},
      {"stored read", tagger_file, "GET", "/api/settings/auto-tagger", "", 200,
       over(TAGGER_DEFAULTS, {{"device", "cpu"}})},
      {"not an object", NO_FILE, "POST", "/api/settings/auto-tagger", "[]", 400,
       R"({"detail":"Auto Tagger settings must be an object"})"},
      {"model case", NO_FILE, "POST", "/api/settings/auto-tagger", R"({"model":"VIT-V3"})", 400,
       R"({"detail":"Invalid Auto Tagger model 'VIT-V3'. Must be one of: vit-v3, eva02-large-v3, swinv2-v3"})"},
      {"device", NO_FILE, "POST", "/api/settings/auto-tagger", R"({"device":"gpu"})", 400,
       R"({"detail":"Invalid Auto Tagger device 'gpu'. Must be one of: auto, cuda, cpu"})"},
      {"model before device", NO_FILE, "POST", "/api/settings/auto-tagger", R"({"model":"bad","device":"bad"})", 400,
       R"({"detail":"Invalid Auto Tagger model 'bad'. Must be one of: vit-v3, eva02-large-v3, swinv2-v3"})"},
      {"threshold text", NO_FILE, "POST", "/api/settings/auto-tagger", R"({"general_threshold":"0.4"})", 400,
       R"({"detail":"general_threshold must be a number"})"},
      {"threshold null", NO_FILE, "POST", "/api/settings/auto-tagger", R"({"character_threshold":null})", 400,
       R"({"detail":"character_threshold must be a number"})"},
      {"model number", NO_FILE, "POST", "/api/settings/auto-tagger", R"({"model":5})", 400,
       R"({"detail":"model must be a string"})"},
      {"section false", R"({"auto_tagger":false})", "POST", "/api/settings/auto-tagger", R"({"device":"cuda"})", 200,
       over(TAGGER_DEFAULTS, {{"device", "cuda"}}), R"({"auto_tagger":{"device":"cuda"}})"},
      {"unreadable read", NOT_OBJECT_FILE, "GET", "/api/settings/auto-tagger", "", 200, unchanged},
      {"unreadable write", NOT_OBJECT_FILE, "POST", "/api/settings/auto-tagger", R"({"device":"cpu"})", 500,
       NOT_AN_OBJECT},
  });
}

TEST_F(AddonSettingsRoutes, WhisperChecksFourListsClampsTheTemperatureAndAnswersItsStatus) {
  // Reads add the live status to the settings, whereas the answers to writes leave it out.
  const std::string fresh = over(WHISPER_DEFAULTS, {{"status", json::parse(WHISPER_STATUS)}});
  // Carries a stored member named "status" to show the difference: a read covers it with the live
  // state, a write answers it as stored.
  const std::string stored = R"({"library_uuid":"u","whisper":{"beam_size":4,"status":"x"}})";
  // Builds the text through the JSON library, so the quotes and escapes match those of the
  // server's answer.
  const auto refused = [](const char* text) { return json{{"detail", text}}.dump(); };
  // Temperature is clamped to 0..1, so 1.5 becomes 1.0 and -0.2 becomes 0.0, but a text is
  // refused. The listed members are checked in a fixed order whatever the body's order: a request
  // with a bad device, task and model size is refused for its model size, and one with a bad task
  // and device for its task. An empty object succeeds without rewriting the file. A stored section
  // that is not an object is read back as it stands, with no defaults and no status.
  run({
      {"fresh", NO_FILE, "GET", "/api/settings/whisper", "", 200, fresh},
      {"temperature and empty language", NO_FILE, "POST", "/api/settings/whisper",
       R"({"temperature":1.5,"language":""})", 200, over(WHISPER_DEFAULTS, {{"language", ""}, {"temperature", 1.0}}),
       R"({"whisper":{"language":"","temperature":1.0}})"},
      {"temperature below", NO_FILE, "POST", "/api/settings/whisper", R"({"temperature":-0.2})", 200,
       over(WHISPER_DEFAULTS, {{"temperature", 0.0}}), R"({"whisper":{"temperature":0.0}})"},
      {"temperature zero", NO_FILE, "POST", "/api/settings/whisper", R"({"temperature":0})", 200,
       over(WHISPER_DEFAULTS, {{"temperature", 0.0}}), R"({"whisper":{"temperature":0.0}})"},
      {"temperature kept", NO_FILE, "POST", "/api/settings/whisper", R"({"temperature":0.4})", 200,
       over(WHISPER_DEFAULTS, {{"temperature", 0.4}}), R"({"whisper":{"temperature":0.4}})"},
      {"temperature text", NO_FILE, "POST", "/api/settings/whisper", R"({"temperature":"0.4"})", 400,
       R"({"detail":"temperature must be a number"})"},
      {"listed values", NO_FILE, "POST", "/api/settings/whisper",
       R"({"model_size":"large-v3","task":"transcribe","device":"cuda","compute_type":"int8_float16"})", 200,
       over(WHISPER_DEFAULTS,
            {{"model_size", "large-v3"}, {"task", "transcribe"}, {"device", "cuda"}, {"compute_type", "int8_float16"}}),
       R"({"whisper":{"compute_type":"int8_float16","device":"cuda","model_size":"large-v3","task":"transcribe"}})"},
      {"model size", NO_FILE, "POST", "/api/settings/whisper", R"({"model_size":"large"})", 400,
       refused("Invalid model_size 'large'. Must be one of: tiny, base, small, medium, large-v2, large-v3")},
      {"model size case", NO_FILE, "POST", "/api/settings/whisper", R"({"model_size":"Medium"})", 400,
       refused("Invalid model_size 'Medium'. Must be one of: tiny, base, small, medium, large-v2, large-v3")},
      {"model size first", NO_FILE, "POST", "/api/settings/whisper",
       R"({"device":"gpu","task":"x","model_size":"huge"})", 400,
       refused("Invalid model_size 'huge'. Must be one of: tiny, base, small, medium, large-v2, large-v3")},
      {"task before device", NO_FILE, "POST", "/api/settings/whisper", R"({"task":"translation","device":"gpu"})",
       400, refused("Invalid task 'translation'. Must be one of: transcribe, translate")},
      {"device", NO_FILE, "POST", "/api/settings/whisper", R"({"device":"gpu"})", 400,
       refused("Invalid device 'gpu'. Must be one of: cpu, cuda, auto")},
      {"compute type", NO_FILE, "POST", "/api/settings/whisper", R"({"compute_type":"int16"})", 400,
       refused("Invalid compute_type 'int16'. Must be one of: float16, float32, int8, int8_float16, auto")},
      {"model size number", NO_FILE, "POST", "/api/settings/whisper", R"({"model_size":3})", 400,
       R"({"detail":"model_size must be a string"})"},
      {"empty object", stored, "POST", "/api/settings/whisper", "{}", 200,
       over(WHISPER_DEFAULTS, {{"beam_size", 4}, {"status", "x"}})},
      {"stored status replaced", stored, "GET", "/api/settings/whisper", "", 200,
       over(WHISPER_DEFAULTS, {{"beam_size", 4}, {"status", json::parse(WHISPER_STATUS)}})},
      {"array body", NO_FILE, "POST", "/api/settings/whisper", "[1]", 400, R"({"detail":"Whisper settings must be an object"})"},
      {"null body", R"({"whisper":{"beam_size":4}})", "POST", "/api/settings/whisper", "null", 400,
       R"({"detail":"Whisper settings must be an object"})"},
      {"array read", R"({"whisper":[1]})", "GET", "/api/settings/whisper", "", 200, "[1]"},
      {"section false read", R"({"whisper":false})", "GET", "/api/settings/whisper", "", 200, "false"},
      {"unreadable read", NOT_OBJECT_FILE, "GET", "/api/settings/whisper", "", 200, fresh},
      {"unreadable write", NOT_OBJECT_FILE, "POST", "/api/settings/whisper", R"({"language":"en"})", 500,
       NOT_AN_OBJECT},
  });
}

TEST_F(AddonSettingsRoutes, SvpChecksTheShaderClampsTheFrameRateAndAnswersItsPresetsAndStatus) {
  // Both live members belong to reads only. A stored value under either name is covered by them,
  // as the "stored live names" row shows.
  const std::string fresh =
      over(SVP_DEFAULTS, {{"presets", json::parse(SVP_PRESETS)}, {"status", json::parse(SVP_STATUS)}});
  // The frame rate of 30 differs from the default of 60, so a row can tell a kept value from one
  // filled in.
  const std::string stored = R"({"library_uuid":"u","svp":{"custom_super":"{gpu:1}","target_fps":30}})";
  const std::string shader_refusal = R"({"detail":"Invalid shader 3. Must be one of: 1, 2, 11, 13, 21, 23"})";
  // The frame rate is clamped to 15..144, so 200 gives 144, and 10 and -5 both give 15. A fraction
  // such as 59.94 is refused and not rounded. The shader must be one of a list, so a wrong one is
  // refused, and 23.0 fails although it equals a listed value, because it is not an integer. A bad
  // shader also keeps the frame rate sent with it from being stored. Null and the empty string are
  // both stored as sent, and "target_bitrate" is accepted although it has no default.
  run({
      {"fresh", NO_FILE, "GET", "/api/settings/svp", "", 200, fresh},
      {"above", NO_FILE, "POST", "/api/settings/svp", R"({"target_fps":200})", 200,
       over(SVP_DEFAULTS, {{"target_fps", 144}}), R"({"svp":{"target_fps":144}})"},
      {"below", NO_FILE, "POST", "/api/settings/svp", R"({"target_fps":10})", 200,
       over(SVP_DEFAULTS, {{"target_fps", 15}}), R"({"svp":{"target_fps":15}})"},
      {"negative", NO_FILE, "POST", "/api/settings/svp", R"({"target_fps":-5})", 200,
       over(SVP_DEFAULTS, {{"target_fps", 15}}), R"({"svp":{"target_fps":15}})"},
      {"inside", NO_FILE, "POST", "/api/settings/svp", R"({"target_fps":60})", 200, SVP_DEFAULTS,
       R"({"svp":{"target_fps":60}})"},
      {"fraction", NO_FILE, "POST", "/api/settings/svp", R"({"target_fps":59.94})", 400,
       R"({"detail":"target_fps must be an integer"})"},
      {"text rate", NO_FILE, "POST", "/api/settings/svp", R"({"target_fps":"60"})", 400,
       R"({"detail":"target_fps must be an integer"})"},
      {"allowed shader", NO_FILE, "POST", "/api/settings/svp", R"({"shader":13})", 200,
       over(SVP_DEFAULTS, {{"shader", 13}}), R"({"svp":{"shader":13}})"},
      {"shader", stored, "POST", "/api/settings/svp", R"({"shader":3})", 400, shader_refusal},
      {"negative shader", NO_FILE, "POST", "/api/settings/svp", R"({"shader":-1})", 400,
       R"({"detail":"Invalid shader -1. Must be one of: 1, 2, 11, 13, 21, 23"})"},
      {"shader with rate", stored, "POST", "/api/settings/svp", R"({"shader":3,"target_fps":200})", 400,
       shader_refusal},
      {"fraction shader", NO_FILE, "POST", "/api/settings/svp", R"({"shader":23.0})", 400,
       R"({"detail":"shader must be an integer"})"},
      {"text shader", NO_FILE, "POST", "/api/settings/svp", R"({"shader":"23"})", 400,
       R"({"detail":"shader must be an integer"})"},
      {"custom strings", stored, "POST", "/api/settings/svp",
       R"({"custom_super":null,"custom_analyse":"","target_bitrate":"8M"})", 200,
       over(SVP_DEFAULTS, {{"custom_analyse", ""}, {"target_bitrate", "8M"}, {"target_fps", 30}}),
       R"({"library_uuid":"u","svp":{"custom_analyse":"","custom_super":null,"target_bitrate":"8M","target_fps":30}})"},
      {"stored read", stored, "GET", "/api/settings/svp", "", 200,
       over(SVP_DEFAULTS, {{"custom_super", "{gpu:1}"},
                           {"target_fps", 30},
                           {"presets", json::parse(SVP_PRESETS)},
                           {"status", json::parse(SVP_STATUS)}})},
      {"stored live names", R"({"svp":{"status":"x","presets":[1]}})", "GET", "/api/settings/svp", "", 200, fresh},
      {"section false", R"({"svp":false})", "GET", "/api/settings/svp", "", 200, "false"},
      {"over a false section", R"({"svp":false})", "POST", "/api/settings/svp", R"({"target_fps":200})", 200,
       over(SVP_DEFAULTS, {{"target_fps", 144}}), R"({"svp":{"target_fps":144}})"},
      {"number body", NO_FILE, "POST", "/api/settings/svp", "5", 400, R"({"detail":"SVP settings must be an object"})"},
      {"unreadable read", NOT_OBJECT_FILE, "GET", "/api/settings/svp", "", 200, fresh},
      {"unreadable write", NOT_OBJECT_FILE, "POST", "/api/settings/svp", R"({"target_fps":60})", 500, NOT_AN_OBJECT},
  });
}

TEST_F(AddonSettingsRoutes, CastStoresItsSwitchAndAnswersTheServicesLiveState) {
  // Begins after "enabled" in the sorted key order, so the rows only have to put the switch in
  // front of it. The installed and running flags appear twice, once directly and once inside
  // "status".
  const std::string live = R"("installed":false,"installing":false,"running":false,)"
                           R"("status":{"installed":false,"running":false})";
  // A write answers with the switch alone, a read adds the live state. The live names are refused
  // in a write, and where they are already in the file a read covers them with the real state. A
  // section stored as false is read as false, but writing an object over it replaces it.
  run({
      {"fresh", NO_FILE, "GET", "/api/settings/cast", "", 200, "{\"enabled\":true," + live + "}"},
      {"off", NO_FILE, "POST", "/api/settings/cast", R"({"enabled":false})", 200, R"({"enabled":false})",
       R"({"cast":{"enabled":false}})"},
      {"off read", R"({"cast":{"enabled":false}})", "GET", "/api/settings/cast", "", 200,
       "{\"enabled\":false," + live + "}"},
      {"a live name refused", NO_FILE, "POST", "/api/settings/cast", R"({"running":true})", 400,
       R"({"detail":"Unknown setting: cast.running"})"},
      {"a live name read", R"({"cast":{"running":true,"status":"x","installing":true}})", "GET",
       "/api/settings/cast", "", 200, "{\"enabled\":true," + live + "}"},
      {"false body", R"({"library_uuid":"u","cast":{"enabled":true}})", "POST", "/api/settings/cast", "false", 400,
       R"({"detail":"Cast settings must be an object"})"},
      {"false read", R"({"cast":false})", "GET", "/api/settings/cast", "", 200, "false"},
      {"object over false", R"({"cast":false})", "POST", "/api/settings/cast", R"({"enabled":true})", 200,
       R"({"enabled":true})", R"({"cast":{"enabled":true}})"},
      {"unreadable read", NOT_OBJECT_FILE, "GET", "/api/settings/cast", "", 200, "{\"enabled\":true," + live + "}"},
      {"unreadable write", NOT_OBJECT_FILE, "POST", "/api/settings/cast", R"({"enabled":false})", 500,
       NOT_AN_OBJECT},
  });
}

TEST_F(AddonSettingsRoutes, AgeDetectionStoresItsSwitchAndReportsTheDetector) {
  // The doubled braces are literal braces for the formatter, and a bool is printed as true or
  // false, which is also how JSON spells it.
  const auto status = [](bool enabled) {
    return fmt::format(R"({{"dependencies":{{}},"enabled":{},"installed":false,"installing":false,"running":false}})",
                       enabled);
  };
  // Has a second member in the section, which must survive a change of the switch.
  const std::string kept = R"({"library_uuid":"u","age_detection":{"enabled":false,"model":"m"}})";
  // This section is lenient on reading: a stored "yes", or a section that is just true, counts as
  // off. Writing is strict: the member must be there, be a boolean and come only once, otherwise
  // the answer is 422. An extra member such as "other" is ignored and not stored, where the cast
  // section would refuse an unknown name. Rows with 422 pass std::nullopt for `after` only to
  // reach `prefix` behind it.
  run({
      {"fresh", NO_FILE, "GET", "/api/settings/age-detection/status", "", 200, status(false)},
      {"on", NO_FILE, "POST", "/api/settings/age-detection/toggle", R"({"enabled":true})", 200,
       R"({"enabled":true,"success":true})", R"({"age_detection":{"enabled":true}})"},
      {"on read", R"({"age_detection":{"enabled":true}})", "GET", "/api/settings/age-detection/status", "", 200,
       status(true)},
      {"other members kept", kept, "POST", "/api/settings/age-detection/toggle", R"({"enabled":true,"other":1})", 200,
       R"({"enabled":true,"success":true})", R"({"library_uuid":"u","age_detection":{"enabled":true,"model":"m"}})"},
      {"not a boolean read", R"({"age_detection":{"enabled":"yes"}})", "GET", "/api/settings/age-detection/status",
       "", 200, status(false)},
      {"section true read", R"({"age_detection":true})", "GET", "/api/settings/age-detection/status", "", 200,
       status(false)},
      {"section true replaced", R"({"age_detection":true})", "POST", "/api/settings/age-detection/toggle",
       R"({"enabled":false})", 200, R"({"enabled":false,"success":true})", R"({"age_detection":{"enabled":false}})"},
      {"text", kept, "POST", "/api/settings/age-detection/toggle", R"({"enabled":"yes"})", 422, BAD_RECORD,
       std::nullopt, true},
      {"missing", kept, "POST", "/api/settings/age-detection/toggle", "{}", 422, BAD_RECORD, std::nullopt, true},
      {"twice", kept, "POST", "/api/settings/age-detection/toggle", R"({"enabled":true,"enabled":false})", 422,
       BAD_RECORD, std::nullopt, true},
      {"unreadable read", NOT_OBJECT_FILE, "GET", "/api/settings/age-detection/status", "", 200, status(false)},
      {"unreadable write", NOT_OBJECT_FILE, "POST", "/api/settings/age-detection/toggle", R"({"enabled":true})", 500,
       NOT_AN_OBJECT},
  });
}

TEST_F(AddonSettingsRoutes, BodiesThatDoNotDecodeAndOtherMethodsAreRefusedBeforeAnythingIsStored) {
  store(R"({"library_uuid":"u"})");
  // The one reference for the whole test: whatever is refused below, the file must still hold
  // these bytes.
  const std::string before = read_bytes(file());
  for (const char* target : {"/api/settings/svp", "/api/settings/whisper", "/api/settings/cast",
                             "/api/settings/auto-tagger", "/api/settings/age-detection/toggle"}) {
    SCOPED_TRACE(target);
    // The body would be valid JSON, so only the content type can be the cause of the refusal.
    const auto plain = server_.request("POST", target, {{"Content-Type", "text/plain"}}, R"({"enabled":true})");
    EXPECT_EQ(plain.status, 415);
    EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
    // Cut-off JSON gets 400. Well-formed JSON that does not fit the toggle's record gets 422 in
    // the table above.
    const auto broken = server_.request("POST", target, JSON_BODY, "{");
    EXPECT_EQ(broken.status, 400);
    EXPECT_TRUE(broken.body.starts_with("Failed to parse the request body as JSON: ")) << broken.body;
    EXPECT_EQ(read_bytes(file()), before);
  }
  struct Wrong {
    const char* method;
    const char* target;
  };
  // The path exists in each case and only the method is wrong, hence 405 and not 404. Each element
  // names its type because a range-for cannot deduce one from bare nested braces.
  for (const auto& [method, target] : {Wrong{"PUT", "/api/settings/whisper"}, Wrong{"GET", "/api/settings/cast/install"},
                                       Wrong{"DELETE", "/api/settings/svp"}, Wrong{"PATCH", "/api/settings/auto-tagger"},
                                       Wrong{"GET", "/api/settings/age-detection/toggle"},
                                       Wrong{"POST", "/api/settings/age-detection/status"},
                                       Wrong{"GET", "/api/settings/age-detection/install"}}) {
    EXPECT_EQ(server_.request(method, target, JSON_BODY, "{}").status, 405) << method << " " << target;
  }
  EXPECT_EQ(read_bytes(file()), before);
}

// Installed add-ons that do not run, as each section's live members say it.
TEST(AddonSettingsLiveState, InstalledButStoppedAddonsReadInstalledAndNotRunning) {
  // The environments are laid down before the server starts, and nothing starts a sidecar, so each
  // section must report installed without running.
  test::TestServer server(test::TestServer::Options{.prepare = [](const fs::path& data) {
    for (const char* id : {"whisper-subtitles", "svp", "cast", "age-detector"}) test::make_fixture_addon(data, id);
  }});
  EXPECT_EQ(server.request("GET", "/api/settings/whisper").json()["status"].dump(),
            R"({"faster_whisper_installed":true,"installed":true,"running":false})");
  // For this section being installed is not enough: "ready" stays false.
  EXPECT_EQ(server.request("GET", "/api/settings/svp").json()["status"].dump(),
            R"({"installed":true,"ready":false,"running":false})");
  // Read once and checked twice, because the cast section reports the same fact directly and
  // inside "status".
  const auto cast = server.request("GET", "/api/settings/cast").json();
  EXPECT_EQ(cast["status"].dump(), R"({"installed":true,"running":false})");
  EXPECT_EQ(cast["installed"], true);
  EXPECT_EQ(server.request("GET", "/api/settings/age-detection/status").body,
            R"({"dependencies":{},"enabled":false,"installed":true,"installing":false,"running":false})");
}

// What was stored is what a restarted program answers.
TEST(AddonSettingsRestart, TheSectionsReadTheSameAfterARestart) {
  // Declared outside the block, so that they outlive the first server and can be compared with the
  // second one's answers.
  std::string saved;
  json svp, whisper;
  {
    test::TestServer server;
    // Both writes send a value out of range, so the comparison also covers that the clamped value
    // was stored and not the one sent.
    ASSERT_EQ(server.request("POST", "/api/settings/svp", JSON_BODY, R"({"target_fps":200,"preset":"film"})").status,
              200);
    ASSERT_EQ(
        server.request("POST", "/api/settings/whisper", JSON_BODY, R"({"temperature":1.5,"language":""})").status,
        200);
    svp = server.request("GET", "/api/settings/svp").json();
    whisper = server.request("GET", "/api/settings/whisper").json();
    // Pins the real values (200 became 144, 1.5 became 1.0). Two servers that agreed on a wrong
    // answer would otherwise pass.
    EXPECT_EQ(svp["target_fps"], 144);
    EXPECT_EQ(whisper["temperature"], 1.0);
    // Taken inside the block, while the first server and its data directory can still be reached.
    saved = read_bytes(server.data_dir() / "settings.json");
  }
  // A new server with nothing but the saved bytes, so equal answers can only come from what the
  // file holds.
  test::TestServer again(test::TestServer::Options{.settings_json = saved});
  EXPECT_EQ(again.request("GET", "/api/settings/svp").json(), svp);
  EXPECT_EQ(again.request("GET", "/api/settings/whisper").json(), whisper);
}

// --- callers from other machines ---------------------------------------------

constexpr const char* LAN_SOURCE = "127.0.0.2";
// Access refusals carry their text under "error", while the routes' own refusals use "detail".
constexpr const char* LOCALHOST_ONLY = "This endpoint is only accessible from localhost";

// A writing token of an active local-network account.
std::string lan_token(test::TestServer& server) {
  // OR IGNORE lets the helper run more than once against the same server.
  server.state().libraries.primary()->pool().get()->exec(
      "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
      "VALUES (40, 'user40', 'x', 'local_network', 1)");
  // Repeats the row's id, name, level and writing right, and expires in an hour.
  server::middleware::access_control::Claims claims{
      40, "user40", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
  return encode_claims(claims, server.state().jwt_secret);
}

// Connections made from LAN_SOURCE are real loopback connections, but the peer mapping makes the
// server see them as 192.168.1.20. Without `settings` the server starts with no stored settings,
// which leaves local-network access at its default.
test::TestServer::Options lan_peer_options(std::optional<std::string> settings = std::nullopt) {
  return test::TestServer::Options{
      .settings_json = std::move(settings),
      // An installed cast service, so that an admitted install has nothing to download.
      .prepare = [](const fs::path& data) { test::make_fixture_addon(data, "cast"); },
      .peer_addresses = {{LAN_SOURCE, "192.168.1.20"}}};
}

TEST(AddonSettingsPeers, ALocalNetworkCallerReachesOnlyThePreferencesUnlessSettingsAreAllowed) {
  test::TestServer server(lan_peer_options());
  // One set of headers for all calls: the writer's token, plus the content type that the writing
  // routes need.
  const test::Headers lan{{"Authorization", "Bearer " + lan_token(server)}, {"Content-Type", "application/json"}};
  struct Call {
    const char* method;
    const char* target;
    const char* body;
    int status;
  };
  // The line runs between sections, not between reads and writes: SVP, Whisper and cast may be
  // read and changed, while the installs, age detection and the tagger are closed even for
  // reading. The token is the same in all calls, so a 403 is not caused by a missing login.
  const Call calls[] = {
      {"POST", "/api/settings/cast/install", "", 403},
      {"POST", "/api/settings/age-detection/install", "", 403},
      {"POST", "/api/settings/age-detection/toggle", R"({"enabled":true})", 403},
      {"GET", "/api/settings/age-detection/status", "", 403},
      {"GET", "/api/settings/auto-tagger", "", 403},
      {"POST", "/api/settings/auto-tagger", R"({"device":"cpu"})", 403},
      {"GET", "/api/settings/svp", "", 200},
      {"POST", "/api/settings/svp", R"({"target_fps":200})", 200},
      {"GET", "/api/settings/whisper", "", 200},
      {"POST", "/api/settings/whisper", R"({"language":"en"})", 200},
      {"GET", "/api/settings/cast", "", 200},
      {"POST", "/api/settings/cast", R"({"enabled":false})", 200},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(fmt::format("{} {}", call.method, call.target));
    // A fresh connection for each call, bound to the source address that the server maps to the
    // other machine.
    const auto answer = server.connect_from(LAN_SOURCE).request(call.method, call.target, lan, call.body);
    EXPECT_EQ(answer.status, call.status) << answer.body;
    if (call.status == 403) {
      EXPECT_EQ(answer.json()["error"], LOCALHOST_ONLY);
    }
  }
  // The add-on was installed before the first call and must still be just that: neither the
  // refused install nor the changed switch may have started or altered it.
  EXPECT_EQ(server.state().addon_manager->status("cast"),
            addons::manager::AddonStatus::of(addons::manager::AddonStatus::Kind::Installed));
}

TEST(AddonSettingsPeers, AllowedSettingsChangesLetALocalNetworkCallerInstall) {
  // The same caller and the same add-on as in the test above. The stored permission is what
  // differs.
  test::TestServer server(lan_peer_options(R"({"network":{"allow_settings_local_network":true}})"));
  const test::Headers lan{{"Authorization", "Bearer " + lan_token(server)}};
  const auto answer = server.connect_from(LAN_SOURCE).request("POST", "/api/settings/cast/install", lan);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The add-on is there already, and the answer reads the same as for a first install.
  EXPECT_EQ(answer.body, R"({"addon_id":"cast","message":"Cast addon installed successfully","status":"installed"})");
  // This read was refused with 403 above, so the permission opens more than the installs.
  EXPECT_EQ(server.connect_from(LAN_SOURCE).request("GET", "/api/settings/auto-tagger", lan).status, 200);
}

// --- installs ---------------------------------------------------------------------

constexpr const char* CAST_INSTALLED =
    R"({"addon_id":"cast","message":"Cast addon installed successfully","status":"installed"})";

// Asks the manager directly and not through a route. Plain states come back as a string such as
// "installed", a failure as an object with an "error" member.
json status_of(test::TestServer& server, const std::string& id) {
  return addons::manager::status_to_json(server.state().addon_manager->status(id));
}

TEST(AddonSettingsInstall, CastInstallsFromTheIndexAndASecondInstallAnswersTheSame) {
  // Set up before the server, so it is also destroyed after it and the index outlives any install
  // that the server runs.
  test::PipStand stand(test::packages_with(test::sidecar_base_packages(), test::catalogue_packages()));
  test::TestServer server;
  // The body is deliberately not JSON although the header says so. The install route takes no
  // settings from it, so it must not be refused the way the settings routes refuse a broken body.
  const auto installed = server.request("POST", "/api/settings/cast/install", JSON_BODY, "{not json");
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.body, CAST_INSTALLED);
  // The marker file is compared whole, including its final line break.
  EXPECT_EQ(read_bytes(server.data_dir() / "addons" / "cast" / "installed.json"), "{\"installed\":true}\n");
  const auto shown = server.request("GET", "/api/settings/cast").json();
  EXPECT_EQ(shown["installed"], true);
  EXPECT_EQ(shown["status"], (json{{"installed", true}, {"running", false}}));

  // A second install must succeed with the same answer, so a caller can repeat it without asking
  // for the state first.
  const auto again = server.request("POST", "/api/settings/cast/install");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, CAST_INSTALLED);
  EXPECT_EQ(status_of(server, "cast"), "installed");
}

TEST(AddonSettingsInstall, AnIndexWithoutPychromecastFailsWithPipsTextInTheRoutesWords) {
  // The index lacks just the named package, so pip gets as far as the add-on's own requirements
  // and fails there.
  test::PipStand stand(test::packages_with(test::sidecar_base_packages(), test::catalogue_packages({"pychromecast"})));
  test::TestServer server;
  const std::string prefix = "Failed to install cast addon: pip install failed: ";
  const auto answer = server.request("POST", "/api/settings/cast/install");
  ASSERT_EQ(answer.status, 500) << answer.body;
  const std::string detail = answer.json()["detail"];
  EXPECT_TRUE(detail.starts_with(prefix)) << detail;
  // Something from pip has to follow the fixed words, or the caller would learn only that the
  // install failed.
  EXPECT_GT(detail.size(), prefix.size());
  // The manager keeps the failure as the add-on's status, with its own words in front of the text
  // that the route answered.
  EXPECT_EQ(status_of(server, "cast"), (json{{"error", "Internal error: " + detail}}));
  EXPECT_EQ(server.request("GET", "/api/settings/cast").json()["installed"], false);
}

TEST(AddonSettingsInstall, TheAgeDetectorInstallsFromTheWheelsOfItsList) {
  // Three sets are joined, two at a time: the sidecar base, the catalogue's packages and the
  // tagger's runtime, since the detector needs wheels from the last one too.
  test::PipStand stand(test::packages_with(test::packages_with(test::sidecar_base_packages(), test::catalogue_packages()),
                               test::tagger_runtime_packages()));
  test::TestServer server;
  const auto answer = server.request("POST", "/api/settings/age-detection/install");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"addon_id":"age-detector","message":"Age detection addon installed successfully","status":"installed"})");
  // "dependencies" stays an empty object after the install as well. The installed flag is what
  // changes.
  EXPECT_EQ(server.request("GET", "/api/settings/age-detection/status").body,
            R"({"dependencies":{},"enabled":false,"installed":true,"installing":false,"running":false})");
}

TEST(AddonSettingsInstall, ASecondInstallWhileOneRunsGetsTheClaimsTextInTheRoutesWords) {
  // The base packages are enough, because the install is held at one of them and never gets to the
  // rest.
  test::PipStand stand(test::sidecar_base_packages());
  // Must be set before the install begins. The index then holds requests for this package open,
  // which keeps the install running for as long as the test needs.
  stand.index.stall("fastapi");
  test::TestServer server;
  // std::launch::async gives the request a thread of its own. A deferred call would not run until
  // get(), and the wait below would never see it.
  auto first = std::async(std::launch::async, [&] { return server.request("POST", "/api/settings/cast/install"); });
  // A held request proves that the install is under way and has its claim, which a fixed delay
  // could not.
  ASSERT_TRUE(test::eventually([&] { return stand.index.stalled_requests("fastapi") > 0; }, 60s));
  EXPECT_EQ(status_of(server, "cast"), "repairing");

  // Both routes end at the same claim. Only the settings route adds its own words before the
  // manager's text.
  for (const char* target : {"/api/settings/cast/install", "/api/addons/cast/install"}) {
    const auto second = server.request("POST", target);
    EXPECT_EQ(second.status, 500) << target;
    const std::string expected = std::string(target).starts_with("/api/settings")
                                     ? "Failed to install cast addon: Addon 'cast' is already changing state"
                                     : "Addon 'cast' is already changing state";
    EXPECT_EQ(second.json(), (json{{"detail", expected}})) << target;
  }
  // The refused attempts must leave the first install going.
  EXPECT_EQ(status_of(server, "cast"), "repairing");

  // Quitting ends the held install, which answers in the route's words.
  boost::asio::io_context io;
  // The coroutine makes no progress until the context runs, so run() has to come before get(). The
  // other way round, this thread would wait for work that only it can do.
  auto stopped = boost::asio::co_spawn(io, server.state().addon_manager->stop_all(), boost::asio::use_future);
  io.run();
  // Throws here if the shutdown failed, since the future hands on the coroutine's exception.
  stopped.get();
  const auto answer = first.get();
  EXPECT_EQ(answer.status, 500) << answer.body;
  const std::string detail = answer.json()["detail"];
  EXPECT_TRUE(detail.starts_with("Failed to install cast addon: ")) << detail;
  // Searched for and not compared whole, because other text may stand between the route's words
  // and the reason.
  EXPECT_NE(detail.find("Application shutdown is in progress"), std::string::npos) << detail;
}

TEST(AddonSettingsInstall, AClientThatHangsUpDoesNotStopTheInstall) {
  test::PipStand stand(test::packages_with(test::sidecar_base_packages(), test::catalogue_packages()));
  test::TestServer server;
  auto client = server.connect();
  // Written raw, so that the test can leave without waiting for an answer. The zero length marks
  // the request as complete.
  client.write_raw(fmt::format("POST /api/settings/cast/install HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                               "Content-Length: 0\r\n\r\n",
                               server.port()));
  // Wait until the install has begun. If the client closed earlier, the test could not tell an
  // install that went on from one that never started.
  ASSERT_TRUE(test::eventually([&] { return status_of(server, "cast") == "repairing"; }, 30s));
  client.close();
  // Nobody is left to receive an answer, so the manager's status is the only sign that the work
  // was finished. The long limit leaves time for a real pip run.
  ASSERT_TRUE(test::eventually_is([&] { return status_of(server, "cast"); },
                                  [](const json& status) { return status == "installed"; }, 180s));
  EXPECT_EQ(read_bytes(server.data_dir() / "addons" / "cast" / "installed.json"), "{\"installed\":true}\n");
}

// --- with sidecars on the catalogue's ports -------------------------------------

constexpr std::uint16_t TAGGER_PORT = 18001;
// The ports are given directly so that the tests can talk to a sidecar without the server in
// between.
constexpr std::uint16_t CAST_PORT = 18006;

// Goes past the server, straight to the sidecar. The fixture answers with its process id and
// environment, which is how the tests tell a new process from the old one and see the settings it
// was started with.
json health(std::uint16_t port) { return test::http_request(port, "GET", "/health").json(); }

// Reads what the manager has stored on disk for the add-on. A missing file reads as empty text,
// and parsing that throws, so the test fails and does not go on with a default.
json state_json(const test::TestServer& server, const std::string& id) {
  return json::parse(read_bytes(server.data_dir() / "addons" / id / "state.json"));
}

TEST(AddonSettingsSidecarPorts, AnInstallOfTheRunningCastServiceEndsWithItRunningAgain) {
  test::TestServer server(test::TestServer::Options{
      .prepare = [](const fs::path& data) { test::make_fixture_addon(data, "cast"); }});
  ASSERT_EQ(server.request("POST", "/api/addons/cast/start").status, 200);
  // Kept to show later that the process was replaced and not merely left running.
  const auto before = health(CAST_PORT)["pid"].get<pid_t>();

  // Created before the request and finished after it, so that it also sees states that last only a
  // moment during the install.
  test::AddonStatusWatcher watcher(server.port(), "cast");
  const auto answer = server.request("POST", "/api/settings/cast/install");
  const auto seen = watcher.finish();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, CAST_INSTALLED);
  EXPECT_EQ(status_of(server, "cast"), "running");
  // Stopped under the run's claim, never by a user's stop, and never shown idle
  // between the install and the start that follows it.
  EXPECT_FALSE(seen.contains("\"stopping\"")) << ::testing::PrintToString(seen);
  // The collected states are JSON texts, so the quotes are part of what is searched for and
  // "installed" cannot match inside a longer text.
  EXPECT_FALSE(seen.contains("\"installed\"")) << ::testing::PrintToString(seen);
  // A different id means a new process, and the next check makes sure that the old one has gone.
  EXPECT_NE(health(CAST_PORT)["pid"].get<pid_t>(), before);
  EXPECT_FALSE(test::process_alive(before));
  EXPECT_EQ(server.request("GET", "/api/settings/cast").json()["running"], true);
  // The stop inside the install must not be recorded as the user switching the add-on off.
  EXPECT_EQ(state_json(server, "cast")["enabled"], true);
  // No fixture class cleans up after this test, so it gives the port back itself.
  ASSERT_EQ(server.request("POST", "/api/addons/cast/stop").status, 200);
}

// Gives each test a tagger that is installed but not started. Whether it runs when settings are
// saved is what the tests vary, so starting it is left to them.
class AddonSettingsTaggerSidecarPorts : public ::testing::Test {
 protected:
  AddonSettingsTaggerSidecarPorts()
      : server_(test::TestServer::Options{.prepare = [](const fs::path& data) { test::make_fixture_tagger(data); }}) {}
  // The destructor's body runs before server_ is destroyed, so the server can still answer. The
  // result is ignored, since the tagger may not be running by then.
  ~AddonSettingsTaggerSidecarPorts() override { server_.request("POST", "/api/addons/auto-tagger/stop"); }

  test::HttpResponse save(const std::string& body) {
    return server_.request("POST", "/api/settings/auto-tagger", JSON_BODY, body);
  }
  fs::path addon() const { return server_.data_dir() / "addons" / "auto-tagger"; }

  test::TestServer server_;
};

TEST_F(AddonSettingsTaggerSidecarPorts, SavingRestartsARunningTaggerWithTheNewSettings) {
  const auto started = server_.request("POST", "/api/addons/auto-tagger/start");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto first = health(TAGGER_PORT);
  // The sidecar gets its settings through its environment, which is fixed when the process starts.
  // That is why new settings need a restart. Nothing has been saved yet, so this is the default
  // model.
  EXPECT_EQ(first["environment"]["TAGGER_MODEL"], "vit-v3");

  test::AddonStatusWatcher watcher(server_.port(), "auto-tagger");
  // Changes the model and sends a threshold out of range, so that the checks below can follow the
  // clamped value into the new process.
  const auto answer = save(R"({"model":"eva02-large-v3","general_threshold":1.5})");
  const auto seen = watcher.finish();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"character_threshold":0.75,"device":"auto","general_threshold":1.0,"model":"eva02-large-v3"})");
  // The answer came once the new sidecar answered its health probe.
  const auto now = health(TAGGER_PORT);
  EXPECT_NE(now["pid"], first["pid"]);
  EXPECT_FALSE(test::process_alive(first["pid"].get<pid_t>()));
  EXPECT_EQ(now["environment"]["TAGGER_MODEL"], "eva02-large-v3");
  // 1.5 was clamped to 1.0, and in the environment that number is written without a fraction.
  EXPECT_EQ(now["environment"]["TAGGER_THRESHOLD"], "1");
  // The directory follows the chosen model, so a restart that changed only the name would be
  // caught here.
  EXPECT_EQ(now["environment"]["TAGGER_MODEL_DIR"],
            (server_.data_dir() / "models" / "tagger" / "eva02-large-v3").string());
  // Stopped under the restart's claim, never by a user's stop, and never shown
  // idle before the new start.
  EXPECT_FALSE(seen.contains("\"stopping\"")) << ::testing::PrintToString(seen);
  EXPECT_FALSE(seen.contains("\"installed\"")) << ::testing::PrintToString(seen);
  EXPECT_EQ(status_of(server_, "auto-tagger"), "running");
  // The restart stopped the old process, yet the add-on still counts as switched on.
  EXPECT_EQ(state_json(server_, "auto-tagger")["enabled"], true);
}

TEST_F(AddonSettingsTaggerSidecarPorts, SavingWhileTheTaggerIsStoppedStartsNothing) {
  const auto answer = save(R"({"device":"cpu"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json::parse(answer.body)["device"], "cpu");
  // The settings are saved, but the save must not start a tagger that the user has left stopped.
  EXPECT_EQ(status_of(server_, "auto-tagger"), "installed");
  // Looks for processes by their working directory, which would also find a sidecar that the
  // manager does not report.
  EXPECT_TRUE(test::processes_working_in(addon()).empty());
}

TEST_F(AddonSettingsTaggerSidecarPorts, AFailedRestartAnswersTheStartsTextAndLeavesTheTaggerSwitchedOn) {
  ASSERT_EQ(server_.request("POST", "/api/addons/auto-tagger/start").status, 200);
  // Set after the first start, so the running sidecar is not affected and only the one that the
  // restart spawns exits with code 3.
  test::set_fixture_behaviour(server_.data_dir(), "auto-tagger", {{"exit_code", 3}});

  const auto answer = save(R"({"character_threshold":0.5})");
  ASSERT_EQ(answer.status, 500) << answer.body;
  const std::string detail = answer.json()["detail"];
  // The exit code of the new process must reach the caller, who otherwise could not tell why the
  // save answered 500.
  EXPECT_NE(detail.find("exit status: 3"), std::string::npos) << detail;
  // Written although the restart failed.
  EXPECT_EQ(server_.request("GET", "/api/settings/auto-tagger").json()["character_threshold"], 0.5);
  const auto status = status_of(server_, "auto-tagger");
  // Fatal, because a plain state is a string and the lookup of "error" in the next line would
  // throw on it.
  ASSERT_TRUE(status.is_object() && status.contains("error")) << status;
  EXPECT_NE(status["error"].get<std::string>().find("exit status: 3"), std::string::npos) << status;
  // Nobody switched it off: the next program start tries it again.
  EXPECT_EQ(state_json(server_, "auto-tagger")["enabled"], true);
}

}  // namespace
}  // namespace quillmarsh
