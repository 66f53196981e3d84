/*
 * Checks how typed values are taken from a request's JSON body, query string and path captures,
 * and what the client is told when that fails. Records are described once by a macro listing their
 * members, and the tests feed hand-built requests to the extraction calls. A refusal is thrown as
 * an exception carrying a finished response, which the tests catch and compare by status and text.
 * For a JSON body the content type is checked first (415), then the syntax (400), then the data
 * against the target type (422); bad query strings and badly formed captures give 400.
 */
#include "server/extract.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
using server::Request;
using server::RequestRejection;
namespace http = boost::beast::http;

namespace {

// Covers three kinds of member. A required one must be present, an optional one may be absent or
// null, and a defaulted one keeps its initializer when absent but refuses null. The order in the
// macro matters, because a body may also be an array whose elements are matched by position.
struct LoginRequest {
  std::string username;
  std::string password;
  std::optional<int> ttl;
  bool remember = true;
};
QUILLMARSH_RECORD(LoginRequest, REQUIRED(username), REQUIRED(password), OPTIONAL(ttl), DEFAULTED(remember));

struct Tag {
  std::string name;
  std::optional<std::string> color;
};
QUILLMARSH_RECORD(Tag, REQUIRED(name), OPTIONAL(color));

// Both members may be null or absent from an object, but unlike optional ones they can't be left
// off the end of an array.
struct Switches {
  std::optional<std::string> name;
  std::optional<bool> on;
};
QUILLMARSH_RECORD(Switches, NULLABLE(name), NULLABLE(on));

// Mixes a list of numbers, nested records, a free JSON value and a map, so that error paths
// through names and indexes can be checked. The member `kind` is read under the name `type`.
struct Batch {
  std::vector<std::int64_t> ids;
  std::vector<Tag> tags;
  nlohmann::json extra;
  std::map<std::string, int> counts;
  std::string kind = "plain";
};
QUILLMARSH_RECORD(Batch, REQUIRED(ids), DEFAULTED(tags), DEFAULTED(extra), DEFAULTED(counts),
                  DEFAULTED_AS(kind, "type"));

// One member for each number type, all optional, so a body can test a single limit without
// supplying the rest.
struct Ranges {
  std::optional<std::uint8_t> u8;
  std::optional<std::int8_t> i8;
  std::optional<std::uint16_t> u16;
  std::optional<std::int64_t> i64;
  std::optional<std::uint64_t> u64;
  std::optional<double> f64;
};
QUILLMARSH_RECORD(Ranges, OPTIONAL(u8), OPTIONAL(i8), OPTIONAL(u16), OPTIONAL(i64), OPTIONAL(u64), OPTIONAL(f64));

// The query string counterpart: the same macro describes it, but the values arrive as text and are
// parsed to the member's type.
struct ListQuery {
  std::optional<std::uint32_t> limit;
  std::int64_t offset = 0;
  std::string sort = "name";
  std::optional<bool> desc;
  std::optional<std::string> search;
  std::optional<double> scale;
};
QUILLMARSH_RECORD(ListQuery, OPTIONAL(limit), DEFAULTED(offset), DEFAULTED(sort), OPTIONAL(desc), OPTIONAL(search),
                  OPTIONAL(scale));

struct NeedsId {
  std::int32_t id;
};
QUILLMARSH_RECORD(NeedsId, REQUIRED(id));

// Passing nullopt leaves the header out altogether, while an empty string sends a header with an
// empty value. The content type test needs both.
Request json_request(std::string body, std::optional<std::string> type = std::string("application/json")) {
  Request request;
  request.method = "POST";
  request.set_target("/api/test");
  if (type) request.headers.set(http::field::content_type, *type);
  request.body = std::move(body);
  return request;
}

Request query_request(std::string target) {
  Request request;
  request.method = "GET";
  request.set_target(std::move(target));
  return request;
}

// The answer a refused extraction sends; fails the test when nothing was refused.
template <class F>
server::Response rejection_of(F extract) {
  // Only a rejection is caught. Another exception type leaves this function and fails the test
  // through googletest.
  try {
    extract();
  } catch (const RequestRejection& rejection) {
    return rejection.response();
  }
  ADD_FAILURE() << "the request was not refused";
  // Needed to return something after the recorded failure; the 200 then fails the caller's status
  // check too.
  return server::Response::empty(http::status::ok);
}

// Gives an empty string when the header is missing, so a comparison fails without reading past the
// last header.
std::string content_type_of(const server::Response& response) {
  auto found = response.headers.find(http::field::content_type);
  return found == response.headers.end() ? "" : std::string(found->value());
}

// The two prefixes go with two statuses: 422 for well-formed JSON that doesn't fit the type, and
// 400 for text that isn't JSON.
constexpr std::string_view DATA_PREFIX = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view SYNTAX_PREFIX = "Failed to parse the request body as JSON: ";

}  // namespace

