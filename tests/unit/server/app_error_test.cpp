/*
 * Fixes what a client receives when a request fails: the status, the JSON body and the content
 * type, along with the longer text kept on the error itself. The early tests build AppError values
 * directly and render them with into_response(). The later ones hand exception pointers to
 * response_for_exception(), which has to sort them by type and arrive at the same kind of answer.
 * Domain errors are compared with their AppError counterparts, and a RequestRejection must pass
 * through with its own response.
 */
#include "server/app_error.h"

#include "db/pool.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

using namespace quillmarsh;
using server::AppError;
using server::Response;
namespace http = boost::beast::http;

namespace {

// A missing header gives an empty string, so a comparison fails with a readable value instead of
// dereferencing end().
std::string content_type(const Response& response) {
  auto found = response.headers.find(http::field::content_type);
  return found == response.headers.end() ? "" : std::string(found->value());
}

// parse() throws on malformed JSON, which fails the calling test, so a body that is not valid JSON
// cannot slip past.
nlohmann::json body_json(const Response& response) { return nlohmann::json::parse(response.text_body()); }

}  // namespace

TEST(AppError, EachVariantHasItsStatusTextAndDetailBody) {
  struct Case {
    AppError error;
    unsigned status;
    std::string text;
  };
  // The message is the same in all rows, so only the kind can account for a different status or
  // prefix. upstream() is the one that takes its status from the caller, and it puts the code and
  // its phrase into the text.
  const Case cases[] = {
      {AppError::not_found("m"), 404, "Not found: m"},
      {AppError::bad_request("m"), 400, "Bad request: m"},
      {AppError::unauthorized("m"), 401, "Unauthorized: m"},
      {AppError::forbidden("m"), 403, "Forbidden: m"},
      {AppError::too_many_requests("m"), 429, "Too many requests: m"},
      {AppError::internal("m"), 500, "Internal error: m"},
      {AppError::service_unavailable("m"), 503, "Service unavailable: m"},
      {AppError::upstream(502, "m"), 502, "Upstream error (502 Bad Gateway): m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_STREQ(c.error.what(), c.text.c_str());
    auto response = c.error.into_response();
    EXPECT_EQ(static_cast<unsigned>(response.status), c.status);
    EXPECT_EQ(content_type(response), "application/json");
    // Only the message: no prefix, no status.
    EXPECT_EQ(response.text_body(), R"({"detail":"m"})");
  }
}

TEST(AppError, UpstreamTextUsesTheStandardReasonPhrase) {
  struct Case {
    std::uint16_t status;
    std::string text;
  };
  const Case cases[] = {
      {418, "Upstream error (418 I'm a teapot): m"},
      {404, "Upstream error (404 Not Found): m"},
      {503, "Upstream error (503 Service Unavailable): m"},
      // Codes without a registered phrase, including vendor codes some servers use.
      {599, "Upstream error (599 <unknown status code>): m"},
      {444, "Upstream error (444 <unknown status code>): m"},
      {499, "Upstream error (499 <unknown status code>): m"},
      {999, "Upstream error (999 <unknown status code>): m"},
      {100, "Upstream error (100 Continue): m"},
  };
  for (const auto& c : cases) {
    auto error = AppError::upstream(c.status, "m");
    EXPECT_EQ(error.text(), c.text);
    // The code must survive even where it has no registered phrase: 999 has to come back as 999.
    // Beast's int_to_status() would turn it into status::unknown, which is 0.
    EXPECT_EQ(static_cast<unsigned>(error.into_response().status), c.status);
  }
  // Together with the 100 and 999 rows above, these two pin the accepted range to 100 through 999,
  // both ends included.
  EXPECT_THROW(AppError::upstream(99, "m"), std::invalid_argument);
  EXPECT_THROW(AppError::upstream(1000, "m"), std::invalid_argument);
}

TEST(AppError, MessageIsEscapedIntoValidJsonAndKeptWhole) {
  // Covers an empty message, characters JSON must escape, and multi-byte UTF-8, which has to come
  // back byte for byte after parsing.
  const std::string messages[] = {"", "quote \" backslash \\ newline \n tab \t bell \x07", "caf\xc3\xa9 \xe2\x9c\x93"};
  for (const auto& message : messages) {
    auto response = AppError::bad_request(message).into_response();
    auto body = body_json(response);
    // An assertion that stops the test, because indexing an array or a string by key below would
    // throw.
    ASSERT_TRUE(body.is_object());
    // Counted before the lookup: operator[] on a non-const object inserts a missing key as null,
    // which would hide an empty body.
    EXPECT_EQ(body.size(), 1u);
    EXPECT_EQ(body["detail"], message);
    EXPECT_EQ(response.text_body().find('\n'), std::string::npos);  // compact, control characters escaped
  }
  EXPECT_EQ(AppError::bad_request("").text(), "Bad request: ");
}

// The same exception goes through all four conversions, so the prefix is the only thing that can
// differ. The display conversion adds none and passes the what() text through unchanged.
TEST(AppError, ConversionsMakeInternalErrorsWithTheirPrefixes) {
  std::runtime_error plain("boom");
  EXPECT_EQ(server::api_error_from_sqlite(plain).message(), "Database error: boom");
  EXPECT_EQ(server::api_error_from_io_error(plain).message(), "IO error: boom");
  EXPECT_EQ(server::api_error_from_pool_error(plain).message(), "Connection pool error: boom");
  EXPECT_EQ(server::api_error_from_display(plain).message(), "boom");
  for (const auto& error : {server::api_error_from_sqlite(plain), server::api_error_from_io_error(plain),
                            server::api_error_from_pool_error(plain), server::api_error_from_display(plain)}) {
    EXPECT_EQ(error.kind(), AppError::Kind::Internal);
    EXPECT_EQ(error.status(), 500);
  }
}

TEST(AppError, ResponseForExceptionMapsEachKindOfFailure) {
  std::string sqlite_text;
  // Provokes a real SQLite failure to get an authentic message; the in-memory database leaves no
  // file behind.
  try {
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("SELECT * FROM missing_table");
  } catch (const SQLite::Exception& e) {
    sqlite_text = e.what();
  }
  // The text stays empty if the query did not throw, and the SQLite row below would then compare
  // only the prefix.
  ASSERT_FALSE(sqlite_text.empty());

  // filesystem_error derives from system_error, and both are runtime_errors, as is
  // SQLite::Exception. The specific types must therefore be recognised before the general case, or
  // their prefixes would be lost.
  std::error_code denied = std::make_error_code(std::errc::permission_denied);
  std::filesystem::filesystem_error fs_error("cannot open", std::filesystem::path("/x"), denied);
  std::system_error sys_error(denied, "cannot open /y");

  struct Case {
    std::exception_ptr error;
    unsigned status;
    std::string body;
  };
  // Bodies that embed a library's what() text are built with dump(), so quotes in it are escaped
  // as in the real answer. The int 42 is not a std::exception and has no what(), so it gets a
  // fixed text.
  const Case cases[] = {
      {std::make_exception_ptr(AppError::not_found("gone")), 404, R"({"detail":"gone"})"},
      {std::make_exception_ptr(SQLite::Exception(sqlite_text)), 500,
       nlohmann::json{{"detail", "Database error: " + sqlite_text}}.dump()},
      {std::make_exception_ptr(db::PoolTimeout("timed out waiting for connection")), 500,
       R"({"detail":"Connection pool error: timed out waiting for connection"})"},
      {std::make_exception_ptr(fs_error), 500, nlohmann::json{{"detail", std::string("IO error: ") + fs_error.what()}}.dump()},
      {std::make_exception_ptr(sys_error), 500, nlohmann::json{{"detail", std::string("IO error: ") + sys_error.what()}}.dump()},
      {std::make_exception_ptr(std::runtime_error("plain")), 500, R"({"detail":"plain"})"},
      {std::make_exception_ptr(42), 500, R"({"detail":"Task join error: unknown failure"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = server::response_for_exception(c.error);
    EXPECT_EQ(static_cast<unsigned>(response.status), c.status);
    EXPECT_EQ(response.text_body(), c.body);
    EXPECT_EQ(content_type(response), "application/json");
  }
  // Makes sure the system's reason is part of what(), so the IO row above really shows that reason
  // reaching the client.
  EXPECT_NE(std::string(sys_error.what()).find(denied.message()), std::string::npos);
}

// A service knows no HTTP; its refusals reach the client exactly as the handler
// error of the same kind would: status, body and the logged text.
TEST(AppError, DomainErrorsAreAnsweredAsTheHandlerErrorOfTheirKind) {
  using util::DomainError;
  struct Case {
    DomainError error;
    AppError same;
  };
  // Some names differ between the two layers: invalid pairs with bad_request, too_many with
  // too_many_requests, and unavailable with service_unavailable. A new domain kind needs a row
  // here.
  const Case cases[] = {
      {DomainError::not_found("m"), AppError::not_found("m")},
      {DomainError::invalid("m"), AppError::bad_request("m")},
      {DomainError::unauthorized("m"), AppError::unauthorized("m")},
      {DomainError::forbidden("m"), AppError::forbidden("m")},
      {DomainError::too_many("m"), AppError::too_many_requests("m")},
      {DomainError::internal("m"), AppError::internal("m")},
      {DomainError::unavailable("m"), AppError::service_unavailable("m")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.same.text());
    EXPECT_EQ(c.error.text(), c.same.text());
    auto response = server::response_for_exception(std::make_exception_ptr(c.error));
    auto expected = c.same.into_response();
    EXPECT_EQ(response.status, expected.status);
    EXPECT_EQ(response.text_body(), expected.text_body());
  }
  std::runtime_error plain("boom");
  // Both layers have their own conversions for these failures, and the prefixes must stay equal:
  // "Database error: boom" whichever side made it.
  EXPECT_EQ(DomainError::from_sqlite(plain).text(), server::api_error_from_sqlite(plain).text());
  EXPECT_EQ(DomainError::from_io(plain).text(), server::api_error_from_io_error(plain).text());
  EXPECT_EQ(DomainError::from_pool(plain).text(), server::api_error_from_pool_error(plain).text());
}

// The rejection carries a finished response, so its 415 and plain text must not be wrapped into a
// JSON detail body or turned into a 500.
TEST(AppError, RequestRejectionIsSentAsItIs) {
  auto plain = Response::text(http::status::unsupported_media_type, "no json here");
  auto response = server::response_for_exception(std::make_exception_ptr(server::RequestRejection(plain)));
  EXPECT_EQ(response.status, http::status::unsupported_media_type);
  EXPECT_EQ(response.text_body(), "no json here");
  EXPECT_EQ(content_type(response), "text/plain; charset=utf-8");
}
