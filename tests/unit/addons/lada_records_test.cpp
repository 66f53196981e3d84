// The LADA add-on's records: the strict readers of deployment.json,
// readiness.json and the runtime's probe report, their exact file forms, and
// the atomic replacement of readiness.json on real files.
#include "addons/lada/records.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>

namespace quillmarsh::addons::lada {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test::TempDir;

// These strings are initialised top to bottom, as namespace-scope objects of one file are. The
// digests and revisions must therefore stay above SAMPLE_DEPLOYMENT_FILE and MINIMAL_REPORT, which
// are built from them. The sample file spells both revisions out as literals, so a change here has
// to be repeated there.
const std::string UPSTREAM = "0123456789abcdef0123456789abcdef01234567";
const std::string MODELS = "fedcba9876543210fedcba9876543210fedcba98";
const std::string DIGEST_A = std::string(64, 'a');
const std::string DIGEST_B = std::string(64, 'b');
const std::string DIGEST_C = std::string(64, 'c');

// The value of a Read, or the test fails with its error text.
template <class T>
T value_of(const Read<T>& read) {
  // Read<T> holds either the value or a std::string with the error text, and the string
  // alternative is looked up by type.
  if (const std::string* error = std::get_if<std::string>(&read)) {
    ADD_FAILURE() << "unexpected error: " << *error;
    // ADD_FAILURE records the failure but does not leave the test, so something must still be
    // returned. T therefore has to be default-constructible, and later comparisons in the same
    // test may fail too.
    return T{};
  }
  return std::get<T>(read);
}

template <class T>
std::string error_of(const Read<T>& read) {
  // The placeholder in the success branch lets a caller compare against an expected error
  // directly: if a reader wrongly accepts a document, the test prints "<no error>" beside the text
  // it wanted.
  if (const std::string* error = std::get_if<std::string>(&read)) return *error;
  return "<no error>";
}

// The in-memory twin of SAMPLE_DEPLOYMENT_FILE. The exact-bytes test and the write test compare
// the two, so a new field or changed value has to go into both.
LadaDeployment sample_deployment() {
  LadaDeployment deployment;
  deployment.addon_version = "0.1.0";
  deployment.protocol_version = 1;
  deployment.upstream_revision = UPSTREAM;
  deployment.model_revision = MODELS;
  deployment.backend_compatibility.cuda = {"linux_x86_64_cuda", "cu128", 570};
  deployment.backend_compatibility.xpu = {"linux_x86_64_xpu", {"i915", "xe"}, true};
  deployment.selected_backend = LadaBackend::Cuda;
  deployment.selected_package = "linux_x86_64_cuda";
  // Inserted out of order: the file lists them ascending.
  deployment.artifact_sha256.emplace("model_bundle", DIGEST_C);
  deployment.artifact_sha256.emplace("linux_x86_64_cuda", DIGEST_B);
  deployment.artifact_sha256.emplace("linux_x86_64_common", DIGEST_A);
  // Neither path is created by these tests; both serve as plain text that has to survive writing
  // and reading.
  deployment.executable = "/data/addons/lada/runtime/bin/quillmarsh-lada-sidecar";
  deployment.probe_config = "/data/addons/lada/probe.json";
  return deployment;
}

// The exact file form: two-space indent, members in record order rather than alphabetical, and no
// newline after the last brace. Only the keys inside artifact_sha256 are sorted. The raw string is
// closed and reopened around each digest, so the quotes next to the splices belong to the JSON.
const std::string SAMPLE_DEPLOYMENT_FILE = R"({
  "addon_version": "0.1.0",
  "protocol_version": 1,
  "upstream_revision": "0123456789abcdef0123456789abcdef01234567",
  "model_revision": "fedcba9876543210fedcba9876543210fedcba98",
  "backend_compatibility": {
    "cuda": {
      "package": "linux_x86_64_cuda",
      "variant": "cu128",
      "minimum_driver_major": 570
    },
    "xpu": {
      "package": "linux_x86_64_xpu",
      "kernel_drivers": [
        "i915",
        "xe"
      ],
      "requires_render_node": true
    }
  },
  "selected_backend": "cuda",
  "selected_package": "linux_x86_64_cuda",
  "artifact_sha256": {
    "linux_x86_64_common": ")" + DIGEST_A + R"(",
    "linux_x86_64_cuda": ")" + DIGEST_B + R"(",
    "model_bundle": ")" + DIGEST_C + R"("
  },
  "executable": "/data/addons/lada/runtime/bin/quillmarsh-lada-sidecar",
  "probe_config": "/data/addons/lada/probe.json"
})";

// A document given as an edit of a valid one: `edit` changes its JSON form,
// `text` (when set) replaces the text outright.
struct ReaderCase {
  std::string name;
  // May be null, which leaves the valid document as it is.
  std::function<void(ordered_json&)> edit;
  // An empty string counts as not set, so an empty document cannot be written as a ReaderCase;
  // ReadersRefuseTextThatIsNotOneValue covers that input instead.
  std::string text;
  std::string error;  // empty: the document reads
};

// Text wins over edit when both are given. The edit runs on a copy, so one case cannot leak its
// change into the next, and because the type is ordered_json, a changed key keeps its place while
// a new key goes last.
std::string document_of(const ReaderCase& c, const ordered_json& valid) {
  if (!c.text.empty()) return c.text;
  ordered_json document = valid;
  if (c.edit) c.edit(document);
  return document.dump(2);
}

