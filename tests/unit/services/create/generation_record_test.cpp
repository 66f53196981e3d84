// What a created picture was made with: the executed graph's studio nodes
// and text links, the controller's record of the run, and the image row's
// prompt fields filled from them.
#include "services/create/generation_record.h"

#include "support/library_fixture.h"
#include "util/domain_error.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quillmarsh::services::metadata {
// Readable failures; internal so that no other test's printer can clash.
static void PrintTo(const GenerationMetadata& m, std::ostream* out) {
  *out << generation_metadata_json(m).dump();
}
}  // namespace quillmarsh::services::metadata

namespace {

using namespace quillmarsh;
using namespace quillmarsh::services::create;
using quillmarsh::services::metadata::GenerationMetadata;
using nlohmann::json;

// A studio prompt node with these inputs, as the graph's node "5".
json prompt_node(json inputs) { return {{"class_type", "TarvoPromptConditioning"}, {"inputs", std::move(inputs)}}; }
// A node for text links to land on. Its prefix, text and suffix are joined with its separator: a,
// b and c with ", " give "a, b, c".
json text_node(json inputs) { return {{"class_type", "StringConcat"}, {"inputs", std::move(inputs)}}; }
// A link is an array of the node's id and an output slot, here slot 0.
json link(const std::string& id) { return json::array({id, 0}); }

// Nodes "c0" .. "c<links-1>" each linking `text` to the next; the last one's
// `text` is the literal "end". The top-level input linking to "c0" is the
// first of `links` links.
json chain(int links) {
  json graph = json::object();
  for (int i = 0; i < links - 1; ++i)
    graph["c" + std::to_string(i)] = text_node({{"text", link("c" + std::to_string(i + 1))}});
  // For chain(3), c0 and c1 hold links and c2 holds "end"; with the face's own link to c0 that
  // makes three links to follow. The count must be at least 1, or the literal would land on a node
  // nothing links to.
  graph["c" + std::to_string(links - 1)] = text_node({{"text", "end"}});
  return graph;
}

// `levels` nodes "f0" .. whose prefix, text and suffix all link to the next
// one; the last holds `leaf` in all three.
json fan_out(int levels, const std::string& leaf) {
  json graph = json::object();
  // No separator is set, so each level triples the text below it: fan_out(2, "x") gives "xxx" at
  // f1 and nine x at f0. The result is 3^levels copies of the leaf.
  for (int i = 0; i < levels - 1; ++i) {
    const auto next = link("f" + std::to_string(i + 1));
    graph["f" + std::to_string(i)] = text_node({{"prefix", next}, {"text", next}, {"suffix", next}});
  }
  graph["f" + std::to_string(levels - 1)] = text_node({{"prefix", leaf}, {"text", leaf}, {"suffix", leaf}});
  return graph;
}

// Takes the graph by value and puts the prompt node in as "5". The scene "S" follows the face, so
// a face that resolves shows as "endS" and one that does not leaves just "S".
json with_face_link(json graph, const std::string& id) {
  graph["5"] = prompt_node({{"face", link(id)}, {"scene", "S"}});
  return graph;
}

// Builds by plain tripling what a fan-out should resolve to, without following links; exponent 0
// gives the leaf itself, and 2 gives nine copies.
std::string power_of_three_copies(const std::string& leaf, int exponent) {
  std::string text = leaf;
  for (int i = 0; i < exponent; ++i) text = text + text + text;
  return text;
}

// The graph stays text because extraction parses it itself, so broken JSON can be a case too. The
// expected value is compared whole: a field left out of it must come back empty, not merely go
// unchecked.
struct ExtractionCase {
  const char* name;
  std::optional<std::string> graph;
  std::optional<json> provenance;
  GenerationMetadata expected;
};

// Shared by several cases as the values a provenance may or may not override. The seed is a number
// here but is expected as the text "7".
const json SAMPLER = {{"class_type", "KSampler"},
                      {"inputs", {{"seed", 7}, {"steps", 30}, {"cfg", 6.5}, {"sampler_name", "dpmpp"}}}};

// Taking json by value lets callers pass a braced list, which becomes an object when each element
// is a pair led by a string.
std::string graph_text(json graph) { return graph.dump(); }

}  // namespace

