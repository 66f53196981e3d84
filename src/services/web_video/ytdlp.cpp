/*
 * Runs yt-dlp as a child process to check a video page and to download from it. start_download()
 * checks the request, takes a place, enters a record and hands the rest to run_download() on a
 * detached thread. That thread reads the child's output line by line, and apply_line() turns the
 * lines into changes of the record. The registry is the state shared between the threads:
 * download_status() answers from a copy of the record and never touches the process itself.
 */
#include "services/web_video/ytdlp.h"

#include "server/app_error.h"
#include "util/log.h"
#include "util/process.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/uuid.h"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quillmarsh::services::web_video {

namespace {

namespace fs = std::filesystem;
using server::AppError;
using Clock = std::chrono::steady_clock;

// yt-dlp fills in these fields itself, so the final file name is unknown here until its output
// names it or newest_file() finds it.
constexpr std::string_view OUTPUT_TEMPLATE = "%(title)s-%(id)s.%(ext)s";
// Standard output is read in pieces of this size.
constexpr std::size_t READ_CHUNK = 8 * 1024;

std::shared_ptr<spdlog::logger> web_log() { return util::log::get("quillmarsh_lib::routes::svp_web"); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view text) { return util::trim_unicode_whitespace(text); }

// "600 s" for whole seconds, "1500 ms" otherwise: the limit as the texts name it.
std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// A decimal floating-point number and nothing else ("+" allowed, as "-").
std::optional<double> read_number(std::string_view text) {
  // std::from_chars takes a leading "-" but no "+", so one "+" is removed by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Reading must reach the end of the text, so "12abc" is refused although its start is a number.
  // "nan" and "inf" do read as numbers; callers have to deal with them.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void check_address(const std::string& url) {
  if (trim(url).empty()) throw AppError::bad_request("URL cannot be empty");
  if (!is_web_address(url)) throw AppError::bad_request("URL must be an http or https address");
}

void mark_failed(WebVideoDownloads& downloads, const std::string& id, std::string error) {
  // Logged before the update, because the lambda moves the text into the record.
  web_log()->warn("[SVP Web] Download {} failed: {}", id, error);
  downloads.update(id, [&](SvpWebDownload& record) {
    record.status = SvpWebDownloadStatus::Failed;
    record.error = std::move(error);
  });
}

// The newest regular file directly in `folder` (links are not followed;
// entries that cannot be read are passed over; on equal times the one listed
// first), or nothing.
std::optional<std::string> newest_file(const fs::path& folder) {
  std::optional<std::string> best;
  timespec best_time{};
  std::error_code error;
  fs::directory_iterator entry(folder, error);
  for (const fs::directory_iterator end; !error && entry != end; entry.increment(error)) {
    struct stat info {};
    const fs::path path = entry->path();
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const auto& time = info.st_mtim;
    // Seconds decide first and nanoseconds break a tie: a file at 10 s 500 ns replaces one at 10 s
    // 200 ns. The comparisons are strict, which is what keeps the first listed on equal times.
    if (!best || time.tv_sec > best_time.tv_sec || (time.tv_sec == best_time.tv_sec && time.tv_nsec > best_time.tv_nsec)) {
      best = util::utf8_lossy(path.string());
      best_time = time;
    }
  }
  return best;
}

// Waits until the child has ended, without reaping it (its pid stays its
// own until the registry has let go of it), at most until `deadline`.
bool wait_ended(const util::process::Child& child, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (child.pidfd() >= 0) {
      pollfd watched{child.pidfd(), POLLIN, 0};
      // The wait is cut into pieces of at most one second. The lower bound matters because a
      // negative timeout would make poll wait forever, the upper one because the time left until
      // Clock::time_point::max() does not fit an int.
      const int ready = ::poll(&watched, 1, static_cast<int>(std::clamp<long long>(left, 0, 1000)));
      if (ready > 0) return true;
      // A failing poll counts as ended, so the loop cannot spin on a descriptor that gives no
      // answer.
      if (ready < 0 && errno != EINTR) return true;
    } else {
      siginfo_t info{};
      // WNOWAIT leaves the child unreaped. With WNOHANG the call also returns 0 when nothing has
      // ended, so the zeroed si_pid is what tells the two cases apart.
      const int waited = ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT | WNOHANG);
      if (waited < 0 && errno != EINTR) return true;
      if (waited == 0 && info.si_pid != 0) return true;
      if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 20)));
    }
    // Tested after the look at the child, so even a deadline already past gets one check.
    if (left <= 0) return false;
  }
}

