/*
 * Checks the texts that pass between a page and the shell. An incoming message is an optional
 * token line followed by a JSON object; the token decides the trusted flag, while the JSON gives
 * the command and its arguments or an error. Answers go back as JSON texts with an ok flag, and
 * page addresses are sorted into the app's own origin and all others.
 */
#include "shell/ipc.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
using shell::ipc::read_message;

TEST(Ipc, TokensAreFreshAndTheBridgeScriptCarriesOne) {
  const auto token = shell::ipc::new_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, shell::ipc::new_token());
  const auto script = shell::ipc::bridge_script(token);
  // The quotes belong to the search, so the token must stand in the script as a complete string
  // literal.
  EXPECT_NE(script.find("\"" + token + "\""), std::string::npos);
  EXPECT_NE(script.find("handlers.quillmarsh"), std::string::npos);
}

TEST(Ipc, MessagesAreTrustedOnlyWithTheToken) {
  const auto token = shell::ipc::new_token();
  auto trusted = read_message(token + "\n{\"cmd\":\"backend_get_port\",\"args\":{\"a\":1}}", token);
  EXPECT_TRUE(trusted.trusted);
  EXPECT_TRUE(trusted.error.empty());
  EXPECT_EQ(trusted.command, "backend_get_port");
  EXPECT_EQ(trusted.args, (shell::Json{{"a", 1}}));

  // A message without a token line is still parsed, and absent args become an empty object, not
  // null.
  auto plain = read_message("{\"cmd\":\"backend_get_port\"}", token);
  EXPECT_FALSE(plain.trusted);
  EXPECT_EQ(plain.command, "backend_get_port");
  EXPECT_EQ(plain.args, shell::Json::object());

  // 64 zeros have the length and alphabet of a real token, so only the comparison of contents can
  // tell them apart.
  auto forged = read_message(std::string(64, '0') + "\n{\"cmd\":\"quit_app\"}", token);
  EXPECT_FALSE(forged.trusted);
  EXPECT_EQ(forged.command, "quit_app");

  // In turn: no text, no JSON, not an object, cmd not a text, cmd missing, args not an object.
  for (const char* bad : {"", "nonsense", "[1]", "{\"cmd\":3}", "{\"args\":{}}", "{\"cmd\":\"x\",\"args\":[1]}"})
    EXPECT_FALSE(read_message(bad, token).error.empty()) << bad;
  // Null args count as absent, unlike the array above.
  EXPECT_TRUE(read_message("{\"cmd\":\"x\",\"args\":null}", token).error.empty());
}

TEST(Ipc, OnlyTheAppOriginIsLocal) {
  using shell::ipc::is_app_origin;
  EXPECT_TRUE(is_app_origin("quillmarsh://localhost/index.html"));
  EXPECT_TRUE(is_app_origin("quillmarsh://localhost/settings/network?x=1"));
  EXPECT_TRUE(is_app_origin("quillmarsh://localhost/settings/addon-settings?directory_id=1#tag-files"));
  EXPECT_FALSE(is_app_origin("quillmarsh://other/index.html#x"));
  EXPECT_FALSE(is_app_origin("quillmarsh://other/index.html"));
  // A port makes it another origin, even with the right scheme and host.
  EXPECT_FALSE(is_app_origin("quillmarsh://localhost:81/"));
  EXPECT_FALSE(is_app_origin("http://127.0.0.1:8790/create/studio/1/"));
  EXPECT_FALSE(is_app_origin("http://quillmarsh.localhost/"));
  EXPECT_FALSE(is_app_origin(""));
}

TEST(Ipc, AnswersFollowTheBridgeShape) {
  EXPECT_EQ(shell::ipc::success_text(shell::Json{{"width", 3}}), "{\"ok\":true,\"value\":{\"width\":3}}");
  EXPECT_EQ(shell::ipc::success_text(nullptr), "{\"ok\":true,\"value\":null}");
  // The whole text is compared, so key order counts: error comes before ok.
  EXPECT_EQ(shell::ipc::failure_text("no"), "{\"error\":\"no\",\"ok\":false}");
  EXPECT_EQ(shell::ipc::refusal_text("no"), "{\"error\":\"no\",\"ok\":false,\"refused\":true}");
  EXPECT_EQ(shell::ipc::not_found("foo"), "command foo not found");
}

TEST(Ipc, AnAnswerWrittenAsTextReachesThePageAsTheSameAnswer) {
  for (const auto& value : {shell::Json{{"name", "a.png"}, {"mime", "image/png"}, {"bytes", {0, 137, 255}}},
                            shell::Json(nullptr), shell::Json("t\u00e9xt"), shell::Json::array()}) {
    SCOPED_TRACE(value.dump());
    // Both sides are parsed first, so spacing and key order cannot make equal answers differ.
    EXPECT_EQ(shell::Json::parse(shell::ipc::success_text_of_json(value.dump())),
              shell::Json::parse(shell::ipc::success_text(value)));
  }
}
