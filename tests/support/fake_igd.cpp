/*
 * Runs a Python gateway as a child process and talks to it through two files in a temporary
 * folder: the script goes out in control.json and the requests it logged come back from
 * requests.jsonl. The constructor returns only once the child has printed its port, so the address
 * is complete from then on. The log readers parse the file afresh on each call, and the filtered
 * views and wait_for are built on log().
 */
#include "support/fake_igd.h"
#include "support/fake_server_output.h"

#include "support/stale_listener.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

#ifndef QUILLMARSH_FAKE_IGD_SERVER
#error "QUILLMARSH_FAKE_IGD_SERVER names tests/support/fake_igd.py"
#endif

namespace quillmarsh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

}  // namespace

FakeIgd::FakeIgd(nlohmann::json script, std::string address) : address_(std::move(address)), script_(std::move(script)) {
  // The script must be on disk before the child is spawned, since the child is handed the file's
  // path at its start.
  write_control();
  std::vector<std::string> argv = {python_binary(),
                                   QUILLMARSH_FAKE_IGD_SERVER,
                                   "--control",
                                   (dir_.path() / "control.json").string(),
                                   "--log",
                                   (dir_.path() / "requests.jsonl").string(),
                                   "--address",
                                   address_};
  child_ = util::process::Child::spawn({.argv = std::move(argv),
                                        .stdout_mode = util::process::Output::Pipe,
                                        .stderr_mode = util::process::Output::Capture,
                                        .kill_on_drop = true,
                                        .env = {{"PYTHONDONTWRITEBYTECODE", "1"}}});
  auto out = child_.take_stdout();
  const auto line = first_output_line(out.get(), 30s);
  if (line.empty()) {
    // The destructor does not run when a constructor throws, so the child is ended and waited for
    // here. An empty line means that its output ended or that 30 seconds passed without a full
    // line.
    child_.kill_group();
    child_.wait_for(5s);
    throw std::runtime_error("the fake gateway did not start: " + child_.stderr_tail());
  }
  port_ = nlohmann::json::parse(line).at("port").get<int>();
  running_ = true;
}

FakeIgd::~FakeIgd() { stop(); }

void FakeIgd::stop() {
  // Makes a second stop do nothing, as when a test stops the gateway and the destructor follows.
  // The log stays readable afterwards, because the folder lives as long as this object.
  if (!running_) return;
  running_ = false;
  child_.kill_group();
  child_.wait();
}

std::string FakeIgd::addr() const { return fmt::format("{}:{}", address_, port_); }

void FakeIgd::write_control() {
  const auto target = dir_.path() / "control.json";
  const auto temporary = dir_.path() / "control.json.tmp";
  {
    // The block closes the stream before the rename, and the checked flush keeps a failed write
    // from replacing the script in use.
    std::ofstream out(temporary, std::ios::trunc);
    out << script_.dump();
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  // Read at any moment by the gateway: the old script or the new one, never half.
  fs::rename(temporary, target);
}

void FakeIgd::set_script(nlohmann::json script) {
  script_ = std::move(script);
  write_control();
}

std::vector<nlohmann::json> FakeIgd::log() const { return read_json_lines(dir_.path() / "requests.jsonl"); }

std::vector<nlohmann::json> FakeIgd::soap_requests() const {
  auto lines = log();
  std::erase_if(lines, [](const nlohmann::json& line) {
    return line.value("kind", "") != "http" || line.value("method", "") != "POST";
  });
  return lines;
}

std::vector<nlohmann::json> FakeIgd::searches() const {
  auto lines = log();
  std::erase_if(lines, [](const nlohmann::json& line) { return line.value("kind", "") != "ssdp"; });
  return lines;
}

std::vector<nlohmann::json> FakeIgd::wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                                              std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto lines = log();
    // Tested before the deadline, so the log is looked at once even when `within` is zero.
    if (done(lines)) return lines;
    if (std::chrono::steady_clock::now() > deadline) {
      nlohmann::json seen = lines;
      throw std::runtime_error("the fake gateway's log never got there: " + seen.dump());
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<std::pair<std::string, std::string>> FakeIgd::arguments(const nlohmann::json& request) {
  std::vector<std::pair<std::string, std::string>> found;
  // A request without arguments gives an empty list, and repeated names keep their separate
  // entries.
  for (const auto& pair : request.value("arguments", nlohmann::json::array())) {
    found.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  }
  return found;
}

}  // namespace quillmarsh::test