// One line of yt-dlp's output into the record: progress, then the
// destination, then an earlier download of the same file.
void apply_line(WebVideoDownloads& downloads, const std::string& id, std::string_view line) {
  const auto progress = progress_of(line);
  std::optional<std::string> destination;
  bool already = false;
  // A line that says "has already" is kept out here because the branch below handles it and also
  // sets the progress to 100.
  const bool names_destination =
      line.find("[Merger] Merging formats into") != std::string_view::npos ||
      (line.find("[download] Destination:") != std::string_view::npos &&
       line.find("has already") == std::string_view::npos);
  if (names_destination) destination = parse_destination(line);
  if (line.find("has already been downloaded") != std::string_view::npos) {
    if (auto path = parse_destination(line)) {
      destination = std::move(path);
      already = true;
    }
  }
  // Most chatter carries neither value and leaves without taking the registry's lock.
  if (!progress && !destination) return;
  downloads.update(id, [&](SvpWebDownload& record) {
    if (progress) record.progress = *progress;
    // A later line replaces the path of an earlier one. When video and audio arrive as separate
    // files, the merger line comes after both, and the record ends up naming the merged file.
    if (destination) record.file_path = *destination;
    if (already) record.progress = 100;
  });
}

}  // namespace

fs::path downloads_folder(const fs::path& data_dir) { return data_dir / "web_downloads"; }

bool is_web_address(std::string_view url) {
  const auto trimmed = trim(url);
  // parse_uri wants a full URI with a scheme, so "example/page" fails here, as does an address
  // with an unescaped space inside.
  const auto parsed = boost::urls::parse_uri(boost::urls::string_view(trimmed.data(), trimmed.size()));
  if (!parsed) return false;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;
  return parsed->has_authority() && !parsed->encoded_host().empty();
}

std::string format_selection(std::string_view quality) {
  std::string_view height;
  if (quality == "360p") height = "360";
  else if (quality == "480p") height = "480";
  else if (quality == "720p") height = "720";
  else if (quality == "1080p") height = "1080";
  else if (quality == "1440p") height = "1440";
  else if (quality == "2160p" || quality == "4k") height = "2160";
  if (height.empty()) return "bestvideo+bestaudio/best";
  // yt-dlp tries the alternatives between slashes from left to right. "720p" gives
  // "bestvideo[height<=720]+bestaudio/best[height<=720]/best", so a video with nothing that small
  // is still fetched by the last one.
  return fmt::format("bestvideo[height<={0}]+bestaudio/best[height<={0}]/best", height);
}

