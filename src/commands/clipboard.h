// copy_image_to_clipboard: downloads an image the page shows and hands it
// to an outside clipboard tool (wl-copy, then xclip); nothing in the program
// talks to the clipboard itself. The download goes through the program's
// one upstream client, within a time and size limit, and each tool gets a
// bounded time to take the data. The tools fork to keep serving the
// clipboard after they took it; that process is left running, so the copy
// outlives the command.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quillmarsh::commands {

struct ClipboardCopyLimits {
  std::chrono::milliseconds download_timeout = std::chrono::seconds(60);
  std::size_t body_limit = std::size_t{256} * 1024 * 1024;
  // How long one tool may take to read the image and exit.
  std::chrono::milliseconds tool_timeout = std::chrono::seconds(10);
};

// The image's type from its first bytes: PNG, JPEG, GIF or WebP (the four
// letters RIFF alone), and "image/png" for anything else.
std::string_view sniff_image_mime(std::string_view bytes);

// {success, error?}. Throws CommandError when the image cannot be
// downloaded. The tools run on `tools_pool` (they block until they took the
// data), or on the caller's thread without one.
boost::asio::awaitable<nlohmann::json> copy_image_to_clipboard(std::string image_url,
                                                               boost::asio::thread_pool* tools_pool,
                                                               ClipboardCopyLimits limits = {});

}  // namespace quillmarsh::commands
