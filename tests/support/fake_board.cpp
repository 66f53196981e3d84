/*
 * Runs a scriptable HTTP or HTTPS server as a Python child process and makes the certificates it
 * can serve with. The two sides talk through files in one folder: the test writes control.json and
 * the files to serve, and reads back requests.jsonl. The port from the first start is kept, so
 * stop() followed by start() brings the server back at the same base_url(). The waiting calls poll
 * the log until enough entries are there or a deadline passes.
 */
#include "support/fake_board.h"
#include "support/fake_server_output.h"

#include "support/stale_listener.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

#ifndef QUILLMARSH_FAKE_BOARD_SERVER
#error "QUILLMARSH_FAKE_BOARD_SERVER names tests/support/fake_board.py"
#endif

namespace quillmarsh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs one openssl command, given without the program name, and throws with its error output when
// it fails or exceeds 60 seconds. Each step of make_test_ca can thus rely on the files of the step
// before.
void run_openssl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "openssl");
  auto result = util::process::run({.argv = std::move(arguments), .timeout = std::chrono::seconds(60)});
  if (!result.success()) throw std::runtime_error("openssl failed: " + result.err);
}

bool is_ip_address(const std::string& name) {
  // Enough for the loopback names tests use: dotted digits or an IPv6 text.
  if (name.find(':') != std::string::npos) return true;
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

// Makes a self-signed CA, then a leaf key with its signing request, and last the leaf certificate
// signed by that CA. Both certificates run for 3 days. A client that trusts ca_cert can check
// leaf_cert for the given names; without names the subject is localhost and no alternative names
// are written.
TestCertificates make_test_ca(const fs::path& folder, const std::vector<std::string>& names) {
  fs::create_directories(folder);
  TestCertificates made{folder / "ca.pem", folder / "leaf.pem", folder / "leaf.key"};
  const auto ca_key = folder / "ca.key";
  const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), new_key.begin(), new_key.end());
  ca.insert(ca.end(), {"-keyout", ca_key.string(), "-out", made.ca_cert.string(), "-days", "3", "-subj",
                       "/CN=Fake board test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
  run_openssl(ca);

  std::string alt_names;
  for (const auto& name : names) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (is_ip_address(name) ? "IP:" : "DNS:") + name;
  }
  const auto request = folder / "leaf.csr";
  std::vector<std::string> leaf = {"req", "-new"};
  leaf.insert(leaf.end(), new_key.begin(), new_key.end());
  leaf.insert(leaf.end(), {"-keyout", made.leaf_key.string(), "-out", request.string(), "-subj",
                           "/CN=" + (names.empty() ? std::string("localhost") : names.front())});
  run_openssl(leaf);

  // The extensions go in through a file at signing time, since "x509 -req" does not take them over
  // from the request by default. The inner block closes the file before openssl reads it.
  const auto extensions = folder / "leaf.ext";
  {
    std::ofstream out(extensions);
    if (!alt_names.empty()) out << "subjectAltName=" << alt_names << "\n";
    out << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    if (!out.flush()) throw std::runtime_error("cannot write " + extensions.string());
  }
  run_openssl({"x509", "-req", "-in", request.string(), "-CA", made.ca_cert.string(), "-CAkey", ca_key.string(),
               "-CAcreateserial", "-days", "3", "-extfile", extensions.string(), "-out", made.leaf_cert.string()});
  return made;
}

// The folder and a first control file are there before the child is launched with their paths. A
// failed start throws out of the constructor.
FakeBoard::FakeBoard(FakeBoardOptions options) : options_(std::move(options)) {
  fs::create_directories(files_dir());
  write_control();
  start();
}

FakeBoard::~FakeBoard() { stop(); }

fs::path FakeBoard::files_dir() const { return dir_.path() / "files"; }

std::string FakeBoard::base_url() const {
  return fmt::format("{}://{}:{}", options_.tls ? "https" : "http", options_.address, port_);
}

// Writes the whole script table, not a change to it. script() and clear_scripts() hold
// scripts_mutex_ around this call, which keeps two writers off the one temporary file; the
// constructor calls it before other threads can know the object.
void FakeBoard::write_control() {
  const auto target = dir_.path() / "control.json";
  const auto temporary = dir_.path() / "control.json.tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << scripts_.dump();
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  // The server reads the file at any moment: it sees the old table or the
  // new one, never a half-written one.
  fs::rename(temporary, target);
}

// Replaces whatever was scripted for this path and leaves the other paths alone. The new table is
// on disk when the call returns.
void FakeBoard::script(const std::string& path, nlohmann::json behaviour) {
  std::lock_guard lock(scripts_mutex_);
  scripts_[path] = std::move(behaviour);
  write_control();
}

