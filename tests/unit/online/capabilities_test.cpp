// Capability sets: the stored text in declared order, what reads back from
// it (object or array form) and what does not.
#include "online/capabilities.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmarsh::online {
namespace {

// Adjacent literals join into one line without white space. The text serves both as the exact
// output expected from writing and as input for reading, so the order of its members counts.
constexpr const char* DANBOORU_STORED =
    R"({"browse":true,"search":true,"fetch_detail":true,"fetch_original":true,"authenticate":false,)"
    R"("upload":false,"edit_metadata":false,"delete_remote":false,"favorite":false,"moderation_state":false,)"
    R"("byte_ranges":true})";

// The two sets differ in four members: authenticate, edit_metadata, delete_remote and
// moderation_state are true just for tarvobooru.
TEST(OnlineCapabilities, TheCreationSetsDifferByFamilyAndTheFallbackIsTheBasicSet) {
  const SourceCapabilities danbooru = creation_capabilities("danbooru");
  const SourceCapabilities tarvobooru = creation_capabilities("tarvobooru");
  EXPECT_EQ(write_capabilities(danbooru), DANBOORU_STORED);
  EXPECT_EQ(write_capabilities(tarvobooru),
            R"({"browse":true,"search":true,"fetch_detail":true,"fetch_original":true,"authenticate":true,)"
            R"("upload":false,"edit_metadata":true,"delete_remote":true,"favorite":false,"moderation_state":true,)"
            R"("byte_ranges":true})");
  EXPECT_EQ(fallback_capabilities(), danbooru);
}

TEST(OnlineCapabilities, TheAnsweredMapHasItsKeysInByteOrder) {
  const auto object = capabilities_json(creation_capabilities("tarvobooru"));
  // Compared as text, so the order is part of the check: "browse" precedes "byte_ranges" because r
  // sorts before y. The values match the stored form; just the order differs.
  EXPECT_EQ(object.dump(),
            R"({"authenticate":true,"browse":true,"byte_ranges":true,"delete_remote":true,"edit_metadata":true,)"
            R"("favorite":false,"fetch_detail":true,"fetch_original":true,"moderation_state":true,"search":true,)"
            R"("upload":false})");
}

// Leaves the other members at their defaults. The table below pairs it with texts where those are
// all false, so it also pins the defaults. A single true value shows up a mix-up of positions in
// the array form.
SourceCapabilities only_upload() {
  SourceCapabilities capabilities;
  capabilities.upload = true;
  return capabilities;
}

// A text is accepted when each of the eleven members appears once with a boolean value, whatever
// their order. Anything less gives no set at all, not a partly filled one.
TEST(OnlineCapabilities, StoredTextsReadAsTheTableSays) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<SourceCapabilities> expected;
  };
  // Left without its closing brace, so that a case can add members or white space before it closes
  // the object.
  const std::string all_false_but_upload =
      R"({"browse":false,"search":false,"fetch_detail":false,"fetch_original":false,"authenticate":false,)"
      R"("upload":true,"edit_metadata":false,"delete_remote":false,"favorite":false,"moderation_state":false,)"
      R"("byte_ranges":false)";
  // In the array form the position names the member: upload is sixth in declared order, so the
  // sixth value is true, and the length must be exactly eleven. The doubled member gives upload as
  // true and then false; it has to be refused, since taking either value would be a guess. "null"
  // is valid JSON but neither of the two forms.
  const Case cases[] = {
      {"the stored form", DANBOORU_STORED, fallback_capabilities()},
      {"members in another order",
       R"({"byte_ranges":false,"moderation_state":false,"favorite":false,"delete_remote":false,)"
       R"("edit_metadata":false,"upload":true,"authenticate":false,"fetch_original":false,"fetch_detail":false,)"
       R"("search":false,"browse":false})",
       only_upload()},
      {"an extra member of another name", all_false_but_upload + R"(,"teleport":true})", only_upload()},
      {"white space around and inside", " \n" + all_false_but_upload + " }\t", only_upload()},
      {"the array form", "[false,false,false,false,false,true,false,false,false,false,false]", only_upload()},
      {"an array of ten", "[false,false,false,false,false,true,false,false,false,false]", std::nullopt},
      {"an array of twelve", "[false,false,false,false,false,true,false,false,false,false,false,false]",
       std::nullopt},
      {"an array holding a string", R"([false,false,false,false,false,"true",false,false,false,false,false])",
       std::nullopt},
      {"favorite missing", R"({"browse":true,"search":true,"fetch_detail":true,"fetch_original":true,)"
                           R"("authenticate":false,"upload":false,"edit_metadata":false,"delete_remote":false,)"
                           R"("moderation_state":false,"byte_ranges":true})",
       std::nullopt},
      {"upload as a string", R"({"browse":true,"search":true,"fetch_detail":true,"fetch_original":true,)"
                             R"("authenticate":false,"upload":"true","edit_metadata":false,"delete_remote":false,)"
                             R"("favorite":false,"moderation_state":false,"byte_ranges":true})",
       std::nullopt},
      {"a member given twice", all_false_but_upload + R"(,"upload":false})", std::nullopt},
      {"something after the object", std::string(DANBOORU_STORED) + "x", std::nullopt},
      {"two objects", std::string(DANBOORU_STORED) + DANBOORU_STORED, std::nullopt},
      {"not JSON", "{browse}", std::nullopt},
      {"empty", "", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are optionals, so a refused text must give no value; a set with everything false
    // would not match.
    EXPECT_EQ(read_capabilities(c.text), c.expected);
  }
}

TEST(OnlineCapabilities, EveryWrittenSetReadsBackAsItself) {
  // The default set is included because nothing in it is true: false members have to be written
  // too, or reading would find them missing.
  for (const auto& capabilities :
       {creation_capabilities("danbooru"), creation_capabilities("tarvobooru"), only_upload(), SourceCapabilities{}}) {
    const std::string text = write_capabilities(capabilities);
    // No member name or value holds a space, so finding one would mean the writer had added
    // formatting.
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    EXPECT_EQ(read_capabilities(text), capabilities) << text;
  }
}

}  // namespace
}  // namespace quillmarsh::online
