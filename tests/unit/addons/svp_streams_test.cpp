// The ordering of smooth-motion starts and stops, the page's ids, the
// settings fill-in, the stream address rewrite and the relayed content type.
#include "addons/post_json.h"
#include "addons/svp/streams.h"
#include "addons/svp/transitions.h"
#include "server/app_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::addons::svp {
namespace {

using nlohmann::json;

// Compared word for word with the thrown message, so a change of wording in a reader fails the
// tables below.
constexpr const char* SESSION_ERROR = "client_session_id must be a nonempty string of at most 128 bytes";
constexpr const char* TRANSITION_ERROR = "client_transition_id must be a positive integer";

// The error text a reader throws, or nothing.
template <class Read>
std::optional<std::string> refusal(Read read) {
  // Catches AppError and nothing else; another exception type leaves the helper and fails the test
  // that called it.
  try {
    read();
  } catch (const server::AppError& e) {
    // Checked here, so that each refusal in the tables also proves its error kind and not just its
    // text.
    EXPECT_EQ(e.kind(), server::AppError::Kind::BadRequest);
    return e.message();
  }
  return std::nullopt;
}

// A missing key and a body that is no object both mean "no id", which is no error. A key that is
// present must hold a valid string, so null, a number and "" are refused.
TEST(SvpClientIds, SessionIdTable) {
  // 127 ASCII bytes then a two-byte character: 129 bytes.
  const std::string crossing = std::string(127, 'a') + "\xc3\xa9";
  // 126 + 2 = 128 bytes, exactly the limit. The crossing string has 128 characters but 129 bytes,
  // so a limit counted in characters would wrongly let it through.
  const std::string fitting = std::string(126, 'a') + "\xc3\xa9";
  struct Case {
    std::string body;
    std::optional<std::string> id;
    // Separates the two ways to have no id: absent (false) and rejected (true). The id is not
    // compared when this is true.
    bool refused;
  };
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, false},
      {R"([])", std::nullopt, false},
      {R"({"client_session_id":""})", std::nullopt, true},
      {R"({"client_session_id":"a"})", "a", false},
      {json{{"client_session_id", std::string(128, 'x')}}.dump(), std::string(128, 'x'), false},
      {json{{"client_session_id", std::string(129, 'x')}}.dump(), std::nullopt, true},
      {json{{"client_session_id", crossing}}.dump(), std::nullopt, true},
      {json{{"client_session_id", fitting}}.dump(), fitting, false},
      {R"({"client_session_id":null})", std::nullopt, true},
      {R"({"client_session_id":7})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto body = json::parse(c.body);
    std::optional<std::string> got;
    // The lambda stores the id itself, because refusal() drops what the reader returns and reports
    // the error text alone.
    const auto error = refusal([&] { got = read_client_session_id(body); });
    if (c.refused) {
      EXPECT_EQ(error, SESSION_ERROR);
    } else {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(got, c.id);
    }
  }
}

// The number must be written as an integer: 1.0 and 1e3 are whole values but parse as floating
// point, so they are refused. The largest 64-bit value, 18446744073709551615, passes, and one more
// no longer fits an unsigned integer.
TEST(SvpClientIds, TransitionIdTable) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> id;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"2.5", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {R"("3")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"1", 1},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is pasted in as raw JSON text, so the parser sees the exact spelling. A json
    // object built from C++ values could not tell 1e3 from 1000.
    const auto body = json::parse(R"({"client_transition_id":)" + c.value + "}");
    std::optional<std::uint64_t> got;
    const auto error = refusal([&] { got = read_client_transition_id(body); });
    if (c.id) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(got, c.id);
    } else {
      EXPECT_EQ(error, TRANSITION_ERROR);
    }
  }
  // Without the key, or without an object to hold it, there is no id and no error.
  EXPECT_EQ(read_client_transition_id(json::object()), std::nullopt);
  EXPECT_EQ(read_client_transition_id(json::array()), std::nullopt);
}

// One step of a sequence: begin(id, session, owner required) and what it gives.
struct Step {
  // Nothing stands for a page that sends no transition id; such a step is not ordered against
  // earlier ids.
  std::optional<std::uint64_t> id;
  std::string session;
  // False for a play, which takes the ownership; true for a stop, which passes only for the
  // session that owns the current playback.
  bool owner_required;
  std::optional<std::uint64_t> generation;  // nothing: refused
};

