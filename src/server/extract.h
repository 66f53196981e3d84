// Request decoding: the one place where a route turns a request's JSON body,
// query string or path captures into typed values.
//
// A route declares the record it reads, next to the struct, at namespace scope:
//
//   struct LoginRequest {
//     std::string username;
//     std::string password;
//     std::optional<int> ttl;
//     bool remember = true;
//   };
//   QUILLMARSH_RECORD(LoginRequest, REQUIRED(username), REQUIRED(password), OPTIONAL(ttl),
//                     DEFAULTED(remember));
//
//   auto body = server::json_body<LoginRequest>(ctx.request);     // throws RequestRejection
//   auto query = server::query_params<ListQuery>(ctx.request);
//
// Members are read by their own name; REQUIRED_AS / OPTIONAL_AS / DEFAULTED_AS
// take the wire name separately. REQUIRED members must be present; OPTIONAL
// members are std::optional and become empty when absent; DEFAULTED members
// keep the value the struct's initializer gives them when absent. NULLABLE
// members are std::optional too and may be absent from an object, but an
// array must hold them (null for empty), for records whose array form has a
// fixed length. Only a member whose type is std::optional (or nlohmann::json)
// takes JSON null.
//
// JSON bodies: members the record does not declare are ignored; a record is
// also accepted as a JSON array of its members in declared order (trailing
// OPTIONAL and DEFAULTED members may be left out); a member name given twice
// in one object, at any depth, is refused. Member types: std::string, bool,
// every integer type (range-checked), float/double, std::optional<T>,
// std::vector<T>, std::map<std::string, T>, nlohmann::json (any value) and
// other declared records.
//
// Query strings: keys and values are percent-decoded ('+' is a blank); keys
// the record does not declare are ignored; a declared key given twice is
// refused. Member types: std::string, bool, integers, floating point and
// std::optional of these.
//
// A JSON body above JSON_INLINE_PARSE_LIMIT is parsed on the blocking pool
// when its route says it reads JSON (RouteOptions::json_body): the dispatcher
// calls prepare_json_body before the handler, and json_body takes the
// document from the request. Numbers too large for any JSON number type, and
// numbers that do not fit their member's type, are refused as data (422),
// naming the member.
//
// Refusals are RequestRejection with a plain-text body:
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: <reason>"
//   422 "Failed to deserialize the JSON body into the target type: <reason>"
//   400 "Failed to deserialize query string: <reason>"
//   400 "Invalid URL: ..." for path captures
// A reason names the member's path first when it has one ("items[2].name: ...").
#pragma once

#include "server/app_error.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace quillmarsh::server {

// JSON bodies larger than this are not parsed on a network thread when their
// route declares them (prepare_json_body).
inline constexpr std::size_t JSON_INLINE_PARSE_LIMIT = 8 * 1024;

