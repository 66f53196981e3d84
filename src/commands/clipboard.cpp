/*
 * Fetches an image over HTTP and pipes its bytes into the first clipboard tool that exits
 * successfully. The coroutine checks the download in stages, guesses the MIME type from the body's
 * leading bytes, then runs the blocking tool step on a pool if it was given one. Download failures
 * are thrown as CommandError, while an HTTP error status or the lack of a working tool comes back
 * as a JSON object with success false.
 */
#include "commands/clipboard.h"

#include "commands/arguments.h"
#include "server/blocking.h"
#include "server/upstream.h"
#include "util/process.h"

#include <array>
#include <utility>
#include <vector>

namespace quillmarsh::commands {
namespace {

constexpr std::size_t MIB = 1024 * 1024;

// Whole multiples of 1 MiB are shortened and other sizes stay exact: 268435456 gives "256 MiB",
// 1500000 gives "1500000 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Each tool in the order they are tried; the first that takes the image wins.
bool hand_to_clipboard_tool(const std::string& image, std::string_view mime, std::chrono::milliseconds timeout) {
  const std::array<std::vector<std::string>, 2> tools{{
      {"wl-copy", "--type", std::string(mime)},
      {"xclip", "-selection", "clipboard", "-t", std::string(mime)},
  }};
  // Each attempt gets the full image and its own timeout, so with the default 10 seconds two
  // stalled tools can take about 20.
  for (const auto& argv : tools) {
    util::process::Options options;
    options.argv = argv;
    options.stdin_mode = util::process::Input::Data;
    options.input = image;
    options.stdout_mode = util::process::Output::Inherit;
    options.stderr_mode = util::process::Output::Inherit;
    options.timeout = timeout;
    if (util::process::run(options).success()) return true;
  }
  return false;
}

}  // namespace

std::string_view sniff_image_mime(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG")) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("GIF")) return "image/gif";
  if (bytes.starts_with("RIFF")) return "image/webp";
  return "image/png";
}

boost::asio::awaitable<nlohmann::json> copy_image_to_clipboard(std::string image_url,
                                                               boost::asio::thread_pool* tools_pool,
                                                               ClipboardCopyLimits limits) {
  using Failure = server::UpstreamFetchResult::Failure;
  server::UpstreamFetchLimits fetch;
  fetch.connect_timeout = limits.download_timeout;
  fetch.whole_timeout = limits.download_timeout;
  fetch.body_limit = limits.body_limit;
  // Taken before the fetch starts, so a fetch that used up its whole time limit ends at or after
  // this moment.
  const auto deadline = std::chrono::steady_clock::now() + limits.download_timeout;
  auto result = co_await server::upstream_fetch(server::make_upstream_request("GET", image_url), fetch);

  if (!result.head) throw CommandError("Failed to fetch image: " + result.error);
  // The status is judged before the body's failure, so a 404 whose body also broke off is still
  // reported as the HTTP error.
  const unsigned status = result.head->result_int();
  if (status < 200 || status >= 300) {
    co_return nlohmann::json{{"success", false},
                             {"error", "HTTP error: " + std::to_string(status) + " " + server::reason_phrase(status)}};
  }
  if (result.failure == Failure::TooLarge)
    throw CommandError("Failed to read image data: the image is larger than " + size_text(limits.body_limit));
  if (result.failure != Failure::None) {
    // The whole download shares one time limit; running out of it while the
    // body arrives is still the fetch that took too long.
    if (std::chrono::steady_clock::now() >= deadline) throw CommandError("Failed to fetch image: " + result.error);
    throw CommandError("Failed to read image data: " + result.error);
  }

  const std::string_view mime = sniff_image_mime(result.body);
  // Capturing the result by reference avoids copying the image; it stays valid because the
  // coroutine's frame keeps it alive while the co_await below is suspended.
  auto hand_over = [&result, mime, timeout = limits.tool_timeout] {
    return hand_to_clipboard_tool(result.body, mime, timeout);
  };
  const bool copied = tools_pool ? co_await server::run_blocking(*tools_pool, hand_over) : hand_over();
  if (copied) co_return nlohmann::json{{"success", true}};
  co_return nlohmann::json{{"success", false}, {"error", "No clipboard tool available (install wl-copy or xclip)"}};
}

}  // namespace quillmarsh::commands
