/*
 * Runs a Python script that forks off a process holding a port, or running a given command, and
 * finds the pids of these processes through small files. The constructor adds the test's own pid
 * and the pid folder to the caller's config and passes it all to the script as one JSON argument.
 * A process writes its pid under a temporary name and then renames it, so pid_of, which polls for
 * the file, never reads half a number. The destructor uses the same files to kill the listener and
 * its twin while the launcher's handle still exists.
 */
#include "support/stale_listener.h"

#include "support/eventually.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace quillmarsh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// argv[1]: a JSON object.
//   argv, cwd       the listener's command line and folder
//   own_group       whether the listener leads its own process group (default true)
//   inherit_port    the listener binds this port itself, then runs argv keeping it
//   shared_port     instead of argv: listen on this port, fork, both keep the socket
//   pid_dir         where each process writes its pid, in a file named by its role
constexpr const char* LAUNCHER = R"PY(
import ctypes, json, os, socket, sys, time
cfg = json.loads(sys.argv[1])
libc = ctypes.CDLL(None)
libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
# Nothing here may outlive the test, even one killed at its time limit:
# the launcher dies with the test, and what it launched with the launcher.
libc.prctl(1, 9, 0, 0, 0)  # PR_SET_PDEATHSIG, SIGKILL
if os.getppid() != cfg["owner"]:
    sys.exit(0)
launcher = os.getpid()

def tie_to_launcher():
    # Called once adopted: the fork between exits at once and the launcher,
    # a subreaper, becomes the parent.
    deadline = time.monotonic() + 10
    while os.getppid() != launcher:
        if time.monotonic() > deadline:
            os._exit(1)
        time.sleep(0.002)
    libc.prctl(1, 9, 0, 0, 0)
    if os.getppid() != launcher:
        os._exit(1)

def note(role):
    if cfg.get("pid_dir"):
        path = os.path.join(cfg["pid_dir"], role)
        with open(path + ".tmp", "w") as handle:
            handle.write(str(os.getpid()))
        os.rename(path + ".tmp", path)

def listen(port):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(16)
    return sock

def forever():
    # The twin's parent is the listener, which a test may kill: it watches
    # the launcher instead.
    while True:
        time.sleep(0.2)
        try:
            os.kill(launcher, 0)
        except ProcessLookupError:
            os._exit(0)

if os.fork() == 0:
    if os.fork() == 0:
        tie_to_launcher()
        if cfg.get("own_group", True):
            os.setpgid(0, 0)
        os.chdir(cfg["cwd"])
        if cfg.get("shared_port"):
            sock = listen(cfg["shared_port"])
            if os.fork() == 0:
                note("twin")
                forever()
            note("listener")
            forever()
        if cfg.get("inherit_port"):
            sock = listen(cfg["inherit_port"])
            os.set_inheritable(sock.fileno(), True)
        note("listener")
        os.execv(cfg["argv"][0], cfg["argv"])
    os._exit(0)
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(0.05)
)PY";

}  // namespace

// The interpreter itself, not a wrapper in PATH that starts it: the
// launcher's /proc/<pid>/exe names this file.
std::string python_binary() {
  // Asked once per process and then reused. If the lambda throws, the static stays unset and the
  // next call tries again.
  static const std::string binary = [] {
    auto found = util::process::run(
        {.argv = {"python3", "-c", "import os, sys; print(os.path.realpath(sys.executable))"}});
    if (!found.success()) throw std::runtime_error("no python3");
    // Drops the newline that print adds. Without one, find gives npos and the whole output is
    // kept.
    return found.out.substr(0, found.out.find('\n'));
  }();
  return binary;
}

StaleListener::StaleListener(nlohmann::json config, fs::path pid_dir, std::vector<std::string> prefix,
                             std::string python)
    : pid_dir_(std::move(pid_dir)) {
  // The script compares this with its parent's pid after asking for the death signal, as a test
  // that died earlier would never trigger it. A prefix command must therefore exec the interpreter
  // in its own process: a fork in between changes the parent and the script exits.
  config["owner"] = ::getpid();
  if (!pid_dir_.empty()) {
    fs::create_directories(pid_dir_);
    config["pid_dir"] = pid_dir_.string();
  }
  std::vector<std::string> argv = std::move(prefix);
  if (python.empty()) python = python_binary();
  // Python puts the word after the -c script into sys.argv[1], so the JSON travels as one argument
  // and needs no quoting.
  for (std::string word : {python, std::string("-c"), std::string(LAUNCHER), config.dump()}) argv.push_back(word);
  // Both streams are discarded, so an error in the script shows only as a pid file that does not
  // appear.
  launcher_ = util::process::Child::spawn({.argv = argv, .stdout_mode = util::process::Output::Discard,
                                           .stderr_mode = util::process::Output::Discard, .kill_on_drop = true});
}

// The zero wait skips a role without a file, as with the twin when no shared_port was given.
StaleListener::~StaleListener() {
  if (pid_dir_.empty()) return;
  for (const char* role : {"listener", "twin"})
    if (auto pid = pid_of(role, 0ms)) ::kill(*pid, SIGKILL);
}

std::optional<pid_t> StaleListener::pid_of(const std::string& role, std::chrono::milliseconds within) const {
  std::optional<pid_t> pid;
  eventually(
      [&] {
        // Opened anew on each poll, since the file may appear at any time; a failed open or read
        // leaves pid empty.
        std::ifstream in(pid_dir_ / role);
        pid_t value = 0;
        if (in >> value) pid = value;
        return pid.has_value();
      },
      within);
  // Still empty after the time limit: the caller has to check it, nothing is thrown.
  return pid;
}

}  // namespace quillmarsh::test