TEST(ExtractJsonBody, ReadsAnObjectIgnoringUnknownMembers) {
  auto body = server::json_body<LoginRequest>(
      json_request(R"({"username":"ann","password":"pw","ttl":30,"remember":false,"other":{"x":[1,2]}})"));
  EXPECT_EQ(body.username, "ann");
  EXPECT_EQ(body.password, "pw");
  EXPECT_EQ(body.ttl, 30);
  EXPECT_FALSE(body.remember);

  // Members are in reverse order here, since an object is matched by name and not by position.
  auto defaults = server::json_body<LoginRequest>(json_request(R"({"password":"pw","username":"ann"})"));
  EXPECT_EQ(defaults.ttl, std::nullopt);
  EXPECT_TRUE(defaults.remember);
}

TEST(ExtractJsonBody, ContentTypeMustBeJson) {
  // Case, parameters and surrounding blanks don't matter, and a subtype ending in `+json` counts
  // as JSON.
  const std::string accepted[] = {"application/json", "application/json; charset=utf-8", "Application/JSON",
                                  "application/vnd.api+json", "application/ld+json;profile=x", " application/json "};
  for (const auto& type : accepted) {
    SCOPED_TRACE(type);
    EXPECT_NO_THROW(server::json_body<LoginRequest>(json_request(R"({"username":"a","password":"b"})", type)));
  }
  // Near misses: `application/+json` has nothing before the suffix, and `application/json
  // charset=utf-8` lacks the semicolon that would start a parameter.
  const std::optional<std::string> refused[] = {std::nullopt,         "text/plain",        "text/json",
                                                "application/jsonx",  "application/x-json", "application/+json",
                                                "application/json charset=utf-8", "json", ""};
  for (const auto& type : refused) {
    SCOPED_TRACE(type.value_or("<none>"));
    // An empty object would be refused with 422 for its missing username. Getting 415 shows that
    // the content type is checked before the body.
    auto response = rejection_of([&] { server::json_body<LoginRequest>(json_request("{}", type)); });
    EXPECT_EQ(response.status, http::status::unsupported_media_type);
    EXPECT_EQ(response.text_body(), "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(content_type_of(response), "text/plain; charset=utf-8");
  }
}

TEST(ExtractJsonBody, RefusalsHaveTheirStatusAndPlainTextReason) {
  struct Case {
    std::string body;
    http::status status;
    std::string text;  // the whole body, or its beginning when `prefix_only`
    bool prefix_only = false;
  };
  const std::string data(DATA_PREFIX);
  const std::string syntax(SYNTAX_PREFIX);
  // The first five bodies fail in the parser, including one with text after a complete value and
  // one that isn't UTF-8. The others parse and then fail against the record. `[1,2]` is read by
  // position, so the complaint is about element 0 and not about the array itself; a bare string or
  // null can't be a record in either form.
  const Case cases[] = {
      {"", http::status::bad_request, syntax, true},
      {"{\"username\":", http::status::bad_request, syntax, true},
      {"{\"username\":\"a\",}", http::status::bad_request, syntax, true},
      {"{} trailing", http::status::bad_request, syntax, true},
      {"\"\xff\"", http::status::bad_request, syntax, true},
      {R"({"username":"a"})", http::status::unprocessable_entity, data + "missing field `password`"},
      {R"({"username":5,"password":"b"})", http::status::unprocessable_entity,
       data + "username: invalid type: integer `5`, expected a string"},
      {R"({"username":"a","password":"b","ttl":"soon"})", http::status::unprocessable_entity,
       data + "ttl: invalid type: string \"soon\", expected i32"},
      {R"({"username":"a","password":"b","ttl":1.5})", http::status::unprocessable_entity,
       data + "ttl: invalid type: floating point `1.5`, expected i32"},
      {R"({"username":"a","password":"b","remember":"yes"})", http::status::unprocessable_entity,
       data + "remember: invalid type: string \"yes\", expected a boolean"},
      {R"({"username":"a","password":"b","username":"c"})", http::status::unprocessable_entity,
       data + "duplicate field `username`"},
      {R"([1,2])", http::status::unprocessable_entity, data + "[0]: invalid type: integer `1`, expected a string"},
      {R"("text")", http::status::unprocessable_entity,
       data + "invalid type: string \"text\", expected struct LoginRequest"},
      {R"(null)", http::status::unprocessable_entity, data + "invalid type: null, expected struct LoginRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = rejection_of([&] { server::json_body<LoginRequest>(json_request(c.body)); });
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(content_type_of(response), "text/plain; charset=utf-8");
    // The parser's own wording isn't pinned down, only that some reason follows the prefix and
    // that the library's exception tag doesn't reach the client.
    if (c.prefix_only) {
      EXPECT_TRUE(response.text_body().starts_with(c.text)) << response.text_body();
      EXPECT_GT(response.text_body().size(), c.text.size());  // the parser's reason follows
      EXPECT_EQ(response.text_body().find("json.exception"), std::string::npos);
    } else {
      EXPECT_EQ(response.text_body(), c.text);
    }
  }
}

TEST(ExtractJsonBody, RecordAsArrayTakesMembersInDeclaredOrder) {
  auto full = server::json_body<LoginRequest>(json_request(R"(["ann","pw",10,false])"));
  EXPECT_EQ(full.username, "ann");
  EXPECT_EQ(full.password, "pw");
  EXPECT_EQ(full.ttl, 10);
  EXPECT_FALSE(full.remember);

  // `ttl` and `remember` are the last two members and may both be absent, so two elements are
  // enough.
  auto trailing_left_out = server::json_body<LoginRequest>(json_request(R"(["ann","pw"])"));
  EXPECT_EQ(trailing_left_out.ttl, std::nullopt);
  EXPECT_TRUE(trailing_left_out.remember);

  // One element is too few because `password` is required. The message counts all four members,
  // not the two that an array must have.
  auto short_response = rejection_of([] { server::json_body<LoginRequest>(json_request(R"(["ann"])")); });
  EXPECT_EQ(short_response.status, http::status::unprocessable_entity);
  EXPECT_EQ(short_response.text_body(),
            std::string(DATA_PREFIX) + "invalid length 1, expected struct LoginRequest with 4 elements");

  // A surplus element is refused, whereas an unknown member of an object is ignored: by position
  // there is no name to tell that it is unknown.
  auto long_response = rejection_of([] { server::json_body<LoginRequest>(json_request(R"(["a","b",1,true,0])")); });
  EXPECT_EQ(long_response.status, http::status::unprocessable_entity);
  EXPECT_EQ(long_response.text_body(),
            std::string(DATA_PREFIX) + "invalid length 5, expected struct LoginRequest with 4 elements");

  // Nested records may be arrays too.
  auto batch = server::json_body<Batch>(json_request(R"({"ids":[1],"tags":[["red","#f00"],{"name":"blue"}]})"));
  // Stops before the indexing below if the count is wrong.
  ASSERT_EQ(batch.tags.size(), 2u);
  EXPECT_EQ(batch.tags[0].name, "red");
  EXPECT_EQ(batch.tags[0].color, "#f00");
  EXPECT_EQ(batch.tags[1].color, std::nullopt);
}

TEST(ExtractJsonBody, NullableMembersMayBeAbsentFromObjectsButNotFromArrays) {
  auto empty = server::json_body<Switches>(json_request(R"({})"));
  EXPECT_EQ(empty.name, std::nullopt);
  EXPECT_EQ(empty.on, std::nullopt);
  auto full = server::json_body<Switches>(json_request(R"([null,true])"));
  EXPECT_EQ(full.name, std::nullopt);
  EXPECT_EQ(full.on, true);

  // With optional members one element would do; nullable ones must be written out, as null if need
  // be.
  auto short_response = rejection_of([] { server::json_body<Switches>(json_request(R"(["a"])")); });
  EXPECT_EQ(short_response.status, http::status::unprocessable_entity);
  EXPECT_EQ(short_response.text_body(),
            std::string(DATA_PREFIX) + "invalid length 1, expected struct Switches with 2 elements");
}

TEST(ExtractJsonBody, NullOnlyForOptionalMembers) {
  auto with_null = server::json_body<LoginRequest>(json_request(R"({"username":"a","password":"b","ttl":null})"));
  EXPECT_EQ(with_null.ttl, std::nullopt);

  struct Case {
    std::string body;
    std::string reason;
  };
  // Null doesn't stand for "use the default", so `remember` is refused although it has one. In the
  // array form the path gives the position, `[1]`, in place of the member's name.
  const Case cases[] = {
      {R"({"username":"a","password":"b","remember":null})", "remember: invalid type: null, expected a boolean"},
      {R"({"username":null,"password":"b"})", "username: invalid type: null, expected a string"},
      {R"(["a",null])", "[1]: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto response = rejection_of([&] { server::json_body<LoginRequest>(json_request(c.body)); });
    EXPECT_EQ(response.status, http::status::unprocessable_entity);
    EXPECT_EQ(response.text_body(), std::string(DATA_PREFIX) + c.reason);
  }

  // A member of any JSON value takes null as a value.
  auto batch = server::json_body<Batch>(json_request(R"({"ids":[],"extra":null})"));
  EXPECT_TRUE(batch.extra.is_null());
}

TEST(ExtractJsonBody, DuplicateMembersAreRefusedAtEveryDepth) {
  struct Case {
    std::string body;
    std::string reason;
  };
  // The path leads to the object that holds the name twice, and the reason then gives the name: in
  // the first case that is the second tag, hence `tags[1]`. Equal values don't excuse a duplicate,
  // as the case with `a` shows.
  const Case cases[] = {
      {R"({"ids":[1],"tags":[{"name":"a"},{"name":"b","name":"c"}]})", "tags[1]: duplicate field `name`"},
      {R"({"ids":[],"extra":{"deep":[[{"k":1,"k":2}]]}})", "extra.deep[0][0]: duplicate field `k`"},
      // Also inside members the record ignores.
      {R"({"ids":[],"unknown":{"a":1,"a":1}})", "unknown: duplicate field `a`"},
      {R"({"ids":[],"counts":{"x":1,"x":2}})", "counts: duplicate field `x`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = rejection_of([&] { server::json_body<Batch>(json_request(c.body)); });
    EXPECT_EQ(response.status, http::status::unprocessable_entity);
    EXPECT_EQ(response.text_body(), std::string(DATA_PREFIX) + c.reason);
  }
  // The same name in sibling objects is no duplicate.
  EXPECT_NO_THROW(server::json_body<Batch>(json_request(R"({"ids":[],"tags":[{"name":"a"},{"name":"b"}]})")));
}

TEST(ExtractJsonBody, IntegersAreRangeChecked) {
  struct Case {
    std::string body;
    std::string reason;  // empty: accepted
  };
  // Values on each side of a limit. A number of the right kind but out of range is an "invalid
  // value", while another kind is an "invalid type". So 256 for a u8 is the first and 1.0 for a
  // u64 is the second, even though it is whole. The other direction is allowed: an f64 takes the
  // integer 3.
  const Case cases[] = {
      {R"({"u8":255})", ""},
      {R"({"u8":256})", "u8: invalid value: integer `256`, expected u8"},
      {R"({"u8":-1})", "u8: invalid value: integer `-1`, expected u8"},
      {R"({"i8":-128})", ""},
      {R"({"i8":-129})", "i8: invalid value: integer `-129`, expected i8"},
      {R"({"i8":127})", ""},
      {R"({"u16":65536})", "u16: invalid value: integer `65536`, expected u16"},
      {R"({"i64":-9223372036854775808})", ""},
      {R"({"i64":9223372036854775807})", ""},
      {R"({"i64":9223372036854775808})", "i64: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"u64":18446744073709551615})", ""},
      {R"({"u64":1.0})", "u64: invalid type: floating point `1.0`, expected u64"},
      {R"({"u64":true})", "u64: invalid type: boolean `true`, expected u64"},
      {R"({"f64":3})", ""},
      {R"({"f64":[3]})", "f64: invalid type: sequence, expected f64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.reason.empty()) {
      EXPECT_NO_THROW(server::json_body<Ranges>(json_request(c.body)));
    } else {
      auto response = rejection_of([&] { server::json_body<Ranges>(json_request(c.body)); });
      EXPECT_EQ(response.status, http::status::unprocessable_entity);
      EXPECT_EQ(response.text_body(), std::string(DATA_PREFIX) + c.reason);
    }
  }
  // Accepting a value isn't enough; this checks that the extremes arrive unchanged and not wrapped
  // or rounded.
  auto values = server::json_body<Ranges>(json_request(R"({"u64":18446744073709551615,"i8":-128,"f64":3})"));
  EXPECT_EQ(values.u64, UINT64_MAX);
  EXPECT_EQ(values.i8, -128);
  EXPECT_EQ(values.f64, 3.0);
}

TEST(ExtractJsonBody, NumbersBeyondEveryTypeAreRefusedAsDataNamingTheMember) {
  struct Case {
    std::string body;
    std::string reason;
  };
  // Two different limits. A literal such as 1e400 is beyond a double and is refused with its own
  // text quoted. An integer of 24 zeros fits a double but no 64-bit integer, so it has become
  // floating point by the time it is reported and appears as `1e+24`.
  const Case cases[] = {
      {R"({"f64":1e400})", "f64: invalid value: number `1e400` is out of range"},
      {R"({"tags":[{"name":"a"},{"name":-2e999}]})", "tags[1].name: invalid value: number `-2e999` is out of range"},
      {R"({"i64":1000000000000000000000000})", "i64: invalid value: integer `1e+24`, expected i64"},
      {R"({"u64":-100000000000000000000})", "u64: invalid value: integer `-1e+20`, expected u64"},
      {R"({"on":1000000000000000000000000})", "on: invalid type: floating point `1e+24`, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Every member here is optional: only the number can be refused.
    auto response = rejection_of([&] {
      // Neither record has a `tags` member, so the second case shows that numbers are checked in
      // ignored members too. The last case passes this call, because `on` is unknown to the first
      // record, and is refused by the next one.
      server::json_body<Ranges>(json_request(c.body));
      server::json_body<Switches>(json_request(c.body));
    });
    EXPECT_EQ(response.status, http::status::unprocessable_entity);
    EXPECT_EQ(response.text_body(), std::string(DATA_PREFIX) + c.reason);
  }
  // Without a target type the number is still refused as data, with 422 and not as a syntax error.
  auto any = rejection_of([] { server::json_body_value(json_request("[1e400]")); });
  EXPECT_EQ(any.status, http::status::unprocessable_entity);
  EXPECT_EQ(any.text_body(), std::string(DATA_PREFIX) + "[0]: invalid value: number `1e400` is out of range");
}

TEST(ExtractJsonBody, LargeBodiesAreParsedOnThePoolAheadOfTheHandler) {
  boost::asio::thread_pool pool(1);
  boost::asio::io_context io;
  // Runs the preparation to its end on this thread's io_context while large bodies are parsed on
  // the pool. An io_context that has run out of work stays stopped, so without restart() the
  // second run() would return at once. get() rethrows whatever the coroutine threw.
  auto prepare = [&](Request& request) {
    auto done = boost::asio::co_spawn(io, server::prepare_json_body(request, pool), boost::asio::use_future);
    io.restart();
    io.run();
    done.get();
  };
  // As long as the limit itself, so adding it to a body of at least one character goes beyond it.
  // Blanks after a JSON value are allowed and don't change the document.
  const std::string padding(server::JSON_INLINE_PARSE_LIMIT, ' ');

  Request small = json_request(R"({"ids":[1]})");
  prepare(small);
  EXPECT_EQ(small.parsed_json, nullptr);  // parsed in place, when read

  Request large = json_request(R"({"ids":[1,2],"type":"big"})" + padding);
  prepare(large);
  ASSERT_NE(large.parsed_json, nullptr);
  large.body.clear();  // what the reader gets is the document parsed on the pool
  auto batch = server::json_body<Batch>(large);
  EXPECT_EQ(batch.ids, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(batch.kind, "big");

  // The brace is never closed. The preparation doesn't throw for this: it stores a result, and the
  // syntax error comes out when the body is read, with the same 400 as for a small body.
  Request broken = json_request("{" + padding);
  prepare(broken);
  ASSERT_NE(broken.parsed_json, nullptr);
  auto response = rejection_of([&] { server::json_body<Batch>(broken); });
  EXPECT_EQ(response.status, http::status::bad_request);
  EXPECT_TRUE(response.text_body().starts_with(SYNTAX_PREFIX));

  // The size alone would send this body to the pool; its content type keeps it from being parsed.
  Request not_json = json_request("x" + padding, "text/plain");
  prepare(not_json);
  EXPECT_EQ(not_json.parsed_json, nullptr);
  pool.join();
}

TEST(ExtractJsonBody, SequencesMapsAnyValueAndWireNames) {
  auto batch = server::json_body<Batch>(
      json_request(R"({"ids":[3,-1],"extra":{"b":[1,"x"]},"counts":{"a":1,"b":2},"type":"fancy"})"));
  EXPECT_EQ(batch.ids, (std::vector<std::int64_t>{3, -1}));
  EXPECT_EQ(batch.extra, nlohmann::json::parse(R"({"b":[1,"x"]})"));
  EXPECT_EQ(batch.counts, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(batch.kind, "fancy");
  // Only the wire name counts. A member called `kind` is unknown to the record, so the default
  // stays.
  EXPECT_EQ(server::json_body<Batch>(json_request(R"({"ids":[],"kind":"ignored"})")).kind, "plain");

  // The first element is fine and the second is a string, hence index 1 in the path; numbers in
  // quotes aren't converted.
  auto response = rejection_of([] { server::json_body<Batch>(json_request(R"({"ids":[1,"2"]})")); });
  EXPECT_EQ(response.text_body(), std::string(DATA_PREFIX) + "ids[1]: invalid type: string \"2\", expected i64");

  // The target needn't be a record: a list can be the whole body.
  EXPECT_EQ(server::json_body<std::vector<int>>(json_request("[1,2,3]")), (std::vector<int>{1, 2, 3}));
}

TEST(ExtractJsonBody, DeepDocumentsAreRefusedAsMalformed) {
  // Builds well-formed JSON, for example `[[]]` for depth 2, so depth is the only possible reason
  // to refuse it.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Request shallow = json_request("{\"ids\":[],\"extra\":" + nested(100) + "}");
  EXPECT_NO_THROW(server::json_body<Batch>(shallow));

  // Must end in an ordinary 400, and not in a stack overflow from 100000 levels of recursion.
  auto response = rejection_of([&] { server::json_body_value(json_request(nested(100000))); });
  EXPECT_EQ(response.status, http::status::bad_request);
  EXPECT_EQ(response.text_body(), std::string(SYNTAX_PREFIX) + "recursion limit exceeded");
}

TEST(ExtractJsonValue, TakesAnyValueButRefusesDuplicates) {
  EXPECT_EQ(server::json_body_value(json_request(R"([1,{"a":null}])")), nlohmann::json::parse(R"([1,{"a":null}])"));
  EXPECT_EQ(server::json_body_value(json_request("7")), 7);

  // The duplicate sits in the object under `s`, which the path names.
  auto duplicate = rejection_of([] { server::json_body_value(json_request(R"({"s":{"k":1,"k":1}})")); });
  EXPECT_EQ(duplicate.status, http::status::unprocessable_entity);
  EXPECT_EQ(duplicate.text_body(), std::string(DATA_PREFIX) + "s: duplicate field `k`");

  EXPECT_EQ(rejection_of([] { server::json_body_value(json_request("{")); }).status, http::status::bad_request);
  EXPECT_EQ(rejection_of([] { server::json_body_value(json_request("{}", "text/plain")); }).status,
            http::status::unsupported_media_type);
}

TEST(ExtractQuery, DecodesKeysAndValuesIntoTheRecord) {
  // In a query `+` means a blank and `%2B` a plus sign, so `a+b%2Bc` becomes `a b+c`. The repeated
  // `unknown` passes: a duplicate matters here only for members of the record, unlike in a JSON
  // body.
  auto query = server::query_params<ListQuery>(
      query_request("/api/list?limit=20&offset=-5&sort=date%20added&desc=true&search=a+b%2Bc&unknown=1&unknown=2"));
  EXPECT_EQ(query.limit, 20u);
  EXPECT_EQ(query.offset, -5);
  EXPECT_EQ(query.sort, "date added");
  EXPECT_EQ(query.desc, true);
  EXPECT_EQ(query.search, "a b+c");

  auto none = server::query_params<ListQuery>(query_request("/api/list"));
  EXPECT_EQ(none.limit, std::nullopt);
  EXPECT_EQ(none.offset, 0);
  EXPECT_EQ(none.sort, "name");

  // A key without `=` is present with an empty value, not absent. The empty piece between the two
  // `&` is skipped, and `%2B1.5` decodes to `+1.5`, whose sign the number parser accepts.
  auto bare = server::query_params<ListQuery>(query_request("/api/list?search&&scale=%2B1.5"));
  EXPECT_EQ(bare.search, "");
  EXPECT_EQ(bare.scale, 1.5);
}

TEST(ExtractQuery, RefusalsNameTheCause) {
  struct Case {
    std::string target;
    std::string reason;
  };
  // The largest u32 is 4294967295, so one more is too large; -1 fails earlier, as an unsigned
  // number has no place for the sign. `%zz` isn't hex, while `%ff` decodes to a byte that isn't
  // UTF-8, and both give the same reason without naming a key.
  const Case cases[] = {
      {"/l?limit=1&limit=2", "duplicate field `limit`"},
      {"/l?limit=ten", "limit: invalid digit found in string"},
      {"/l?limit=", "limit: cannot parse integer from empty string"},
      {"/l?limit=-1", "limit: invalid digit found in string"},
      {"/l?limit=4294967296", "limit: number too large to fit in target type"},
      {"/l?offset=-9223372036854775809", "offset: number too small to fit in target type"},
      {"/l?offset=1%202", "offset: invalid digit found in string"},
      {"/l?offset=+5", "offset: invalid digit found in string"},  // '+' is a blank in a query
      {"/l?desc=yes", "desc: provided string was not `true` or `false`"},
      {"/l?scale=nan", "scale: invalid float literal"},
      {"/l?search=%zz", "invalid percent-encoding or UTF-8 in the query string"},
      {"/l?search=%ff", "invalid percent-encoding or UTF-8 in the query string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto response = rejection_of([&] { server::query_params<ListQuery>(query_request(c.target)); });
    EXPECT_EQ(response.status, http::status::bad_request);
    EXPECT_EQ(response.text_body(), "Failed to deserialize query string: " + c.reason);
    EXPECT_EQ(content_type_of(response), "text/plain; charset=utf-8");
  }
  auto missing = rejection_of([] { server::query_params<NeedsId>(query_request("/l?other=1")); });
  EXPECT_EQ(missing.text_body(), "Failed to deserialize query string: missing field `id`");
  // An encoded plus survives decoding and is read as a sign, whereas a bare one turns into a blank
  // and is refused.
  EXPECT_EQ(server::query_params<NeedsId>(query_request("/l?id=%2B7")).id, 7);
}

TEST(ExtractPath, CapturesArePercentDecodedAndParsed) {
  Request request = query_request("/api/images/42");
  // A null state pointer is enough, since reading captures must not depend on the application.
  std::shared_ptr<app::AppState> no_state;
  server::RequestContext context{request, no_state, {}, "/"};
  // The captures are added by hand in their encoded form; no router runs, and the names needn't
  // match the target above.
  context.params.add("id", "42");
  context.params.add("name", "caf%C3%A9%20au+lait");
  context.params.add("bad", "%E9");
  context.params.add("big", "300");

  EXPECT_EQ(server::path_param<std::int64_t>(context, "id"), 42);
  // Unlike in a query, `+` in a path is an ordinary character and stays.
  EXPECT_EQ(server::path_param<std::string>(context, "name"), "café au+lait");

  // The message shows the decoded value, not the text as it stood in the URL.
  auto not_a_number = rejection_of([&] { server::path_param<std::int64_t>(context, "name"); });
  EXPECT_EQ(not_a_number.status, http::status::bad_request);
  EXPECT_EQ(not_a_number.text_body(), "Invalid URL: Cannot parse `name` with value `café au+lait` to a `i64`");

  // 300 is a number but beyond 255. A path gives the same message for this as for text that isn't
  // a number.
  auto too_big = rejection_of([&] { server::path_param<std::uint8_t>(context, "big"); });
  EXPECT_EQ(too_big.status, http::status::bad_request);
  EXPECT_EQ(too_big.text_body(), "Invalid URL: Cannot parse `big` with value `300` to a `u8`");
  // A name with no capture is a mismatch between route and handler, not something the client sent,
  // so the answer is 500.
  EXPECT_EQ(rejection_of([&] { server::path_param<std::int8_t>(context, "missing"); }).status,
            http::status::internal_server_error);
  // `%E9` is valid percent-encoding but decodes to a lone byte that isn't UTF-8, so even a string
  // target is refused.
  EXPECT_EQ(rejection_of([&] { server::path_param<std::string>(context, "bad"); }).status,
            http::status::bad_request);
}
