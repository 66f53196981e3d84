/*
 * Checks how generation data is read from a ComfyUI graph, a JSON object of nodes keyed by id.
 * Prompts come from the nodes that the caller names, while sampler settings are gathered from the
 * sampler nodes without being named. Separate tests cover what counts as a graph at all and how a
 * stored setting is turned into the list of node ids. The ids are matched exactly against the
 * graph's keys, so the form in which the list parser returns them matters.
 */
#include "services/metadata/comfyui.h"

#include <gtest/gtest.h>

using namespace quillmarsh::services::metadata;

namespace {

struct ComfyuiCase {
  const char* name;
  std::string graph;
  std::vector<std::string> prompt_ids;
  std::vector<std::string> negative_ids;
  GenerationMetadata expected;
};

// The result when a graph gives nothing or cannot be parsed: the source format is set even then.
GenerationMetadata only_format() { return GenerationMetadata{.source_format = "comfyui"}; }

// Builds arrays inside one another, so nested(2) is "[[]]". It is used to reach the parser's depth
// limit exactly.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(ComfyuiPrompt, GathersTheNamedNodesAndTheFirstSamplerSettings) {
  // Each node tests one step of the search for text. Node 8 has a link, an array, in place of
  // text, so "string" is used. Node 10 has a blank and a number first, and then gives "pos" or
  // "neg" depending on which id list names it.
  const std::string encoders = R"({
    "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "  a cat \n", "clip": ["4", 1]}},
    "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "blurry"}},
    "8": {"class_type": "CLIPTextEncode", "inputs": {"text": ["1", 0], "string": "from string"}},
    "9": {"class_type": "CLIPTextEncodeSDXL", "inputs": {"clip_g": "g text", "clip_l": "l text"}},
    "10": {"class_type": "Prompt", "inputs": {"text": " ", "prompt": 5, "positive": "pos", "negative": "neg"}},
    "11": {"class_type": "Note", "inputs": "not an object"},
    "12": "not a node"
  })";
  // Each setting is taken from the first sampler that has a usable value. Ids sort as text, so
  // "12" comes before "3": the seed is 7 from node 12, and node 3 supplies only the steps, cfg and
  // sampler name still open. Numbers are fitted, not dropped: steps of 20.7 become 20, 1e12
  // becomes 2147483647, and a seed of 2^53 + 1 is rounded as a double to 9007199254740992. The
  // graph, node and inputs objects use three levels, so nested(124) reaches 127 and nested(125)
  // reaches 128.
  const std::vector<ComfyuiCase> cases = {
      {"a text-encoding node, trimmed, its link passed over", encoders, {"6"}, {"7"},
       {.prompt = "a cat", .negative_prompt = "blurry", .source_format = "comfyui"}},
      {"a link in `text` gives way to `string`", encoders, {"8"}, {},
       {.prompt = "from string", .source_format = "comfyui"}},
      {"clip_l before clip_g", encoders, {"9"}, {}, {.prompt = "l text", .source_format = "comfyui"}},
      {"blank and non-text inputs give way to positive and negative", encoders, {"10"}, {"10"},
       {.prompt = "pos", .negative_prompt = "neg", .source_format = "comfyui"}},
      {"ids in list order, not node order, and twice when named twice", encoders, {"7", "6", "7"}, {},
       {.prompt = "blurry\na cat\nblurry", .source_format = "comfyui"}},
      {"ids that give nothing", encoders, {"11", "12", "missing", " 6"}, {}, only_format()},
      {"no ids", encoders, {}, {}, only_format()},
      {"samplers in byte order of their ids: 12 before 3",
       R"({"3": {"class_type": "KSampler", "inputs": {"seed": 9, "steps": 30, "cfg": 8, "sampler_name": "dpm"}},
           "12": {"class_type": "KSampler", "inputs": {"seed": 7}},
           "1": {"class_type": "CLIPTextEncode", "inputs": {"text": "p"}}})",
       {"1"}, {},
       {.prompt = "p", .sampler = "dpm", .seed = "7", .steps = 30, .cfg_scale = 8.0, .source_format = "comfyui"}},
      {"KSamplerSelect then SamplerCustom",
       R"({"20": {"class_type": "KSamplerSelect", "inputs": {"sampler_name": "euler"}},
           "21": {"class_type": "SamplerCustom", "inputs": {"cfg": 3.5, "noise_seed": 1, "seed": 42,
                                                           "sampler_name": "other", "sampler": ["20", 0]}}})",
       {}, {}, {.sampler = "euler", .seed = "42", .cfg_scale = 3.5, .source_format = "comfyui"}},
      {"a link or a string where a number is wanted leaves the field to a later sampler",
       R"({"1": {"class_type": "KSampler", "inputs": {"seed": ["5", 0], "steps": "20", "sampler_name": 3}},
           "2": {"class_type": "MySAMPLERNode", "inputs": {"seed": 5, "steps": 20, "sampler_name": ""}},
           "3": {"class_type": "KSampler"}, "4": {"inputs": {"seed": 1}}})",
       {}, {}, {.sampler = "", .seed = "5", .steps = 20, .source_format = "comfyui"}},
      {"steps 20.7 and a seed of -5", R"({"1": {"class_type": "KSampler", "inputs": {"steps": 20.7, "seed": -5}}})",
       {}, {}, {.seed = "-5", .steps = 20, .source_format = "comfyui"}},
      {"steps 1e12 and a seed of 2^53 + 1",
       R"({"1": {"class_type": "KSampler", "inputs": {"steps": 1e12, "seed": 9007199254740993}}})", {}, {},
       {.seed = "9007199254740992", .steps = 2147483647, .source_format = "comfyui"}},
      {"steps -1e12 and a seed beyond 64 bits",
       R"({"1": {"class_type": "KSampler", "inputs": {"steps": -1e12, "seed": 1e30}},
           "2": {"class_type": "KSampler", "inputs": {"cfg": -1e30}}})",
       {}, {}, {.seed = "9223372036854775807", .steps = -2147483648, .cfg_scale = -1e30, .source_format = "comfyui"}},
      {"a JSON array", R"([{"class_type": "KSampler", "inputs": {"seed": 1}}])", {"0"}, {}, only_format()},
      {"not JSON", "a red fox", {"6"}, {}, only_format()},
      {"JSON followed by more text", R"({"6": {"inputs": {"text": "x"}}} x)", {"6"}, {}, only_format()},
      {"nested 127 levels", R"({"6": {"inputs": {"text": "deep", "x": )" + nested(124) + "}}}", {"6"}, {},
       {.prompt = "deep", .source_format = "comfyui"}},
      {"nested 128 levels is no JSON", R"({"6": {"inputs": {"text": "deep", "x": )" + nested(125) + "}}}", {"6"},
       {}, only_format()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_comfyui_prompt(c.graph, c.prompt_ids, c.negative_ids);
    EXPECT_EQ(result.metadata, c.expected);
    // Only prompt text makes a graph count as found. A row with sampler values alone expects them
    // in the metadata but found to be false.
    EXPECT_EQ(result.found, c.expected.prompt.has_value() || c.expected.negative_prompt.has_value());
  }
}

