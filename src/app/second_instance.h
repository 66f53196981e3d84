// A second start of the program while one runs: its command line is handed
// to the running instance, which opens the media file it names (with the
// same --svp and --mute flags as a first start) and brings its window back.
#pragma once

#include "shell/shell.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::lib {

inline constexpr std::string_view DIRECT_FILE_OPEN_EVENT = "direct-file-open-requested";

// `argv` with the program path first; a relative media path is taken from
// `working_directory`, the second start's own. While the program quits it
// does nothing. Otherwise an acceptable media file is registered as the
// direct file and sent to the page with "direct-file-open-requested", and the
// main window is shown either way. Blocking while a video is probed.
void handle_second_instance(shell::Shell& shell, const std::vector<std::string>& argv,
                            const std::filesystem::path& working_directory);

// What the shell calls for a second start, on its main thread: the hand-off
// runs on the application state's blocking pool, one second start after the
// other in the order they came, so the second start's own process returns at
// once and the window never waits for a video probe. Before the state
// exists a second start only brings the window back.
class SecondStartQueue {
 public:
  void post(shell::Shell& shell, std::vector<std::string> argv, std::filesystem::path working_directory);

 private:
  std::mutex mutex_;
  std::optional<boost::asio::strand<boost::asio::thread_pool::executor_type>> strand_;
};

}  // namespace quillmarsh::lib
