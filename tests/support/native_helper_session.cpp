/*
 * Runs a native video helper session on its own thread and lets a test drive it from outside. Both
 * constructors end in start, which writes a shell script that launches the helper and hands the
 * far ends of three channels to run_helper_session. The test then sends messages, waits for the
 * single start reply, and takes outputs from the near ends. With the fake helper, a JSON scenario
 * goes in through an environment variable, and a log and report come back as files in the
 * session's temporary folder.
 */
#include "support/native_helper_session.h"

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace quillmarsh::test {

namespace hp = native_video::helper_process;

std::filesystem::path fake_native_helper_path() { return QUILLMARSH_FAKE_NATIVE_HELPER; }
std::filesystem::path native_video_helper_path() { return QUILLMARSH_NATIVE_VIDEO_HELPER; }

// Counts the entries of /proc/self/fd, leaving out "." and "..". With descriptors 0, 1 and 2 open,
// opendir adds a fourth, and the result is 3. It answers 0 if the folder cannot be opened.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// A process that has exited but has not been waited for keeps its /proc entry, so this turns true
// only once it has also been reaped.
bool process_gone(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Takes two digits at a time, so "4a6f" gives "Jo". A lone last digit is ignored, and a pair that
// does not begin with a hex digit makes std::stoi throw.
std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

NativeHelperSession::NativeHelperSession(nlohmann::json scenario, bool force_copy) {
  scenario["log"] = (dir_ / "helper.log").string();
  // Files the fake writes are named `true` by the test and placed here.
  for (const char* key : {"report", "sigterm_file"})
    if (scenario.contains(key) && scenario[key] == true) scenario[key] = (dir_ / (std::string(key) + ".json")).string();
  // The scenario file and env_ must be complete before start, which copies env_ into the starter
  // script and launches the session.
  write_file(dir_ / "scenario.json", scenario.dump());
  env_ = {{"FAKE_NATIVE_HELPER_SCENARIO", (dir_ / "scenario.json").string()}};
  start(fake_native_helper_path(), force_copy);
}

NativeHelperSession::NativeHelperSession(const std::filesystem::path& helper, bool force_copy,
                                         std::vector<std::pair<std::string, std::string>> env)
    : env_(std::move(env)) {
  start(helper, force_copy);
}

void NativeHelperSession::start(const std::filesystem::path& helper, bool force_copy) {
  // The environment reaches the helper through a starter script, so that no test changes its own.
  std::string script = "#!/bin/sh\n";
  // Only the value is quoted, so the key must be a valid shell variable name.
  for (const auto& [key, value] : env_) script += "export " + key + "=" + shell_quote(value) + "\n";
  // exec replaces the shell with the helper, which keeps the process id, so signals sent to that
  // process reach the helper and not a waiting shell.
  script += "exec " + shell_quote(helper.string()) + "\n";
  const auto starter = dir_ / "start-helper";
  write_file(starter, script);
  // The starter is run as a program by its path, which needs the execute bit that a newly written
  // file lacks.
  std::filesystem::permissions(starter, std::filesystem::perms::owner_all);

  auto [message_sender, message_receiver] = native_video::make_channel<hp::HelperSessionMessage>();
  auto [output_sender, output_receiver] = native_video::make_channel<hp::HelperOutput>();
  auto reply = native_video::make_reply_channel();
  messages_ = std::move(message_sender);
  outputs_ = std::move(output_receiver);
  reply_ = std::move(reply.receiver);
  // The thread owns its channel ends and a copy of the path, since the locals here are gone when
  // start returns. The lambda is mutable because it moves its captures onward.
  thread_ = std::thread([sender = std::move(reply.sender), receiver = std::move(message_receiver),
                         outputs = std::move(output_sender), path = starter.string(), force_copy]() mutable {
    hp::run_helper_session(std::move(sender), std::move(receiver), std::move(outputs), path, force_copy);
  });
}

// The sending end is given up before the join, because join blocks until run_helper_session
// returns. Destroying a std::thread that is still joinable would end the test process.
NativeHelperSession::~NativeHelperSession() {
  messages_.reset();
  join();
}

// The check lets a test join by itself and the destructor do so again.
void NativeHelperSession::join() {
  if (thread_.joinable()) thread_.join();
}

// The first result is kept and later calls return it, whatever their `within`. That includes a
// timeout: once "no reply" has been stored, a reply arriving afterwards is not looked for.
native_video::Status NativeHelperSession::reply(std::chrono::milliseconds within) {
  if (!reply_value_) {
    auto got = native_video::recv_reply_timeout(reply_, within);
    reply_value_ = got ? got.value() : native_video::Status::failure("no reply: " + got.error());
  }
  return *reply_value_;
}

void NativeHelperSession::send(hp::HelperSessionMessage message) { messages_.send(std::move(message)); }

void NativeHelperSession::command(hp::HelperCommand command) {
  send(hp::session_message::Command{std::move(command)});
}

void NativeHelperSession::shutdown() { send(hp::session_message::Shutdown{}); }

// Anything other than an output gives nullopt, so the caller cannot tell why none came.
std::optional<hp::HelperOutput> NativeHelperSession::next(std::chrono::milliseconds within) {
  auto got = outputs_.recv_timeout(within);
  if (auto* output = std::get_if<hp::HelperOutput>(&got)) return std::move(*output);
  return std::nullopt;
}

// Waits for Exited or Failed. Outputs passed over on the way go to `seen` in order of arrival; the
// final one is returned and not added there. The deadline is set once, so with 1000 ms and a first
// output after 300 ms, about 700 ms remain for the rest.
std::optional<hp::HelperOutput> NativeHelperSession::final_output(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    auto output = next(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    if (!output) return std::nullopt;
    if (std::holds_alternative<hp::helper_output::Exited>(*output) ||
        std::holds_alternative<hp::helper_output::Failed>(*output))
      return output;
    seen.push_back(std::move(*output));
  }
}

std::vector<HelperLogEntry> NativeHelperSession::log() const {
  std::vector<HelperLogEntry> entries;
  std::ifstream in(dir_ / "helper.log");
  std::string line;
  while (std::getline(in, line)) {
    // A line still being written is read on the next look.
    if (in.eof()) break;
    // Exceptions are switched off, so a line that is not valid JSON comes back as discarded.
    // Reading stops there, and the entries returned are the log's unbroken beginning.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded()) break;
    entries.push_back({parsed.at("kind").get<std::string>(), from_hex(parsed.at("hex").get<std::string>()),
                       parsed.at("fds").get<int>(), parsed.at("ns").get<long long>()});
  }
  return entries;
}

// Rereads the whole log about every 5 ms. At the deadline it returns what it has, which may be
// fewer than `count`, so callers must check the size.
std::vector<HelperLogEntry> NativeHelperSession::wait_log(const std::string& kind, std::size_t count,
                                                          std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    std::vector<HelperLogEntry> of_kind;
    for (auto& entry : log())
      if (entry.kind == kind) of_kind.push_back(std::move(entry));
    if (of_kind.size() >= count || std::chrono::steady_clock::now() > deadline) return of_kind;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Answers a null JSON value when the file does not appear in time.
nlohmann::json NativeHelperSession::wait_report(std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  const auto path = dir_ / "report.json";  // where a `"report": true` scenario has it written
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return nlohmann::json::parse(read_file(path));
}

}  // namespace quillmarsh::test