// Runs the steps in order on one registry, so each expectation depends on the steps before it. The
// step number in the trace restarts at 0 with each call.
void run(SvpTransitionRegistry& registry, const std::vector<Step>& steps) {
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    // Read before the call, so that a refused step can be shown to leave the generation where it
    // was.
    const auto before = registry.generation();
    EXPECT_EQ(registry.begin_svp_transition(step.id, step.session, step.owner_required), step.generation);
    EXPECT_EQ(registry.generation(), step.generation ? *step.generation : before);
  }
}

// A step passes if its id is not below the last one stored for the same session and, for a stop,
// if that session is the owner. Ids of different sessions are not compared: after 5 from "a", a
// play with 1 from "b" passes and makes "b" the owner, so "a" cannot stop with 6 but "b" can with
// 2. Accepted stops raise the generation just as plays do.
TEST(SvpTransitions, SequenceTable) {
  const std::vector<std::pair<std::string, std::vector<Step>>> sequences = {
      {"a stop before any play is refused",
       {{1, "a", true, std::nullopt}, {std::nullopt, "", true, std::nullopt}}},
      {"plays without ids share the empty key, which may then stop",
       {{std::nullopt, "", false, 1}, {std::nullopt, "", false, 2}, {std::nullopt, "", true, 3}}},
      {"an equal id passes, a lower one from the same session does not",
       {{5, "a", false, 1}, {5, "a", false, 2}, {4, "a", false, std::nullopt}, {6, "a", true, 3}}},
      {"a lower id from another session passes and takes the ownership",
       {{5, "a", false, 1}, {1, "b", false, 2}, {6, "a", true, std::nullopt}, {2, "b", true, 3}}},
      {"a refused stop changes nothing",
       {{3, "a", false, 1}, {9, "c", true, std::nullopt}, {3, "a", true, 2}}},
      {"a lower stop from the owner is refused",
       {{3, "a", false, 1}, {2, "a", true, std::nullopt}, {3, "a", true, 2}}},
      {"a play without an id keeps the session's last id",
       {{7, "a", false, 1}, {std::nullopt, "a", false, 2}, {6, "a", false, std::nullopt}}},
      {"the empty key orders its ids too",
       {{2, "", false, 1}, {1, "", false, std::nullopt}, {std::nullopt, "", true, 2}}},
  };
  for (const auto& [name, steps] : sequences) {
    SCOPED_TRACE(name);
    // A new registry for each sequence, because the expected generations count from 1.
    SvpTransitionRegistry registry;
    run(registry, steps);
  }
}

TEST(SvpTransitions, TheSessionBoundEvictsTheOldestButNeverTheOwner) {
  // A bound of 3 makes the eviction order visible with a handful of sessions.
  SvpTransitionRegistry registry(3);
  run(registry, {{10, "a", false, 1}, {10, "b", false, 2}, {10, "c", false, 3}});
  // "a" is the oldest: a fourth session evicts it, and its low id counts as a first one.
  run(registry, {{1, "d", false, 4}});
  EXPECT_EQ(registry.session_count(), 3u);
  EXPECT_EQ(registry.last_transition_id("a"), std::nullopt);
  // Id 1 is below the 10 that "a" used before, so it passes only because that record is gone.
  // Taking "a" in again pushes out "b", now the oldest.
  run(registry, {{1, "a", false, 5}});
  EXPECT_EQ(registry.last_transition_id("b"), std::nullopt);
  // A session that plays again is young again: "c" plays, then "e" evicts "d".
  run(registry, {{10, "c", false, 6}, {1, "e", false, 7}});
  EXPECT_EQ(registry.last_transition_id("d"), std::nullopt);
  EXPECT_EQ(registry.last_transition_id("c"), 10u);
  EXPECT_EQ(registry.session_count(), 3u);
}

