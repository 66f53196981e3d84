// The publication snapshot's stored form: compact text with the nine keys
// in their declared order and null for what is absent, what reads back from
// it, and the texts that do not read. Also the set of target states.
#include "online/publications.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::online {
namespace {

// Fills the optional fields and gives the caption quote marks, so the writer has to escape
// something; one tag holds a space to show that tags are stored as given.
PublicationSnapshot full_snapshot() {
  PublicationSnapshot snapshot;
  snapshot.library_id = "lib";
  snapshot.directory_id = 4;
  snapshot.image_id = 19;
  snapshot.content_sha256 = std::string(64, 'a');
  snapshot.caption = "A \"quoted\" caption";
  snapshot.alt_text = "alt";
  snapshot.content_warning = "cw";
  snapshot.tags = {"blue sky", "cat"};
  snapshot.rating = "pg13";
  return snapshot;
}

TEST(OnlinePublicationSnapshot, IsStoredCompactInDeclaredOrderWithNullForAbsentValues) {
  // Only the three ids are set. The optional texts are then written as null, but the empty tag
  // list is written as [] and not null, which matters because the reader refuses a text without
  // tags.
  PublicationSnapshot bare;
  bare.library_id = "lib";
  bare.directory_id = 1;
  bare.image_id = 2;
  EXPECT_EQ(write_publication_snapshot(bare),
            R"({"library_id":"lib","directory_id":1,"image_id":2,"content_sha256":null,"caption":null,)"
            R"("alt_text":null,"content_warning":null,"tags":[],"rating":null})");
  // The expected text is cut around the 64-character digest, since a raw string cannot repeat a
  // character; the pieces join into one line with no white space between tokens.
  EXPECT_EQ(write_publication_snapshot(full_snapshot()),
            R"({"library_id":"lib","directory_id":4,"image_id":19,"content_sha256":")" + std::string(64, 'a') +
                R"(","caption":"A \"quoted\" caption","alt_text":"alt","content_warning":"cw",)"
                R"("tags":["blue sky","cat"],"rating":"pg13"})");
  // The JSON object keeps the same order.
  const auto object = publication_snapshot_json(bare);
  // items() walks the object in its own order, so this comparison fails for an object type that
  // sorts its keys: alt_text would then come first instead of library_id.
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"library_id", "directory_id", "image_id", "content_sha256", "caption",
                                             "alt_text", "content_warning", "tags", "rating"}));
}

TEST(OnlinePublicationSnapshot, ReadsBackWhatItWrote) {
  const PublicationSnapshot snapshot = full_snapshot();
  const auto read = read_publication_snapshot(write_publication_snapshot(snapshot));
  ASSERT_TRUE(read.has_value());
  // Comparing the two texts covers what the writer puts out, but a value that the writer dropped
  // would be missing from both. The tags and the caption are therefore also compared with the
  // original snapshot.
  EXPECT_EQ(write_publication_snapshot(*read), write_publication_snapshot(snapshot));
  EXPECT_EQ(read->tags, snapshot.tags);
  EXPECT_EQ(read->caption, snapshot.caption);
}