// `"key": value,` placed first in the top object of a document, so the key is given twice.
std::string with_first_member(const std::string& text, const std::string& member) {
  // Drops the opening brace and writes a new one before the member: {"a": 1} with "b": 2 becomes
  // {"b": 2,"a": 1}. The text must start with the brace and hold at least one member, or the added
  // comma would be left dangling. Working on text is necessary because a JSON object in memory
  // cannot hold one key twice.
  return "{" + member + "," + text.substr(1);
}

// Writer and reader are both held against the same literal or the value behind it, so a matching
// mistake in the two cannot cancel out as it could in a bare round trip.
TEST(LadaRecords, DeploymentFileHasItsExactBytesAndReadsBack) {
  const std::string bytes = serialise_deployment(sample_deployment());
  EXPECT_EQ(bytes, SAMPLE_DEPLOYMENT_FILE);
  EXPECT_EQ(value_of(parse_deployment(bytes)), sample_deployment());
}

TEST(LadaRecords, DeploymentReaderRules) {
  const ordered_json valid = ordered_json::parse(SAMPLE_DEPLOYMENT_FILE);
  // Key and value are captured by copy because the returned edit is stored in the case table and
  // runs long after the arguments of this call are gone.
  const auto set = [](std::string key, ordered_json value) {
    return [key, value](ordered_json& d) { d[key] = value; };
  };
  const auto erase = [](std::vector<std::string> keys) {
    // Erasing a key that is not present does nothing, so a misspelt key here would show up as a
    // document that unexpectedly reads.
    return [keys](ordered_json& d) {
      for (const std::string& key : keys) d.erase(key);
    };
  };
  // Errors name a field by its dotted path from the top, with list positions counted from zero:
  // the drivers {"i915", 7} fail at kernel_drivers[1]. A number outside u32 is an invalid value,
  // anything that is not a number an invalid type; 4294967295 reads and 4294967296 does not. With
  // several members missing, the one earliest in record order is reported, so erasing
  // probe_config, executable and upstream_revision names upstream_revision.
  const std::vector<ReaderCase> cases = {
      {"valid", nullptr, "", ""},
      {"unknown keys are dropped", [](ordered_json& d) {
         d["installed_at"] = "yesterday";
         // An unknown key is dropped inside a nested record as well, not just at the top level.
         d["backend_compatibility"]["cuda"]["notes"] = {1, 2};
       }, "", ""},
      {"white space after the value", nullptr, SAMPLE_DEPLOYMENT_FILE + "\n \t\r\n", ""},
      {"a fourth artifact key still reads", [](ordered_json& d) { d["artifact_sha256"]["extra"] = "x"; }, "", ""},
      {"largest u32", set("protocol_version", 4294967295ULL), "", ""},
      {"empty object", nullptr, "{}", "missing field `addon_version`"},
      {"missing selected_backend", erase({"selected_backend"}), "", "missing field `selected_backend`"},
      {"the first missing in record order", erase({"probe_config", "executable", "upstream_revision"}), "",
       "missing field `upstream_revision`"},
      {"missing nested member", [](ordered_json& d) { d["backend_compatibility"]["xpu"].erase("kernel_drivers"); }, "",
       "missing field `backend_compatibility.xpu.kernel_drivers`"},
      {"missing compatibility record", [](ordered_json& d) { d["backend_compatibility"].erase("cuda"); }, "",
       "missing field `backend_compatibility.cuda`"},
      {"selected_backend auto", set("selected_backend", "auto"), "",
       "unknown variant `auto`, expected one of `cuda`, `xpu`"},
      {"selected_backend CUDA", set("selected_backend", "CUDA"), "",
       "unknown variant `CUDA`, expected one of `cuda`, `xpu`"},
      {"selected_backend null", set("selected_backend", nullptr), "",
       "invalid type: null for `selected_backend`, expected a string"},
      {"protocol 2^32", set("protocol_version", 4294967296ULL), "",
       "invalid value: 4294967296 for `protocol_version`, expected u32"},
      {"protocol -1", set("protocol_version", -1), "", "invalid value: -1 for `protocol_version`, expected u32"},
      {"protocol 1.5", set("protocol_version", 1.5), "", "invalid value: 1.5 for `protocol_version`, expected u32"},
      {"protocol as text", set("protocol_version", "1"), "",
       "invalid type: string \"1\" for `protocol_version`, expected u32"},
      {"protocol null", set("protocol_version", nullptr), "",
       "invalid type: null for `protocol_version`, expected u32"},
      {"driver major -1", [](ordered_json& d) { d["backend_compatibility"]["cuda"]["minimum_driver_major"] = -1; },
       "", "invalid value: -1 for `backend_compatibility.cuda.minimum_driver_major`, expected u32"},
      {"addon_version null", set("addon_version", nullptr), "",
       "invalid type: null for `addon_version`, expected a string"},
      {"render node flag as text", [](ordered_json& d) { d["backend_compatibility"]["xpu"]["requires_render_node"] = "yes"; },
       "", "invalid type: string \"yes\" for `backend_compatibility.xpu.requires_render_node`, expected a boolean"},
      {"a kernel driver that is not text", [](ordered_json& d) { d["backend_compatibility"]["xpu"]["kernel_drivers"] = {"i915", 7}; },
       "", "invalid type: integer `7` for `backend_compatibility.xpu.kernel_drivers[1]`, expected a string"},
      {"a digest that is not text", [](ordered_json& d) { d["artifact_sha256"]["model_bundle"] = 5; }, "",
       "invalid type: integer `5` for `artifact_sha256.model_bundle`, expected a string"},
      {"artifacts as a list", set("artifact_sha256", ordered_json::array()), "",
       "invalid type: array for `artifact_sha256`, expected a map of strings"},
      {"a key given twice", nullptr, with_first_member(SAMPLE_DEPLOYMENT_FILE, R"("addon_version": "0.1.0")"),
       "duplicate field `addon_version`"},
      {"a nested key given twice", nullptr,
       std::regex_replace(SAMPLE_DEPLOYMENT_FILE, std::regex(R"("variant": "cu128",)"),
                          R"("variant": "cu128", "variant": "cu126",)"),
       "duplicate field `backend_compatibility.cuda.variant`"},
      {"an array of values", nullptr, "[]", "invalid type: array, expected a LADA deployment object"},
      {"null document", nullptr, "null", "invalid type: null, expected a LADA deployment object"},
  };
  for (const ReaderCase& c : cases) {
    const Read<LadaDeployment> read = parse_deployment(document_of(c, valid));
    // An empty expected error means the document must read. Otherwise the whole message is
    // compared, so rewording an error in a reader means updating this table.
    if (c.error.empty())
      EXPECT_TRUE(std::holds_alternative<LadaDeployment>(read)) << c.name << ": " << error_of(read);
    else
      EXPECT_EQ(error_of(read), c.error) << c.name;
  }
}

