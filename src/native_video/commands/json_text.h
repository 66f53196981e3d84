// The JSON texts of the native player (events to the page, the presentation
// snapshot, command answers): compact, keys in the order the writer is given
// them, every key written (an absent value as null), NaN and infinities as
// null, doubles in their shortest form that reads back as the same double,
// and signed integers (item ids) with their minus sign.
//
// The writer appends to one string; commas between members and elements are
// its own business, so a record's writer only names its keys in order.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native_video/json_value.h"
#include "util/text.h"

namespace quillmarsh::native_video::commands {

class JsonText {
 public:
  explicit JsonText(std::string& out) : out_(out) {}

  JsonText& begin_object() {
    separate();
    out_ += '{';
    first_.push_back(true);
    return *this;
  }
  JsonText& end_object() {
    out_ += '}';
    first_.pop_back();
    return *this;
  }
  JsonText& begin_array() {
    separate();
    out_ += '[';
    first_.push_back(true);
    return *this;
  }
  JsonText& end_array() {
    out_ += ']';
    first_.pop_back();
    return *this;
  }

  // The next member's key; its value follows with one of the value calls
  // (or an object or array).
  JsonText& key(std::string_view name) {
    separate();
    append_json_string(out_, name);
    out_ += ':';
    after_key_ = true;
    return *this;
  }

  JsonText& null() {
    separate();
    out_ += "null";
    return *this;
  }
  JsonText& value(bool v) {
    separate();
    out_ += v ? "true" : "false";
    return *this;
  }
  JsonText& value(std::uint64_t v) {
    separate();
    out_ += std::to_string(v);
    return *this;
  }
  JsonText& value(std::uint32_t v) { return value(static_cast<std::uint64_t>(v)); }
  JsonText& value(std::uint8_t v) { return value(static_cast<std::uint64_t>(v)); }
  JsonText& value(std::int64_t v) {
    separate();
    out_ += std::to_string(v);
    return *this;
  }
  JsonText& value(std::int32_t v) { return value(static_cast<std::int64_t>(v)); }
  JsonText& value(double v) {
    separate();
    out_ += std::isfinite(v) ? shortest_double(v) : std::string("null");
    return *this;
  }
  // A text that is not UTF-8 is written with U+FFFD in place of its bad bytes.
  JsonText& value(std::string_view v) {
    separate();
    if (util::is_valid_utf8(v))
      append_json_string(out_, v);
    else
      append_json_string(out_, util::utf8_lossy(v));
    return *this;
  }
  JsonText& value(const std::string& v) { return value(std::string_view(v)); }
  JsonText& value(const char* v) { return value(std::string_view(v)); }
  template <class T>
  JsonText& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  JsonText& value(const std::vector<std::string>& items) {
    begin_array();
    for (const auto& item : items) value(item);
    return end_array();
  }

  // key(name) and its value.
  template <class T>
  JsonText& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }
  JsonText& null_member(std::string_view name) {
    key(name);
    return null();
  }

 private:
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }

  std::string& out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

// A text as one JSON string literal (as a payload of its own).
inline std::string json_string_text(std::string_view text) {
  std::string out;
  JsonText(out).value(text);
  return out;
}

}  // namespace quillmarsh::native_video::commands