TEST(GenerationExtraction, FollowsTheStudioNodesTextLinksAndTheProvenance) {
  // Node ids are strings and the object is sorted by them, so "12" comes before "3". The last
  // loader wins, which gives "from 3".
  const json two_models = {{"3", {{"class_type", "UNETLoader"}, {"inputs", {{"unet_name", "from 3"}}}}},
                           {"12", {{"class_type", "UNETLoader"}, {"inputs", {{"unet_name", "from 12"}}}}}};
  // The single variant has a face and a negative but no scene, so choosing it must mix its values
  // with the node's own scene. Each text is distinct, which shows where a part of the prompt came
  // from.
  const json variant_graph = {
      {"5", prompt_node({{"prompt_sets_json", R"([{"face": "X", "negative": "variant neg"}])"},
                         {"face", "own face"},
                         {"scene", "own scene"},
                         {"separator", "|"},
                         {"negative", "own neg"}})}};
  auto with_index = [&](json index) {
    json graph = variant_graph;
    // The JSON type of the index survives the dump: 1.0 is written with its fraction and is read
    // back as a floating number, not as the integer 1. Only the integer 1 selects the variant.
    graph["5"]["inputs"]["prompt_set_index"] = std::move(index);
    return graph.dump();
  };
  // The empty separator joins "P" and "T" to "PT"; the prompt node's " / " then adds the scene,
  // giving "PT / C".
  const json linked_face = {
      {"5", prompt_node({{"face", link("20")}, {"scene", "C"}, {"separator", " / "}})},
      {"20", text_node({{"prefix", "P"}, {"text", "T"}, {"separator", ""}})}};
  json linked_twice = linked_face;
  // Replaces the literal "T" by a second link, whose node holds its text under "string" instead of
  // "text", so the prompt becomes "PU / C".
  linked_twice["20"]["inputs"]["text"] = link("21");
  linked_twice["21"] = text_node({{"string", "U"}});

  // Counting the face as depth 0 and one more for each link, the literal of chain(16) lies at
  // depth 16, the deepest that resolves, and that of chain(17) at 17. When two prompt nodes
  // compete, the winner's values stand alone: node "9" has no negative, and the "n" of node "10"
  // is not kept. Provenance values of an unfit type or range leave the graph's in place. Seeds run
  // up to 2^64 - 1 and are kept as text, while steps must fit a signed 32-bit integer.
  const std::vector<ExtractionCase> cases = {
      {"no graph, no provenance: nothing", std::nullopt, std::nullopt, {}},
      {"a graph that is no JSON: only the format", "{not json", std::nullopt, {.source_format = "comfyui"}},
      {"a JSON array: only the format", "[1, 2]", std::nullopt, {.source_format = "comfyui"}},
      {"literal face, separator and scene",
       graph_text({{"3", SAMPLER}, {"5", prompt_node({{"face", "F"}, {"separator", "S"}, {"scene", "C"}})}}),
       std::nullopt,
       {.prompt = "FSC", .sampler = "dpmpp", .seed = "7", .steps = 30, .cfg_scale = 6.5, .source_format = "comfyui"}},
      {"neither face nor scene: the empty prompt", graph_text({{"5", prompt_node(json::object())}}), std::nullopt,
       {.prompt = "", .source_format = "comfyui"}},
      {"a prompt node whose inputs are no object", graph_text({{"5", prompt_node("inputs")}}), std::nullopt,
       {.prompt = "", .source_format = "comfyui"}},
      {"a node without inputs is passed over",
       graph_text({{"5", {{"class_type", "TarvoPromptConditioning"}}}}), std::nullopt, {.source_format = "comfyui"}},
      {"variant 1: its face and negative, the node's scene", with_index(1), std::nullopt,
       {.prompt = "X|own scene", .negative_prompt = "variant neg", .source_format = "comfyui"}},
      {"index 0 selects no variant", with_index(0), std::nullopt,
       {.prompt = "own face|own scene", .negative_prompt = "own neg", .source_format = "comfyui"}},
      {"index 2 is beyond the variants", with_index(2), std::nullopt,
       {.prompt = "own face|own scene", .negative_prompt = "own neg", .source_format = "comfyui"}},
      {"a negative index", with_index(-1), std::nullopt,
       {.prompt = "own face|own scene", .negative_prompt = "own neg", .source_format = "comfyui"}},
      {"a fractional index", with_index(1.0), std::nullopt,
       {.prompt = "own face|own scene", .negative_prompt = "own neg", .source_format = "comfyui"}},
      {"a textual index", with_index("1"), std::nullopt,
       {.prompt = "own face|own scene", .negative_prompt = "own neg", .source_format = "comfyui"}},
      {"a face linked to prefix and text", linked_face.dump(), std::nullopt,
       {.prompt = "PT / C", .source_format = "comfyui"}},
      {"a text linked once more", linked_twice.dump(), std::nullopt, {.prompt = "PU / C", .source_format = "comfyui"}},
      {"a chain of 16 links resolves", with_face_link(chain(16), "c0").dump(), std::nullopt,
       {.prompt = "endS", .source_format = "comfyui"}},
      {"a chain of 17 links does not", with_face_link(chain(17), "c0").dump(), std::nullopt,
       {.prompt = "S", .source_format = "comfyui"}},
      {"a chain of 20 links does not", with_face_link(chain(20), "c0").dump(), std::nullopt,
       {.prompt = "S", .source_format = "comfyui"}},
      {"a link to itself ends at the depth bound",
       graph_text({{"5", prompt_node({{"face", link("9")}})}, {"9", text_node({{"text", link("9")}})}}), std::nullopt,
       {.prompt = "", .source_format = "comfyui"}},
      {"a dangling link", graph_text({{"5", prompt_node({{"face", link("404")}, {"scene", "C"}})}}), std::nullopt,
       {.prompt = "C", .source_format = "comfyui"}},
      {"two model loaders: 3 sorts after 12", two_models.dump(), std::nullopt,
       {.model_name = "from 3", .source_format = "comfyui"}},
      {"a model name that is a link is none",
       graph_text({{"3", {{"class_type", "UNETLoader"}, {"inputs", {{"unet_name", link("1")}}}}}}), std::nullopt,
       {.source_format = "comfyui"}},
      {"the last prompt node in id order wins (10 before 9)",
       graph_text({{"9", prompt_node({{"face", "nine"}})}, {"10", prompt_node({{"face", "ten"}, {"negative", "n"}})}}),
       std::nullopt, {.prompt = "nine", .source_format = "comfyui"}},
      {"no negative input leaves none; the provenance sets it",
       graph_text({{"5", prompt_node({{"face", "F"}})}}),
       json{{"negative_prompt_source", "executed_output"}, {"negative_prompt", "N"}},
       {.prompt = "F", .negative_prompt = "N", .source_format = "comfyui"}},
      {"executed prompt without its text clears the prompt", graph_text({{"5", prompt_node({{"face", "F"}})}}),
       json{{"prompt_source", "executed_output"}}, {.source_format = "comfyui"}},
      {"another prompt source leaves the prompt", graph_text({{"5", prompt_node({{"face", "F"}})}}),
       json{{"prompt_source", "graph"}, {"prompt", "ignored"}}, {.prompt = "F", .source_format = "comfyui"}},
      {"provenance alone: seed, steps, cfg 5 as 5.0, sampler; never model or format", std::nullopt,
       json{{"prompt_source", "executed_output"},
            {"prompt", "a red fox"},
            {"seed", 42},
            {"steps", 20},
            {"cfg", 5},
            {"sampler", "euler"},
            {"model_name", "no"},
            {"source_format", "no"}},
       {.prompt = "a red fox", .sampler = "euler", .seed = "42", .steps = 20, .cfg_scale = 5.0}},
      {"textual and negative seeds, fractional and wide steps leave the graph's",
       graph_text({{"3", SAMPLER}}), json{{"seed", "42"}, {"steps", 25.0}},
       {.sampler = "dpmpp", .seed = "7", .steps = 30, .cfg_scale = 6.5, .source_format = "comfyui"}},
      {"a seed of -1 and steps of 2^31", graph_text({{"3", SAMPLER}}),
       json{{"seed", -1}, {"steps", 2147483648LL}, {"cfg", "7"}, {"sampler", 3}},
       {.sampler = "dpmpp", .seed = "7", .steps = 30, .cfg_scale = 6.5, .source_format = "comfyui"}},
      {"seed 2^64 - 1 and steps -2^31", std::nullopt,
       json{{"seed", std::numeric_limits<std::uint64_t>::max()}, {"steps", -2147483648LL}},
       {.seed = "18446744073709551615", .steps = std::numeric_limits<std::int32_t>::min()}},
      {"a provenance that is no object is not used", graph_text({{"3", SAMPLER}}),
       json::array({json{{"seed", 1}}}),
       {.sampler = "dpmpp", .seed = "7", .steps = 30, .cfg_scale = 6.5, .source_format = "comfyui"}},
  };
  for (const auto& c : cases) {
    // A null pointer stands for no provenance at all, which differs from a JSON value that is no
    // object.
    const json* provenance = c.provenance ? &*c.provenance : nullptr;
    // The view points into the case's own string, which outlives the call.
    const auto graph = c.graph ? std::optional<std::string_view>(*c.graph) : std::nullopt;
    EXPECT_EQ(extract_generation_metadata(graph, provenance), c.expected) << c.name;
  }
}

