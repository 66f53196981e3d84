#include "commands/credential_store.h"

#include "shell/shell.h"

#include <libsecret/secret.h>

#include <string_view>
#include <utility>

namespace quillmarsh::commands {
namespace {

constexpr const char* SERVICE = "com.quillmarsh.app";
constexpr const char* ACCOUNT = "paired-server-credentials";
constexpr const char* LABEL = "Hollowmere paired-server credentials";

// The GError's message (freed here); `fallback` when there is none.
std::string take_message(GError* error, std::string_view fallback) {
  if (!error) return std::string(fallback);
  std::string message = error->message ? error->message : std::string(fallback);
  g_error_free(error);
  return message;
}

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// The entry is found by its two attributes alone, without libsecret's schema
// attribute, so that `secret-tool lookup service … account …` and any other
// Secret Service client see the same entry.
std::unique_ptr<GHashTable, HashTableUnref> entry_attributes() {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, nullptr);
  g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(SERVICE));
  g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(ACCOUNT));
  return std::unique_ptr<GHashTable, HashTableUnref>(table);
}

// The Secret Service on the session bus, opened for one call. libsecret's
// shared service (secret_service_get) lives as long as the process and keeps
// the bus it first found; a service of our own, dropped after each call, lets
// GLib's session connection go too once nothing else holds it, so a bus that
// comes later is found without a restart.
class Session {
 public:
  Session() {
    GError* error = nullptr;
    service_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service_) throw SecretStore::Unavailable(take_message(error, "no Secret Service"));
  }
  ~Session() { g_object_unref(service_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  SecretService* service() const { return service_; }

 private:
  SecretService* service_ = nullptr;
};

class SystemSecretStore final : public SecretStore {
 public:
  std::optional<std::string> read() override {
    Session session;
    auto attributes = entry_attributes();
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_service_lookup_sync(session.service(), nullptr, attributes.get(), nullptr, &error));
    if (error) throw Failure(take_message(error, "lookup failed"));
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes ? bytes : "", bytes ? length : 0);
  }

  void write(const std::string& secret) override {
    Session session;
    auto attributes = entry_attributes();
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* error = nullptr;
    if (!secret_service_store_sync(session.service(), nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT, LABEL,
                                   value.get(), nullptr, &error))
      throw Failure(take_message(error, "the Secret Service refused the secret"));
  }
};

}  // namespace

std::shared_ptr<SecretStore> system_secret_store() { return std::make_shared<SystemSecretStore>(); }

std::shared_ptr<PairedServerCredentials> paired_server_credentials(shell::StateRegistry& registry) {
  if (auto found = registry.get<PairedServerCredentials>()) return found;
  // Two first calls at once: manage() keeps the first, and both use it.
  registry.manage(std::make_shared<PairedServerCredentials>());
  return registry.get<PairedServerCredentials>();
}

bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  using Type = nlohmann::json::value_t;
  auto kind = [](Type type) { return type == Type::number_unsigned ? Type::number_integer : type; };
  if (kind(a.type()) != kind(b.type())) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

PairedServerCredentials::PairedServerCredentials(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

std::optional<nlohmann::json> PairedServerCredentials::cached() {
  std::lock_guard lock(mutex_);
  if (cache_broken_ || !cache_) return std::nullopt;
  try {
    return *cache_;
  } catch (...) {
    cache_broken_ = true;
    cache_.reset();
    throw;
  }
}

void PairedServerCredentials::remember(const nlohmann::json& credentials) {
  std::lock_guard lock(mutex_);
  if (cache_broken_) return;
  try {
    cache_ = credentials;
  } catch (...) {
    cache_broken_ = true;
    cache_.reset();
    throw;
  }
}

nlohmann::json PairedServerCredentials::load() {
  if (auto object = cached()) return std::move(*object);
  std::optional<std::string> secret;
  try {
    secret = store_->read();
  } catch (const SecretStore::Unavailable& e) {
    throw Refused(std::string("OS credential store is unavailable: ") + e.what());
  } catch (const SecretStore::Failure& e) {
    throw Refused(std::string("Could not load OS-protected credentials: ") + e.what());
  }
  nlohmann::json object = nlohmann::json::object();
  if (secret) {
    object = nlohmann::json::parse(*secret, nullptr, false);
    if (object.is_discarded()) throw Refused("OS keyring credentials are corrupt");
  }
  remember(object);
  return object;
}

void PairedServerCredentials::store(const nlohmann::json& credentials) {
  if (!credentials.is_object()) throw Refused("Paired-server credentials must be an object");
  if (credentials.size() > MAX_MEMBERS) throw Refused("Too many paired-server credentials");
  // Object members come out in ascending byte order of their keys at every level (std::map).
  auto text = credentials.dump();
  if (text.size() > MAX_TEXT_BYTES) throw Refused("Paired-server credential store is too large");
  if (auto current = cached(); current && same_json(*current, credentials)) return;
  try {
    store_->write(text);
  } catch (const SecretStore::Unavailable& e) {
    throw Refused(std::string("OS credential store is unavailable: ") + e.what());
  } catch (const SecretStore::Failure& e) {
    throw Refused(std::string("Could not store OS-protected credentials: ") + e.what());
  }
  remember(credentials);
}

}  // namespace quillmarsh::commands