TEST(SvpTransitions, TheOwnersRecordSurvivesEviction) {
  SvpTransitionRegistry registry(2);
  // With a bound of 2, the third play evicts "a" and leaves "b" and the owner "c".
  run(registry, {{10, "a", false, 1}, {10, "b", false, 2}, {5, "c", false, 3}});
  EXPECT_EQ(registry.session_count(), 2u);
  EXPECT_EQ(registry.last_transition_id("a"), std::nullopt);
  // The owner's record still orders its stops.
  run(registry, {{4, "c", true, std::nullopt}, {5, "c", true, 4}});
  // Sessions without an id own without a record; the owner with one stays.
  run(registry, {{std::nullopt, "d", false, 5}, {1, "e", false, 6}, {1, "f", false, 7}});
  // "d" left no record, so the sessions held before "e" are "b" and "c". "e" then evicts "b", and
  // "f" evicts "c".
  EXPECT_EQ(registry.session_count(), 2u);
  EXPECT_EQ(registry.last_transition_id("f"), 1u);
  EXPECT_EQ(registry.last_transition_id("e"), 1u);
}

// Uses the default bound. The loop fills it exactly, so the next unknown session is the first that
// has to evict one.
TEST(SvpTransitions, TheRealBoundHolds4096Sessions) {
  SvpTransitionRegistry registry;
  for (int i = 0; i < 4096; ++i)
    ASSERT_TRUE(registry.begin_svp_transition(5, "s" + std::to_string(i), false));
  EXPECT_EQ(registry.session_count(), 4096u);
  // The first session is still known: its lower id is refused.
  EXPECT_EQ(registry.begin_svp_transition(4, "s0", false), std::nullopt);
  // "new" pushes out "s0" even though "s0" has just tried to play: a refused transition does not
  // make a session young again.
  ASSERT_TRUE(registry.begin_svp_transition(5, "new", false));
  EXPECT_EQ(registry.session_count(), 4096u);
  EXPECT_EQ(registry.last_transition_id("s0"), std::nullopt);
  // Id 1 is below the 5 stored earlier, so its acceptance shows that the eviction forgot the old
  // order.
  EXPECT_TRUE(registry.begin_svp_transition(1, "s0", false));
}

// A settings section without a target_bitrate. Its "enabled" key is a setting of the section
// itself and must not turn up in a filled-in body.
json defaults_section() {
  return {{"artifact_masking", 100}, {"custom_analyse", nullptr}, {"custom_smooth", nullptr},
          {"custom_super", nullptr}, {"enabled", false},           {"frame_interpolation", 2},
          {"preset", "balanced"},    {"shader", 23},               {"target_fps", 60},
          {"use_nvof", true}};
}

