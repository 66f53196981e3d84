/*
 * Turns manifest text into typed records and typed records back into text. Reading has two stages:
 * the parser's events build a tree of Nodes that keeps order and repeated names, then the record
 * readers walk it from the top, handing down a growing path that error texts quote. A failure in
 * either stage is thrown as ReadError, and parse_release_manifest turns it into a returned string.
 * Writing skips the tree and fills an insertion-ordered JSON object straight from the records. A
 * field's name therefore appears twice, in a reader's table and in the writer, and both must agree
 * for a manifest to survive a round trip.
 */
#include "addons/lada_install/manifest.h"

#include "util/strict_json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <limits>
#include <utility>

namespace quillmarsh::addons::lada_install {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// A manifest has no reason to nest deeply; a text of brackets must not
// exhaust the reading thread.
constexpr std::size_t MAX_DEPTH = 128;

// Thrown inside the reader; the caller gets its text as the error.
struct ReadError {
  std::string text;
};

// Being noreturn lets value-returning callers such as unsigned_of and read_compatibility end with
// this call instead of a return.
[[noreturn]] void fail(std::string text) { throw ReadError{std::move(text)}; }

// The top level has an empty path, which must not leave a leading dot: "" and "models" give
// "models", while "upstream" and "license" give "upstream.license". Keys are not escaped, so the
// result serves messages and cannot be split back into its parts.
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Counts from zero: the third model is "models[2]", and join then makes "models[2].sha256" of it.
std::string index_path(const std::string& path, std::size_t index) { return path + "[" + std::to_string(index) + "]"; }

// The document as it was written: members in their order and every repeated
// name kept, so the reader can tell a record field given twice (an error)
// from a repeated unknown key (skipped) and a repeated package key (the
// later one wins). nlohmann's own tree keeps only one value per name.
struct Node {
  enum class Kind { Scalar, Object, Array };
  // Tells which one of the three stores below holds the value; the other two stay empty. A fresh
  // node is a null scalar until TreeBuilder fills it.
  Kind kind = Kind::Scalar;
  json scalar;
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Node> elements;
};

// Receives the events of nlohmann's SAX parser, whose interface fixes the names and signatures of
// the public methods. Returning false stops the parse, and the reason is then in error_. The
// builder writes into a root it does not own, so the root must outlive it.
class TreeBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit TreeBuilder(Node& root) : root_(root) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(number_integer_t value) { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) { return scalar(value); }
  // The second argument is the number as it was spelled in the text. It is dropped, so an error
  // text shows the parsed double and not the original digits.
  bool number_float(number_float_t value, const string_t&) { return scalar(value); }
  bool string(string_t& value) { return scalar(std::move(value)); }
  bool binary(binary_t&) { return scalar(nullptr); }  // never produced by the JSON parser
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(string_t& name) {
    // The name waits here until its value's event arrives. When the value is a container, open()
    // takes the name through place() before the first inner key can overwrite it.
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    // sax_parse reports no more than a bool, so the text is kept for parse_tree to fetch
    // afterwards.
    error_ = util::plain_json_error_text(error);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // The place of the next value: the root, an array's next element or the
  // current object's member under the last key.
  Node& place() {
    // An empty stack means the document's outermost value, which the caller's node receives
    // directly.
    if (stack_.empty()) return root_;
    Node& parent = *stack_.back();
    if (parent.kind == Node::Kind::Array) return parent.elements.emplace_back();
    // Appends without looking for an equal name, which is how repeated names survive. The pair's
    // second half is the new, still empty node.
    return parent.members.emplace_back(std::move(pending_key_), Node{}).second;
  }

  bool scalar(json value) {
    place().scalar = std::move(value);
    return true;
  }

  bool open(Node::Kind kind) {
    // Tested before a node is added: 128 containers may be open at once and the 129th is refused.
    // The same bound limits the recursion in to_json and in the destruction of the tree.
    if (stack_.size() >= MAX_DEPTH) {
      error_ = "recursion limit exceeded";
      return false;
    }
    Node& node = place();
    node.kind = kind;
    // Only the innermost open container grows, so the addresses of the
    // containers around it stay valid.
    stack_.push_back(&node);
    return true;
  }

  bool close() {
    // The parser pairs each end event with an earlier start, so there is an entry to remove.
    stack_.pop_back();
    return true;
  }

  Node& root_;
  // The containers still open, outermost first. The pointers lead into the tree under root_ and
  // own nothing.
  std::vector<Node*> stack_;
  std::string pending_key_;
  std::string error_;
};

Node parse_tree(std::string_view text) {
  Node root;
  TreeBuilder builder(root);
  // The last argument asks for strict parsing, so anything but white space after the outermost
  // value is an error. A refusal by open() also ends here, with its text in the same place as a
  // syntax error.
  if (!json::sax_parse(text, &builder, json::input_format_t::json, true)) fail(builder.error());
  return root;
}

// What a value of the wrong type was, for the error text.
std::string describe(const Node& node) {
  if (node.kind == Node::Kind::Object) return "object";
  if (node.kind == Node::Kind::Array) return "array";
  const json& value = node.scalar;
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      // Length is counted in bytes. A longer string is named by type alone, so that a large value
      // does not flood the error text.
      if (text.size() > 64) return "string";
      // dump adds the quotes and escapes. With the replace handler it substitutes bytes that are
      // not UTF-8 instead of throwing nlohmann's type error, which the ReadError handler in
      // parse_release_manifest would not catch.
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    default: return "value";
  }
}

