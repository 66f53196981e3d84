// The credentials of the servers the page has paired with: one JSON object
// that the page shapes as it likes, kept only in the desktop's secret store
// (the Secret Service, through libsecret) and never in a file, with a copy in
// memory. The keyring may show an unlock prompt and wait for the user, so
// every call here belongs on the blocking pool.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillmarsh::shell {
class StateRegistry;
}

namespace quillmarsh::commands {

// The one entry the object lives in.
class SecretStore {
 public:
  // No Secret Service answers on the session bus; what() is the reason.
  struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // The service answered, but the read or write failed; what() is the reason.
  struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  virtual ~SecretStore() = default;
  // The entry's secret; nothing when there is no entry.
  virtual std::optional<std::string> read() = 0;
  // Creates or replaces the entry.
  virtual void write(const std::string& secret) = 0;
};

// The entry of the desktop's Secret Service: attributes service
// "com.quillmarsh.app" and account "paired-server-credentials", in the
// default collection. Each call opens its own connection to the session bus
// named by the environment at that moment, so a bus that goes away never ends
// the program and a new one is found without a restart.
std::shared_ptr<SecretStore> system_secret_store();

// The program's object: the secret store behind a memory cache. Answers and
// refusals carry the texts the page shows.
class PairedServerCredentials {
 public:
  // A refusal; what() is the text the page receives.
  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  static constexpr std::size_t MAX_MEMBERS = 128;
  static constexpr std::size_t MAX_TEXT_BYTES = 262'144;

  explicit PairedServerCredentials(std::shared_ptr<SecretStore> store = system_secret_store());

  // The stored object ({} when nothing is stored): the cache, else the secret store.
  nlohmann::json load();
  // Replaces the stored object; nothing is written when it equals the cached one.
  void store(const nlohmann::json& credentials);

 private:
  std::optional<nlohmann::json> cached();
  void remember(const nlohmann::json& credentials);

  std::shared_ptr<SecretStore> store_;
  std::mutex mutex_;
  std::optional<nlohmann::json> cache_;
  // A failure while the cache was held leaves it in an unknown state: from
  // then on it counts as empty and is never written again.
  bool cache_broken_ = false;
};

// The program's object, registered with the shell's managed state on first
// use (tests register their own first).
std::shared_ptr<PairedServerCredentials> paired_server_credentials(shell::StateRegistry& registry);

// Equality that also tells integers from floating-point numbers (1 and 1.0
// differ), which nlohmann::json's own == does not.
bool same_json(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace quillmarsh::commands
