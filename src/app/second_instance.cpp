/*
 * Takes a second start from the shell's thread to the blocking pool, where its media file is
 * checked, registered and announced to the page before the main window is shown. post() puts the
 * jobs on one strand, and handle_second_instance() does the work of each.
 */
#include "app/second_instance.h"

#include "app/command_line.h"
#include "app/shutdown.h"
#include "app/tray.h"
#include "app/state.h"
#include "util/log.h"

#include <boost/asio/post.hpp>

namespace quillmarsh::lib {
namespace {

void open_media(shell::Shell& shell, const CommandLineMedia& media, const std::filesystem::path& working_directory) {
  if (!media.candidate) return;
  direct_file::DirectMediaFile record;
  try {
    record = check_media_file(*media.candidate, working_directory);
  } catch (const direct_file::DirectFileError&) {
    // Not a media file we open: the window still comes to the front.
    return;
  }
  auto state = shell.state().get<app::AppState>();
  if (!state) return;
  // check_media_file() is given only the path, so the flags are copied in before the record is
  // registered and serialized.
  record.svp = media.svp;
  record.muted = media.muted;
  direct_file::register_record(*state, record);
  util::log::get("quillmarsh_lib")->info("[DirectFile] opening media from second instance {}", record.filename);
  try {
    shell.emit(DIRECT_FILE_OPEN_EVENT, record.serialize());
  } catch (const direct_file::DirectFileError&) {
    // A path the page cannot be told about stays registered, as when emitting fails.
  }
}

}  // namespace

void handle_second_instance(shell::Shell& shell, const std::vector<std::string>& argv,
                            const std::filesystem::path& working_directory) {
  // Read when the job runs, not when it is queued, so a start posted just before the flag was set
  // is dropped too.
  if (auto quit = shell.state().get<QuitFlag>(); quit && quit->quitting.load()) return;
  // Drops the program path: {"app", "a.mkv"} leaves {"a.mkv"}. An empty argv has no element to
  // skip and gives an empty list.
  const std::vector<std::string> arguments(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  open_media(shell, parse_command_line(arguments), working_directory);
  if (auto main = shell.window("main")) show_main_window(*main);
}

void SecondStartQueue::post(shell::Shell& shell, std::vector<std::string> argv,
                            std::filesystem::path working_directory) {
  auto state = shell.state().get<app::AppState>();
  if (!state) {
    // Nothing could be opened without the state: only the window comes back.
    handle_second_instance(shell, {}, working_directory);
    return;
  }
  std::lock_guard lock(mutex_);
  // Made on first use, since the pool belongs to the state. The mutex keeps two callers from each
  // making a strand, which would lose the order.
  if (!strand_) strand_.emplace(boost::asio::make_strand(state->blocking_pool->get_executor()));
  boost::asio::post(*strand_, [&shell, argv = std::move(argv), working_directory = std::move(working_directory)] {
    try {
      handle_second_instance(shell, argv, working_directory);
    } catch (const std::exception& e) {
      util::log::get("quillmarsh_lib")->error("[DirectFile] second start failed: {}", e.what());
    }
  });
}

}  // namespace quillmarsh::lib
