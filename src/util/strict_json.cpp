#include "util/strict_json.h"

namespace quillmarsh::util {
namespace {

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
  bool open() { return ++depth_ <= max_depth_; }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
};

}  // namespace

bool is_json_within_depth(std::string_view text, std::size_t max_depth) {
  if (starts_with_byte_order_mark(text)) return false;
  DepthCounter counter(max_depth);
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
      return true;
    });
  } catch (const nlohmann::json::exception&) {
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
    value = nlohmann::json::parse(text, [&tracker](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      return tracker.on_event(event, parsed);
    });
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  } catch (const JsonDepthExceeded&) {
    return std::nullopt;
  }
  if (tracker.duplicate()) return std::nullopt;
  return value;
}

}  // namespace quillmarsh::util
