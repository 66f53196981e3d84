// JSON read strictly from untrusted text: a nesting limit, so a document of
// brackets cannot exhaust a thread's stack or memory, and the detection of a
// member name that one object gives twice (nlohmann keeps the last one
// silently). The request decoder and the readers of generation metadata share
// these rules.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillmarsh::util {

// Thrown from a parser callback when a document nests deeper than allowed.
class JsonDepthExceeded : public std::runtime_error {
 public:
  JsonDepthExceeded() : std::runtime_error("recursion limit exceeded") {}
};

// Follows the events of a parse (parse_tracked) to find the first member
// name an object repeats, with the path of that object, and to know where in
// the document the parser is. Opening a container beyond `max_depth` levels
// (the outermost one being the first) throws JsonDepthExceeded out of the
// parse.
class JsonMemberTracker {
 public:
  struct Duplicate {
    std::string key;
    std::string path;  // of the object that repeats it: "items[2]"; empty at the top
  };

  explicit JsonMemberTracker(std::size_t max_depth) : max_depth_(max_depth) {}

  void open(bool object) {
    if (stack_.size() >= max_depth_) throw JsonDepthExceeded();
    stack_.push_back(Frame{object, {}, {}, 0});
  }
  void key(const std::string& name) {
    Frame& frame = stack_.back();
    frame.key = name;
    if (!frame.keys.insert(frame.key).second && !duplicate_)
      duplicate_ = Duplicate{frame.key, path_of(stack_.size() - 1)};
  }
  void close() {
    stack_.pop_back();
    element_done();
  }
  void value() { element_done(); }

  const std::optional<Duplicate>& duplicate() const { return duplicate_; }

  // The path of the value being read now ("items[2].name"); empty at the top.
  std::string value_path() const { return path_of(stack_.size()); }

 private:
  struct Frame {
    bool object;
    std::unordered_set<std::string> keys;
    std::string key;
    std::size_t index;
  };

  void element_done() {
    if (!stack_.empty() && !stack_.back().object) ++stack_.back().index;
  }

  std::string path_of(std::size_t frames) const {
    std::string path;
    for (std::size_t i = 0; i < frames; ++i) {
      const Frame& frame = stack_[i];
      if (frame.object) {
        if (!path.empty()) path += '.';
        path += frame.key;
      } else {
        path += '[' + std::to_string(frame.index) + ']';
      }
    }
    return path;
  }

  std::size_t max_depth_;
  std::vector<Frame> stack_;
  std::optional<Duplicate> duplicate_;
};

// `text` parsed as nlohmann::json::parse would (the same errors, thrown the
// same way), its events followed by `tracker`, which may throw
// JsonDepthExceeded. Not through nlohmann's parser callbacks: the builder
// behind them scans the enclosing container at the end of every object, so a
// long array of objects took time quadratic in its length.
nlohmann::json parse_tracked(std::string_view text, JsonMemberTracker& tracker);

// Whether `text` is one JSON document (any kind of value, JSON white space
// around it) whose containers nest at most `max_depth` levels. Builds no
// document: memory stays proportional to the nesting, not to the text. A
// byte-order mark is not JSON.
bool is_json_within_depth(std::string_view text, std::size_t max_depth);

// `text` as a JSON document when it is one within `max_depth` levels of
// nesting; nothing otherwise (syntax, a number beyond every JSON number type,
// a byte-order mark, too deep). Repeated member names keep the last value.
std::optional<nlohmann::json> parse_json_within_depth(std::string_view text, std::size_t max_depth);

// As parse_json_within_depth, and nothing either when an object anywhere
// gives a member name twice.
std::optional<nlohmann::json> parse_strict_json(std::string_view text, std::size_t max_depth);

// The plain sentence of a JSON library error: nlohmann prefixes its texts
// with "[json.exception.parse_error.101] ", which a user has no use for.
std::string plain_json_error_text(const std::exception& error);

}  // namespace quillmarsh::util