// Keys the body already has win, even when their value is null; keys it lacks are taken from the
// section. A key missing from both stays missing: the section holding just a bitrate and "enabled"
// adds the bitrate alone.
TEST(SvpPlayParameters, FillInTable) {
  struct Case {
    std::string name;
    json body;
    json section;
    json expected;
  };
  // The stored 90 differs from the usual 60, so a value taken from a fixed default instead of the
  // section would show up.
  json stored = defaults_section();
  stored["target_bitrate"] = "8M";
  stored["target_fps"] = 90;
  const std::vector<Case> cases = {
      {"nothing stored",
       {{"file_path", "/v.mp4"}},
       defaults_section(),
       {{"file_path", "/v.mp4"}, {"target_fps", 60}, {"preset", "balanced"}, {"use_nvof", true}, {"shader", 23},
        {"artifact_masking", 100}, {"frame_interpolation", 2}, {"custom_super", nullptr},
        {"custom_analyse", nullptr}, {"custom_smooth", nullptr}}},
      {"a stored bitrate, the page's null kept and its own values first",
       {{"file_path", "/v.mp4"}, {"target_bitrate", nullptr}, {"preset", "film"}},
       stored,
       {{"file_path", "/v.mp4"}, {"target_fps", 90}, {"preset", "film"}, {"use_nvof", true}, {"shader", 23},
        {"artifact_masking", 100}, {"frame_interpolation", 2}, {"custom_super", nullptr},
        {"custom_analyse", nullptr}, {"custom_smooth", nullptr}, {"target_bitrate", nullptr}}},
      {"a stored bitrate reaches a body without one",
       {{"file_path", "/v.mp4"}},
       {{"target_bitrate", "8M"}, {"enabled", true}},
       {{"file_path", "/v.mp4"}, {"target_bitrate", "8M"}}},
      {"a section that is no object adds nothing", {{"file_path", "/v.mp4"}}, json::array(), {{"file_path", "/v.mp4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fill-in changes the body in place, so it works on a copy of the table's row.
    json body = c.body;
    fill_play_parameters(body, c.section);
    EXPECT_EQ(body, c.expected);
  }
}

// The last two path segments are kept behind the new prefix, and whatever stands before them, host
// included, is dropped: "/a/b/c/d/e" gives "d/e". With fewer than three segments, as in
// "/abc/stream.m3u8", the address stays as it is, and so do values that are no strings.
TEST(SvpStreamUrl, RewriteTable) {
  struct Case {
    json url;
    json expected;
  };
  const std::vector<Case> cases = {
      {"/svp/stream/abc/stream.m3u8", "/api/settings/svp/stream/abc/stream.m3u8"},
      {"svp/stream/abc/stream.m3u8", "/api/settings/svp/stream/abc/stream.m3u8"},
      {"///svp/stream/abc/stream.m3u8", "/api/settings/svp/stream/abc/stream.m3u8"},
      {"http://127.0.0.1:18008/svp/stream/id-1/index.m3u8", "/api/settings/svp/stream/id-1/index.m3u8"},
      {"/a/b/c/d/e", "/api/settings/svp/stream/d/e"},
      {"x/y/z", "/api/settings/svp/stream/y/z"},
      {"/abc/stream.m3u8", "/abc/stream.m3u8"},
      {"stream.m3u8", "stream.m3u8"},
      {"", ""},
      {7, 7},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.dump());
    // The second key is there to show that the rewrite leaves the rest of the answer alone.
    json answer = {{"stream_url", c.url}, {"success", true}};
    rewrite_stream_url(answer, "svp");
    EXPECT_EQ(answer["stream_url"], c.expected);
    EXPECT_EQ(answer["success"], true);
  }
  // An answer without the key must not gain one, and an answer that is no object is left as it is.
  json no_url = {{"success", true}};
  rewrite_stream_url(no_url, "svp");
  EXPECT_EQ(no_url, json({{"success", true}}));
  json not_object = json::array({"/svp/stream/a/b"});
  rewrite_stream_url(not_object, "svp");
  EXPECT_EQ(not_object, json::array({"/svp/stream/a/b"}));
}

// A bad byte anywhere discards the whole type, while parameters and tabs pass through unchanged.
// Empty and missing differ here too.
TEST(SvpStreamFiles, ContentTypeTable) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"application/vnd.apple.mpegurl", "application/vnd.apple.mpegurl"},
      {"video/mp2t; charset=x\tzz", "video/mp2t; charset=x\tzz"},
      {"video/\x80mp2t", "application/octet-stream"},
      {"video/\x7fmp2t", "application/octet-stream"},
      {"video/\nmp2t", "application/octet-stream"},
      {"", ""},
      {std::nullopt, "application/octet-stream"},
  };
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given.value_or("<none>"));
    EXPECT_EQ(relayed_content_type(given), expected);
  }
}

// A name is one path segment of ASCII letters, digits, dots, dashes and underscores. Only "." and
// ".." are special among the dotted names, so "..." passes, and "é" fails for its non-ASCII bytes.
TEST(SvpStreamFiles, NameTable) {
  for (const std::string name : {"stream.m3u8", "segment_000.ts", "stream-1", "A.b_c-9", "..."})
    EXPECT_TRUE(is_stream_name(name)) << name;
  for (const std::string name : {"", ".", "..", "../health", "a/b", "a?b", "a%3Fb", "a b", "a\\b", "é"})
    EXPECT_FALSE(is_stream_name(name)) << name;
}

// Whole seconds are written without a fraction, and shorter times as a decimal part of a second,
// so 250 ms reads 0.25 s.
TEST(SvpStreamFiles, NoAnswerTexts) {
  using namespace std::chrono_literals;
  EXPECT_EQ(no_answer_within(120s), "no answer within 120 s");
  EXPECT_EQ(no_answer_within(30s), "no answer within 30 s");
  EXPECT_EQ(no_answer_within(250ms), "no answer within 0.25 s");
}

}  // namespace
}  // namespace quillmarsh::addons::svp
