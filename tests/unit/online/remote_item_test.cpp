/*
 * Checks the JSON text of a remote item in both directions: what write_remote_item produces and
 * what read_remote_item accepts. Two sample items, one bare and one full, feed the writing and
 * round-trip tests, while hand-built texts probe the reader's rules one member at a time. Writing
 * is strict about key order, nulls and escapes. Reading takes keys in another order and ignores
 * unknown ones, but throws RemoteItemUnreadable for a missing required member, a wrong type or a
 * repeated key. nlohmann serves as the independent yardstick for string escapes and for the
 * validity of the written text.
 */
#include "online/items.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using quillmarsh::online::read_remote_item;
using quillmarsh::online::RemoteItem;
using quillmarsh::online::RemoteItemUnreadable;
using quillmarsh::online::RemoteMediaVariant;
using quillmarsh::online::write_remote_item;

namespace {

// Sets just the three required texts. The two lists stay empty and the optional members unset,
// which is the smallest item the tests write and read back.
RemoteItem bare_item() {
  RemoteItem item;
  item.source_id = "11111111-2222-4333-8444-555555555555";
  item.remote_post_id = "42";
  item.canonical_url = "https://board.example/posts/42";
  return item;
}

// The first variant has all its values and the second only the two required ones, so one item
// shows both forms of a variant. The duration 12.5 is exact in binary and so has an obvious
// shortest text.
RemoteItem full_item() {
  RemoteItem item = bare_item();
  item.remote_revision = "r7";
  item.title = "Sunset";
  item.tags = {"sky", "sea"};
  item.rating = "s";
  item.source_url = "https://artist.example/work/1";
  item.width = 1920;
  item.height = 1080;
  item.duration = 12.5;
  item.media = {
      RemoteMediaVariant{"original", "https://board.example/data/a.png", "image/png", 1920, 1080},
      RemoteMediaVariant{"thumbnail", "https://board.example/t/a.jpg", std::nullopt, std::nullopt, std::nullopt},
  };
  return item;
}

// An item text with the required members, `member` (a "key":value text, or
// empty) added, and the given tags and media arrays.
std::string item_text_with(const std::string& member, const std::string& tags = "[]",
                           const std::string& media = "[]") {
  // The text always ends in the object's closing brace, which the insertion below relies on.
  std::string text = R"({"source_id":"s","remote_post_id":"1","canonical_url":"https://b.example/posts/1","tags":)" +
                     tags + R"(,"media":)" + media + "}";
  // Inserting at size() - 1 lands just before the closing brace, so "width":0 turns
  // ...,"media":[]} into ...,"media":[],"width":0}. Since the base text already has the required
  // members, adding "source_id":"t" this way makes a repeated key.
  if (!member.empty()) text.insert(text.size() - 1, "," + member);
  return text;
}

}  // namespace

TEST(OnlineRemoteItem, WritesTwelveKeysInMemberOrderWithNullForWhatIsAbsent) {
  struct Case {
    const char* name;
    RemoteItem item;
    std::string text;
  };
  // JSON has no way to write infinity or not-a-number, so both durations are expected as null, the
  // same as an absent one.
  RemoteItem infinite = bare_item();
  infinite.duration = std::numeric_limits<double>::infinity();
  RemoteItem not_a_number = bare_item();
  not_a_number.duration = std::nan("");
  // A whole duration keeps its fraction in the text: 12.0, not 12.
  RemoteItem whole = bare_item();
  whole.duration = 12.0;
  // Stops right after the duration's colon, so each bare case adds only its own duration and the
  // empty media list.
  const std::string bare_prefix =
      R"({"source_id":"11111111-2222-4333-8444-555555555555","remote_post_id":"42",)"
      R"("canonical_url":"https://board.example/posts/42","remote_revision":null,"title":null,"tags":[],)"
      R"("rating":null,"source_url":null,"width":null,"height":null,"duration":)";
  const Case cases[] = {
      {"bare", bare_item(), bare_prefix + R"(null,"media":[]})"},
      {"infinite duration", infinite, bare_prefix + R"(null,"media":[]})"},
      {"not-a-number duration", not_a_number, bare_prefix + R"(null,"media":[]})"},
      {"whole duration", whole, bare_prefix + R"(12.0,"media":[]})"},
      {"full", full_item(),
       R"({"source_id":"11111111-2222-4333-8444-555555555555","remote_post_id":"42",)"
       R"("canonical_url":"https://board.example/posts/42","remote_revision":"r7","title":"Sunset",)"
       R"("tags":["sky","sea"],"rating":"s","source_url":"https://artist.example/work/1","width":1920,)"
       R"("height":1080,"duration":12.5,"media":[)"
       R"({"kind":"original","asset_url":"https://board.example/data/a.png","mime_type":"image/png",)"
       R"("width":1920,"height":1080},)"
       R"({"kind":"thumbnail","asset_url":"https://board.example/t/a.jpg","mime_type":null,)"
       R"("width":null,"height":null}]})"},
  };
  for (const Case& c : cases) {
    const std::string text = write_remote_item(c.item);
    EXPECT_EQ(text, c.text) << c.name;
    // Parsing with nlohmann shows that the text is valid JSON, and the count confirms that absent
    // values still get their keys.
    const auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed.size(), 12u) << c.name;
  }
}

