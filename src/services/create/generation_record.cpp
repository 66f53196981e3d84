/*
 * Gathers a picture's generation details from its ComfyUI graph and a provenance record, then
 * stores them in its images row. The general graph parser gives the base values, the nodes of two
 * particular classes replace some of them, and provenance is applied last and so wins. Node inputs
 * may be links to other nodes, which TextResolver follows within bounds on depth and size. A
 * detail that stays empty leaves its stored column alone.
 */
#include "services/create/generation_record.h"

#include "services/metadata/comfyui.h"
#include "util/domain_error.h"
#include "util/strict_json.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmarsh::services::create {
namespace {

using metadata::GenerationMetadata;

// The graph reader's own nesting bound: a text it refuses is no graph here either.
constexpr std::size_t GRAPH_DEPTH = metadata::MAX_COMFYUI_DEPTH - 1;

constexpr std::string_view PROMPT_NODE = "TarvoPromptConditioning";
constexpr std::string_view MODEL_NODE = "UNETLoader";
// Tried in this order; an input that is present but does not resolve lets the search go on to the
// next name.
constexpr std::array<const char*, 4> TEXT_INPUTS = {"text", "Text", "string", "prompt"};

// Gives nullptr both for a missing key and for a value that is not an object. The result points
// into `object` and lives no longer than it does.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Views the JSON's own string without a copy; a null pointer or a value that is not a string gives
// an empty view.
std::string_view literal_text(const nlohmann::json* value) {
  return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
}

// A resolved text as a tree of fragments of the graph's own strings, so that a
// text reached along many links is neither copied nor held once per link:
// every remembered (node, depth) costs one small node, and only the top-level
// result is spelt out (at most MAX_RESOLVED_TEXT bytes).
struct Fragment {
  // The spelt size including separators, known before any text is built, so the size bound can be
  // checked without joining strings.
  std::size_t length = 0;
  // Views a string held by the JSON, which must outlive the fragment.
  std::string_view literal;  // a leaf when `parts` is empty
  std::vector<std::shared_ptr<const Fragment>> parts;
  std::string_view separator;
};
using FragmentRef = std::shared_ptr<const Fragment>;

// Each level of parts lies one link deeper, so the depth limit on links also bounds this
// recursion.
void spell(const Fragment& fragment, std::string& out) {
  if (fragment.parts.empty()) {
    out += fragment.literal;
    return;
  }
  for (std::size_t i = 0; i < fragment.parts.size(); ++i) {
    if (i > 0) out += fragment.separator;
    spell(*fragment.parts[i], out);
  }
}

std::string spelt(const FragmentRef& fragment) {
  std::string out;
  out.reserve(fragment->length);
  spell(*fragment, out);
  return out;
}

// Follows text links through one graph, remembering each (node, depth):
// a graph whose links fan out and meet again costs one resolution per node
// and depth instead of one per path.
class TextResolver {
 public:
  explicit TextResolver(const nlohmann::json& graph) : graph_(graph) {}

  // A negative depth counts as 0; a higher starting depth leaves fewer links to follow. The
  // returned string is a copy and does not depend on the graph.
  std::optional<std::string> text(const nlohmann::json& value, int depth) {
    auto fragment = resolve(value, std::max(depth, 0));
    if (!fragment) return std::nullopt;
    return spelt(fragment);
  }

 private:
  // Depth belongs in the key because a node that resolves near the start may hit the limit when it
  // is reached further down. The address identifies the node, so the graph must not change while
  // the resolver lives.
  struct Key {
    const nlohmann::json* node;
    int depth;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      return std::hash<const void*>()(key.node) ^ (static_cast<std::size_t>(key.depth) * 0x9e3779b97f4a7c15ULL);
    }
  };

  // A string is a leaf. An array starting with a string is a link, of which only that node id is
  // used: ["12", 0] looks up node "12". Other values give nothing.
  FragmentRef resolve(const nlohmann::json& value, int depth) {
    // This also ends cycles: a node that links to itself is one level deeper at each visit until
    // the limit refuses it.
    if (depth > MAX_TEXT_LINK_DEPTH) return nullptr;
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      if (text.size() > MAX_RESOLVED_TEXT) return nullptr;
      auto leaf = std::make_shared<Fragment>();
      leaf->length = text.size();
      leaf->literal = text;
      return leaf;
    }
    if (!value.is_array() || value.empty() || !value.front().is_string() || !graph_.is_object()) return nullptr;
    const auto node = graph_.find(value.front().get_ref<const std::string&>());
    if (node == graph_.end()) return nullptr;

