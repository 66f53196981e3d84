// A native video helper session on a thread of its own, with real channels, for the tests: the fake helper
// (support/fake_native_helper.py) driven by a JSON scenario, or the real helper program. Every wait has a
// deadline and looks for an exact output.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native_video/helper_session.h"
#include "support/temp_dir.h"

namespace quillmarsh::test {

// Where the fake helper and the real helper are (compile definitions of the test build).
std::filesystem::path fake_native_helper_path();
std::filesystem::path native_video_helper_path();

// The number of descriptors this process holds.
std::size_t open_descriptor_count();

// `text` quoted for /bin/sh.
std::string shell_quote(const std::string& text);
// The bytes the fake helper's log records as hexadecimal.
std::string from_hex(const std::string& hex);
// True once /proc no longer lists the process.
bool process_gone(int pid);

struct HelperLogEntry {
  std::string kind;  // "line" or "packet"
  std::string bytes;
  int fds = 0;
  long long ns = 0;
};

class NativeHelperSession {
 public:
  // Starts the session with the fake helper, `scenario` completed with the log file's path.
  NativeHelperSession(nlohmann::json scenario, bool force_copy = false);
  // Starts the session with any helper program and the given environment additions.
  NativeHelperSession(const std::filesystem::path& helper, bool force_copy,
                      std::vector<std::pair<std::string, std::string>> env);
  ~NativeHelperSession();
  NativeHelperSession(const NativeHelperSession&) = delete;
  NativeHelperSession& operator=(const NativeHelperSession&) = delete;

  // The start-up reply (waited for once, at most `within`).
  native_video::Status reply(std::chrono::milliseconds within = std::chrono::seconds(15));

  void send(native_video::helper_process::HelperSessionMessage message);
  void command(native_video::helper_process::HelperCommand command);
  void shutdown();

  // The next output, or nothing when none came within `within` or the channel closed.
  std::optional<native_video::helper_process::HelperOutput> next(std::chrono::milliseconds within);
  // Outputs until the final Exited or Failed (the others are kept in `seen`), or nothing at the deadline.
  std::optional<native_video::helper_process::HelperOutput> final_output(std::chrono::milliseconds within);
  std::vector<native_video::helper_process::HelperOutput> seen;

  // Waits for the session's thread to end.
  void join();
  // Drops the receiving end of the outputs, unread.
  void drop_outputs() { outputs_.reset(); }
  native_video::Receiver<native_video::helper_process::HelperOutput>& outputs() { return outputs_; }

  // What the fake helper logged so far.
  std::vector<HelperLogEntry> log() const;
  // Waits until the log holds at least `count` entries of `kind`; those entries.
  std::vector<HelperLogEntry> wait_log(const std::string& kind, std::size_t count,
                                       std::chrono::milliseconds within = std::chrono::seconds(10)) const;
  // The fake helper's self-report, once written.
  nlohmann::json wait_report(std::chrono::milliseconds within = std::chrono::seconds(10)) const;

  const TempDir& dir() const { return dir_; }

 private:
  void start(const std::filesystem::path& helper, bool force_copy);

  TempDir dir_;
  native_video::Sender<native_video::helper_process::HelperSessionMessage> messages_;
  native_video::Receiver<native_video::helper_process::HelperOutput> outputs_;
  native_video::ReplyReceiver reply_;
  std::optional<native_video::Status> reply_value_;
  std::thread thread_;
  std::vector<std::pair<std::string, std::string>> env_;
};

}  // namespace quillmarsh::test
