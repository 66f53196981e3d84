// Web videos through yt-dlp: whether it is there, what it says of a video
// page (DRM, live), and downloads into <data>/web_downloads/<download_id>/
// read from its progress lines. yt-dlp is an outside program: it is started
// by name from PATH (WebVideoDownloads::program), always through
// util::process (a process group of its own, the parent-death signal,
// /dev/null as input, standard error drained), always with a time limit,
// and always with "--" before the address, so that an address can never be
// read as one of its options.
//
// The checks and the start of a download block: call them on the blocking
// pool. Failures are AppError values, as the routes answer them.
#pragma once

#include "services/web_video/downloads.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::web_video {

// The folder the downloads go to, each in a folder of its own named by its id.
std::filesystem::path downloads_folder(const std::filesystem::path& data_dir);

// Whether `url`, trimmed, is an absolute http or https address with a host.
bool is_web_address(std::string_view url);

// The value of yt-dlp's "-f" for a quality ("360p" ... "1440p", "2160p" or
// "4k"; exact, case-sensitive); anything else gets "bestvideo+bestaudio/best".
std::string format_selection(std::string_view quality);

// The percentage a "[download]" line reports: its first whitespace-separated
// piece that ends in "%" and reads as a number without its trailing "%"s,
// clamped to 0..100. Nothing for other lines.
std::optional<double> progress_of(std::string_view line);

// The path a destination line names: the text between its first and last
// double quote, else what follows "Destination:" (trimmed, when not empty).
std::optional<std::string> parse_destination(std::string_view line);

// The answer of the DRM check for yt-dlp's description of a video:
// {"drm","live","title"}.
nlohmann::json drm_answer(const nlohmann::json& description);

// True when yt-dlp starts and reports its version (exit status 0) within the
// version limit.
bool ytdlp_version(const WebVideoDownloads& downloads);

// The DRM check of a video page: the presence check (503 "yt-dlp is not
// installed or not found in PATH"), the empty check (400 "URL cannot be
// empty"), the address check (400 "URL must be an http or https address"),
// then yt-dlp's description of it within the metadata limit (500 "Failed to
// run yt-dlp: ...", 500 "yt-dlp failed: <its error>", 500 "Failed to parse
// yt-dlp JSON output: ..."). A refusal whose error text mentions DRM is
// answered {"drm":true,"error":<text>,"live":false,"title":null}.
nlohmann::json drm_check(const WebVideoDownloads& downloads, const std::string& url);

// Starts a download: the presence check (503 "yt-dlp is not installed or not
// found in PATH. Install it with: pip install yt-dlp"), the empty and address
// checks, a free place (503 "Too many web video downloads are running; try
// again when one has ended"), its folder under `downloads_root` (500 "IO
// error: ..."), its record (downloading), and the task on a thread of its
// own. Returns the download id.
std::string start_download(const std::shared_ptr<WebVideoDownloads>& downloads,
                           const std::filesystem::path& downloads_root, const std::string& url,
                           const std::string& quality);

// The task of one download (start_download runs it on its own thread):
// yt-dlp into `folder`, its output read line by line into the record, then
// ready (with the file it named, or the newest file of the folder) or
// failed ("Failed to spawn yt-dlp: ...", "yt-dlp exited with status: N" with
// -1 for a signal, "yt-dlp made no progress for N s"). Holds `slot` until
// yt-dlp has ended. Sends nothing anywhere: the page plays the file.
void run_download(const std::shared_ptr<WebVideoDownloads>& downloads, const std::string& id,
                  const std::string& url, const std::string& quality, const std::filesystem::path& folder,
                  WebVideoDownloads::Slot slot);

// The status answer {"download_id","error","filename","progress","status"};
// 404 "Download '<id>' not found".
nlohmann::json download_status(const WebVideoDownloads& downloads, const std::string& id);

}  // namespace quillmarsh::services::web_video