// Texts that are not exactly one JSON value: the parser's own words, without
// nlohmann's bracketed exception prefix.
TEST(LadaRecords, ReadersRefuseTextThatIsNotOneValue) {
  // Valid on its own for the readiness reader, so the refusals below come from what is appended or
  // cut off and not from the object itself.
  const std::string object = R"({"status": "ready", "configured_backend": "auto"})";
  // The cut-short text keeps 20 characters, {"status": "ready", with the space after the comma,
  // and so ends in the middle of the object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"two objects", object + object},
      {"trailing word", object + " x"},
      {"not json", "not json"},
      {"empty", ""},
      {"cut short", object.substr(0, 20)},
  };
  for (const auto& [name, text] : cases) {
    // Each text goes through all three readers. Two of them would also refuse this object for its
    // missing fields, so the "parse error" prefix shows that syntax is judged before any field is
    // looked up.
    for (const std::string& error :
         {error_of(parse_readiness(text)), error_of(parse_deployment(text)), error_of(parse_probe_report(text))}) {
      EXPECT_TRUE(error.starts_with("parse error at line ")) << name << ": " << error;
      EXPECT_EQ(error.find("[json.exception"), std::string::npos) << name << ": " << error;
    }
  }
  // The second object begins where the text should have ended, and the message has to say so
  // instead of quietly using the first object.
  EXPECT_NE(error_of(parse_readiness(object + object)).find("expected end of input"), std::string::npos);
  // The brackets balance, so this is well-formed JSON and only its depth is refused. The evidence
  // member is free-form, which makes it the place where deep nesting can arrive. The test shows
  // that 200 levels are too many, not where the limit lies.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(error_of(parse_readiness(R"({"status": "ready", "configured_backend": "auto", "probe_evidence": )" + deep + "}")),
            "recursion limit exceeded");
}

TEST(LadaRecords, ReadinessReaderRules) {
  const ordered_json valid = {{"status", "ready"}, {"configured_backend", "auto"}};
  const auto set = [](std::string key, ordered_json value) {
    return [key, value](ordered_json& d) { d[key] = value; };
  };
  // The order matters, because the reader's message lists the variants in exactly this sequence. A
  // status added to the reader has to be added here and to the list in
  // EveryReadinessValueReadsBackUnchanged.
  const std::string every_status =
      "`unsupported_platform`, `not_installed`, `accelerator_unavailable`, `incompatible_driver`, `downloading`, "
      "`installing`, `probing`, `repair_required`, `update_available`, `ready`, `runtime_failure`";
  // The two backend fields accept different sets: configured_backend is a preference and may be
  // auto, while active_backend must name cuda or xpu. Null is fine for reason, active_backend and
  // probe_evidence but refused for the two required members. Duplicate keys are refused even
  // inside the otherwise free-form evidence, where the path becomes probe_evidence.a. Those rows
  // are given as text because an edit cannot produce a repeated key.
  const std::vector<ReaderCase> cases = {
      {"the two required members only", nullptr, "", ""},
      {"nulls for the optional members", [](ordered_json& d) {
         d["reason"] = nullptr;
         d["active_backend"] = nullptr;
         d["probe_evidence"] = nullptr;
       }, "", ""},
      {"a later version's extra key", set("written_by", "0.2.0"), "", ""},
      {"missing status", nullptr, R"({"configured_backend": "auto"})", "missing field `status`"},
      {"missing configured_backend", nullptr, R"({"status": "ready"})", "missing field `configured_backend`"},
      {"missing both: status first", nullptr, R"({"reason": "x"})", "missing field `status`"},
      {"status Ready", set("status", "Ready"), "", "unknown variant `Ready`, expected one of " + every_status},
      {"status null", set("status", nullptr), "", "invalid type: null for `status`, expected a string"},
      {"status as a number", set("status", 3), "", "invalid type: integer `3` for `status`, expected a string"},
      {"configured CUDA", set("configured_backend", "CUDA"), "",
       "unknown variant `CUDA`, expected one of `auto`, `cuda`, `xpu`"},
      {"configured null", set("configured_backend", nullptr), "",
       "invalid type: null for `configured_backend`, expected a string"},
      {"active auto", set("active_backend", "auto"), "", "unknown variant `auto`, expected one of `cuda`, `xpu`"},
      {"reason as a number", set("reason", 1.5), "", "invalid type: floating point `1.5` for `reason`, expected a string"},
      {"status given twice", nullptr, R"({"status": "ready", "configured_backend": "auto", "status": "probing"})",
       "duplicate field `status`"},
      {"evidence key given twice", nullptr,
       R"({"status": "ready", "configured_backend": "auto", "probe_evidence": {"a": 1, "a": 2}})",
       "duplicate field `probe_evidence.a`"},
  };
  for (const ReaderCase& c : cases) {
    const Read<LadaReadiness> read = parse_readiness(document_of(c, valid));
    if (c.error.empty())
      EXPECT_TRUE(std::holds_alternative<LadaReadiness>(read)) << c.name << ": " << error_of(read);
    else
      EXPECT_EQ(error_of(read), c.error) << c.name;
  }

  // The table above only shows that such a document is accepted; here the missing optional members
  // are checked to come back as nullopt, not as empty text or a default backend.
  const LadaReadiness absent = value_of(parse_readiness(R"({"status": "ready", "configured_backend": "xpu"})"));
  EXPECT_EQ(absent.status, LadaReadinessStatus::Ready);
  EXPECT_EQ(absent.configured_backend, LadaBackend::Xpu);
  EXPECT_EQ(absent.reason, std::nullopt);
  EXPECT_EQ(absent.active_backend, std::nullopt);
  EXPECT_EQ(absent.probe_evidence, std::nullopt);
}