// A number given as the licence reads "invalid type: integer `5` for `license`, expected a
// string". The outermost value has no path, so its text leaves that part out.
[[noreturn]] void wrong_type(const Node& node, const std::string& path, std::string_view expected) {
  if (path.empty()) fail("invalid type: " + describe(node) + ", expected " + std::string(expected));
  fail("invalid type: " + describe(node) + " for `" + path + "`, expected " + std::string(expected));
}

void expect(const Node& node, Node::Kind kind, const std::string& path, std::string_view what) {
  if (node.kind != kind) wrong_type(node, path, what);
}

std::string string_of(const Node& node, const std::string& path) {
  if (node.kind != Node::Kind::Scalar || !node.scalar.is_string()) wrong_type(node, path, "a string");
  return node.scalar.get<std::string>();
}

bool boolean_of(const Node& node, const std::string& path) {
  if (node.kind != Node::Kind::Scalar || !node.scalar.is_boolean()) wrong_type(node, path, "a boolean");
  return node.scalar.get<bool>();
}

// An unsigned integer no larger than `max`; "u32" or "u64" names the bound.
std::uint64_t unsigned_of(const Node& node, const std::string& path, std::uint64_t max, std::string_view name) {
  // Floating point numbers pass this test too, so 1.5 is reported at the end as an invalid value
  // and not as a wrong type.
  if (node.kind != Node::Kind::Scalar || !node.scalar.is_number()) wrong_type(node, path, name);
  const json& value = node.scalar;
  // The parser stores integers without a minus sign as unsigned. For a u32 field 4294967295 is
  // accepted here, while 4294967296 exceeds the bound, is kept out of the signed branch below and
  // fails.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max) return value.get<std::uint64_t>();
  // is_number_integer is true for unsigned values as well, hence the exclusion. The sign is tested
  // before the cast because -1 would wrap to the largest 64-bit value and pass the u64 bound.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
      static_cast<std::uint64_t>(value.get<std::int64_t>()) <= max)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  fail("invalid value: " + value.dump() + " for `" + path + "`, expected " + std::string(name));
}