    const Key key{&*node, depth};
    // Failures are remembered as null, so a dead end is not explored again at the same depth.
    if (const auto known = memo_.find(key); known != memo_.end()) return known->second;
    auto result = resolve_node(*node, depth);
    memo_.emplace(key, result);
    return result;
  }

  FragmentRef resolve_node(const nlohmann::json& node, int depth) {
    const nlohmann::json* inputs = member(node, "inputs");
    if (!inputs || !inputs->is_object()) return nullptr;

    FragmentRef text;
    for (const char* name : TEXT_INPUTS) {
      if (const auto* input = member(*inputs, name)) text = resolve(*input, depth + 1);
      if (text) break;
    }
    // A prefix or suffix without a main text yields nothing, whereas a main text stands without
    // either of them.
    if (!text) return nullptr;
    FragmentRef prefix;
    if (const auto* input = member(*inputs, "prefix")) prefix = resolve(*input, depth + 1);
    FragmentRef suffix;
    if (const auto* input = member(*inputs, "suffix")) suffix = resolve(*input, depth + 1);

    auto joined = std::make_shared<Fragment>();
    // The separator is read only as a literal string; a linked one counts as empty.
    joined->separator = literal_text(member(*inputs, "separator"));
    for (auto* part : {&prefix, &text, &suffix})
      if (*part) joined->parts.push_back(std::move(*part));
    // Each part is within the bound, so the sum cannot overflow.
    joined->length = joined->separator.size() * (joined->parts.size() - 1);
    // Parts of 4, 10 and 3 bytes with a 2-byte separator give 2 * 2 + 17 = 21.
    for (const auto& part : joined->parts) joined->length += part->length;
    // A joined text over the bound fails as a whole instead of being cut, and the node that asked
    // may try its next input.
    if (joined->length > MAX_RESOLVED_TEXT) return nullptr;
    // A lone part takes no separator: it is the result itself.
    if (joined->parts.size() == 1) return joined->parts.front();
    return joined;
  }

  const nlohmann::json& graph_;
  std::unordered_map<Key, FragmentRef, KeyHash> memo_;
};

// The studio's prompt node: its selected variant (or the node's own inputs)
// gives the prompt and the negative prompt.
void read_prompt_node(const nlohmann::json& inputs, TextResolver& resolver, GenerationMetadata& metadata) {
  // Owns the selected variant, because the parsed array ends with its block while `chosen` hands
  // out pointers into the variant.
  std::optional<nlohmann::json> variant;
  const auto* sets = member(inputs, "prompt_sets_json");
  const auto* index = member(inputs, "prompt_set_index");
  if (sets && sets->is_string() && index && index->is_number_integer()) {
    auto parsed = util::parse_json_within_depth(sets->get_ref<const std::string&>(), GRAPH_DEPTH);
    if (parsed && parsed->is_array()) {
      // The index counts from 1: 2 selects element 1, while 0, a negative number or one past the
      // end selects no variant. The sign is tested before the unsigned read, which would turn -1
      // into a huge number.
      const bool positive = index->is_number_unsigned() || index->get<std::int64_t>() > 0;
      const std::uint64_t n = positive ? index->get<std::uint64_t>() : 0;
      if (n >= 1 && n <= parsed->size()) variant = std::move((*parsed)[static_cast<std::size_t>(n - 1)]);
    }
  }

  // The variant's member when it has one, else the node's own input.
  auto chosen = [&](const char* name) -> const nlohmann::json* {
    // A member present in the variant is used even if it does not resolve; the node's own input is
    // then not consulted.
    if (variant && variant->is_object())
      if (const auto* own = member(*variant, name)) return own;
    return member(inputs, name);
  };
  auto resolved = [&](const char* name) -> std::optional<std::string> {
    const auto* value = chosen(name);
    return value ? resolver.text(*value, 0) : std::nullopt;
  };

  // The prompt is set even when both texts are missing, and the separator is added in any case. An
  // unresolved negative prompt clears the value the parser found.
  std::string prompt = resolved("face").value_or("");
  prompt += literal_text(member(inputs, "separator"));
  prompt += resolved("scene").value_or("");
  metadata.prompt = std::move(prompt);
  metadata.negative_prompt = resolved("negative");
}