LadaReadiness ready_record() {
  LadaReadiness readiness;
  readiness.status = LadaReadinessStatus::Ready;
  readiness.configured_backend = LadaBackend::Auto;
  readiness.active_backend = LadaBackend::Cuda;
  // The evidence is a plain json value, which keeps object keys sorted, so weights_ready is given
  // first here and still written last. The nested braces become an object because each element is
  // a pair that starts with a string. The empty array and object are named explicitly, since empty
  // braces would not tell them apart.
  readiness.probe_evidence = json{{"weights_ready", true},
                                  {"active_backend", "cuda"},
                                  {"backend_evidence", {{"tensor_operation", true}, {"active", "cuda"}}},
                                  {"issues", json::array()},
                                  {"model_evidence", json::object()},
                                  {"reason", nullptr}};
  return readiness;
}

TEST(LadaRecords, ReadinessFileHasItsExactBytes) {
  struct Case {
    std::string name;
    LadaReadiness readiness;
    std::string bytes;
  };
  // The second record is built by position, so its values follow the member order of
  // LadaReadiness: status, reason, configured backend, active backend, evidence. Absent members
  // are written as null and not left out, which keeps the same five keys in every file.
  const std::vector<Case> cases = {
      {"nulls are written",
       readiness_with_status(LadaReadinessStatus::RepairRequired, LadaBackend::Auto,
                             "The LADA executable cannot be run; repair the add-on"),
       R"({
  "status": "repair_required",
  "reason": "The LADA executable cannot be run; repair the add-on",
  "configured_backend": "auto",
  "active_backend": null,
  "probe_evidence": null
})"},
      {"no reason",
       LadaReadiness{LadaReadinessStatus::NotInstalled, std::nullopt, LadaBackend::Xpu, std::nullopt, std::nullopt},
       R"({
  "status": "not_installed",
  "reason": null,
  "configured_backend": "xpu",
  "active_backend": null,
  "probe_evidence": null
})"},
      {"evidence keys ascending, empty containers short", ready_record(), R"({
  "status": "ready",
  "reason": null,
  "configured_backend": "auto",
  "active_backend": "cuda",
  "probe_evidence": {
    "active_backend": "cuda",
    "backend_evidence": {
      "active": "cuda",
      "tensor_operation": true
    },
    "issues": [],
    "model_evidence": {},
    "reason": null,
    "weights_ready": true
  }
})"},
  };
  for (const Case& c : cases) EXPECT_EQ(serialise_readiness(c.readiness), c.bytes) << c.name;
}

TEST(LadaRecords, EveryReadinessValueReadsBackUnchanged) {
  const std::vector<LadaReadinessStatus> statuses = {
      LadaReadinessStatus::UnsupportedPlatform, LadaReadinessStatus::NotInstalled,
      LadaReadinessStatus::AcceleratorUnavailable, LadaReadinessStatus::IncompatibleDriver,
      LadaReadinessStatus::Downloading, LadaReadinessStatus::Installing,
      LadaReadinessStatus::Probing, LadaReadinessStatus::RepairRequired,
      LadaReadinessStatus::UpdateAvailable, LadaReadinessStatus::Ready,
      LadaReadinessStatus::RuntimeFailure};
  // Eleven statuses with three preferences give 33 round trips. They catch a status whose written
  // text the reader does not know, or one that reads back as another.
  for (LadaReadinessStatus status : statuses) {
    for (LadaBackend preference : {LadaBackend::Auto, LadaBackend::Cuda, LadaBackend::Xpu}) {
      LadaReadiness readiness = readiness_with_status(status, preference, "because");
      const LadaReadiness back = value_of(parse_readiness(serialise_readiness(readiness)));
      EXPECT_EQ(back.status, status) << readiness_status_text(status);
      EXPECT_EQ(back.configured_backend, preference);
      EXPECT_EQ(back.reason, "because");
    }
  }
  // Records from readiness_with_status hold no active backend and no evidence, so the loop cannot
  // cover those two members; this record fills them in.
  const LadaReadiness ready = ready_record();
  const LadaReadiness back = value_of(parse_readiness(serialise_readiness(ready)));
  EXPECT_EQ(back.active_backend, LadaBackend::Cuda);
  EXPECT_EQ(back.probe_evidence, ready.probe_evidence);
}

