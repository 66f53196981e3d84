/*
 * Runs the release server script as a child process on loopback and steers it through files in a
 * private work folder. The constructor writes the control file, spawns the script and reads one
 * JSON line with the two ports, so the base addresses are usable once construction succeeds. Later
 * calls swap the control file or create gate files, and the request and end logs are read from
 * disk again at each query. Servers in one process share one self-signed certificate, which
 * TrustLadaCertificate makes known through environment variables.
 */
#include "support/lada_https.h"
#include "support/fake_server_output.h"

#include "support/stale_listener.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#ifndef QUILLMARSH_LADA_RELEASE_SERVER
#error "QUILLMARSH_LADA_RELEASE_SERVER names tests/support/lada_release/serve.py"
#endif

namespace quillmarsh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

LadaHttpsCertificate make_certificate(const fs::path& dir) {
  LadaHttpsCertificate made{dir / "cert.pem", dir / "key.pem"};
  auto result = util::process::run(
      {.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", made.key.string(), "-out", made.cert.string()},
       .timeout = std::chrono::seconds(60)});
  if (!result.success()) throw std::runtime_error("openssl req failed: " + result.err);
  return made;
}

std::vector<nlohmann::json> with_path(std::vector<nlohmann::json> lines, const std::string& path) {
  // A line without a path member counts as having an empty one and is dropped for any real path.
  std::erase_if(lines, [&](const nlohmann::json& line) { return line.value("path", "") != path; });
  return lines;
}

// The first line the server prints, within `within`.
}  // namespace

const LadaHttpsCertificate& lada_https_certificate() {
  // Declared before the certificate so that the folder is destroyed after it. If openssl fails,
  // the second static stays uninitialised and the next call tries again.
  static TempDir dir;
  static const LadaHttpsCertificate made = make_certificate(dir.path());
  return made;
}

fs::path lada_release_server_script() { return QUILLMARSH_LADA_RELEASE_SERVER; }

TrustLadaCertificate::TrustLadaCertificate() {
  env_.set("SSL_CERT_FILE", lada_https_certificate().cert.string());
  // An empty folder keeps OpenSSL's default certificate directory from adding other authorities.
  env_.set("SSL_CERT_DIR", empty_dir_.path().string());
}

LadaReleaseServer::LadaReleaseServer(fs::path root) : root_(std::move(root)) {
  const auto& certificate = lada_https_certificate();
  // The file has to exist before the spawn, as its path goes onto the script's command line.
  set_control(control_);
  child_ = util::process::Child::spawn(
      {.argv = {python_binary(), lada_release_server_script().string(), "--root", root_.string(), "--cert",
                certificate.cert.string(), "--key", certificate.key.string(), "--control",
                (work_.path() / "control.json").string(), "--log", (work_.path() / "requests.jsonl").string(),
                "--ends", (work_.path() / "ends.jsonl").string()},
       .stdout_mode = util::process::Output::Pipe,
       .stderr_mode = util::process::Output::Capture,
       .kill_on_drop = true,
       .env = {{"PYTHONDONTWRITEBYTECODE", "1"}}});
  auto out = child_.take_stdout();
  std::string line;
  try {
    line = first_output_line(out.get(), 30s);
  } catch (const std::runtime_error& error) {
    // A constructor that throws gets no destructor call, so the process group is ended here. The
    // error text is collected after the wait, which is limited to five seconds.
    child_.kill_group();
    child_.wait_for(5s);
    throw std::runtime_error(std::string(error.what()) + "\n" + child_.stderr_tail());
  }
  const auto ports = nlohmann::json::parse(line);
  https_port_ = ports.at("https_port").get<std::uint16_t>();
  http_port_ = ports.at("http_port").get<std::uint16_t>();
}

LadaReleaseServer::~LadaReleaseServer() { stop(); }

void LadaReleaseServer::stop() {
  // Makes a second call harmless, such as the destructor's after a test has stopped the server
  // itself.
  if (!child_.running()) return;
  child_.kill_group();
  child_.wait();
}

std::string LadaReleaseServer::https_base() const { return fmt::format("https://127.0.0.1:{}", https_port_); }
std::string LadaReleaseServer::http_base() const { return fmt::format("http://127.0.0.1:{}", http_port_); }

void LadaReleaseServer::set_control(const nlohmann::json& table) {
  control_ = table;
  const auto target = work_.path() / "control.json";
  const auto temporary = work_.path() / "control.json.tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << control_.dump();
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  // The stream is closed by now and both names lie in one folder, so the rename replaces the file
  // in one step and a reader sees either the old table or the new one.
  fs::rename(temporary, target);
}

void LadaReleaseServer::set_behaviour(const std::string& path, const nlohmann::json& behaviour) {
  auto table = control_;
  // Replaces the whole entry of this path and keeps the others: setting /a, then /b, leaves both,
  // while setting /a again discards its first behaviour.
  table[path] = behaviour;
  set_control(table);
}

fs::path LadaReleaseServer::gate(const std::string& name) const { return work_.path() / name; }

void LadaReleaseServer::open_gate(const std::string& name) const { std::ofstream(gate(name)) << "open\n"; }

std::vector<nlohmann::json> LadaReleaseServer::requests() const { return read_json_lines(work_.path() / "requests.jsonl"); }
std::vector<nlohmann::json> LadaReleaseServer::ends() const { return read_json_lines(work_.path() / "ends.jsonl"); }
std::vector<nlohmann::json> LadaReleaseServer::requests_for(const std::string& path) const {
  return with_path(requests(), path);
}
std::vector<nlohmann::json> LadaReleaseServer::ends_for(const std::string& path) const {
  return with_path(ends(), path);
}

}  // namespace quillmarsh::test
