/*
 * Runs a private D-Bus session bus and a gnome-keyring-daemon on it, and offers helpers to
 * question both. The bus comes first: its printed address goes into the environment shared by the
 * keyring daemon and each secret-tool call, which is how they meet. Start-up failures do not throw
 * here but show as an empty address or a keyring that is not ready, so a test should check these
 * before relying on the service. A Keyring keeps a reference to its SessionBus, which must outlive
 * it.
 */
#include "support/secret_service.h"

#include "support/eventually.h"
#include "support/temp_dir.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

namespace quillmarsh::test {
namespace {

using namespace std::chrono_literals;

// A session bus that activates no services: gnome-keyring installs an
// activation file for the Secret Service, and a bus that read it would start
// a keyring of its own where a test wants none.
std::string bus_config(const std::filesystem::path& dir) {
  // No service directory is named, which is what leaves the bus with nothing to activate. The
  // own="*" rule lets the keyring daemon claim org.freedesktop.secrets.
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" +
         dir.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// The first line the descriptor gives within `limit`; empty when none came.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd ready{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which alone decides when
    // to give up.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    auto got = ::read(fd, chunk, sizeof chunk);
    // The end of the stream before a newline, as when the daemon exits early, gives an empty
    // result even if part of a line had come.
    if (got <= 0) return {};
    line.append(chunk, static_cast<std::size_t>(got));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

SessionBus::SessionBus(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  write_file(dir / "bus.conf", bus_config(dir));
  util::process::Options options;
  // --print-address=1 writes the address to standard output, the one stream that is piped.
  // --nofork keeps the daemon in the spawned process, so killing the child ends the bus itself.
  options.argv = {"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--print-address=1", "--nofork"};
  options.stdout_mode = util::process::Output::Pipe;
  options.stderr_mode = util::process::Output::Discard;
  options.kill_on_drop = true;
  daemon_ = util::process::Child::spawn(options);
  auto out = daemon_.take_stdout();
  // Blocks until the daemon has printed its address, so clients can connect as soon as the
  // constructor returns. After 20 seconds without a line the address stays empty.
  address_ = read_line(out.get(), 20s);
}

SessionBus::~SessionBus() {
  daemon_.kill();
  daemon_.wait_for(10s);
}

KeyringHome KeyringHome::below(const std::filesystem::path& root) {
  return {root / "home", root / "share", root / "runtime", root / "config"};
}

Keyring::Keyring(const SessionBus& bus, KeyringHome where, std::string password)
    : bus_(bus), where_(std::move(where)) {
  for (const auto* dir : {&where_.home, &where_.data, &where_.runtime, &where_.config}) {
    std::filesystem::create_directories(*dir);
    // XDG_RUNTIME_DIR is required to be accessible to its owner alone; the other three get the
    // same mode.
    std::filesystem::permissions(*dir, std::filesystem::perms::owner_all);
  }
  // --unlock reads the password from standard input; the daemon's own
  // directory is the only place it is written to.
  const auto password_file = where_.runtime / "keyring-password";
  write_file(password_file, password);
  util::process::Options options;
  // With sh -c the first extra argument is $0, so the path reaches the redirection without being
  // quoted into the script. exec puts the daemon in the shell's place and --foreground keeps it
  // there, so daemon_ refers to the keyring and not to a shell.
  options.argv = {"sh", "-c", "exec gnome-keyring-daemon --unlock --components=secrets --foreground < \"$0\"",
                  password_file.string()};
  options.stdout_mode = util::process::Output::Discard;
  options.stderr_mode = util::process::Output::Discard;
  options.kill_on_drop = true;
  options.env = env();
  daemon_ = util::process::Child::spawn(options);
  // Owning the bus name is the sign that the service is up. On a bus that did not start, this
  // waits the full 30 seconds and leaves ready_ false.
  ready_ = eventually([&] { return bus_name_owned(bus_.address(), "org.freedesktop.secrets"); }, 30s);
  std::error_code ignored;
  // Removed only after the wait, because the shell opens the file at some point after spawn
  // returns.
  std::filesystem::remove(password_file, ignored);
}

Keyring::~Keyring() {
  daemon_.kill();
  daemon_.wait_for(10s);
}

std::vector<std::pair<std::string, std::optional<std::string>>> Keyring::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
          {"HOME", where_.home.string()},
          {"XDG_DATA_HOME", where_.data.string()},
          {"XDG_RUNTIME_DIR", where_.runtime.string()},
          {"XDG_CONFIG_HOME", where_.config.string()},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt}};
}

util::process::Result Keyring::secret_tool(std::vector<std::string> arguments, const std::string& input) const {
  const auto input_file = where_.runtime / "secret-tool-input";
  write_file(input_file, input);
  util::process::Options options;
  // Here "secret-tool" fills $0 and the input path is $1; shift drops it, so "$@" holds just the
  // caller's arguments. {"lookup", "k", "v"} runs as secret-tool lookup k v. The input file has
  // one fixed name per keyring, so calls on the same keyring must not overlap.
  options.argv = {"sh", "-c", "f=$1; shift; exec secret-tool \"$@\" < \"$f\"", "secret-tool", input_file.string()};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.env = env();
  options.timeout = 30s;
  auto result = util::process::run(options);
  std::error_code ignored;
  std::filesystem::remove(input_file, ignored);
  return result;
}

bool bus_name_owned(const std::string& address, const std::string& name) {
  if (address.empty()) return false;
  util::process::Options options;
  // The question goes to the bus daemon itself, so it gets an answer even when nobody owns the
  // name.
  options.argv = {"dbus-send",   "--bus=" + address,   "--print-reply=literal", "--dest=org.freedesktop.DBus",
                  "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name};
  options.timeout = 10s;
  auto result = util::process::run(options);
  return result.success() && result.out.find("true") != std::string::npos;
}

std::vector<std::string> files_holding(const std::filesystem::path& root, const std::string& text) {
  std::vector<std::string> found;
  std::error_code error;
  // An error while walking ends the search with what was found so far; a missing root gives an
  // empty list.
  for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

}  // namespace quillmarsh::test
