// The rules of the web-video checks and downloads that need no yt-dlp: what
// a description says of DRM and live broadcasts, which addresses are handed
// on, the format table, the progress lines and the destination lines.
#include "services/web_video/ytdlp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

namespace quillmarsh::services::web_video {
namespace {

using nlohmann::json;

// The mere presence of drm_style counts, even with a null value, while drm, _has_drm and is_live
// count only as a real true; "yes", 1 and "true" do not. Any one sign is enough, so _has_drm wins
// over drm being false. A description that is not an object gives the plain answer, even when it
// contains the text drm_style.
TEST(WebVideoDrmAnswer, DescriptionTable) {
  struct Case {
    const char* description;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"drm_style":null,"title":"T"})", R"({"drm":true,"live":false,"title":"T"})"},
      {R"({"drm_style":"widevine"})", R"({"drm":true,"live":false,"title":null})"},
      {R"({"drm":true})", R"({"drm":true,"live":false,"title":null})"},
      {R"({"drm":"yes"})", R"({"drm":false,"live":false,"title":null})"},
      {R"({"drm":false,"_has_drm":true})", R"({"drm":true,"live":false,"title":null})"},
      {R"({"_has_drm":false})", R"({"drm":false,"live":false,"title":null})"},
      {R"({"_has_drm":1})", R"({"drm":false,"live":false,"title":null})"},
      {R"({"is_live":true})", R"({"drm":false,"live":true,"title":null})"},
      {R"({"is_live":"true"})", R"({"drm":false,"live":false,"title":null})"},
      {R"({"live_status":"is_upcoming"})", R"({"drm":false,"live":true,"title":null})"},
      {R"({"live_status":"is_live"})", R"({"drm":false,"live":true,"title":null})"},
      {R"({"live_status":"was_live","is_live":false})", R"({"drm":false,"live":false,"title":null})"},
      {R"({"title":5})", R"({"drm":false,"live":false,"title":null})"},
      {R"({"title":null})", R"({"drm":false,"live":false,"title":null})"},
      {R"(["drm_style"])", R"({"drm":false,"live":false,"title":null})"},
      {R"("drm_style")", R"({"drm":false,"live":false,"title":null})"},
  };
  // dump() writes object keys in sorted order, so comparing the text does not depend on the order
  // in which the answer was filled.
  for (const auto& c : cases) EXPECT_EQ(drm_answer(json::parse(c.description)).dump(), c.answer) << c.description;
}