// Moving to a new status must not carry over proof from an earlier probe, so a record made this
// way starts with both members absent.
TEST(LadaRecords, ReadinessWithStatusCarriesNoBackendOrEvidence) {
  const LadaReadiness readiness = readiness_with_status(LadaReadinessStatus::Probing, LadaBackend::Cuda, "Verifying");
  EXPECT_EQ(readiness.status, LadaReadinessStatus::Probing);
  EXPECT_EQ(readiness.configured_backend, LadaBackend::Cuda);
  EXPECT_EQ(readiness.reason, "Verifying");
  EXPECT_EQ(readiness.active_backend, std::nullopt);
  EXPECT_EQ(readiness.probe_evidence, std::nullopt);
}

// Exactly the nine members the probe report reader demands. ProbeReportReaderRules removes them
// one at a time and expects each to be missed, so adding an optional member here would make that
// test fail.
const ordered_json MINIMAL_REPORT = {
    {"addon_version", "0.1.0"},        {"protocol_version", 1},     {"upstream_revision", UPSTREAM},
    {"revision_compatible", true},     {"model_revision", MODELS},  {"model_revision_compatible", true},
    {"weights_ready", true},           {"requested_backend", "auto"}, {"ready", true},
};

TEST(LadaRecords, ProbeReportReaderRules) {
  const auto set = [](std::string key, ordered_json value) {
    return [key, value](ordered_json& d) { d[key] = value; };
  };
  // Left non-const because the loop below appends to it. Absent and null differ for some members:
  // issues and the two evidence objects may be left out, yet an explicit null is refused.
  // requested_backend is plain text and takes anything, unlike active_backend, which must be cuda
  // or xpu.
  std::vector<ReaderCase> cases = {
      {"required members only", nullptr, "", ""},
      {"nulls for the optional texts and backend", [](ordered_json& d) {
         for (const char* key : {"active_backend", "reason", "model_error", "backend_error"}) d[key] = nullptr;
       }, "", ""},
      {"any requested backend text", set("requested_backend", "whatever"), "", ""},
      {"unknown keys", set("gpu_name", "RTX"), "", ""},
      {"active CUDA", set("active_backend", "CUDA"), "", "unknown variant `CUDA`, expected one of `cuda`, `xpu`"},
      {"active auto", set("active_backend", "auto"), "", "unknown variant `auto`, expected one of `cuda`, `xpu`"},
      {"issues null", set("issues", nullptr), "", "invalid type: null for `issues`, expected a sequence of strings"},
      {"an issue that is not text", set("issues", {"weights_invalid", true}), "",
       "invalid type: boolean `true` for `issues[1]`, expected a string"},
      {"evidence null", set("backend_evidence", nullptr), "",
       "invalid type: null for `backend_evidence`, expected an object"},
      {"evidence as a list", set("model_evidence", ordered_json::array()), "",
       "invalid type: array for `model_evidence`, expected an object"},
      {"ready as text", set("ready", "true"), "", "invalid type: string \"true\" for `ready`, expected a boolean"},
      {"protocol -1", set("protocol_version", -1), "", "invalid value: -1 for `protocol_version`, expected u32"},
      {"ready given twice", nullptr, with_first_member(MINIMAL_REPORT.dump(), R"("ready": false)"),
       "duplicate field `ready`"},
  };
  for (const auto& [key, value] : MINIMAL_REPORT.items()) {
    // The key is copied into a string of its own because the edit built from it runs after this
    // loop has moved on.
    const std::string missing = key;
    // One case per required member: the document without it must fail and name that member.
    cases.push_back({"without " + missing, [missing](ordered_json& d) { d.erase(missing); }, "",
                     "missing field `" + missing + "`"});
  }
  for (const ReaderCase& c : cases) {
    const Read<SidecarProbeReport> read = parse_probe_report(document_of(c, MINIMAL_REPORT));
    if (c.error.empty())
      EXPECT_TRUE(std::holds_alternative<SidecarProbeReport>(read)) << c.name << ": " << error_of(read);
    else
      EXPECT_EQ(error_of(read), c.error) << c.name;
  }

  const SidecarProbeReport defaults = value_of(parse_probe_report(MINIMAL_REPORT.dump()));
  EXPECT_EQ(defaults.active_backend, std::nullopt);
  EXPECT_EQ(defaults.reason, std::nullopt);
  EXPECT_TRUE(defaults.issues.empty());
  // A default-constructed json would be null, so the reader has to supply an empty object for
  // evidence that is missing.
  EXPECT_EQ(defaults.backend_evidence, json::object());
  EXPECT_EQ(defaults.model_evidence, json::object());
  EXPECT_EQ(defaults.model_error, std::nullopt);
  EXPECT_EQ(defaults.backend_error, std::nullopt);
}