TEST(GenerationExtraction, ResolvesTextInputsByTheirRules) {
  // In "fallback", text links to a missing node and Text is a number, so string, which links to
  // "plain", supplies the result and prompt is not used. In "linked sep" the separator is itself a
  // link; it is not followed but counts as empty, so "p" and "t" join to "pt". "plain" has a
  // single part, so its separator does not appear.
  const json graph = {
      {"joined", text_node({{"prefix", "a"}, {"text", "b"}, {"suffix", "c"}, {"separator", ", "}})},
      {"fallback", text_node({{"text", link("missing")}, {"Text", 5}, {"string", link("plain")}, {"prompt", "p"}})},
      {"plain", text_node({{"text", "plain text"}, {"separator", "ignored alone"}})},
      {"linked sep", text_node({{"text", "t"}, {"prefix", "p"}, {"separator", link("plain")}})},
      {"no text", text_node({{"prefix", "p"}, {"suffix", "s"}})},
      {"not a node", "x"},
      {"no inputs", {{"class_type", "X"}}},
  };
  struct Case {
    const char* name;
    json value;
    int depth;
    std::optional<std::string> expected;
  };
  // Depth is passed in directly, so the bound can be tested on a bare literal: 16 still resolves
  // and 17 does not, with no link involved.
  const std::vector<Case> cases = {
      {"a literal", "lit", 0, "lit"},
      {"a literal at depth 16", "lit", 16, "lit"},
      {"past depth 16", "lit", 17, std::nullopt},
      {"prefix, text and suffix with the separator", link("joined"), 0, "a, b, c"},
      {"the first of text, Text, string, prompt that resolves", link("fallback"), 0, "plain text"},
      {"a linked separator is the empty text", link("linked sep"), 0, "pt"},
      {"no text input: none, whatever prefix and suffix", link("no text"), 0, std::nullopt},
      {"a link whose slot is missing still counts", json::array({"plain"}), 0, "plain text"},
      {"a node that is no object", link("not a node"), 0, std::nullopt},
      {"a node without inputs", link("no inputs"), 0, std::nullopt},
      {"a number", 5, 0, std::nullopt},
      {"null", nullptr, 0, std::nullopt},
      {"an empty array", json::array(), 0, std::nullopt},
      {"an array led by a number", json::array({1, 0}), 0, std::nullopt},
      {"an object", json{{"text", "x"}}, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_text_input(graph, c.value, c.depth), c.expected) << c.name;
  EXPECT_EQ(resolve_text_input(json::array(), link("plain"), 0), std::nullopt) << "a graph that is no object";
}

TEST(GenerationExtraction, ATextLongerThanTheBoundCountsAsNone) {
  // Two halves make exactly the bound, which needs it to be even; the one-byte separator in "over"
  // then takes the joined text one byte past it.
  const std::string half(MAX_RESOLVED_TEXT / 2, 'h');
  const json graph = {{"exact", text_node({{"prefix", half}, {"text", half}})},
                      {"over", text_node({{"prefix", half}, {"text", half}, {"separator", ","}})}};
  EXPECT_EQ(resolve_text_input(graph, link("exact"), 0)->size(), MAX_RESOLVED_TEXT);
  EXPECT_EQ(resolve_text_input(graph, link("over"), 0), std::nullopt);
  // The bound holds for a literal as well as for a joined text, and a text past it is dropped
  // whole, not cut short.
  EXPECT_EQ(resolve_text_input(graph, std::string(MAX_RESOLVED_TEXT, 'l'), 0)->size(), MAX_RESOLVED_TEXT);
  EXPECT_EQ(resolve_text_input(graph, std::string(MAX_RESOLVED_TEXT + 1, 'l'), 0), std::nullopt);
}

// Every level triples the text and every path through the links is another
// resolution: 3^16 of them unless each node and depth is resolved once.
TEST(GenerationExtraction, AFanOutOfLinksFinishesFastWithABoundedResult) {
  // A steady clock is not moved by changes to the system time, so the limit at the end measures
  // only elapsed time.
  const auto started = std::chrono::steady_clock::now();

  // 16 links below the face; the leaf of 1 KiB grows past the bound on the way up.
  const json runaway = with_face_link(fan_out(16, std::string(1024, 'k')), "f0");
  // The face counts as none, so the prompt is the scene alone, without an error.
  EXPECT_EQ(extract_generation_metadata(runaway.dump(), nullptr),
            (GenerationMetadata{.prompt = "S", .source_format = "comfyui"}));
  EXPECT_EQ(resolve_text_input(runaway, link("f0"), 0), std::nullopt);

  // Twelve levels of one byte stay within it (3^12 bytes): the same text a walk of every path gives.
  const json bounded = fan_out(12, "x");
  // Comparing the whole text, 531441 bytes, shows that reusing a node's result drops or repeats no
  // part of it.
  EXPECT_EQ(resolve_text_input(bounded, link("f0"), 0), power_of_three_copies("x", 12));

  // A wide margin for slow machines that still fails if the work grows with the number of paths,
  // some 43 million in the first graph.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

class PromptFields : public ::testing::Test, public test::LibraryFixture {
 protected:
  PromptFields() {
    // Each column starts with a value that the tests do not write, so a column left alone can be
    // told from one that was replaced.
    db_->exec(
        "INSERT INTO images (id, filename, file_hash, prompt, negative_prompt, model_name, sampler, seed, steps, "
        "cfg_scale) VALUES (1, 'a.png', 'h1', 'old prompt', 'old neg', 'old model', 'old sampler', '1', 10, 2.5)");
  }

  // Gives the columns as one text joined by "|", in the order of the SELECT; the expected strings
  // below follow that order.
  std::string fields() {
    return row(*db_,
               "SELECT prompt, negative_prompt, model_name, sampler, seed, steps, cfg_scale FROM images WHERE id=1");
  }

  // Set up after the LibraryFixture base it borrows from and before the constructor's body, which
  // already inserts through it.
  db::DbPool::Connection db_ = directory_db();
};

TEST_F(PromptFields, FoundNothingLeavesTheRowUnchanged) {
  const std::string before = fields();
  update_image_prompt_fields(*db_, 1, std::nullopt, nullptr);
  EXPECT_EQ(fields(), before);
  const json unrelated = {{"note", "x"}};
  // A graph that cannot be parsed yields only the source format, which fields() does not read, and
  // the record holds no key that is used.
  update_image_prompt_fields(*db_, 1, "not json", &unrelated);
  EXPECT_EQ(fields(), before);
}

TEST_F(PromptFields, EveryValueFoundReplacesItsColumn) {
  // By itself this graph would give the prompt "F, C", seed 7 and cfg 6.5.
  const std::string chunk = graph_text(
      {{"3", SAMPLER},
       {"4", {{"class_type", "UNETLoader"}, {"inputs", {{"unet_name", "flux.safetensors"}}}}},
       {"5", prompt_node({{"face", "F"}, {"scene", "C"}, {"separator", ", "}, {"negative", "blurry"}})}});
  // Overrides those three values and leaves the negative prompt, model, sampler and steps to the
  // graph.
  const json provenance = {{"prompt_source", "executed_output"}, {"prompt", "a red fox"}, {"seed", 42}, {"cfg", 7}};
  update_image_prompt_fields(*db_, 1, chunk, &provenance);
  // The cfg was given as the integer 7 but is read back as 7.0, a floating value.
  EXPECT_EQ(fields(), "a red fox|blurry|flux.safetensors|dpmpp|42|30|7.0");
}

TEST_F(PromptFields, OnlyTheValuesFoundChange) {
  const json provenance = {{"seed", 99}, {"steps", 12}};
  update_image_prompt_fields(*db_, 1, std::nullopt, &provenance);
  // Only seed and steps were found. The other columns keep their old values and are not cleared,
  // as they would be if missing values were written as NULL.
  EXPECT_EQ(fields(), "old prompt|old neg|old model|old sampler|99|12|2.5");
}

TEST_F(PromptFields, ADatabaseFailureIsAnInternalError) {
  // An in-memory database with no tables, so the first statement on images must fail.
  SQLite::Database bare(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  try {
    // There is nothing to write, yet the expected error shows that the call still runs a statement
    // on the table.
    update_image_prompt_fields(bare, 1, std::nullopt, nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const util::DomainError& error) {
    EXPECT_EQ(error.kind(), util::DomainError::Kind::Internal);
    // SQLite's own text is kept after the prefix, and the caller sees a DomainError instead of the
    // library's exception.
    EXPECT_EQ(error.message(), "Database error: no such table: images");
  }
}