TEST(OnlinePublicationSnapshot, ReadsOneValueWithItsRecordRules) {
  // The optional keys are left out altogether here, so the reader has to treat a missing key like
  // a null one. The surrounding-space, two-value and trailing-text cases are built from this text.
  const std::string minimal = R"({"library_id":"x","directory_id":3,"image_id":5,"tags":["t"]})";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // The refused texts each break one rule: the whole input must be a single object, ids are
  // integers (5.5 is not cut down to 5), tags hold strings only, and an optional text is a string
  // or null. A repeated library_id is refused too, where a plain nlohmann parse would quietly keep
  // "y".
  const std::vector<Case> cases = {
      {"the three ids and tags", minimal, true},
      {"white space around", " \n\t" + minimal + "\r\n ", true},
      {"other keys ignored", R"({"library_id":"x","directory_id":3,"image_id":5,"tags":[],"extra":{"a":1}})", true},
      {"nulls for the optional ones",
       R"({"library_id":"x","directory_id":3,"image_id":5,"tags":[],"caption":null,"rating":null})", true},
      {"empty", "", false},
      {"not json", "snapshot", false},
      {"two values", minimal + " " + minimal, false},
      {"trailing text", minimal + "x", false},
      {"a string", R"("text")", false},
      {"null", "null", false},
      {"missing library_id", R"({"directory_id":3,"image_id":5,"tags":[]})", false},
      {"missing tags", R"({"library_id":"x","directory_id":3,"image_id":5})", false},
      {"directory_id as text", R"({"library_id":"x","directory_id":"3","image_id":5,"tags":[]})", false},
      {"image_id a fraction", R"({"library_id":"x","directory_id":3,"image_id":5.5,"tags":[]})", false},
      {"library_id null", R"({"library_id":null,"directory_id":3,"image_id":5,"tags":[]})", false},
      {"a tag that is a number", R"({"library_id":"x","directory_id":3,"image_id":5,"tags":[1]})", false},
      {"caption a number", R"({"library_id":"x","directory_id":3,"image_id":5,"tags":[],"caption":2})", false},
      {"a key given twice", R"({"library_id":"x","library_id":"y","directory_id":3,"image_id":5,"tags":[]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_publication_snapshot(c.text);
    EXPECT_EQ(read.has_value(), c.reads);
  }
  // The table only tells whether a text reads; here the values themselves are checked, and the
  // keys that were left out come back as empty optionals.
  const auto read = read_publication_snapshot(minimal);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->library_id, "x");
  EXPECT_EQ(read->directory_id, 3);
  EXPECT_EQ(read->image_id, 5);
  EXPECT_EQ(read->tags, std::vector<std::string>{"t"});
  EXPECT_FALSE(read->content_sha256.has_value());
  EXPECT_FALSE(read->rating.has_value());
}

TEST(OnlinePublicationSnapshot, DeeplyNestedTextIsRefusedNotFollowed) {
  std::string deep = R"({"library_id":"x","directory_id":3,"image_id":5,"tags":[],"extra":)";
  // The 100000 arrays are closed properly and sit under a key that would otherwise be ignored, so
  // neither broken syntax nor a bad member explains the refusal, only the depth. A reader that
  // called itself once per level could run out of stack here instead of returning an empty result.
  deep += std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(read_publication_snapshot(deep).has_value());
}

TEST(OnlinePublicationTargetStates, AreTheElevenExactTexts) {
  // Streaming the state into the expectation names the text that failed, as the loop would
  // otherwise hide it.
  for (const char* state : {"queued", "uploading", "submitted", "pending_moderation", "published", "rejected",
                            "failed_retryable", "failed_terminal", "retract_requested", "retracted", "remote_missing"})
    EXPECT_TRUE(is_publication_target_state(state)) << state;
  // Matching is exact: neither case nor surrounding spaces are forgiven, and the empty string is
  // not a state.
  for (const char* state : {"Queued", "Rejected", " queued", "queued ", "", "done", "QUEUED"})
    EXPECT_FALSE(is_publication_target_state(state)) << state;
}

TEST(OnlinePublicationFileDigest, HashesTheFileInPieces) {
  test::TempDir dir;
  const auto empty = dir.path() / "empty";
  // Opening the stream creates the file and closing it at once leaves it with no bytes.
  std::ofstream(empty).close();
  const auto digest = digest_publication_file(empty);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // An empty file is a successful result with size 0, unlike a file that cannot be read, which
  // gives no result at all.
  EXPECT_EQ(digest->size, 0u);

  // More than one piece: a million and a half 'a's.
  const auto large = dir.path() / "large";
  {
    // The inner block ends the stream's life, which flushes the bytes to disk before the digest is
    // taken; without it the digest could cover only part of them.
    std::ofstream out(large, std::ios::binary);
    out << std::string(1500000, 'a');
  }
  const auto big = digest_publication_file(large);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size, 1500000u);
  EXPECT_EQ(big->sha256, "f30207a92765493dcdd80a5a2b541b3f67073c413676ab523b30c4feb12fac90");

  // A missing path and a directory both come back as an empty optional, not as an exception.
  EXPECT_FALSE(digest_publication_file(dir.path() / "missing").has_value());
  EXPECT_FALSE(digest_publication_file(dir.path()).has_value());
}

}  // namespace
}  // namespace quillmarsh::online