TEST(OnlineRemoteItem, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xB5", "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xB5\""},
      {"/slash", R"("/slash")"},
  };
  for (const auto& [tag, written] : cases) {
    RemoteItem item = bare_item();
    // A list of exactly one tag lets the search below include both brackets, so nothing extra
    // around the written string can go unnoticed.
    item.tags = {tag};
    const std::string text = write_remote_item(item);
    EXPECT_NE(text.find("\"tags\":[" + written + "]"), std::string::npos) << text;
    // nlohmann's own compact writer gives the same string form.
    EXPECT_EQ(nlohmann::json(tag).dump(), written);
    // Reading back proves that the escapes are also undone, including the NUL in the middle of a
    // text.
    EXPECT_EQ(read_remote_item(text).tags, std::vector<std::string>{tag});
  }
}

TEST(OnlineRemoteItem, EveryAsciiCharacterIsWrittenAsNlohmannWritesIt) {
  // Stops at 0x7f because a single byte from 0x80 up is not valid UTF-8, and nlohmann's dump()
  // throws on such a string by default.
  for (int byte = 0; byte < 0x80; ++byte) {
    // The count-and-character constructor gives a string of length one even for byte 0.
    const std::string text(1, static_cast<char>(byte));
    RemoteItem item = bare_item();
    item.title = text;
    const std::string written = write_remote_item(item);
    // The comma is part of the search because tags follow the title; it pins down the end of the
    // value as well as its start.
    EXPECT_NE(written.find("\"title\":" + nlohmann::json(text).dump() + ","), std::string::npos) << byte;
    EXPECT_EQ(read_remote_item(written).title, text) << byte;
  }
}

TEST(OnlineRemoteItem, ReadsBackWhatItWrote) {
  struct Case {
    const char* name;
    RemoteItem item;
  };
  // These durations strain the number's text form. 0.1 + 0.2 is 0.30000000000000004 and needs 17
  // significant digits, and the other two are the smallest positive and the largest finite double;
  // a writer that rounded to fewer digits would not give back an equal item.
  RemoteItem odd_duration = full_item();
  odd_duration.duration = 0.1 + 0.2;
  RemoteItem tiny_duration = bare_item();
  tiny_duration.duration = 5e-324;
  RemoteItem huge_duration = bare_item();
  huge_duration.duration = 1.7976931348623157e308;
  // 4294967295 is the largest 32-bit unsigned value, and a height of 0 must come back as 0, not as
  // absent.
  RemoteItem widest = bare_item();
  widest.width = 4294967295u;
  widest.height = 0;
  const Case cases[] = {
      {"bare", bare_item()}, {"full", full_item()}, {"0.1 + 0.2", odd_duration},
      {"smallest double", tiny_duration}, {"largest double", huge_duration}, {"widest", widest},
  };
  for (const Case& c : cases) EXPECT_EQ(read_remote_item(write_remote_item(c.item)), c.item) << c.name;

  // The one loss in a round trip shown here: an infinite duration is written as null and reads
  // back as absent, while the other members survive.
  RemoteItem infinite = full_item();
  infinite.duration = -std::numeric_limits<double>::infinity();
  RemoteItem expected = infinite;
  expected.duration.reset();
  EXPECT_EQ(read_remote_item(write_remote_item(infinite)), expected);
}

