/*
 * Parses JSON text under a nesting limit, in three ways that apply the same limit. The plain check
 * runs a counting event handler and builds nothing; the lenient parse builds a document and
 * watches depth through nlohmann's callback; the strict parse sends each event to both a document
 * builder and a JsonMemberTracker, then asks the tracker about repeated names. Those three turn
 * syntax and depth failures into false or nullopt, while parse_tracked lets the exceptions through
 * to its caller.
 */
#include "util/strict_json.h"

namespace quillmarsh::util {
namespace {

// nlohmann skips a leading UTF-8 byte-order mark without complaint, so it has to be refused before
// the text reaches the parser.
bool starts_with_byte_order_mark(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

// Accepts every event and counts the nesting; refusing a container ends the parse with false.
class DepthCounter final : public nlohmann::json::json_sax_t {
 public:
  explicit DepthCounter(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

 private:
  // Counts the container being opened before comparing: with a limit of 2, the third "[" of "[[["
  // makes depth_ 3 and stops the parse. A limit of 0 still admits a lone scalar.
  bool open() { return ++depth_ <= max_depth_; }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
};

// nlohmann's own document builder, with every event also told to the tracker.
class TrackingBuilder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // The `true` makes the builder throw on a syntax error instead of returning false; parse_tracked
  // relies on it.
  TrackingBuilder(json& result, JsonMemberTracker& tracker) : builder_(result, true), tracker_(tracker) {}

  bool null() { return scalar(builder_.null()); }
  bool boolean(bool value) { return scalar(builder_.boolean(value)); }
  bool number_integer(number_integer_t value) { return scalar(builder_.number_integer(value)); }
  bool number_unsigned(number_unsigned_t value) { return scalar(builder_.number_unsigned(value)); }
  bool number_float(number_float_t value, const string_t& text) { return scalar(builder_.number_float(value, text)); }
  bool string(string_t& value) { return scalar(builder_.string(value)); }
  bool binary(binary_t& value) { return scalar(builder_.binary(value)); }
  bool start_object(std::size_t size) {
    const bool going = builder_.start_object(size);
    // Throws when the container is too deep, leaving the builder's document half made;
    // parse_tracked's local result is then discarded.
    tracker_.open(true);
    return going;
  }
  bool key(string_t& name) {
    tracker_.key(name);
    return builder_.key(name);
  }
  bool end_object() {
    const bool going = builder_.end_object();
    tracker_.close();
    return going;
  }
  bool start_array(std::size_t size) {
    const bool going = builder_.start_array(size);
    tracker_.open(false);
    return going;
  }
  bool end_array() {
    const bool going = builder_.end_array();
    tracker_.close();
    return going;
  }
  // A template so that the exception keeps its concrete type on the way to the builder; a
  // base-class parameter would slice it when thrown.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return builder_.parse_error(position, token, error);  // throws `error` as its own type
  }

 private:
  // The builder's call has already run as the argument, so the tracker moves on only after the
  // value is stored. In [1,{"a":1,"a":2}] the 1 raises the array's index to 1, and the repeated
  // "a" is reported at "[1]".
  bool scalar(bool going) {
    tracker_.value();
    return going;
  }

  nlohmann::detail::json_sax_dom_parser<json> builder_;
  JsonMemberTracker& tracker_;
};

}  // namespace

nlohmann::json parse_tracked(std::string_view text, JsonMemberTracker& tracker) {
  nlohmann::json result;
  TrackingBuilder builder(result, tracker);
  // The returned bool can be ignored because errors leave as exceptions.
  nlohmann::json::sax_parse(text, &builder);
  return result;
}

bool is_json_within_depth(std::string_view text, std::size_t max_depth) {
  if (starts_with_byte_order_mark(text)) return false;
  DepthCounter counter(max_depth);
  // The last argument demands the end of the text after the value, so "[] x" is refused.
  return nlohmann::json::sax_parse(text, &counter, nlohmann::json::input_format_t::json, true);
}

std::optional<nlohmann::json> parse_json_within_depth(std::string_view text, std::size_t max_depth) {
  if (starts_with_byte_order_mark(text)) return std::nullopt;
  try {
    return nlohmann::json::parse(text, [max_depth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
      using Event = nlohmann::json::parse_event_t;
      // `depth` counts the containers around the one that opens.
      if ((event == Event::object_start || event == Event::array_start) && static_cast<std::size_t>(depth) >= max_depth)
        throw JsonDepthExceeded();
      // False would drop the value from the document.
      return true;
    });
  } catch (const nlohmann::json::exception&) {
    // Also reached by a number too large for a double, such as 1e999.
    return std::nullopt;
  } catch (const JsonDepthExceeded&) {
    return std::nullopt;
  }
}

std::optional<nlohmann::json> parse_strict_json(std::string_view text, std::size_t max_depth) {
  if (starts_with_byte_order_mark(text)) return std::nullopt;
  JsonMemberTracker tracker(max_depth);
  nlohmann::json value;
  try {
    value = parse_tracked(text, tracker);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  } catch (const JsonDepthExceeded&) {
    return std::nullopt;
  }
  if (tracker.duplicate()) return std::nullopt;
  return value;
}

std::string plain_json_error_text(const std::exception& error) {
  std::string text = error.what();
  if (text.starts_with("[json.exception.")) {
    const std::size_t end = text.find("] ");
    // Removes up to and including the first "] ": for "[json.exception.type_error.302] ..." that
    // is at 30, so 32 characters go. Texts without the prefix stay whole.
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

}  // namespace quillmarsh::util
