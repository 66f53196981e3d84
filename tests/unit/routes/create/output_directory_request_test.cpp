/*
 * Feeds request bodies to the parser of the output directory request and checks the library id it
 * returns or the error it throws. A body is either an object with an optional library_id or an
 * array holding exactly one entry, and null counts as no id. Duplicate keys are refused even in
 * nested objects that are otherwise ignored. Length counts as well: 2 + 4094 = 4096 bytes pass,
 * 4097 do not.
 */
#include "routes/create/output_directory.h"

#include "server/app_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace quillmarsh;

namespace {

TEST(OutputDirectoryRequest, AnObjectOrAnArrayOfOneLibraryId) {
  struct Case {
    std::string body;
    std::optional<std::string> library_id;
  };
  const Case accepted[] = {
      {"{}", std::nullopt},
      {" { } ", std::nullopt},
      {R"({"library_id":null})", std::nullopt},
      {R"({"library_id":"primary"})", "primary"},
      {R"({"library_id":"nope","other":[1,{"a":2}]})", "nope"},
      {"[null]", std::nullopt},
      {R"(["u-1"])", "u-1"},
      {"{}" + std::string(4094, ' '), std::nullopt},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(routes::create::parse_output_directory_request(c.body), c.library_id);
  }
  const std::string refused[] = {
      "",
      " ",
      "null",
      "true",
      R"("primary")",
      "[]",
      "[null,null]",
      "[1]",
      "[[null]]",
      R"({"library_id":1})",
      R"({"library_id":false})",
      R"({"library_id":["a"]})",
      R"({"library_id":null,"library_id":"x"})",
      R"({"x":{"a":1,"a":2}})",
      "{} []",
      "{},",
      "{",
      "{}" + std::string(4095, ' '),
      std::string(40, '[') + std::string(40, ']'),
  };
  for (const auto& body : refused) {
    SCOPED_TRACE(body.substr(0, 40));
    try {
      routes::create::parse_output_directory_request(body);
      // Reached only when nothing was thrown. Another exception type is not caught below and fails
      // the test too.
      ADD_FAILURE() << "accepted";
    } catch (const server::AppError& error) {
      EXPECT_EQ(error.status(), 400);
      EXPECT_EQ(error.message(), "Invalid directory request");
    }
  }
}

}  // namespace