void apply_provenance(const nlohmann::json& provenance, GenerationMetadata& metadata) {
  if (!provenance.is_object()) return;
  auto text_of = [&](const char* name) -> std::optional<std::string> {
    const auto* value = member(provenance, name);
    return value && value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
  };
  // The prompts are taken only when their source says they were executed; a marked prompt without
  // text clears the graph's value.
  auto executed = [&](const char* source) { return text_of(source) == "executed_output"; };

  if (executed("prompt_source")) metadata.prompt = text_of("prompt");
  if (executed("negative_prompt_source")) metadata.negative_prompt = text_of("negative_prompt");

  // Kept as decimal text, so the whole unsigned 64-bit range survives. A negative seed is ignored.
  if (const auto* seed = member(provenance, "seed")) {
    if (seed->is_number_unsigned())
      metadata.seed = std::to_string(seed->get<std::uint64_t>());
    else if (seed->is_number_integer() && seed->get<std::int64_t>() >= 0)
      metadata.seed = std::to_string(seed->get<std::int64_t>());
  }
  if (const auto* steps = member(provenance, "steps")) {
    // Signed and unsigned values are read in their own type so the range test sees the true
    // number: 3000000000 does not fit and leaves the earlier steps in place.
    if (steps->is_number_unsigned()) {
      if (const auto value = steps->get<std::uint64_t>(); std::in_range<std::int32_t>(value))
        metadata.steps = static_cast<std::int32_t>(value);
    } else if (steps->is_number_integer()) {
      if (const auto value = steps->get<std::int64_t>(); std::in_range<std::int32_t>(value))
        metadata.steps = static_cast<std::int32_t>(value);
    }
  }
  if (const auto* cfg = member(provenance, "cfg"); cfg && cfg->is_number()) metadata.cfg_scale = cfg->get<double>();
  if (auto sampler = text_of("sampler")) metadata.sampler = std::move(sampler);
}

// The one-argument bind stores NULL, which COALESCE in the update reads as "keep the column".
template <class T>
void bind_optional(SQLite::Statement& statement, int index, const std::optional<T>& value) {
  if (value)
    statement.bind(index, *value);
  else
    statement.bind(index);
}

}  // namespace

// Each call starts with an empty memory; read_prompt_node shares one resolver between its texts
// instead.
std::optional<std::string> resolve_text_input(const nlohmann::json& graph, const nlohmann::json& value, int depth) {
  TextResolver resolver(graph);
  return resolver.text(value, depth);
}

GenerationMetadata extract_generation_metadata(std::optional<std::string_view> graph_text,
                                               const nlohmann::json* provenance) {
  GenerationMetadata metadata;
  if (graph_text) {
    metadata = metadata::parse_comfyui_prompt(*graph_text, {}, {}).metadata;
    // A text that does not parse within the depth bound skips the node overrides and keeps the
    // parser's result.
    const auto graph = util::parse_json_within_depth(*graph_text, GRAPH_DEPTH);
    if (graph && graph->is_object()) {
      // Each of these nodes sets its members whatever it holds, so only the
      // last in id order (the document's own order) decides them.
      const nlohmann::json* prompt_node = nullptr;
      const nlohmann::json* model_node = nullptr;
      for (const auto& [id, node] : graph->items()) {
        // Requiring "inputs" here is what lets the at("inputs") calls below succeed.
        if (!node.is_object() || !node.contains("inputs")) continue;
        const std::string_view class_type = literal_text(member(node, "class_type"));
        if (class_type == PROMPT_NODE) prompt_node = &node;
        if (class_type == MODEL_NODE) model_node = &node;
      }
      if (prompt_node) {
        TextResolver resolver(*graph);
        read_prompt_node(prompt_node->at("inputs"), resolver, metadata);
      }
      if (model_node) {
        const auto* name = member(model_node->at("inputs"), "unet_name");
        // Replaces the parser's model name even when this node has no usable one.
        metadata.model_name =
            name && name->is_string() ? std::optional<std::string>(name->get<std::string>()) : std::nullopt;
      }
    }
  }
  if (provenance) apply_provenance(*provenance, metadata);
  return metadata;
}

void update_image_prompt_fields(SQLite::Database& directory_db, std::int64_t image_id,
                                std::optional<std::string_view> prompt_chunk, const nlohmann::json* provenance) {
  const GenerationMetadata found = extract_generation_metadata(prompt_chunk, provenance);
  try {
    // Only NULL keeps a column; an empty string is a value and overwrites it.
    SQLite::Statement update(
        directory_db,
        "UPDATE images SET prompt=COALESCE(?1,prompt),negative_prompt=COALESCE(?2,negative_prompt),"
        "model_name=COALESCE(?3,model_name),sampler=COALESCE(?4,sampler),seed=COALESCE(?5,seed),"
        "steps=COALESCE(?6,steps),cfg_scale=COALESCE(?7,cfg_scale) WHERE id=?8");
    bind_optional(update, 1, found.prompt);
    bind_optional(update, 2, found.negative_prompt);
    bind_optional(update, 3, found.model_name);
    bind_optional(update, 4, found.sampler);
    bind_optional(update, 5, found.seed);
    bind_optional(update, 6, found.steps);
    bind_optional(update, 7, found.cfg_scale);
    update.bind(8, image_id);
    // An id without a row updates nothing and raises no error.
    update.exec();
  } catch (const SQLite::Exception& error) {
    throw util::DomainError::from_sqlite(error);
  }
}

}  // namespace quillmarsh::services::create
