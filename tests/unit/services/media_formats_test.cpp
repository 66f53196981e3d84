/*
 * Checks which demuxers ffmpeg may use on a media file and how an ffprobe result is judged against
 * that list. The first test maps a reported format name to one demuxer, the second checks the
 * command words that hold ffmpeg to the same list, and the third reads a refusal out of the error
 * text. The last test passes a whole probe result through and expects Allowed, NotAVideo or
 * Unreadable. Ready-made strings stand in for real ffprobe output.
 */
#include "services/media_formats.h"
#include "services/video_preview.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace quillmarsh::services;

// ffprobe reports a comma-separated name for some containers, and the string has to match as a
// whole: "matroska,webm" gives "matroska", while "matroska" alone gives nothing. Looking for
// single names inside the string would let "hls,mov" pass.
TEST(MediaFormats, OnlyRealContainersAreNamedToFfmpeg) {
  const struct {
    const char* format_name;  // as ffprobe reports it
    std::optional<std::string> demuxer;
  } cases[] = {
      {"mov,mp4,m4a,3gp,3g2,mj2", "mov"},
      {"matroska,webm", "matroska"},
      {"avi", "avi"},
      {"mpegts", "mpegts"},
      {"mpeg", "mpeg"},
      {"flv", "flv"},
      {"asf", "asf"},
      {"ogg", "ogg"},
      {"wav", "wav"},
      {"mp3", "mp3"},
      {"flac", "flac"},
      // Lists of other files, sequences and pictures never are.
      {"hls", std::nullopt},
      {"applehttp", std::nullopt},
      {"concat", std::nullopt},
      {"ffconcat", std::nullopt},
      {"image2", std::nullopt},
      {"image2pipe", std::nullopt},
      {"png_pipe", std::nullopt},
      {"tee", std::nullopt},
      {"webm_dash_manifest", std::nullopt},
      {"lavfi", std::nullopt},
      // The whole name, compared exactly.
      {"mov", std::nullopt},
      {"matroska", std::nullopt},
      {"mpegtsraw", std::nullopt},
      {"hls,mov", std::nullopt},
      {"MOV,MP4,M4A,3GP,3G2,MJ2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media_formats::demuxer_for(c.format_name), c.demuxer) << c.format_name;
}

TEST(MediaFormats, EveryRunNamesTheFileProtocolAndTheAllowedDemuxers) {
  const auto& allowed = media_formats::allowed_demuxers();
  EXPECT_TRUE(allowed.starts_with("mov,matroska,avi,")) << allowed;
  // The added commas make this a search for whole entries. In ",mov,avi," the search for ",avi,"
  // also finds the last entry, and a longer name that merely contains "tee" does not count.
  for (const char* never : {"hls", "concat", "image2", "tee"})
    EXPECT_EQ(("," + allowed + ",").find(std::string(",") + never + ","), std::string::npos) << never;
  EXPECT_EQ(media_formats::probe_input_words(),
            (std::vector<std::string>{"-protocol_whitelist", "file", "-format_whitelist", allowed}));
  // A known demuxer is forced with -f after the same four words, so the whitelists still apply to
  // the run.
  EXPECT_EQ(media_formats::input_words("matroska"),
            (std::vector<std::string>{"-protocol_whitelist", "file", "-format_whitelist", allowed, "-f", "matroska"}));
}

TEST(MediaFormats, AProbesRefusalNamesTheDemuxerItFound) {
  EXPECT_EQ(media_formats::refused_demuxer("[hls @ 0x558f424bc4c0] Format not on whitelist 'mov,matroska'\n"
                                           "trip.avi: Invalid argument\n"),
            "hls");
  EXPECT_EQ(media_formats::refused_demuxer("[concat @ 0x1] Format not on whitelist 'mov'"), "concat");
  // A demuxer name in brackets is not enough. Without the whitelist message this is an ordinary
  // read error.
  EXPECT_EQ(media_formats::refused_demuxer("[mov,mp4,m4a,3gp,3g2,mj2 @ 0x1] moov atom not found\n"
                                           "g.mp4: Invalid data found when processing input"),
            std::nullopt);
  EXPECT_EQ(media_formats::refused_demuxer(""), std::nullopt);
}

TEST(MediaFormats, AProbeIsReadAsAllowedRefusedOrUnreadable) {
  using Verdict = video_preview::MediaProbe::Verdict;
  const auto allowed = video_preview::read_media_probe(
      true, R"({"streams":[{"width":64,"height":48}],"format":{"format_name":"matroska,webm","duration":"2.0"}})", "");
  EXPECT_EQ(allowed.verdict, Verdict::Allowed);
  EXPECT_EQ(allowed.demuxer, "matroska");
  ASSERT_TRUE(allowed.video);
  EXPECT_EQ(allowed.video->width, 64u);
  EXPECT_EQ(allowed.video->demuxer, "matroska");

  // A container without a video stream is still one; it has no video facts.
  const auto audio = video_preview::read_media_probe(
      true, R"({"streams":[],"format":{"format_name":"mp3","duration":"2.0"}})", "");
  EXPECT_EQ(audio.verdict, Verdict::Allowed);
  EXPECT_FALSE(audio.video);

  // The first row is refused by ffprobe itself. The second is a successful probe whose format_name
  // is still checked, and the third shows that a missing format_name counts as NotAVideo.
  // Unreadable is left for failures without a whitelist message and for output that does not
  // parse.
  const struct {
    bool succeeded;
    const char* output;
    const char* error_output;
    Verdict verdict;
  } refusals[] = {
      {false, "", "[hls @ 0x1] Format not on whitelist 'mov'\nx: Invalid argument", Verdict::NotAVideo},
      {true, R"({"streams":[{"width":64,"height":48}],"format":{"format_name":"hls","duration":"2.0"}})", "",
       Verdict::NotAVideo},
      {true, R"({"streams":[{"width":64,"height":48}],"format":{"duration":"2.0"}})", "", Verdict::NotAVideo},
      {false, "", "g.mp4: Invalid data found when processing input", Verdict::Unreadable},
      {true, "not json", "", Verdict::Unreadable},
  };
  for (const auto& r : refusals) {
    const auto probe = video_preview::read_media_probe(r.succeeded, r.output, r.error_output);
    EXPECT_EQ(probe.verdict, r.verdict) << r.output << r.error_output;
    EXPECT_TRUE(probe.demuxer.empty());
    EXPECT_FALSE(probe.video);
  }
}