TEST(LadaRecords, ProbeReportReadsEveryMember) {
  // The values are picked to differ from the minimal report and from each other where types match:
  // requested cuda against active xpu, two flags false and two true. A reader that mixes up two
  // members would then be caught. Protocol 7 also shows that reading does not judge the version.
  ordered_json full = MINIMAL_REPORT;
  full["protocol_version"] = 7;
  full["requested_backend"] = "cuda";
  full["active_backend"] = "xpu";
  full["ready"] = false;
  full["weights_ready"] = false;
  full["reason"] = "no device";
  full["issues"] = {"accelerator_unavailable", "other"};
  full["backend_evidence"] = {{"active", "xpu"}, {"tensor_operation", false}, {"nested", {{"z", 1}, {"a", 2}}}};
  full["model_evidence"] = {{"model_path_operation", true}};
  full["model_error"] = "weights missing";
  full["backend_error"] = "CUDA context lost";
  const SidecarProbeReport report = value_of(parse_probe_report(full.dump()));
  EXPECT_EQ(report.addon_version, "0.1.0");
  EXPECT_EQ(report.protocol_version, 7u);
  EXPECT_EQ(report.upstream_revision, UPSTREAM);
  EXPECT_TRUE(report.revision_compatible);
  EXPECT_EQ(report.model_revision, MODELS);
  EXPECT_TRUE(report.model_revision_compatible);
  EXPECT_FALSE(report.weights_ready);
  EXPECT_EQ(report.requested_backend, "cuda");
  EXPECT_EQ(report.active_backend, LadaBackend::Xpu);
  EXPECT_FALSE(report.ready);
  EXPECT_EQ(report.reason, "no device");
  // The parentheses around the expected value keep the preprocessor from treating the commas
  // inside the braces as separators between macro arguments.
  EXPECT_EQ(report.issues, (std::vector<std::string>{"accelerator_unavailable", "other"}));
  // The input is an ordered_json and the report holds a plain json, so the expected value is taken
  // through text to convert it. Key order, such as z before a in nested, then plays no part in the
  // comparison.
  EXPECT_EQ(report.backend_evidence, json::parse(full["backend_evidence"].dump()));
  EXPECT_EQ(report.model_evidence, (json{{"model_path_operation", true}}));
  EXPECT_EQ(report.model_error, "weights missing");
  EXPECT_EQ(report.backend_error, "CUDA context lost");

  // Every member comes back under its own key, the keys ascending.
  const json evidence = probe_report_to_json(report);
  // The iteration order of the object is what is under test, so the keys are collected in a vector
  // and not in a set, which would sort them itself.
  std::vector<std::string> keys;
  for (const auto& [key, value] : evidence.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"active_backend", "addon_version", "backend_error", "backend_evidence",
                                            "issues", "model_error", "model_evidence", "model_revision",
                                            "model_revision_compatible", "protocol_version", "ready", "reason",
                                            "requested_backend", "revision_compatible", "upstream_revision",
                                            "weights_ready"}));
  EXPECT_EQ(evidence["active_backend"], "xpu");
  EXPECT_EQ(evidence["protocol_version"], 7);
  EXPECT_EQ(evidence["backend_evidence"], report.backend_evidence);
  EXPECT_EQ(evidence["issues"], (json{"accelerator_unavailable", "other"}));
  EXPECT_EQ(evidence["backend_error"], "CUDA context lost");
}

TEST(LadaRecords, ProbeReportJsonWritesNullsForAbsentMembers) {
  const json evidence = probe_report_to_json(value_of(parse_probe_report(MINIMAL_REPORT.dump())));
  // Nine members went in and sixteen come out: the other seven are filled with null, an empty list
  // or empty objects, so stored evidence has the same keys for every report.
  EXPECT_EQ(evidence.size(), 16u);
  for (const char* key : {"active_backend", "reason", "model_error", "backend_error"})
    EXPECT_TRUE(evidence.at(key).is_null()) << key;
  EXPECT_EQ(evidence.at("issues"), json::array());
  EXPECT_EQ(evidence.at("backend_evidence"), json::object());
  EXPECT_EQ(evidence.at("model_evidence"), json::object());
  // With sorted keys the first and last entries are known in advance, which checks the order
  // without listing all the names again.
  EXPECT_EQ(evidence.begin().key(), "active_backend");
  EXPECT_EQ(std::prev(evidence.end()).key(), "weights_ready");
}

TEST(LadaRecords, RepairIssues) {
  // Issue names match exactly, so a trailing space or different case is not a repair issue. One
  // matching name is enough, wherever it stands: accelerator_unavailable followed by
  // incompatible_revision still counts.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{}, false},
      {{"weights_invalid"}, true},
      {{"incompatible_protocol"}, true},
      {{"incompatible_revision"}, true},
      {{"weights_invalid "}, false},
      {{"Weights_Invalid"}, false},
      {{"accelerator_unavailable"}, false},
      {{"accelerator_unavailable", "incompatible_revision"}, true},
  };
  for (const auto& [issues, expected] : cases) {
    // The other members keep their defaults, so the result depends on the issues alone.
    SidecarProbeReport report;
    report.issues = issues;
    EXPECT_EQ(has_repair_issue(report), expected) << testing::PrintToString(issues);
  }
  EXPECT_EQ(unproven_accelerator_reason(), "The LADA runtime probe did not prove an active accelerator");
}

TEST(LadaRecords, CompatibilityRecordsAlone) {
  const LadaBackendCompatibility compatibility = sample_deployment().backend_compatibility;
  // The ordered form keeps package first in each record, the same order as in the deployment file;
  // a plain json would sort the keys and put kernel_drivers ahead of package.
  const ordered_json form = backend_compatibility_to_json(compatibility);
  EXPECT_EQ(form.dump(), R"({"cuda":{"package":"linux_x86_64_cuda","variant":"cu128","minimum_driver_major":570},)"
                         R"("xpu":{"package":"linux_x86_64_xpu","kernel_drivers":["i915","xe"],"requires_render_node":true}})");
  // Parsing from text stores 570 as an unsigned integer, while the value built below stores it as
  // a signed one. The reader has to accept both kinds and must not check for just one of them.
  EXPECT_EQ(value_of(parse_backend_compatibility(json::parse(form.dump()))), compatibility);
  // A value built in code holds its integers signed.
  json built = {{"cuda", {{"package", "linux_x86_64_cuda"}, {"variant", "cu128"}, {"minimum_driver_major", 570}}},
                {"xpu", {{"package", "linux_x86_64_xpu"}, {"kernel_drivers", {"i915", "xe"}}, {"requires_render_node", true}}}};
  EXPECT_EQ(value_of(parse_backend_compatibility(built)), compatibility);
  // Signed storage is allowed but a negative value is not. The path in the error starts at cuda,
  // without the backend_compatibility prefix seen in deployment errors, because here the records
  // are the top of the document.
  built["cuda"]["minimum_driver_major"] = -570;
  EXPECT_EQ(error_of(parse_backend_compatibility(built)),
            "invalid value: -570 for `cuda.minimum_driver_major`, expected u32");
  json without_variant = json::parse(form.dump());
  without_variant["cuda"].erase("variant");
  EXPECT_EQ(error_of(parse_backend_compatibility(without_variant)), "missing field `cuda.variant`");
  EXPECT_EQ(error_of(parse_backend_compatibility(json::array())),
            "invalid type: array, expected backend compatibility records");
  // A list without drivers is valid and has to stay a list when written again, printed as [] even
  // in indented output.
  json empty_drivers = json::parse(form.dump());
  empty_drivers["xpu"]["kernel_drivers"] = json::array();
  EXPECT_EQ(backend_compatibility_to_json(value_of(parse_backend_compatibility(empty_drivers))).dump(2).find("[]") !=
                std::string::npos,
            true);
}

