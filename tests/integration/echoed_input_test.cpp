// Error answers that quote what the client sent quote at most 200
// characters of it, however much was sent.
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <string>

using namespace quillmarsh;

namespace {

// Sends oversized client input to a spread of routes and checks that the error answers cut their
// quotes short. A table pairs each request with the status and the opening text expected, and one
// loop sends the rows in turn to a single shared server. Where a row gives opening text, it ends
// in this ellipsis, three bytes in UTF-8, so the comparison fixes the exact place of the cut.
const std::string ELLIPSIS = "\xE2\x80\xA6";

TEST(EchoedInput, ErrorTextsQuoteAtMostTwoHundredCharacters) {
  test::TestServer server;
  // One-byte letters, so characters and bytes agree in the counts below; 5000 is far over the
  // limit of 200.
  const std::string run(5000, 'q');
  const std::string json_type = "application/json";

  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::string body;
    int status;
    // The answer's text up to and including the ellipsis; whatever follows the cut, such as a
    // closing quote, is left open.
    std::string starts_with;
  };
  // The 200 characters include whatever belongs to the quoted value itself: a path's leading slash
  // leaves 199 letters, "/proc/" takes six and leaves 194, and the opening quote of the wrongly
  // typed JSON string takes one too.
  const Case cases[] = {
      {"missing watched folder", "POST", "/api/directories", R"({"path":"/)" + run + R"("})", 400,
       "Path does not exist: /" + std::string(199, 'q') + ELLIPSIS},
      {"unknown library of a watched folder", "POST", "/api/directories",
       R"({"path":"/tmp","library_id":")" + run + R"("})", 404, "Library '" + std::string(200, 'q') + ELLIPSIS},
      {"missing library folder", "POST", "/api/libraries", R"({"name":"x","path":"/)" + run + R"("})", 400,
       "Path does not exist: /" + std::string(199, 'q') + ELLIPSIS},
      {"system folder", "POST", "/api/libraries", R"({"name":"x","create_new":true,"path":"/proc/)" + run + R"("})",
       400, "Cannot use a system folder: /proc/" + std::string(194, 'q') + ELLIPSIS},
      {"unknown library", "GET", "/api/libraries/" + run, "", 404, "Library '" + std::string(200, 'q') + ELLIPSIS},
      {"library of an image file", "GET", "/api/images/1/file?directory_id=1&library_id=" + run, "", 404,
       "Library '" + std::string(200, 'q') + ELLIPSIS},
      {"rating", "PATCH", "/api/images/1/rating?rating=" + run, "", 400,
       "Invalid rating: " + std::string(200, 'q') + ELLIPSIS},
      {"path parameter", "GET", "/api/directories/" + run, "", 400,
       "Invalid URL: Cannot parse `directory_id` with value `" + std::string(200, 'q') + ELLIPSIS},
      {"JSON member of the wrong type", "PATCH", "/api/users/1", R"({"is_active":")" + run + R"("})", 422,
       "Failed to deserialize the JSON body into the target type: is_active: invalid type: string \"" +
           std::string(199, 'q') + ELLIPSIS},
      {"JSON member given twice", "POST", "/api/directories", "{\"" + run + "\":1,\"" + run + "\":2}", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `" + std::string(200, 'q') +
           ELLIPSIS},
      {"JSON syntax", "POST", "/api/directories", R"({"path":")" + run, 400, ""},
      {"saved search id", "DELETE", "/api/settings/saved-searches/" + run, "", 404,
       "Saved search '" + std::string(200, 'q') + ELLIPSIS},
      {"add-on id", "GET", "/api/addons/" + run, "", 404, "Addon '" + std::string(200, 'q') + ELLIPSIS},
      {"add-on id of a relayed call", "GET", "/api/addons/" + run + "/api/health", "", 503,
       "Addon '" + std::string(200, 'q') + ELLIPSIS},
      {"metadata format", "PATCH", "/api/directories/1/comfyui-config",
       R"({"metadata_format":")" + std::string(60000, 'q') + R"("})", 400,
       "Invalid metadata_format '" + std::string(200, 'q') + ELLIPSIS},
      {"settings member", "POST", "/api/settings", "{\"" + run + "\":1}", 400,
       "Unknown setting: " + std::string(200, 'q') + ELLIPSIS},
      {"model name", "GET", "/api/settings/models/" + run + "/progress", "", 400,
       "Unknown model '" + std::string(200, 'q') + ELLIPSIS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = server.request(c.method, c.target, {{"Content-Type", json_type}}, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 300);
    // The fixed wording plus 200 characters stays well below 600 bytes, while an uncut echo would
    // bring at least 5000.
    EXPECT_LT(answer.body.size(), 600u) << answer.body.substr(0, 300);
    EXPECT_NE(answer.body.find(ELLIPSIS), std::string::npos) << answer.body.substr(0, 300);
    // Handlers answer {"detail": ...}; request decoding answers plain text.
    const auto* type = answer.header("content-type");
    // The header pointer may be null, so it is tested before it is read.
    const bool json = type && type->starts_with("application/json");
    const std::string text = json ? answer.json()["detail"].get<std::string>() : answer.body;
    // substr clamps to the text's length, so a shorter answer fails the comparison instead of
    // throwing.
    EXPECT_EQ(text.substr(0, c.starts_with.size()), c.starts_with) << text;
  }
}

}  // namespace