TEST(OnlineRemoteItem, ReadsMembersByTheirRules) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // Sizes must be written as plain integers from 0 to 4294967295: 1.0 and 1e3 are refused although
  // they are whole, and 4294967296 is refused instead of wrapping round to 0. A duration takes
  // integers, fractions and negative numbers. Repeated keys are refused even when the key is
  // unknown, and the same holds for a repeated key inside a variant.
  const Case cases[] = {
      {"minimal, empty lists", item_text_with(""), true},
      {"white space around", " \n" + item_text_with("") + "\t ", true},
      {"optional texts null", item_text_with(R"("remote_revision":null,"title":null,"rating":null,"source_url":null)"),
       true},
      {"optional texts strings", item_text_with(R"("title":"t","rating":"q")"), true},
      {"rating a number", item_text_with(R"("rating":5)"), false},
      {"width 4294967295", item_text_with(R"("width":4294967295)"), true},
      {"width 0", item_text_with(R"("width":0)"), true},
      {"width 4294967296", item_text_with(R"("width":4294967296)"), false},
      {"width 1.0", item_text_with(R"("width":1.0)"), false},
      {"width -1", item_text_with(R"("width":-1)"), false},
      {"width 1e3", item_text_with(R"("width":1e3)"), false},
      {"width a string", item_text_with(R"("width":"1")"), false},
      {"height null", item_text_with(R"("height":null)"), true},
      {"height 2.5", item_text_with(R"("height":2.5)"), false},
      {"duration integer", item_text_with(R"("duration":12)"), true},
      {"duration negative", item_text_with(R"("duration":-3.5e2)"), true},
      {"duration a string", item_text_with(R"("duration":"12")"), false},
      {"unknown key of any value", item_text_with(R"("score":{"up":[1,2,{"x":null}]},"extra":null)"), true},
      {"member key twice", item_text_with(R"("title":"a","title":"b")"), false},
      {"required key twice", item_text_with(R"("source_id":"t")"), false},
      {"unknown key twice", item_text_with(R"("extra":1,"extra":2)"), false},
      {"tags with a number", item_text_with("", "[1]"),
       false},
      {"trailing text", item_text_with("") + " x", false},
      {"two objects", item_text_with("") + item_text_with(""), false},
      {"an array", "[" + item_text_with("") + "]", false},
      {"not JSON", "{", false},
      {"variant minimal", item_text_with("", "[]", R"([{"kind":"sample","asset_url":"u"}])"),
       true},
      {"variant without asset_url", item_text_with("", "[]", R"([{"kind":"sample"}])"),
       false},
      {"variant width 1.0", item_text_with("", "[]", R"([{"kind":"s","asset_url":"u","width":1.0}])"),
       false},
      {"variant mime_type a number", item_text_with("", "[]", R"([{"kind":"s","asset_url":"u","mime_type":1}])"),
       false},
      {"variant key twice", item_text_with("", "[]", R"([{"kind":"s","kind":"t","asset_url":"u"}])"),
       false},
      {"variant not an object", item_text_with("", "[]", R"(["u"])"),
       false},
  };
  for (const Case& c : cases) {
    if (c.reads) {
      EXPECT_NO_THROW(read_remote_item(c.text)) << c.name;
    } else {
      // The exact exception type matters: a nlohmann error escaping from the reader would fail
      // this check.
      EXPECT_THROW(read_remote_item(c.text), RemoteItemUnreadable) << c.name;
    }
  }
}

TEST(OnlineRemoteItem, RequiredMembersMustBePresentWithTheirTypes) {
  // Starting from a complete item and spoiling one member at a time leaves that member as the only
  // reason for a refusal.
  const nlohmann::json full = nlohmann::json::parse(write_remote_item(full_item()));
  const char* required[] = {"source_id", "remote_post_id", "canonical_url", "tags", "media"};
  for (const char* key : required) {
    nlohmann::json missing = full;
    missing.erase(key);
    EXPECT_THROW(read_remote_item(missing.dump()), RemoteItemUnreadable) << "without " << key;
    // Null stands for an absent value only in optional members; a required one may not be null,
    // and neither may the two lists.
    nlohmann::json null_value = full;
    null_value[key] = nullptr;
    EXPECT_THROW(read_remote_item(null_value.dump()), RemoteItemUnreadable) << key << " null";
    nlohmann::json other_type = full;
    // A number is wrong for all five keys, since three are texts and two are arrays.
    other_type[key] = 7;
    EXPECT_THROW(read_remote_item(other_type.dump()), RemoteItemUnreadable) << key << " a number";
  }
  const char* variant_required[] = {"kind", "asset_url"};
  for (const char* key : variant_required) {
    nlohmann::json missing = full;
    // Only the first variant is spoiled while the second stays whole, so one bad variant is enough
    // to refuse the item.
    missing["media"][0].erase(key);
    EXPECT_THROW(read_remote_item(missing.dump()), RemoteItemUnreadable) << "variant without " << key;
  }
}

TEST(OnlineRemoteItem, ReadValuesMatchTheText) {
  // The keys come in another order than the writer's, both in the item and in its variant, so the
  // reader cannot depend on position. The text also leaves out some optional members, gives title
  // as null and carries one unknown key.
  const RemoteItem read = read_remote_item(
      R"({"media":[{"width":7,"asset_url":"https://b.example/x.png","kind":"original","mime_type":null}],)"
      R"("tags":["a",""],"duration":12,"canonical_url":"https://b.example/posts/9","width":4294967295,)"
      R"("remote_post_id":"9","source_id":"s","title":null,"provider_score":3})");
  RemoteItem expected;
  expected.source_id = "s";
  expected.remote_post_id = "9";
  expected.canonical_url = "https://b.example/posts/9";
  // An empty tag is kept as a tag, not dropped.
  expected.tags = {"a", ""};
  expected.width = 4294967295u;
  // The integer 12 in the text becomes the double 12.0.
  expected.duration = 12.0;
  expected.media = {RemoteMediaVariant{"original", "https://b.example/x.png", std::nullopt, 7, std::nullopt}};
  EXPECT_EQ(read, expected);
  // The provider's own field is gone on the next write.
  EXPECT_EQ(write_remote_item(read).find("provider_score"), std::string::npos);
}