// Lists one level only and includes dot-named entries, so a leftover temporary file would show up.
// The set removes the unspecified order of directory iteration. The folder must exist, or the
// iterator throws.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(LadaRecords, WritingReadinessCreatesTheMissingFolders) {
  TempDir temp;
  const fs::path state = temp / "data/addons/lada";
  const LadaReadiness readiness = ready_record();
  // An empty optional means success, and a failure carries the error text. ASSERT stops the test
  // here because the checks below need the file.
  ASSERT_EQ(write_readiness(state, readiness), std::nullopt);
  // Comparing the full listing, and not just looking for the file, also proves that no temporary
  // was left beside it.
  EXPECT_EQ(names_in(state), (std::set<std::string>{"readiness.json"}));
  EXPECT_EQ(test::read_file(state / "readiness.json"), serialise_readiness(readiness));

  // A second write replaces the first whole, and the record reads back.
  const LadaReadiness failed = readiness_with_status(LadaReadinessStatus::RuntimeFailure, LadaBackend::Cuda, "lost");
  ASSERT_EQ(write_readiness(state, failed), std::nullopt);
  EXPECT_EQ(test::read_file(state / "readiness.json"), serialise_readiness(failed));
  EXPECT_EQ(names_in(state), (std::set<std::string>{"readiness.json"}));
}

