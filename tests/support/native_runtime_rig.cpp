/*
 * Brings up a native video runtime's surroundings inside the test process and observes the helper
 * it starts from outside. The helper is launched through a small shell script, and its scenario,
 * log and report are files in one temporary directory: the test replaces the scenario and polls
 * the other two. The log and report are read again from the start on every poll, so no position is
 * kept between calls. Child processes and threads are listed from /proc.
 */
#include "support/native_runtime_rig.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "native_video/commands/event_loop.h"
#include "native_video/commands/runtime.h"
#include "support/eventually.h"
#include "support/native_helper_session.h"

namespace quillmarsh::test {

namespace nv = native_video::commands;

namespace {

// A directory that cannot be opened gives an empty list, because the iterator then starts at its
// end.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) out.push_back(entry.path().filename());
  return out;
}

}  // namespace

RuntimeRig::RuntimeRig()
    : state(std::make_shared<nv::NativeVideoState>(nv::registration_capabilities(true))), app(nv::app_handle(shell)) {
  shell.state().manage(state);
  PresentationStandIn::install(shell, standin);
  shell.add_window("main");
}

RuntimeRig::~RuntimeRig() {
  // No restart when the test's own stop ends the helper.
  nv::clear_runtime_owner(*state);
  nv::stop_runtime_if_current(*state, state->runtime_epoch_counter.load());
  // The expectation does not abort, so the wait for the shell still runs after a timeout. The
  // members are destroyed only after this body, so loops that have ended by here cannot touch a
  // destroyed shell or state.
  EXPECT_TRUE(nv::wait_for_event_loops(0, std::chrono::seconds(20)));
  (void)shell.wait_main_idle();
}

FakeHelperProgram::FakeHelperProgram(nlohmann::json scenario) {
  starter_ = dir_ / "start-helper";
  // `exec` replaces the shell, so the helper keeps the pid of the process that was launched. The
  // scenario's path is fixed in the script; only the file behind it changes.
  write_file(starter_, "#!/bin/sh\nexport FAKE_NATIVE_HELPER_SCENARIO=" + shell_quote((dir_ / "scenario.json").string()) +
                           "\nexec " + shell_quote(fake_native_helper_path().string()) + "\n");
  std::filesystem::permissions(starter_, std::filesystem::perms::owner_all);
  set_scenario(std::move(scenario));
}

void FakeHelperProgram::set_scenario(nlohmann::json scenario) {
  scenario["log"] = (dir_ / "helper.log").string();
  scenario["report"] = (dir_ / "report.json").string();
  // Written under another name and then renamed, so that a helper starting at this moment reads
  // either the old scenario or the new one, whole.
  write_file(dir_ / "scenario.next", scenario.dump());
  std::filesystem::rename(dir_ / "scenario.next", dir_ / "scenario.json");
}

std::vector<nlohmann::json> FakeHelperProgram::commands() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "helper.log");
  std::string line;
  while (std::getline(in, line)) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    // A line still being written does not parse and is skipped; a later call reads it complete.
    if (entry.is_discarded() || entry["kind"] != "line") continue;
    // A logged line that is not JSON stays in the list as a discarded value, so the count still
    // matches the lines read.
    out.push_back(nlohmann::json::parse(from_hex(entry["hex"].get<std::string>()), nullptr, false));
  }
  return out;
}

std::vector<nlohmann::json> FakeHelperProgram::wait_commands(std::size_t count) const {
  std::vector<nlohmann::json> seen;
  if (!eventually([&] { return (seen = commands()).size() >= count; })) return {};
  return seen;
}

int FakeHelperProgram::wait_pid(int other_than) const {
  int pid = 0;
  const bool found = eventually([&] {
    std::ifstream in(dir_ / "report.json");
    std::stringstream text;
    text << in.rdbuf();
    auto report = nlohmann::json::parse(text.str(), nullptr, false);
    // A report that is absent or half written counts as not there yet. After a restart the old
    // report may still be in place: with `other_than` 4100 the wait goes on until another pid, say
    // 4250, appears.
    if (report.is_discarded() || !report.contains("pid")) return false;
    pid = report["pid"].get<int>();
    return pid != other_than;
  });
  return found ? pid : 0;
}

std::vector<int> child_processes() {
  std::vector<int> out;
  const auto self = std::to_string(::getpid());
  for (const auto& name : entries("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The process name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last one: "42 (a) b) S 7" leaves "S 7", state S and parent 7. A process
    // that ended since the listing gives no line and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid == self) out.push_back(std::stoi(name));  // an unreaped child counts too
  }
  return out;
}

std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& task : entries("/proc/self/task")) {
    std::ifstream in("/proc/self/task/" + task + "/comm");
    std::string name;
    // The kernel keeps at most 15 characters of a thread's name, so longer names come back cut.
    if (std::getline(in, name)) out.push_back(name);
  }
  return out;
}

}  // namespace quillmarsh::test