std::uint32_t u32_of(const Node& node, const std::string& path) {
  // The bound has already been enforced, so the narrowing cast loses nothing.
  return static_cast<std::uint32_t>(unsigned_of(node, path, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint64_t u64_of(const Node& node, const std::string& path) {
  return unsigned_of(node, path, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// Reads one record object: each member whose name is one of `fields` goes to
// `read(index, value, path)` in the order of the text; a field given twice is
// an error; other names are skipped with their values. Then the first
// required field (declaration order) that was not given is named.
template <std::size_t N, class Reader>
void read_record(const Node& object, const std::string& path, const std::array<std::string_view, N>& fields,
                 const std::array<bool, N>& required, Reader read) {
  // Runs parallel to `fields` and `required`: one index means the same field in all three.
  std::array<bool, N> seen{};
  for (const auto& [key, value] : object.members) {
    std::size_t index = 0;
    while (index < N && fields[index] != key) ++index;
    // The value is not looked at, so an unknown member may hold any valid JSON and may be
    // repeated.
    if (index == N) continue;
    // Comes before the read, so a second occurrence is reported as a duplicate even when its value
    // also has the wrong type.
    if (seen[index]) fail("duplicate field `" + join(path, key) + "`");
    seen[index] = true;
    read(index, value, join(path, key));
  }
  // Runs after the members have been read, so a wrong value anywhere in the record is reported
  // ahead of a missing field.
  for (std::size_t index = 0; index < N; ++index)
    if (required[index] && !seen[index]) fail("missing field `" + join(path, fields[index]) + "`");
}

template <std::size_t N>
constexpr std::array<bool, N> all_required() {
  std::array<bool, N> required{};
  required.fill(true);
  return required;
}

LadaReleaseIdentity read_identity(const Node& node, const std::string& path) {
  expect(node, Node::Kind::Object, path, "a LADA release identity record");
  // A name's position here is the index the switch below receives, and the order also decides
  // which missing field is named first. The default branch takes the last name, so a field added
  // at the end needs that branch turned into a numbered case.
  static constexpr std::array<std::string_view, 3> FIELDS{"repository", "revision", "license"};
  LadaReleaseIdentity identity;
  read_record(node, path, FIELDS, all_required<3>(), [&](std::size_t index, const Node& value, const std::string& at) {
    switch (index) {
      case 0: identity.repository = string_of(value, at); break;
      case 1: identity.revision = string_of(value, at); break;
      default: identity.license = string_of(value, at); break;
    }
  });
  return identity;
}

LadaModel read_model(const Node& node, const std::string& path) {
  expect(node, Node::Kind::Object, path, "a LADA model record");
  static constexpr std::array<std::string_view, 7> FIELDS{"name",    "role",   "variant",   "default",
                                                          "size",    "sha256", "source_url"};
  // Index 3, "default", may be left out, and is_default then keeps its initial false. An explicit
  // null is still refused, because boolean_of wants a boolean.
  static constexpr std::array<bool, 7> REQUIRED{true, true, true, false, true, true, true};
  LadaModel model;
  read_record(node, path, FIELDS, REQUIRED, [&](std::size_t index, const Node& value, const std::string& at) {
    switch (index) {
      case 0: model.name = string_of(value, at); break;
      case 1: model.role = string_of(value, at); break;
      case 2: model.variant = string_of(value, at); break;
      case 3: model.is_default = boolean_of(value, at); break;
      case 4: model.size = u64_of(value, at); break;
      case 5: model.sha256 = string_of(value, at); break;
      default: model.source_url = string_of(value, at); break;
    }
  });
  return model;
}

LadaArtifact read_artifact(const Node& node, const std::string& path) {
  expect(node, Node::Kind::Object, path, "a LADA artifact record");
  static constexpr std::array<std::string_view, 4> FIELDS{"url", "sha256", "size", "installed_size"};
  static constexpr std::array<bool, 4> REQUIRED{true, true, true, false};
  LadaArtifact artifact;
  read_record(node, path, FIELDS, REQUIRED, [&](std::size_t index, const Node& value, const std::string& at) {
    switch (index) {
      case 0: artifact.url = string_of(value, at); break;
      case 1: artifact.sha256 = string_of(value, at); break;
      case 2: artifact.size = u64_of(value, at); break;
      default:
        // installed_size is the one field of this record that may be null. Null and absence give
        // the same empty optional, and any other value must be a u64.
        if (value.kind == Node::Kind::Scalar && value.scalar.is_null())
          artifact.installed_size.reset();
        else
          artifact.installed_size = u64_of(value, at);
        break;
    }
  });
  return artifact;
}

std::vector<LadaModel> read_models(const Node& node, const std::string& path) {
  expect(node, Node::Kind::Array, path, "a sequence of LADA models");
  std::vector<LadaModel> models;
  models.reserve(node.elements.size());
  for (std::size_t i = 0; i < node.elements.size(); ++i) models.push_back(read_model(node.elements[i], index_path(path, i)));
  return models;
}

std::map<std::string, LadaArtifact> read_packages(const Node& node, const std::string& path) {
  expect(node, Node::Kind::Object, path, "a map of LADA artifacts");
  std::map<std::string, LadaArtifact> packages;
  // A key given again replaces what it gave before.
  for (const auto& [key, value] : node.members) packages.insert_or_assign(key, read_artifact(value, join(path, key)));
  return packages;
}

// The subtree as nlohmann's value, for the compatibility records' own
// reader; like that reader's documents, it may repeat no member name.
json to_json(const Node& node, const std::string& path) {
  switch (node.kind) {
    case Node::Kind::Scalar: return node.scalar;
    case Node::Kind::Array: {
      json array = json::array();
      for (std::size_t i = 0; i < node.elements.size(); ++i) array.push_back(to_json(node.elements[i], index_path(path, i)));
      return array;
    }
    // Leaves the switch for the object case below.
    case Node::Kind::Object: break;
  }
  json object = json::object();
  for (const auto& [key, value] : node.members) {
    // Assigning through object[key] would silently overwrite the earlier value. Unlike in
    // read_record, this applies to unknown names too, since nothing here knows which fields the
    // other reader uses.
    if (object.contains(key)) fail("duplicate field `" + join(path, key) + "`");
    object[key] = to_json(value, join(path, key));
  }
  return object;
}

lada::LadaBackendCompatibility read_compatibility(const Node& node, const std::string& path) {
  expect(node, Node::Kind::Object, path, "backend compatibility records");
  auto read = lada::parse_backend_compatibility(to_json(node, path));
  if (auto* compatibility = std::get_if<lada::LadaBackendCompatibility>(&read)) return std::move(*compatibility);
  // That reader names fields from its own top; here they sit under `path`.
  std::string text = std::move(std::get<std::string>(read));
  const std::string prefix = path + ".";
  constexpr std::string_view MISSING = "missing field `";
  constexpr std::string_view FOR = " for `";
  // A text "missing field `cuda.package`" becomes "missing field
  // `backend_compatibility.cuda.package`" when `path` is "backend_compatibility".
  if (text.starts_with(MISSING))
    text.insert(MISSING.size(), prefix);
  else if (const std::size_t at = text.rfind(FOR); at != std::string::npos)
    text.insert(at + FOR.size(), prefix);
  fail(std::move(text));
}

LadaReleaseManifest read_manifest(const Node& node) {
  expect(node, Node::Kind::Object, "", "a LADA release manifest object");
  static constexpr std::array<std::string_view, 12> FIELDS{
      "schema_version", "addon_id", "version",  "protocol_version",      "license",  "source_url",
      "upstream",       "model_repository",     "models", "backend_compatibility", "packages", "corresponding_source"};
  LadaReleaseManifest manifest;
  // The empty path makes the fields of the outermost record appear under their bare names in error
  // texts.
  read_record(node, "", FIELDS, all_required<12>(), [&](std::size_t index, const Node& value, const std::string& at) {
    switch (index) {
      case 0: manifest.schema_version = u32_of(value, at); break;
      case 1: manifest.addon_id = string_of(value, at); break;
      case 2: manifest.version = string_of(value, at); break;
      case 3: manifest.protocol_version = u32_of(value, at); break;
      case 4: manifest.license = string_of(value, at); break;
      case 5: manifest.source_url = string_of(value, at); break;
      case 6: manifest.upstream = read_identity(value, at); break;
      case 7: manifest.model_repository = read_identity(value, at); break;
      case 8: manifest.models = read_models(value, at); break;
      case 9: manifest.backend_compatibility = read_compatibility(value, at); break;
      case 10: manifest.packages = read_packages(value, at); break;
      default: manifest.corresponding_source = read_artifact(value, at); break;
    }
  });
  return manifest;
}

// ordered_json keeps insertion order, so the order of these assignments is the order in the file;
// plain json would sort the names.
ordered_json identity_json(const LadaReleaseIdentity& identity) {
  ordered_json object = ordered_json::object();
  object["repository"] = identity.repository;
  object["revision"] = identity.revision;
  object["license"] = identity.license;
  return object;
}

ordered_json model_json(const LadaModel& model) {
  ordered_json object = ordered_json::object();
  object["name"] = model.name;
  object["role"] = model.role;
  object["variant"] = model.variant;
  object["default"] = model.is_default;
  object["size"] = model.size;
  object["sha256"] = model.sha256;
  object["source_url"] = model.source_url;
  return object;
}

ordered_json artifact_json(const LadaArtifact& artifact) {
  ordered_json object = ordered_json::object();
  object["url"] = artifact.url;
  object["sha256"] = artifact.sha256;
  object["size"] = artifact.size;
  // Both branches are built as ordered_json because a number and nullptr share no common type for
  // the conditional.
  object["installed_size"] = artifact.installed_size ? ordered_json(*artifact.installed_size) : ordered_json(nullptr);
  return object;
}

}  // namespace

lada::Read<LadaReleaseManifest> parse_release_manifest(std::string_view text) {
  try {
    return read_manifest(parse_tree(text));
  } catch (ReadError& error) {
    return std::move(error.text);
  }
}

std::optional<std::string> serialise_release_manifest(const LadaReleaseManifest& manifest, std::string& out) {
  ordered_json object = ordered_json::object();
  object["schema_version"] = manifest.schema_version;
  object["addon_id"] = manifest.addon_id;
  object["version"] = manifest.version;
  object["protocol_version"] = manifest.protocol_version;
  object["license"] = manifest.license;
  object["source_url"] = manifest.source_url;
  object["upstream"] = identity_json(manifest.upstream);
  object["model_repository"] = identity_json(manifest.model_repository);
  ordered_json models = ordered_json::array();
  for (const LadaModel& model : manifest.models) models.push_back(model_json(model));
  object["models"] = std::move(models);
  object["backend_compatibility"] = lada::backend_compatibility_to_json(manifest.backend_compatibility);
  ordered_json packages = ordered_json::object();
  for (const auto& [key, artifact] : manifest.packages) packages[key] = artifact_json(artifact);  // the map is sorted
  object["packages"] = std::move(packages);
  object["corresponding_source"] = artifact_json(manifest.corresponding_source);
  try {
    // `out` is assigned after dump has finished, so on failure it keeps what it held before.
    // Success is reported by the empty optional below.
    out = object.dump(2);  // throws nlohmann's type error for a text that is not UTF-8
  } catch (const ordered_json::exception& error) {
    return util::plain_json_error_text(error);
  }
  return std::nullopt;
}

std::map<std::string, lada::PinnedLadaModel> pinned_models() { return pinned_models(lada::compiled_trusted_release()); }

std::map<std::string, lada::PinnedLadaModel> pinned_models(const lada::LadaTrustedRelease& release) {
  std::map<std::string, lada::PinnedLadaModel> table;
  // emplace leaves an existing entry alone, so of two models with one name the first stays and the
  // table has fewer rows than release.models.
  for (const auto& model : release.models) table.emplace(model.name, model);
  return table;
}

}  // namespace quillmarsh::addons::lada_install