namespace record {

enum class Presence { Required, Optional, Defaulted, Nullable };

template <class Owner, class T>
struct Field {
  std::string_view name;
  T Owner::*member;
  Presence presence;
};

template <class Owner, class... Ts>
struct Fields {
  std::string_view type_name;
  std::tuple<Field<Owner, Ts>...> members;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class Owner, class T>
constexpr Field<Owner, T> required(std::string_view name, T Owner::*member) {
  return {name, member, Presence::Required};
}

template <class Owner, class T>
constexpr Field<Owner, T> optional(std::string_view name, T Owner::*member) {
  static_assert(is_optional_v<T>, "an OPTIONAL member must be a std::optional");
  return {name, member, Presence::Optional};
}

template <class Owner, class T>
constexpr Field<Owner, T> nullable(std::string_view name, T Owner::*member) {
  static_assert(is_optional_v<T>, "a NULLABLE member must be a std::optional");
  return {name, member, Presence::Nullable};
}

template <class Owner, class T>
constexpr Field<Owner, T> defaulted(std::string_view name, T Owner::*member) {
  return {name, member, Presence::Defaulted};
}

template <class Owner, class... Ts>
constexpr Fields<Owner, Ts...> fields(std::string_view type_name, Field<Owner, Ts>... members) {
  return {type_name, {members...}};
}

// A type declared with QUILLMARSH_RECORD (found by argument-dependent lookup).
template <class T>
concept Record = requires { quillmarsh_record_fields(static_cast<const T*>(nullptr)); };

template <Record T>
constexpr auto fields_of() {
  return quillmarsh_record_fields(static_cast<const T*>(nullptr));
}

}  // namespace record

// Declares the members of `Type` that requests may carry, in order. Use at
// namespace scope, in the namespace of `Type`.
#define QUILLMARSH_RECORD(Type, ...)                                                                \
  [[maybe_unused]] inline constexpr auto quillmarsh_record_fields(const Type*) {                    \
    using QuillmarshRecordSelf = Type;                                                              \
    return ::quillmarsh::server::record::fields<QuillmarshRecordSelf>(#Type __VA_OPT__(, ) __VA_ARGS__); \
  }

#define REQUIRED(member) ::quillmarsh::server::record::required(#member, &QuillmarshRecordSelf::member)
#define OPTIONAL(member) ::quillmarsh::server::record::optional(#member, &QuillmarshRecordSelf::member)
#define DEFAULTED(member) ::quillmarsh::server::record::defaulted(#member, &QuillmarshRecordSelf::member)
#define NULLABLE(member) ::quillmarsh::server::record::nullable(#member, &QuillmarshRecordSelf::member)
#define REQUIRED_AS(member, wire_name) \
  ::quillmarsh::server::record::required(wire_name, &QuillmarshRecordSelf::member)
#define OPTIONAL_AS(member, wire_name) \
  ::quillmarsh::server::record::optional(wire_name, &QuillmarshRecordSelf::member)
#define DEFAULTED_AS(member, wire_name) \
  ::quillmarsh::server::record::defaulted(wire_name, &QuillmarshRecordSelf::member)

namespace extract_detail {

// A value that does not fit its declared type; the message already names the
// member's path.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where in the document the decoder is: "items[2].name".
class DecodePath {
 public:
  void push_member(std::string_view name);
  void push_index(std::size_t index);
  void pop() { segments_.pop_back(); }
  [[noreturn]] void fail(const std::string& message) const;

 private:
  std::vector<std::string> segments_;
};

class PathSegment {
 public:
  PathSegment(DecodePath& path, std::string_view member) : path_(path) { path_.push_member(member); }
  PathSegment(DecodePath& path, std::size_t index) : path_(path) { path_.push_index(index); }
  ~PathSegment() { path_.pop(); }
  PathSegment(const PathSegment&) = delete;
  PathSegment& operator=(const PathSegment&) = delete;

 private:
  DecodePath& path_;
};

// "string \"abc\"", "integer `5`", "sequence", ...: what a value was, for messages.
std::string describe(const nlohmann::json& value);

[[noreturn]] void fail_type(const DecodePath& path, const nlohmann::json& value, std::string_view expected);

// Whether a number is a whole one outside both the i64 and the u64 range:
// what the parser makes of an integer literal too long for either.
bool is_beyond_64_bit_integers(double value);

template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;

template <class T>
inline constexpr bool is_string_map_v = false;
template <class T, class C, class A>
inline constexpr bool is_string_map_v<std::map<std::string, T, C, A>> = true;

template <class T>
inline constexpr bool is_integer_v = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
inline constexpr bool always_false_v = false;

template <class T>
std::string integer_type_name() {
  return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
}

template <class T>
std::string expected_name() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (is_integer_v<T>) {
    return integer_type_name<T>();
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == sizeof(float) ? "f32" : "f64";
  } else if constexpr (record::is_optional_v<T>) {
    return expected_name<typename T::value_type>();
  } else if constexpr (is_vector_v<T>) {
    return "a sequence";
  } else if constexpr (is_string_map_v<T>) {
    return "a map";
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return "any value";
  } else if constexpr (record::Record<T>) {
    return "struct " + std::string(record::fields_of<T>().type_name);
  } else {
    static_assert(always_false_v<T>, "type cannot be read from a request");
  }
}

template <class T>
void decode_json(const nlohmann::json& value, DecodePath& path, T& out);

template <class Owner, class T>
void decode_member(const nlohmann::json* found, DecodePath& path, Owner& out,
                   const record::Field<Owner, T>& field) {
  if (found == nullptr) {
    if (field.presence == record::Presence::Required)
      path.fail("missing field `" + std::string(field.name) + "`");
    if (field.presence == record::Presence::Optional || field.presence == record::Presence::Nullable)
      out.*field.member = T{};
    return;
  }
  PathSegment segment(path, field.name);
  decode_json(*found, path, out.*field.member);
}

template <class T>
void decode_record(const nlohmann::json& value, DecodePath& path, T& out) {
  constexpr auto spec = record::fields_of<T>();
  constexpr std::size_t count = std::tuple_size_v<decltype(spec.members)>;
  if (value.is_object()) {
    std::apply(
        [&](const auto&... field) {
          [[maybe_unused]] auto lookup = [&](std::string_view name) -> const nlohmann::json* {
            auto found = value.find(name);
            return found == value.end() ? nullptr : &*found;
          };
          (decode_member(lookup(field.name), path, out, field), ...);
        },
        spec.members);
  } else if (value.is_array()) {
    const std::size_t given = value.size();
    if (given > count)
      path.fail("invalid length " + std::to_string(given) + ", expected struct " + std::string(spec.type_name) +
                " with " + std::to_string(count) + " elements");
    std::size_t index = 0;
    [[maybe_unused]] auto one = [&](const auto& member) {
      const std::size_t at = index++;
      if (at >= given) {
        if (member.presence == record::Presence::Required || member.presence == record::Presence::Nullable)
          path.fail("invalid length " + std::to_string(given) + ", expected struct " + std::string(spec.type_name) +
                    " with " + std::to_string(count) + " elements");
        decode_member(nullptr, path, out, member);
        return;
      }
      PathSegment segment(path, at);
      decode_json(value[at], path, out.*member.member);
    };
    std::apply([&](const auto&... field) { (one(field), ...); }, spec.members);
  } else {
    fail_type(path, value, "struct " + std::string(spec.type_name));
  }
}

template <class T>
void decode_json(const nlohmann::json& value, DecodePath& path, T& out) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = value;
  } else if constexpr (record::is_optional_v<T>) {
    if (value.is_null()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      decode_json(value, path, inner);
      out = std::move(inner);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) fail_type(path, value, expected_name<T>());
    out = value.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) fail_type(path, value, expected_name<T>());
    out = value.get<bool>();
  } else if constexpr (is_integer_v<T>) {
    // An integer literal beyond 64 bits arrives as a floating-point number.
    if (value.is_number_float() && is_beyond_64_bit_integers(value.get<double>()))
      path.fail("invalid value: integer `" + value.dump() + "`, expected " + expected_name<T>());
    if (value.is_number_unsigned()) {
      auto number = value.get<std::uint64_t>();
      if (!std::in_range<T>(number))
        path.fail("invalid value: integer `" + std::to_string(number) + "`, expected " + expected_name<T>());
      out = static_cast<T>(number);
    } else if (value.is_number_integer()) {
      auto number = value.get<std::int64_t>();
      if (!std::in_range<T>(number))
        path.fail("invalid value: integer `" + std::to_string(number) + "`, expected " + expected_name<T>());
      out = static_cast<T>(number);
    } else {
      fail_type(path, value, expected_name<T>());
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) fail_type(path, value, expected_name<T>());
    out = value.get<T>();
  } else if constexpr (is_vector_v<T>) {
    if (!value.is_array()) fail_type(path, value, expected_name<T>());
    T items;
    items.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      PathSegment segment(path, i);
      typename T::value_type item{};
      decode_json(value[i], path, item);
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (is_string_map_v<T>) {
    if (!value.is_object()) fail_type(path, value, expected_name<T>());
    T entries;
    for (const auto& [key, item] : value.items()) {
      PathSegment segment(path, key);
      typename T::mapped_type decoded{};
      decode_json(item, path, decoded);
      entries.emplace(key, std::move(decoded));
    }
    out = std::move(entries);
  } else if constexpr (record::Record<T>) {
    decode_record(value, path, out);
  } else {
    static_assert(always_false_v<T>, "type cannot be read from a JSON body");
  }
}