// Any complete JSON value counts, even a bare number. Trailing text, a byte order mark, a number
// beyond the double range and nesting deeper than 127 levels do not. The row with 1048576 open
// brackets must be refused at the depth limit, without recursing that far.
TEST(ComfyuiPrompt, AnyJsonDocumentUnderPromptIsAGraph) {
  const struct {
    std::string text;
    bool graph;
  } cases[] = {
      {"42", true},
      {" \t\r\n{\"a\": [1, \"x\", null]} \n", true},
      {"\"a red fox\"", true},
      {"[]", true},
      {"a red fox", false},
      {"{} {}", false},
      {"{\"a\": 1,}", false},
      {"1e400", false},
      {"\xEF\xBB\xBF{}", false},
      {"", false},
      {nested(127), true},
      {nested(128), false},
      {std::string(1 << 20, '['), false},
  };
  for (const auto& c : cases) {
    // Cut to 40 bytes, since one row is a megabyte long.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(has_comfyui_prompt(PngTextMap{{"prompt", c.text}}), c.graph);
  }
  EXPECT_FALSE(has_comfyui_prompt(PngTextMap{{"Prompt", "{}"}, {"parameters", "{}"}}));
}

// A stored value is blank, a JSON array of strings, or a comma-separated list. Ids from an array
// keep their spaces, while pieces of a comma list are trimmed; empty ids are dropped from both.
// One element that is not a string turns the whole text into a comma list, so "[6, 7]" gives "[6"
// and "7]".
TEST(ComfyuiPrompt, NodeIdListsHaveThreeForms) {
  const struct {
    std::optional<std::string> stored;
    std::vector<std::string> ids;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {" \t\xC2\xA0\n", {}},
      {R"(["6", "", "12"])", {"6", "12"}},
      {R"( [" 6 ", "7"] )", {" 6 ", "7"}},
      {"6, 7 ,,8", {"6", "7", "8"}},
      {" 6 , ,7 ", {"6", "7"}},
      {"[6, 7]", {"[6", "7]"}},
      {R"(["6", ["7"]])", {"[\"6\"", "[\"7\"]]"}},
      {"[\"6\"", {"[\"6\""}},
      {"12", {"12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(missing)"));
    EXPECT_EQ(parse_node_id_list(c.stored), c.ids);
  }
}