// An address needs http or https in any letter case, the two slashes and a host. Blanks around it
// are tolerated, a blank inside is not. Text starting with a dash must never pass, since a command
// line would take it for an option.
TEST(WebVideoAddress, OnlyAbsoluteHttpAndHttpsAddressesPass) {
  struct Case {
    const char* url;
    bool passes;
  };
  const Case cases[] = {
      {"https://video.example/w", true},
      {"http://video.example", true},
      {"HTTPS://Video.Example/w?v=1&t=2#start", true},
      {"  https://video.example/w  ", true},
      {"https://127.0.0.1:8080/x", true},
      {"-x", false},
      {"--version", false},
      {"--exec rm", false},
      {"ftp://h/x", false},
      {"file:///etc/passwd", false},
      {"notaurl", false},
      {"video.example/w", false},
      {"http:video.example", false},
      {"https://", false},
      {"https:///path", false},
      {"javascript:alert(1)", false},
      {"https://video.example/a b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_address(c.url), c.passes) << '"' << c.url << '"';
}

// The quality is matched exactly, case and blanks included: "4k" means 2160 lines, while "4K" and
// " 720p" fall through to the choice without a height limit. In a selection yt-dlp tries the
// alternatives between slashes from left to right, so the closing "best" still finds something
// when no format is low enough.
TEST(WebVideoFormat, QualityTable) {
  struct Case {
    const char* quality;
    const char* format;
  };
  const Case cases[] = {
      {"360p", "bestvideo[height<=360]+bestaudio/best[height<=360]/best"},
      {"480p", "bestvideo[height<=480]+bestaudio/best[height<=480]/best"},
      {"720p", "bestvideo[height<=720]+bestaudio/best[height<=720]/best"},
      {"1080p", "bestvideo[height<=1080]+bestaudio/best[height<=1080]/best"},
      {"1440p", "bestvideo[height<=1440]+bestaudio/best[height<=1440]/best"},
      {"2160p", "bestvideo[height<=2160]+bestaudio/best[height<=2160]/best"},
      {"4k", "bestvideo[height<=2160]+bestaudio/best[height<=2160]/best"},
      {"4K", "bestvideo+bestaudio/best"},
      {"", "bestvideo+bestaudio/best"},
      {"8k", "bestvideo+bestaudio/best"},
      {" 720p", "bestvideo+bestaudio/best"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_selection(c.quality), c.format) << '"' << c.quality << '"';
}

// Only lines that start with [download], after optional blanks, count. The first word that is a
// number with a percent sign attached is taken: "abc%" is passed over, "12.5%%" gives 12.5, and
// "50 %" gives nothing because the sign stands apart. Values are held within 0 to 100, so 150
// becomes 100 and -5 becomes 0.
TEST(WebVideoProgress, LineTable) {
  struct Case {
    const char* line;
    std::optional<double> progress;
  };
  const Case cases[] = {
      {"[download]  45.3% of ~  10.00MiB at  1.00MiB/s ETA 00:09", 45.3},
      {"[download] 100% of   10.00MiB in 00:00:10", 100},
      {"[download] 150% of 1MiB", 100},
      {"[download] -5% of 1MiB", 0},
      {"  [download]   7.0%  ", 7},
      {"[download] abc% 12.5%% of 1MiB", 12.5},
      {"[download] 50 % done", std::nullopt},
      {"[ffmpeg] 45.3% done", std::nullopt},
      {"45.3%", std::nullopt},
      {"[download] Destination: /tmp/x.mp4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_of(c.line), c.progress) << c.line;
}

// A quoted path runs from the first quote to the last, which keeps quotes inside a file name. A
// single quote makes no pair, so that line falls back to the text after "Destination:", trimmed,
// with the quote kept. An empty pair gives an empty path, whereas a blank destination gives none;
// callers have to tell the two apart.
TEST(WebVideoDestination, LineTable) {
  struct Case {
    const char* line;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {R"([Merger] Merging formats into "/data/web_downloads/a/T-w.mp4")", "/data/web_downloads/a/T-w.mp4"},
      {R"([download] "/d/a "quoted" name.mp4" has already been downloaded)", "/d/a \"quoted\" name.mp4"},
      {"[download] Destination: /d/T-w.f137.mp4", "/d/T-w.f137.mp4"},
      {"[download] Destination:    /d/with space.mp4  ", "/d/with space.mp4"},
      {R"([download] Destination: "x)", "\"x"},
      {R"(say "")", ""},
      {"[download] Destination:   ", std::nullopt},
      {"[download] /d/T-w.mp4 has already been downloaded", std::nullopt},
      {"nothing here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_destination(c.line), c.path) << c.line;
}

TEST(WebVideoLimits, DefaultsAndPlaces) {
  // Held by a shared pointer because reserve() takes one.
  const auto downloads = std::make_shared<WebVideoDownloads>();
  EXPECT_EQ(downloads->version_limit.load(), std::chrono::seconds(10));
  EXPECT_EQ(downloads->metadata_limit.load(), std::chrono::seconds(60));
  EXPECT_EQ(downloads->idle_limit.load(), std::chrono::seconds(600));
  EXPECT_EQ(downloads->program(), "yt-dlp");

  auto first = WebVideoDownloads::reserve(downloads);
  auto second = WebVideoDownloads::reserve(downloads);
  auto third = WebVideoDownloads::reserve(downloads);
  ASSERT_TRUE(first && second && third);
  // Three places are all there are. A fourth request is refused at once and does not wait for one
  // to come free.
  EXPECT_FALSE(WebVideoDownloads::reserve(downloads));
  EXPECT_EQ(downloads->running(), 3u);
  second->release();
  // Counting this second call would bring the number down to 1 and let more downloads run than
  // there are places.
  second->release();  // once only
  EXPECT_EQ(downloads->running(), 2u);
  { auto again = WebVideoDownloads::reserve(downloads); EXPECT_TRUE(again); }
  // Dropping the holder gives its place back without a call to release(). The count goes from 2 to
  // 1, as the place taken in the block above was returned at its closing brace.
  first.reset();
  EXPECT_EQ(downloads->running(), 1u);
}

// Answers are compared as text, which also fixes how numbers look. The JSON library prints a
// double of zero as 0.0, so whole progress values must be stored as integers to read 0 and 100,
// while 45.3 keeps its fraction.
TEST(WebVideoStatus, AnswerForms) {
  WebVideoDownloads downloads;
  // Url and quality are filled in but must not appear in the answer; the stored file path goes out
  // under the key filename.
  auto record = [](std::optional<std::string> file, std::optional<std::string> error, double progress,
                   SvpWebDownloadStatus status) {
    SvpWebDownload made;
    made.url = "u";
    made.quality = "q";
    made.file_path = std::move(file);
    made.error = std::move(error);
    made.progress = progress;
    made.status = status;
    return made;
  };
  downloads.insert("a", record(std::nullopt, std::nullopt, 0, SvpWebDownloadStatus::Downloading));
  downloads.insert("b", record("/f.mp4", std::nullopt, 100, SvpWebDownloadStatus::Ready));
  downloads.insert("c", record(std::nullopt, "yt-dlp exited with status: 1", 45.3, SvpWebDownloadStatus::Failed));
  downloads.insert("d", record(std::nullopt, std::nullopt, std::nan(""), SvpWebDownloadStatus::Downloading));
  EXPECT_EQ(download_status(downloads, "a").dump(),
            R"({"download_id":"a","error":null,"filename":null,"progress":0,"status":"downloading"})");
  EXPECT_EQ(download_status(downloads, "b").dump(),
            R"({"download_id":"b","error":null,"filename":"/f.mp4","progress":100,"status":"ready"})");
  EXPECT_EQ(download_status(downloads, "c").dump(),
            R"({"download_id":"c","error":"yt-dlp exited with status: 1","filename":null,"progress":45.3,"status":"failed"})");
  // NaN has no JSON form. The library would print it as null only in dump(), and this compares the
  // value itself, so it must already be null in the answer.
  EXPECT_EQ(download_status(downloads, "d")["progress"], nullptr);
}

}  // namespace
}  // namespace quillmarsh::services::web_video