// Query values are text; these read one into its member type. A failure
// throws DecodeError with the reason only.
void parse_bool_text(std::string_view text, bool& out);
void parse_double_text(std::string_view text, double& out);

// Decimal digits with one optional sign ("-" only for signed types), nothing else.
template <class T>
void parse_integer_text(std::string_view text, T& out) {
  if (text.empty()) throw DecodeError("cannot parse integer from empty string");
  std::string_view number = text;
  std::string_view digits = text;
  const bool negative = text.front() == '-';
  if (text.front() == '+') {
    number.remove_prefix(1);
    digits.remove_prefix(1);
  } else if (negative) {
    if constexpr (!std::is_signed_v<T>) throw DecodeError("invalid digit found in string");
    digits.remove_prefix(1);
  }
  if (digits.empty()) throw DecodeError("invalid digit found in string");
  for (char c : digits)
    if (c < '0' || c > '9') throw DecodeError("invalid digit found in string");
  T value{};
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc::result_out_of_range)
    throw DecodeError(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  if (error != std::errc() || end != number.data() + number.size()) throw DecodeError("invalid digit found in string");
  out = value;
}

template <class T>
void decode_text(std::string_view text, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out.assign(text);
  } else if constexpr (std::is_same_v<T, bool>) {
    parse_bool_text(text, out);
  } else if constexpr (is_integer_v<T>) {
    parse_integer_text(text, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    double value = 0;
    parse_double_text(text, value);
    if constexpr (!std::is_same_v<T, double>) {
      if (value > std::numeric_limits<T>::max() || value < std::numeric_limits<T>::lowest())
        throw DecodeError("invalid float literal");
    }
    out = static_cast<T>(value);
  } else if constexpr (record::is_optional_v<T>) {
    typename T::value_type inner{};
    decode_text(text, inner);
    out = std::move(inner);
  } else {
    static_assert(always_false_v<T>, "type cannot be read from a query string or a path capture");
  }
}

