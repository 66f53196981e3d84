// What the add-on proxy lets through in each direction.
#include "routes/addons/proxy.h"

#include "addons/manager.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmarsh {
namespace {

using addons::proxy::copyable_response_value;
using addons::proxy::forwardable_request_value;
using addons::proxy::forwarded_headers;
namespace http = server::http;

TEST(AddonProxyHeaders, RequestValuesPassOnlyAsVisibleAsciiOrTab) {
  struct Case {
    std::string value;
    bool forwarded;
  };
  const Case cases[] = {
      {"application/json", true},
      {"text/html;\tq=0.9", true},
      {"", true},
      {" ~", true},
      {std::string("caf\xc3\xa9"), false},
      {"a\rb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\x1f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(forwardable_request_value(c.value), c.forwarded) << c.value;
}

TEST(AddonProxyHeaders, AnswerValuesRefuseOnlyControlCharactersOtherThanTab) {
  struct Case {
    std::string value;
    bool copied;
  };
  const Case cases[] = {
      {"attachment; filename=\"a.srt\"", true},
      {"a\tb", true},
      {std::string("attachment; filename=\"caf\xc3\xa9.srt\""), true},
      {std::string("\x80\xff"), true},
      {"a\rb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x08", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(copyable_response_value(c.value), c.copied) << c.value;
}

TEST(AddonProxyHeaders, OnlyContentTypeAndAcceptGoOnWithTheSidecarSecret) {
  http::fields incoming;
  incoming.set(http::field::accept, "application/json");
  incoming.set(http::field::authorization, "Bearer abc");
  incoming.set(http::field::cookie, "session=1");
  incoming.set(http::field::content_type, "text/plain");
  incoming.set(http::field::user_agent, "test");
  incoming.set(http::field::origin, "http://localhost:5173");
  incoming.set("X-Quillmarsh-Sidecar-Token", "forged");
  const auto headers = forwarded_headers(incoming, "secret");
  const server::HeaderList expected{{"Content-Type", "text/plain"},
                                    {"Accept", "application/json"},
                                    {std::string(addons::manager::SIDECAR_TOKEN_HEADER), "secret"}};
  EXPECT_EQ(headers, expected);
}

TEST(AddonProxyHeaders, AnUnacceptableValueIsLeftOutAndTheFirstOfRepeatedOnesTaken) {
  http::fields incoming;
  incoming.insert(http::field::content_type, std::string("text/caf\xc3\xa9"));
  incoming.insert(http::field::accept, "text/event-stream");
  incoming.insert(http::field::accept, "application/json");
  const auto headers = forwarded_headers(incoming, "secret");
  const server::HeaderList expected{{"Accept", "text/event-stream"},
                                    {std::string(addons::manager::SIDECAR_TOKEN_HEADER), "secret"}};
  EXPECT_EQ(headers, expected);
}

}  // namespace
}  // namespace quillmarsh