void FakeBoard::clear_scripts() {
  std::lock_guard lock(scripts_mutex_);
  scripts_ = nlohmann::json::object();
  write_control();
}

// The name may contain folders, as in "a/b.png"; they are made below files_dir(). An existing file
// is overwritten in place.
void FakeBoard::add_file(const std::string& name, const std::string& bytes) {
  const auto path = files_dir() / name;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::vector<nlohmann::json> FakeBoard::requests() const { return read_json_lines(dir_.path() / "requests.jsonl"); }

std::vector<nlohmann::json> FakeBoard::requests_for(const std::string& path) const {
  auto lines = requests();
  // An entry without a path counts as having an empty one, so it drops out of a search for a real
  // path instead of throwing.
  std::erase_if(lines, [&](const nlohmann::json& line) { return line.value("path", "") != path; });
  return lines;
}

std::vector<nlohmann::json> FakeBoard::uploads() const {
  std::vector<nlohmann::json> found;
  for (auto& line : requests()) {
    // Only the upload part of an entry is kept, in log order; the lines are a fresh copy of the
    // log, so moving out of them is harmless.
    if (line.contains("upload")) found.push_back(std::move(line["upload"]));
  }
  return found;
}

// Returns as soon as the log holds at least this many uploads, so the result can be longer than
// asked. The log is read before the deadline is checked, which gives even a zero wait one look. On
// time-out the exception carries all logged requests.
std::vector<nlohmann::json> FakeBoard::wait_for_uploads(std::size_t count, std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto found = uploads();
    if (found.size() >= count) return found;
    if (std::chrono::steady_clock::now() > deadline) {
      nlohmann::json seen = requests();
      throw std::runtime_error(
          fmt::format("the fake board logged {} of {} uploads: {}", found.size(), count, seen.dump()));
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Like wait_for_uploads, but counts every logged request and has a fixed limit of 30 seconds.
std::vector<nlohmann::json> FakeBoard::wait_for_requests(std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto lines = requests();
    if (lines.size() >= count) return lines;
    if (std::chrono::steady_clock::now() > deadline) {
      nlohmann::json seen = lines;
      throw std::runtime_error(
          fmt::format("the fake board logged {} of {} requests: {}", lines.size(), count, seen.dump()));
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Launches the server and waits for its first output line, a JSON object with the port it listens
// on. Does nothing when it is already running.
void FakeBoard::start() {
  if (running_) return;
  // Brought back on its old port: a port that is still being let go (or
  // taken by someone else for a moment) is tried again for a while.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string failure;
  for (;;) {
    std::vector<std::string> argv = {python_binary(),
                                     QUILLMARSH_FAKE_BOARD_SERVER,
                                     "--control",
                                     (dir_.path() / "control.json").string(),
                                     "--log",
                                     (dir_.path() / "requests.jsonl").string(),
                                     "--files",
                                     files_dir().string(),
                                     "--address",
                                     options_.address,
                                     "--port",
                                     std::to_string(port_)};
    if (options_.tls) {
      argv.insert(argv.end(),
                  {"--cert", options_.tls->leaf_cert.string(), "--key", options_.tls->leaf_key.string()});
    }
    child_ = util::process::Child::spawn({.argv = std::move(argv),
                                          .stdout_mode = util::process::Output::Pipe,
                                          .stderr_mode = util::process::Output::Capture,
                                          .kill_on_drop = true,
                                          .env = {{"PYTHONDONTWRITEBYTECODE", "1"}}});
    auto out = child_.take_stdout();
    const auto line = first_output_line(out.get(), 30s);
    // No line within 30 seconds, or output that ended early, counts as a failed attempt. Only a
    // reported port sets running_, so stop() never acts on a child that failed to start.
    if (!line.empty()) {
      port_ = nlohmann::json::parse(line).at("port").get<int>();
      running_ = true;
      return;
    }
    // The failed child is killed and waited for before the next attempt, so that it cannot hold
    // the port the retry needs.
    child_.kill_group();
    child_.wait_for(5s);
    failure = child_.stderr_tail();
    // With port 0 there is no old port to wait for, so the first failure is final. A known port is
    // retried every 50 ms until the 10 seconds are over.
    if (port_ == 0 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("the fake board did not start: " + failure);
}

// Leaves port_ and the scripts as they are for a later start(). A second call does nothing, so the
// destructor may follow an explicit stop.
void FakeBoard::stop() {
  if (!running_) return;
  running_ = false;
  child_.kill_group();
  // Reaped here: once stop() returns its listening socket is closed.
  child_.wait();
}

}  // namespace quillmarsh::test