// The body as JSON, after the content-type check; 415, 400 or (a member
// given twice, a number beyond every JSON number type) 422. Takes the
// document prepare_json_body left on the request when there is one.
nlohmann::json read_json_body(const Request& request);
[[noreturn]] void reject_json_data(const std::string& reason);
[[noreturn]] void reject_query(const std::string& reason);

}  // namespace extract_detail

// The body's declared record (or any supported type). Throws RequestRejection.
template <class T>
T json_body(const Request& request) {
  nlohmann::json value = extract_detail::read_json_body(request);
  T out{};
  try {
    extract_detail::DecodePath path;
    extract_detail::decode_json(value, path, out);
  } catch (const extract_detail::DecodeError& error) {
    extract_detail::reject_json_data(error.what());
  }
  return out;
}

template <class T>
T json_body(const RequestContext& context) {
  return json_body<T>(context.request);
}

// Any JSON value, for routes that take a document as it comes. Throws
// RequestRejection (415, 400, and 422 for a member given twice).
nlohmann::json json_body_value(const Request& request);
inline nlohmann::json json_body_value(const RequestContext& context) { return json_body_value(context.request); }

// Whether the request says its body is JSON: application/json or an
// application type whose subtype ends in "+json", parameters allowed.
bool has_json_content_type(const Request& request);

// When the request says its body is JSON and the body is larger than
// JSON_INLINE_PARSE_LIMIT: parses it on `pool` and leaves the document (or
// the refusal) on the request (Request::parsed_json) for json_body and
// json_body_value. Anything else is left to them. Never throws.
boost::asio::awaitable<void> prepare_json_body(Request& request, boost::asio::thread_pool& pool);

// The query string's pairs in order, percent-decoded ('+' as blank); pairs
// without '=' have an empty value. Throws RequestRejection (400) for bad
// percent-encoding or text that is not UTF-8.
std::vector<std::pair<std::string, std::string>> query_pairs(const Request& request);

template <record::Record T>
T query_params(const Request& request) {
  const auto pairs = query_pairs(request);
  T out{};
  constexpr auto spec = record::fields_of<T>();
  std::apply(
      [&](const auto&... field) {
        [[maybe_unused]] auto one = [&](const auto& member) {
          const std::string* found = nullptr;
          for (const auto& [key, value] : pairs) {
            if (key != member.name) continue;
            if (found != nullptr) extract_detail::reject_query("duplicate field `" + std::string(member.name) + "`");
            found = &value;
          }
          if (found == nullptr) {
            if (member.presence == record::Presence::Required)
              extract_detail::reject_query("missing field `" + std::string(member.name) + "`");
            if (member.presence == record::Presence::Optional || member.presence == record::Presence::Nullable)
              out.*member.member = {};
            return;
          }
          try {
            extract_detail::decode_text(*found, out.*member.member);
          } catch (const extract_detail::DecodeError& error) {
            extract_detail::reject_query(std::string(member.name) + ": " + error.what());
          }
        };
        (one(field), ...);
      },
      spec.members);
  return out;
}

template <record::Record T>
T query_params(const RequestContext& context) {
  return query_params<T>(context.request);
}

// The route capture `name`, percent-decoded and read as T (std::string or an
// integer type). Throws RequestRejection: 400 "Invalid URL: ..." when the
// capture does not decode or parse, 500 when the route has no such capture.
std::string path_param_text(const RequestContext& context, std::string_view name);
[[noreturn]] void reject_path_param(std::string_view name, std::string_view value, std::string_view type_name);

template <class T>
T path_param(const RequestContext& context, std::string_view name) {
  std::string text = path_param_text(context, name);
  if constexpr (std::is_same_v<T, std::string>) {
    return text;
  } else {
    static_assert(extract_detail::is_integer_v<T>, "path captures are read as text or integers");
    T value{};
    try {
      extract_detail::parse_integer_text(text, value);
    } catch (const extract_detail::DecodeError&) {
      reject_path_param(name, text, extract_detail::integer_type_name<T>());
    }
    return value;
  }
}

}  // namespace quillmarsh::server
