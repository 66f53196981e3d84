/*
 * Checks how JSON from the helper becomes track, subtitle style and diagnostics records, and which
 * text comes back when it does not fit. Input text is parsed into a JsonValue first and then
 * handed to one decoder, so a syntax error shows up apart from a decoding error. Records may
 * arrive as objects keyed by name or as arrays read by position, and both forms are covered. The
 * error texts are compared in full, so their wording and the order of the checks are part of what
 * is fixed here.
 */
#include "native_video/event_records.h"

#include <gtest/gtest.h>

#include <string>

#include "native_video/json_value.h"

namespace hp = quillmarsh::native_video::helper_process;
using quillmarsh::native_video::JsonValue;
using quillmarsh::native_video::parse_json_value;

namespace {

// Returns a value, so it cannot use the fatal assertions, which need a void function. Text that
// does not parse is recorded as a failure and the caller goes on with an empty JsonValue.
JsonValue json(const std::string& text) {
  auto parsed = parse_json_value(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error();
  return parsed.ok() ? parsed.value() : JsonValue{};
}

// The four members a track cannot do without, written without braces so that more can be added
// after them.
constexpr const char* MINIMAL = R"("id":"a","label":"b","is_default":true,"is_forced":false)";

// The extra members come last, so repeating one of the four makes a second occurrence and triggers
// the duplicate check.
std::string track_with(const std::string& members) { return std::string("{") + MINIMAL + "," + members + "}"; }

}  // namespace

TEST(HelperEventRecords, TrackInfoDecodesWithItsDefaults) {
  // The other expected records are copies of this one with one or two fields changed, and whole
  // records are compared, so a decoder that also disturbs another field is caught.
  hp::TrackInfo minimal;
  minimal.id = "a";
  minimal.label = "b";
  minimal.is_default = true;

  hp::TrackInfo sidecar = minimal;
  sidecar.source_type = hp::TrackSourceType::Sidecar;
  hp::TrackInfo delayed = minimal;
  delayed.delay_seconds = 2.0;
  hp::TrackInfo styled = minimal;
  // An empty style object gives a style that is present with nothing set, whereas null gives no
  // style.
  styled.style = hp::SubtitleStyle{};
  hp::TrackInfo positional = minimal;
  positional.language = "en";
  hp::TrackInfo failed = minimal;
  failed.generation_status = hp::TrackGenerationStatus::Failed;
  failed.cue_path = "/c.vtt";

  struct Case {
    std::string json;
    hp::TrackInfo expected;
  };
  // The source type may be a bare name or a single-key object holding null or {}. Unknown members
  // are skipped even when repeated, and names are case-sensitive, so Label does not touch label.
  // In array form the order starts with id, language, label and the two flags; after those five
  // the rest may be left off and take the same defaults as in the object form.
  const Case cases[] = {
      {std::string("{") + MINIMAL + "}", minimal},
      {track_with(R"("language":null,"cue_format":null,"style":null)"), minimal},
      {track_with(R"("source_type":"sidecar")"), sidecar},
      {track_with(R"("source_type":{"sidecar":null})"), sidecar},
      {track_with(R"("source_type":{"sidecar":{}})"), sidecar},
      {track_with(R"("delay_seconds":2)"), delayed},
      {track_with(R"("style":{})"), styled},
      {track_with(R"("codec":[1,2],"codec":{"x":1},"Label":"shadow")"), minimal},
      {track_with(R"("generation_status":"failed","cue_path":"/c.vtt")"), failed},
      {R"(["a","en","b",true,false])", positional},
      {R"(["a",null,"b",true,false,"embedded",null,null,"ready",0.0,null])", minimal},
  };
  for (const Case& c : cases) {
    auto decoded = hp::decode_track_info(json(c.json));
    ASSERT_TRUE(decoded.ok()) << c.json << ": " << decoded.error();
    EXPECT_EQ(decoded.value(), c.expected) << c.json;
  }
}

TEST(HelperEventRecords, RecordsRefuseWhatDoesNotFitWithTheirTexts) {
  enum Record { Track, Style, Diagnostics, SourceType, Status };
  struct Case {
    Record record;
    std::string json;
    std::string error;
  };
  // Several rows carry two faults to fix which is reported first. A second is_forced is a
  // duplicate before its value 1 is looked at, and a wrong first element is reported before the
  // excess length of 12. A default stands in only for a member left out, so a null delay_seconds
  // is refused. Whole numbers are accepted for the frame rates, but 3.0 is not accepted as a
  // count, and 4294967296 is one past the largest u32.
  const Case cases[] = {
      {Track, R"({"is_default":true,"is_forced":false})", "missing field `id`"},
      {Track, R"({"id":"a","Label":"b","is_default":true,"is_forced":false})", "missing field `label`"},
      {Track, track_with(R"("label":"b")"), "duplicate field `label`"},
      {Track, track_with(R"("style":null,"style":null)"), "duplicate field `style`"},
      {Track, track_with(R"("language":null,"language":"en")"), "duplicate field `language`"},
      {Track, track_with(R"("delay_seconds":null)"), "invalid type: null, expected f64"},
      {Track, track_with(R"("source_type":null)"), "invalid type: null, expected string or map"},
      {Track, track_with(R"("source_type":"Sidecar")"),
       "unknown variant `Sidecar`, expected one of `embedded`, `sidecar`, `whisper`, `cast`"},
      {Track, track_with(R"("source_type":{"sidecar":1})"), "invalid type: integer `1`, expected unit"},
      {Track, track_with(R"("source_type":{})"), "invalid value: map, expected map with a single key"},
      {Track, track_with(R"("generation_status":"Ready")"),
       "unknown variant `Ready`, expected one of `ready`, `pending`, `generating`, `failed`"},
      {Track, track_with(R"("style":"bold")"), "invalid type: string \"bold\", expected struct SubtitleStyle"},
      {Track, track_with(R"("is_forced":1)"), "duplicate field `is_forced`"},
      {Track, R"({"id":5,"label":"b","is_default":true,"is_forced":false})",
       "invalid type: integer `5`, expected a string"},
      {Track, R"({"id":"a","label":"b","is_default":"yes","is_forced":false})",
       "invalid type: string \"yes\", expected a boolean"},
      {Track, R"(["a",null,"b",true])", "invalid length 4, expected struct TrackInfo with 11 elements"},
      {Track, R"(["a",null,"b",true,false,"embedded",null,null,"ready",0.0,null,1])",
       "invalid length 12, expected 11 elements in sequence"},
      {Track, R"([1,null,"b",true,false,"embedded",null,null,"ready",0.0,null,1])",
       "invalid type: integer `1`, expected a string"},
      {Track, "true", "invalid type: boolean `true`, expected struct TrackInfo"},
      {Style, R"([null,null,null,null,null])", "invalid length 5, expected struct SubtitleStyle with 6 elements"},
      {Style, R"({"font_size":"big"})", "invalid type: string \"big\", expected f64"},
      {Diagnostics, "{}", "missing field `generation`"},
      {Diagnostics, R"({"generation":1,"produced_fps":1,"presented_fps":1,"dropped_frames":-1,"zero_cpu_copy":true})",
       "invalid value: integer `-1`, expected u64"},
      {Diagnostics, R"({"generation":1,"produced_fps":1,"presented_fps":1,"dropped_frames":3.0,"zero_cpu_copy":true})",
       "invalid type: floating point `3.0`, expected u64"},
      {Diagnostics,
       R"({"generation":1,"produced_fps":1,"presented_fps":1,"dropped_frames":3,"zero_cpu_copy":true,"width":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {Diagnostics,
       R"({"generation":1,"produced_fps":1,"presented_fps":1,"dropped_frames":3,"zero_cpu_copy":true,"width":-1})",
       "invalid value: integer `-1`, expected u32"},
      {Diagnostics, R"([1,30,30,0,true])",
       "invalid length 5, expected struct variant NativeVideoEvent::Diagnostics with 20 elements"},
      {SourceType, R"({"sidecar":null,"cast":null})", "invalid value: map, expected map with a single key"},
      {SourceType, "3", "invalid type: integer `3`, expected string or map"},
      {SourceType, "[]", "invalid type: sequence, expected string or map"},
      // Member count first, then the name, then the value.
      {SourceType, R"({"Cast":5})", "unknown variant `Cast`, expected one of `embedded`, `sidecar`, `whisper`, `cast`"},
      {Status, R"({"pending":[]})", "invalid type: sequence, expected unit"},
      {Status, "false", "invalid type: boolean `false`, expected string or map"},
  };
  for (const Case& c : cases) {
    // The parsed value has to keep repeated members and the difference between 3 and 3.0, or the
    // decoders could not report either.
    const JsonValue value = json(c.json);
    std::string error;
    // The row's record picks the decoder, since the same JSON can be refused with different texts
    // by different ones.
    switch (c.record) {
      case Track:
        error = hp::decode_track_info(value).error();
        break;
      case Style:
        error = hp::decode_subtitle_style(value).error();
        break;
      case Diagnostics:
        error = hp::decode_diagnostics_event(value).error();
        break;
      case SourceType:
        error = hp::parse_track_source_type(value).error();
        break;
      case Status:
        error = hp::parse_track_generation_status(value).error();
        break;
    }
    EXPECT_EQ(error, c.error) << c.json;
  }
}

TEST(HelperEventRecords, DiagnosticsAndStyleForms) {
  // Six of the twenty elements are enough, while five are refused in the table above. The elements
  // left off stay unset.
  auto six = hp::decode_diagnostics_event(json(R"([2,30,29.97,0,false,null])"));
  ASSERT_TRUE(six.ok()) << six.error();
  EXPECT_EQ(six->generation, 2u);
  EXPECT_DOUBLE_EQ(six->presented_fps, 29.97);
  EXPECT_FALSE(six->fallback_reason.has_value());

  auto produced = hp::decode_diagnostics_event(
      json(R"({"generation":1,"produced_fps":30,"presented_fps":1,"dropped_frames":0,"zero_cpu_copy":true,"width":3840})"));
  ASSERT_TRUE(produced.ok()) << produced.error();
  // The whole number 30 in the input is stored as a double.
  EXPECT_EQ(produced->produced_fps, 30.0);
  EXPECT_EQ(produced->width, 3840u);
  EXPECT_FALSE(produced->decoder.has_value());

  // The array form of a style needs all six elements, with null for those not set. The last one is
  // the safe area, and the integer 5 becomes 5.0.
  auto style = hp::decode_subtitle_style(json(R"(["Sans",20,"#fff",null,null,5])"));
  ASSERT_TRUE(style.ok()) << style.error();
  EXPECT_EQ(style->font_family, "Sans");
  EXPECT_EQ(style->safe_area_percent, 5.0);

  auto list = hp::decode_track_info_list(json(std::string("[{") + MINIMAL + "},{\"id\":1}]"));
  // One bad element refuses the whole list with that element's own text. Its id has the wrong type
  // and its label is missing; the id is met first, so that is what is reported.
  EXPECT_EQ(list.error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(hp::decode_track_info_list(json("{}")).error(), "invalid type: map, expected a sequence");
  // Both tracks have the id "a", and the list accepts them: ids are not compared with each other.
  auto two = hp::decode_track_info_list(json(std::string("[{") + MINIMAL + "},{" + MINIMAL + "}]"));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 2u);
}