TEST(LadaRecords, ReadinessFileModeFollowsTheUmask) {
  // The mask belongs to the whole process, so it is fixed for this test; otherwise the expected
  // mode would depend on the shell that started the run.
  const test::ScopedUmask mask(022);
  TempDir temp;
  ASSERT_EQ(write_readiness(temp.path(), ready_record()), std::nullopt);
  struct stat info {};
  ASSERT_EQ(::stat((temp / "readiness.json").c_str(), &info), 0);
  // 0666 with the bits of 022 removed gives 0644. The & 07777 strips the file type but keeps the
  // permission and special bits. A temporary created as 0600 would carry that mode through the
  // rename and fail here.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// The replacement is seen through inotify: a fresh dot-named temporary file is
// created, written, closed and renamed onto readiness.json.
TEST(LadaRecords, ReadinessIsReplacedThroughAFreshTemporaryFile) {
  TempDir temp;
  // Non-blocking, so that the read loop below ends with an error once the queue is empty instead
  // of waiting forever.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch has to be in place before the first write, since inotify does not report earlier
  // events. Modify and close events are not requested, which leaves three events for each write.
  ASSERT_GE(::inotify_add_watch(watch, temp.path().c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
  ASSERT_EQ(write_readiness(temp.path(), ready_record()), std::nullopt);
  // The second write meets an existing readiness.json, so it shows that replacing goes the same
  // way as creating and that the temporary name is not reused.
  ASSERT_EQ(write_readiness(temp.path(), ready_record()), std::nullopt);

  std::vector<std::pair<std::uint32_t, std::string>> events;
  // The bytes are read back as inotify_event structures, so the buffer needs their alignment.
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t size = ::read(watch, buffer, sizeof buffer);
    if (size <= 0) break;  // every event of the two writes is queued once they returned
    for (char* at = buffer; at < buffer + size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // The mask is cut down to the three requested kinds so that extra flag bits cannot upset the
      // comparison. A length of zero means the event carries no name.
      events.emplace_back(event->mask & (IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), event->len ? event->name : "");
      // Events vary in size: len counts the name with its terminator and padding. For
      // readiness.json, 14 characters and a zero byte are padded to 16, so with the 16-byte header
      // the next event starts 32 bytes on. Stepping by the header alone would land inside the
      // name.
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);

  // The middle part has the form of a version 4 UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b. The leading dot and the .tmp ending are part of the expected name.
  const std::regex temporary(
      R"(\.readiness\.json\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)");
  // ASSERT and not EXPECT, because the loop below indexes up to events[5].
  ASSERT_EQ(events.size(), 6u);
  std::set<std::string> temporaries;
  for (std::size_t write = 0; write < 2; ++write) {
    // Events come in groups of three, so the second write uses indexes 3, 4 and 5.
    const auto& created = events[write * 3];
    const auto& moved_from = events[write * 3 + 1];
    const auto& moved_to = events[write * 3 + 2];
    EXPECT_EQ(created.first, static_cast<std::uint32_t>(IN_CREATE));
    EXPECT_TRUE(std::regex_match(created.second, temporary)) << created.second;
    // The file that is moved away must be the one just created. Writing readiness.json in place
    // would give no such pair of move events.
    EXPECT_EQ(moved_from, std::make_pair(static_cast<std::uint32_t>(IN_MOVED_FROM), created.second));
    EXPECT_EQ(moved_to, std::make_pair(static_cast<std::uint32_t>(IN_MOVED_TO), std::string("readiness.json")));
    temporaries.insert(created.second);
  }
  EXPECT_EQ(temporaries.size(), 2u);
}

TEST(LadaRecords, FailedReadinessWritesLeaveNoTemporaryFile) {
  struct Case {
    std::string name;
    // The returned folder need not exist; in the case below a plain file it cannot.
    std::function<fs::path(const fs::path&)> prepare;  // returns the state folder to write into
    LadaReadiness readiness;
    std::string error;
  };
  const auto in_lada = [](const fs::path& root) {
    fs::create_directories(root / "lada");
    return root / "lada";
  };
  const std::vector<Case> cases = {
      {"a non-empty folder named readiness.json",
       [](const fs::path& root) {
         // Renaming a file onto a directory fails, which makes the last step of the write go wrong
         // after the state folder has been accepted.
         fs::create_directories(root / "lada/readiness.json/inside");
         return root / "lada";
       },
       ready_record(), "Failed to commit LADA readiness: Is a directory"},
      {"a state folder below a file",
       [](const fs::path& root) {
         // A regular file stands where a parent folder is needed, so the state folder cannot be
         // created at all.
         test::write_file(root / "plain", "x");
         return root / "plain/lada";
       },
       ready_record(), "Failed to create LADA state directory: Not a directory"},
      {"a reason that is not UTF-8", in_lada,
       readiness_with_status(LadaReadinessStatus::RuntimeFailure, LadaBackend::Auto, "bad \xff" " byte"),
       "Failed to serialize LADA readiness: invalid UTF-8 byte at index 4: 0xFF"},
  };
  for (const Case& c : cases) {
    TempDir temp;
    const fs::path state = c.prepare(temp.path());
    // Taken after prepare, so the obstacle itself is part of the expected listing. For plain/lada,
    // is_directory simply answers false, and names_in, which would throw, is not called.
    const std::set<std::string> before = fs::is_directory(state) ? names_in(state) : std::set<std::string>{};
    // The index in the UTF-8 error counts bytes from zero: "bad " fills 0 to 3, so the 0xFF byte
    // is at 4.
    EXPECT_EQ(write_readiness(state, c.readiness), c.error) << c.name;
    if (fs::is_directory(state)) {
      EXPECT_EQ(names_in(state), before) << c.name;
    }
  }
}

TEST(LadaRecords, ExtraKeysAreDroppedOnTheNextWrite) {
  TempDir temp;
  // The input is one line with its members in another order, so the comparison below also shows
  // that a rewrite normalises layout and order.
  test::write_file(temp / "readiness.json",
                   R"({"status": "probing", "configured_backend": "cuda", "written_by": "0.2.0", "reason": "x"})");
  const LadaReadiness read = value_of(parse_readiness(test::read_file(temp / "readiness.json")));
  // Only the members known to LadaReadiness survive reading, so written_by is lost as soon as the
  // record is saved. Code that must keep a key has to add it to the record first.
  ASSERT_EQ(write_readiness(temp.path(), read), std::nullopt);
  EXPECT_EQ(test::read_file(temp / "readiness.json"), R"({
  "status": "probing",
  "reason": "x",
  "configured_backend": "cuda",
  "active_backend": null,
  "probe_evidence": null
})");
}

TEST(LadaRecords, DeploymentWriteCreatesFoldersAndRoundTrips) {
  TempDir temp;
  const fs::path state = temp / "data/addons/lada";
  ASSERT_EQ(write_deployment(state, sample_deployment()), std::nullopt);
  // As with readiness, the complete listing is compared, so any extra file left in the folder
  // fails the test.
  EXPECT_EQ(names_in(state), (std::set<std::string>{"deployment.json"}));
  EXPECT_EQ(test::read_file(state / "deployment.json"), SAMPLE_DEPLOYMENT_FILE);
  EXPECT_EQ(value_of(parse_deployment(test::read_file(state / "deployment.json"))), sample_deployment());

  // A rewrite replaces the whole file, even with a shorter one.
  LadaDeployment shorter = sample_deployment();
  // Emptying both containers makes the new file shorter than the old one and also covers the empty
  // forms {} and [].
  shorter.artifact_sha256.clear();
  shorter.backend_compatibility.xpu.kernel_drivers.clear();
  ASSERT_EQ(write_deployment(state, shorter), std::nullopt);
  const std::string bytes = test::read_file(state / "deployment.json");
  EXPECT_NE(bytes.find(R"("artifact_sha256": {},)"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"("kernel_drivers": [],)"), std::string::npos) << bytes;
  // If the end of the longer file were still there, this would fail, because the reader refuses
  // any text after the closing brace.
  EXPECT_EQ(value_of(parse_deployment(bytes)), shorter);
}

TEST(LadaRecords, DeploymentWriteFailures) {
  TempDir temp;
  // A folder takes the place of the target file, so the state folder itself is fine and the
  // failure comes from the write. The second check below fails earlier, at creating the folder,
  // and each stage has its own message.
  fs::create_directories(temp / "lada/deployment.json");
  test::write_file(temp / "plain", "x");
  EXPECT_EQ(write_deployment(temp / "lada", sample_deployment()), "Failed to write LADA deployment: Is a directory");
  EXPECT_EQ(write_deployment(temp / "plain/lada", sample_deployment()),
            "Failed to create LADA deployment directory: Not a directory");
}

}  // namespace
}  // namespace quillmarsh::addons::lada
