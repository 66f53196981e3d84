// The control protocol: how lines are read and answered, and the "vf"
// arguments, over a real connection from the video host's own process.
#include "svp_manager_bridge/protocol.h"

#include "control_rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::test::svp;

namespace {

// Runs the parser by itself, without a bridge. At most two trailing ":" parts are cut, counted
// from the right: "/a:b.vpy:4:25" loses ":25" and ":4" but keeps the colon inside its name. A
// doubled prefix is stripped twice, and an argument without the vapoursynth prefix gives nothing
// instead of a path.
TEST(SvpBridgeProtocol, ScriptPathOfFilterArgument) {
  struct Case {
    std::string argument;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"@svp:vapoursynth=/a/b.vpy", "/a/b.vpy"},
      {"@svp:vapoursynth=/a/b.vpy:4", "/a/b.vpy"},
      {"@svp:vapoursynth=/a/b.vpy:4:25", "/a/b.vpy"},
      {"@svp:vapoursynth=/a:b.vpy:4:25", "/a:b.vpy"},
      {"@svp:vapoursynth=@svp:vapoursynth=/a/b.vpy:4:25", "/a/b.vpy"},
      {"/a/b.vpy", std::nullopt},
      {"@svp:lavfi=/a/b.vpy", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::manager_script_path(c.argument), c.path) << c.argument;
}

// The answer is compared as raw text, so key order, spacing and the form of the echoed id all
// count.
struct Exchange {
  std::string line;
  // Nothing: no answer to this line (the next case's answer comes next).
  std::optional<std::string> answer;
};

// All exchanges share one connection, so each answer also shows that the line before it left the
// connection usable. Requests without a usable command array still get a success answer with null
// data, and the id comes back as sent, whatever its JSON type.
TEST(SvpBridgeProtocol, RequestReader) {
  BridgeRig rig;
  rig.start();
  rig.register_host();
  ControlClient client(rig.control_path());

  // Longer than the 4096 bytes the client takes per read, so the answer has to be put together
  // from several reads.
  const std::string long_id(20000, 'x');
  const std::vector<Exchange> exchanges = {
      {R"([1,2])", R"({"data":null,"error":"success","request_id":null})"},
      {R"({"request_id":3})", R"({"data":null,"error":"success","request_id":3})"},
      {R"({"command":"client_name","request_id":4})", R"({"data":null,"error":"success","request_id":4})"},
      {R"({"command":[5],"request_id":"five"})", R"({"data":null,"error":"success","request_id":"five"})"},
      {R"({"command":[],"request_id":[6]})", R"({"data":null,"error":"success","request_id":[6]})"},
      {R"({"command":["client_name"]})", R"({"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":null})"},
      {R"({"command":["client_name"],"request_id":{"b":1,"a":2}})",
       R"({"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":{"b":1,"a":2}})"},
      {"{\"command\":[\"client_name\"],\"request_id\":7}\r",
       R"({"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":7})"},
      {"not json", std::nullopt},
      {R"({"command":["get_property","VF"],"request_id":8})", R"({"error":"property unavailable","request_id":8})"},
      {R"({"command":["observe_property",1,"pause"],"request_id":9})",
       R"({"data":null,"error":"success","request_id":9})"},
      {R"({"command":["set_property","volume",50],"request_id":10})",
       R"({"data":null,"error":"success","request_id":10})"},
      {"{\"command\":[\"client_name\"],\"request_id\":\"" + long_id + "\"}",
       "{\"data\":{\"name\":\"mpv\",\"version\":\"0.41.0\"},\"error\":\"success\",\"request_id\":\"" + long_id + "\"}"},
  };
  // Answers carry no link to a line except their order. If "not json" were answered, that answer
  // would be read in place of the one for id 8 and fail there.
  for (const auto& exchange : exchanges) {
    ASSERT_TRUE(client.send(exchange.line + "\n"));
    if (!exchange.answer) continue;
    EXPECT_EQ(client.read_line().value_or("(no answer)"), *exchange.answer) << exchange.line;
  }

  // Two requests in one write, and one in two writes.
  ASSERT_TRUE(client.send("{\"command\":[\"client_name\"],\"request_id\":11}\n{\"request_id\":12}\n{\"request_"));
  // The write held two whole lines and the start of a third. Both whole lines are answered now,
  // while the tail has to wait in the bridge for its line end.
  EXPECT_EQ(client.read_line().value_or(""), R"({"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":11})");
  EXPECT_EQ(client.read_line().value_or(""), R"({"data":null,"error":"success","request_id":12})");
  // Completes the kept tail to {"request_id":13}; a reader that dropped the partial line would see
  // only the broken end of it.
  ASSERT_TRUE(client.send("id\":13}\n"));
  EXPECT_EQ(client.read_line().value_or(""), R"({"data":null,"error":"success","request_id":13})");

  // Not UTF-8: the connection ends, with nothing answered.
  ASSERT_TRUE(client.send("{\"command\":[\"client_name\"],\"request_id\":\"\xff\"}\n"));
  // The byte 0xff never occurs in UTF-8. closed_by_peer() is true only if no bytes came before the
  // close, so this also rules out an answer.
  EXPECT_TRUE(client.closed_by_peer());
  // The owner record may be cleared a moment after the client sees the close, so it is waited for.
  EXPECT_TRUE(test::eventually([&] { return !rig.owner(); }));
}

// The cases run in order on one bridge and connection, and each inherits the filter state the last
// one left.
TEST(SvpBridgeProtocol, FilterArguments) {
  BridgeRig rig;
  rig.start();
  rig.register_host();
  const auto script = rig.root / "graph.vpy";
  // The script has to exist as a regular file, since an add that names anything else is refused as
  // an invalid parameter.
  test::write_file(script, "clip = core.std.BlankClip()\n");
  const std::string prefix = "@svp:vapoursynth=";
  ControlClient client(rig.control_path());

  struct Case {
    std::string name;
    json command;
    bool filter_before;
    std::string answer;
    bool filter_after;
  };
  // Success does not mean that the filter changed: an add without the prefix, a del for another
  // label and an unknown action are all answered with success and leave the state alone.
  const std::vector<Case> cases = {
      {"one trailing part", {"vf", "add", prefix + script.string() + ":4"}, false, "success", true},
      {"two trailing parts", {"vf", "add", prefix + script.string() + ":4:25"}, false, "success", true},
      {"prefix repeated", {"vf", "add", prefix + prefix + script.string() + ":4:25"}, false, "success", true},
      {"add without the prefix", {"vf", "add", script.string()}, false, "success", false},
      {"no regular file", {"vf", "add", prefix + "/missing.vpy"}, false, "invalid parameter", false},
      {"a directory", {"vf", "add", prefix + rig.root.string()}, false, "invalid parameter", false},
      {"del with another label", {"vf", "del", "@other"}, true, "success", true},
      {"del", {"vf", "del", "@svp"}, true, "success", false},
      {"remove", {"vf", "remove", "@svp"}, true, "success", false},
      {"del while off", {"vf", "del", "@svp"}, false, "success", false},
      {"another action", {"vf", "toggle", "@svp"}, true, "success", true},
  };
  for (const auto& c : cases) {
    // Each case starts from the filter state it names.
    if (c.filter_before != rig.filter_enabled()) {
      // Toggles only when the inherited state differs, using the plain form of add or del.
      const json toggle = c.filter_before ? json{"vf", "add", prefix + script.string()} : json{"vf", "del", "@svp"};
      ASSERT_EQ(client.request_json({{"command", toggle}})["error"], "success") << c.name;
    }
    // Stops here if the preparation did not take, so that a wrong starting state is not blamed on
    // the case itself.
    ASSERT_EQ(rig.filter_enabled(), c.filter_before) << c.name;
    const auto answer = client.request_json({{"command", c.command}, {"request_id", c.name}});
    EXPECT_EQ(answer["error"], c.answer) << c.name;
    EXPECT_EQ(answer["request_id"], c.name);
    EXPECT_EQ(rig.filter_enabled(), c.filter_after) << c.name;
    // Both runtime files exist exactly while the filter is on, also after a refused or ignored
    // command.
    EXPECT_EQ(fs::exists(rig.context.filter_file), c.filter_after) << c.name;
    EXPECT_EQ(fs::exists(rig.context.script_file), c.filter_after) << c.name;
    if (c.filter_after) {
      const auto vf = client.request_json({{"command", {"get_property", "vf"}}});
      // The property names the Manager's own script, without the prefix and trailing parts, and
      // not the frozen copy.
      EXPECT_EQ(vf["data"][0]["params"]["file"], script.string()) << c.name;
    }
  }
}

}  // namespace
