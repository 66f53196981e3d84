// A desktop's Secret Service for tests: a private session bus (which
// activates nothing, so a bus without a keyring stays without one) and the
// real gnome-keyring-daemon on it, unlocked, keeping its files in a
// directory of the test's. Both are killed by pid when the test ends.
#pragma once

#include "util/process.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::test {

class SessionBus {
 public:
  // The bus's socket and configuration go into `dir`.
  explicit SessionBus(const std::filesystem::path& dir);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // What DBUS_SESSION_BUS_ADDRESS names; empty when the bus did not start.
  const std::string& address() const { return address_; }

 private:
  util::process::Child daemon_;
  std::string address_;
};

// Where a keyring keeps its files: HOME, XDG_DATA_HOME (the keyring files
// under keyrings/), XDG_RUNTIME_DIR (its control socket), XDG_CONFIG_HOME.
struct KeyringHome {
  std::filesystem::path home, data, runtime, config;
  // All four below one directory.
  static KeyringHome below(const std::filesystem::path& root);
};

class Keyring {
 public:
  // The login keyring under `where`, created (or opened) with `password` and
  // unlocked; waits until the Secret Service answers on `bus`.
  Keyring(const SessionBus& bus, KeyringHome where, std::string password = "keyring test password");
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // Whether the daemon took the Secret Service's name on the bus.
  bool ready() const { return ready_; }
  // secret-tool with `arguments`, `input` on its standard input, on this bus.
  util::process::Result secret_tool(std::vector<std::string> arguments, const std::string& input = "") const;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> env() const;

  const SessionBus& bus_;
  KeyringHome where_;
  util::process::Child daemon_;
  bool ready_ = false;
};

// Whether a name is owned on the bus at `address`, asked with dbus-send.
bool bus_name_owned(const std::string& address, const std::string& name);

// Regular files below `root` whose bytes hold `text`.
std::vector<std::string> files_holding(const std::filesystem::path& root, const std::string& text);

}  // namespace quillmarsh::test