std::optional<double> progress_of(std::string_view line) {
  if (line.find("[download]") == std::string_view::npos || line.find('%') == std::string_view::npos)
    return std::nullopt;
  // Trimming the end first means that whitespace alone is never left over as a last, empty piece.
  std::string_view rest = trim(line);
  while (!rest.empty()) {
    std::size_t start = 0;
    while (start < rest.size() && is_space(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    std::string_view piece = rest.substr(start, end - start);
    rest.remove_prefix(end);
    if (!piece.ends_with('%')) continue;
    while (piece.ends_with('%')) piece.remove_suffix(1);
    // For "[download]  42.3% of 10.00MiB" the first piece lacks a "%", and the second is cut to
    // "42.3" and returned. A piece such as "abc%" does not read as a number, and the search goes
    // on. NaN bypasses std::clamp, which has no defined result for it, and download_status() later
    // answers it as null.
    if (const auto number = read_number(piece)) return std::isnan(*number) ? *number : std::clamp(*number, 0.0, 100.0);
  }
  return std::nullopt;
}

std::optional<std::string> parse_destination(std::string_view line) {
  const auto first = line.find('"');
  const auto last = line.rfind('"');
  // Taking the outermost quotes keeps any quotes inside the path. A line with a single quote has
  // first == last and falls through to the "Destination:" marker.
  if (first != std::string_view::npos && last > first) return std::string(line.substr(first + 1, last - first - 1));
  const auto marker = line.find("Destination:");
  if (marker == std::string_view::npos) return std::nullopt;
  const auto rest = trim(line.substr(marker + std::string_view("Destination:").size()));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

nlohmann::json drm_answer(const nlohmann::json& description) {
  const bool object = description.is_object();
  // Gives null for an absent key and for a description that is not an object, so a JSON array is
  // answered as no DRM, not live and no title instead of throwing.
  auto member = [&](const char* key) -> const nlohmann::json* {
    if (!object) return nullptr;
    const auto found = description.find(key);
    return found == description.end() ? nullptr : &*found;
  };
  bool drm = false;
  // The keys are tried in order and the first that decides wins. "drm" decides only when it is
  // true; a false one still leaves the question to "_has_drm".
  if (member("drm_style")) {
    drm = true;
  } else if (const auto* flag = member("drm"); flag && flag->is_boolean() && flag->get<bool>()) {
    drm = true;
  } else if (const auto* has = member("_has_drm"); has && has->is_boolean()) {
    drm = has->get<bool>();
  }
  bool live = false;
  if (const auto* is_live = member("is_live"); is_live && is_live->is_boolean() && is_live->get<bool>()) live = true;
  // Either source is enough: "is_live" false with a "live_status" of "is_upcoming" still answers
  // live.
  if (const auto* status = member("live_status"); status && status->is_string()) {
    const auto& text = status->get_ref<const std::string&>();
    if (text == "is_live" || text == "is_upcoming") live = true;
  }
  nlohmann::json title = nullptr;
  if (const auto* given = member("title"); given && given->is_string()) title = *given;
  return {{"drm", drm}, {"live", live}, {"title", std::move(title)}};
}

bool ytdlp_version(const WebVideoDownloads& downloads) {
  util::process::Options options{.argv = {downloads.program(), "--version"}};
  options.stdout_mode = util::process::Output::Discard;
  options.stderr_mode = util::process::Output::Discard;
  options.timeout = downloads.version_limit.load();
  return util::process::run(options).success();
}

nlohmann::json drm_check(const WebVideoDownloads& downloads, const std::string& url) {
  // Comes before the address check, so a missing yt-dlp is reported even when the address is empty
  // too.
  if (!ytdlp_version(downloads)) throw AppError::service_unavailable("yt-dlp is not installed or not found in PATH");
  check_address(url);

  const auto limit = downloads.metadata_limit.load();
  util::process::Options options{.argv = {downloads.program(), "--dump-json", "--no-playlist", "--", url}};
  options.timeout = limit;
  const auto result = util::process::run(options);
  if (!result.started) throw AppError::internal(fmt::format("Failed to run yt-dlp: {}", result.start_error));
  if (result.timed_out)
    throw AppError::internal(fmt::format("Failed to run yt-dlp: yt-dlp took longer than {} ms", limit.count()));
  if (result.exit_code != 0) {
    // The error text is made valid UTF-8 because it may go into the JSON answer, and
    // nlohmann::json throws when it serialises invalid bytes.
    const std::string error(trim(util::utf8_lossy(result.err)));
    if (error.find("DRM") != std::string::npos || error.find("drm") != std::string::npos)
      return {{"drm", true}, {"error", error}, {"live", false}, {"title", nullptr}};
    throw AppError::internal(fmt::format("yt-dlp failed: {}", error));
  }
  nlohmann::json description;
  try {
    description = nlohmann::json::parse(result.out);
  } catch (const nlohmann::json::exception& e) {
    throw AppError::internal(fmt::format("Failed to parse yt-dlp JSON output: {}", e.what()));
  }
  return drm_answer(description);
}

std::string start_download(const std::shared_ptr<WebVideoDownloads>& downloads, const fs::path& downloads_root,
                           const std::string& url, const std::string& quality) {
  if (!ytdlp_version(*downloads))
    throw AppError::service_unavailable(
        "yt-dlp is not installed or not found in PATH. Install it with: pip install yt-dlp");
  check_address(url);
  // From here on the place is tied to this local: if creating the folder fails, the throw destroys
  // the Slot and gives the place back.
  auto slot = WebVideoDownloads::reserve(downloads);
  if (!slot)
    throw AppError::service_unavailable("Too many web video downloads are running; try again when one has ended");

  const std::string id = util::make_uuid_v4();
  const fs::path folder = downloads_root / id;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw AppError::internal(fmt::format("IO error: {}", error.message()));

  SvpWebDownload record;
  record.url = url;
  record.quality = quality;
  // The record must exist before the thread starts, because update() ignores an unknown id and the
  // first changes would be lost.
  downloads->insert(id, std::move(record));
  try {
    // The thread gets its own copies of the strings and of the shared pointer, so the registry
    // outlives the detached thread's use of it. The Slot moves along and is held there.
    std::thread(run_download, downloads, id, url, quality, folder, std::move(*slot)).detach();
  } catch (const std::system_error& e) {
    // The id is returned all the same, and the caller learns of the failure through
    // download_status().
    mark_failed(*downloads, id, fmt::format("Failed to spawn yt-dlp: {}", e.code().message()));
  }
  return id;
}

void run_download(const std::shared_ptr<WebVideoDownloads>& downloads, const std::string& id, const std::string& url,
                  const std::string& quality, const fs::path& folder, WebVideoDownloads::Slot slot) {
  const auto output = util::utf8_lossy((folder / OUTPUT_TEMPLATE).string());
  // "--newline" makes yt-dlp end each progress report with a line feed instead of overwriting one
  // line; the reading loop below acts only on finished lines.
  util::process::Options options{.argv = {downloads->program(), "--no-playlist", "--newline", "--progress", "-f",
                                          format_selection(quality), "--merge-output-format", "mp4", "-o", output,
                                          "--", url}};
  options.stdout_mode = util::process::Output::Pipe;
  options.stderr_mode = util::process::Output::Capture;
  // This thread lives until yt-dlp has been reaped, so the parent-death
  // signal (bound to the starting thread) fires only when the program ends.
  util::process::Child child;
  try {
    child = util::process::Child::spawn(options);
  } catch (const std::system_error& e) {
    // The place is given back before the record says failed, so whoever sees the failure and tries
    // again does not find this download still counted.
    slot.release();
    mark_failed(*downloads, id, fmt::format("Failed to spawn yt-dlp: {}", e.code().message()));
    return;
  }
  // The stop came between the spawn and this call and could not see the pid, so the child is
  // killed here. The code then goes on as usual, since the child still has to be reaped.
  if (!downloads->track(id, child.pid())) child.kill_group();
  web_log()->info("[SVP Web] Downloading {} into {}", url, folder.string());

  // Read once, so that the limit enforced and the limit named in the failure text are the same
  // even if the setting changes meanwhile.
  const auto idle_limit = downloads->idle_limit.load();
  auto deadline = Clock::now() + idle_limit;
  bool stalled = false;
  {
    util::UniqueFd out = child.take_stdout();
    std::string pending;
    char buffer[READ_CHUNK];
    bool reading = out.get() >= 0;
    // Handles one line without its line feed. False, for a line that is not valid UTF-8, ends the
    // reading loop before the text can reach the record.
    auto take_line = [&](std::string line) {
      if (line.ends_with('\r')) line.pop_back();
      if (!util::is_valid_utf8(line)) return false;
      apply_line(*downloads, id, line);
      return true;
    };
    while (reading) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        stalled = true;
        break;
      }
      pollfd watched{out.get(), POLLIN, 0};
      // Wakes at least once a second to look at the deadline again.
      const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) continue;
      const ssize_t got = ::read(out.get(), buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        // The last line may lack its line feed.
        if (got == 0 && !pending.empty()) take_line(std::move(pending));
        break;
      }
      // A read can end in the middle of a line, so the rest waits in `pending`. If it then holds
      // "a\nb\nc", the loop below takes "a" and "b" and keeps "c" for the next read.
      pending.append(buffer, static_cast<std::size_t>(got));
      for (auto feed = pending.find('\n'); feed != std::string::npos; feed = pending.find('\n')) {
        std::string line = pending.substr(0, feed);
        pending.erase(0, feed + 1);
        // Only a finished line moves the deadline, whatever it says; bytes without a line feed do
        // not.
        deadline = Clock::now() + idle_limit;
        if (!take_line(std::move(line))) {
          reading = false;
          break;
        }
      }
    }
    // The reading end closes here; what yt-dlp writes from now on fails.
  }
  // A yt-dlp that has stopped talking is held to the same limit (with a
  // moment to exit after its last words).
  deadline = std::max(deadline, Clock::now() + std::min<std::chrono::milliseconds>(idle_limit, std::chrono::seconds(5)));
  if (!stalled && !wait_ended(child, deadline)) stalled = true;
  if (stalled) {
    // The whole group is killed, so helpers that yt-dlp started in it go too. The wait after it
    // needs no limit of its own, as SIGKILL cannot be caught or ignored.
    child.kill_group();
    wait_ended(child, Clock::time_point::max());
  }
  // The order matters. The child has ended but is not reaped, so its pid is still its own; once
  // wait() has reaped it the number may be reused, and a stop() that still had it listed would
  // kill a stranger.
  downloads->forget(id);
  child.wait();
  slot.release();

  // Tested before the exit status, because a child killed above would otherwise be reported as
  // "exited with status: -1".
  if (stalled) {
    mark_failed(*downloads, id, fmt::format("yt-dlp made no progress for {}", duration_text(idle_limit)));
    return;
  }
  // A child ended by a signal has no exit code; the empty optional differs from 0 and so counts as
  // a failure.
  if (child.exit_code() != 0) {
    mark_failed(*downloads, id, fmt::format("yt-dlp exited with status: {}", child.exit_code().value_or(-1)));
    return;
  }
  std::optional<std::string> found;
  // The folder is searched only when no line of output named a file. It belongs to this download
  // alone, so another download's file cannot be picked up.
  if (!downloads->find(id).value_or(SvpWebDownload{}).file_path) found = newest_file(folder);
  // Path, progress and status change under one lock, so a status request never sees "ready" while
  // a path found here is still to be filled in.
  downloads->update(id, [&](SvpWebDownload& record) {
    if (found) record.file_path = std::move(found);
    record.progress = 100;
    record.status = SvpWebDownloadStatus::Ready;
  });
  web_log()->info("[SVP Web] Download {} complete: {}",
                  id, downloads->find(id).value_or(SvpWebDownload{}).file_path.value_or("(no file)"));
}

nlohmann::json download_status(const WebVideoDownloads& downloads, const std::string& id) {
  const auto record = downloads.find(id);
  // The id comes from the caller and is clipped before it is echoed in the error text.
  if (!record) throw AppError::not_found(fmt::format("Download '{}' not found", util::clip_for_echo(id)));
  const char* status = record->status == SvpWebDownloadStatus::Ready    ? "ready"
                       : record->status == SvpWebDownloadStatus::Failed ? "failed"
                                                                        : "downloading";
  // A whole percentage reads as one (100, not 100.0).
  nlohmann::json progress = nullptr;
  // JSON has no NaN, so a progress that is not finite stays null.
  if (std::isfinite(record->progress))
    progress = record->progress == std::floor(record->progress) ? nlohmann::json(static_cast<std::int64_t>(record->progress))
                                                                : nlohmann::json(record->progress);
  return {{"download_id", id},
          {"error", record->error ? nlohmann::json(*record->error) : nlohmann::json(nullptr)},
          {"filename", record->file_path ? nlohmann::json(*record->file_path) : nlohmann::json(nullptr)},
          {"progress", std::move(progress)},
          {"status", status}};
}

}  // namespace quillmarsh::services::web_video
