// The settings document of one data directory (settings.json), and its only
// owner in the process: every reader and writer goes through one store.
//
// The store reads the file once when it is made, and again only when it
// writes (or is told to reload); readers get the cached document and typed
// sections without touching the disk, so a request may consult the settings
// at no cost. Every section is read with the program's defaults: a missing
// member, or one of the wrong JSON type, reads as the default.
//
// A file that exists but cannot be read as a JSON object leaves the store
// "unreadable": readers get the defaults, and every write refuses with the
// reading's error (config::SettingsFileError), so what the user set there is
// never replaced. Writes take the process-wide settings_file_lock(), start
// from the file as it is now (a change made beside the program is kept),
// write atomically and owner-only (0600), and then tell every subscriber.
#pragma once

#include "config/settings_file.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace quillmarsh::config {

// The `network` section as the server uses it. Each member keeps its
// default unless the document holds the member with the type named.
struct NetworkSettings {
  // Listen on every IPv4 interface rather than loopback only: JSON true.
  bool local_network_enabled = false;
  // Let authenticated local-network clients into the host-only areas (settings,
  // network, users): JSON true.
  bool allow_settings_local_network = false;
  // The port a restart binds: a JSON integer from 1 to 65535; nothing keeps
  // the port the program started with.
  std::optional<std::uint16_t> local_port;
  // Time limits of reading a request: positive JSON integers, cut to a day.
  std::int64_t header_timeout_seconds = 30;
  std::int64_t body_timeout_seconds = 60;
  std::int64_t keep_alive_timeout_seconds = 75;
  // Open connections per peer address other than loopback: a positive JSON integer.
  std::size_t max_connections_per_peer = 64;
};

// The `family_mode` section.
struct FamilyModeSettings {
  // JSON true.
  bool enabled = false;
  // Off only for JSON false; any other value counts as absent.
  bool auto_lock_on_start = true;
};

// The program's default document: its nine sections with every key's
// default, integers as integers and fractions as floating point. Built anew
// on each call.
nlohmann::json default_settings_document();

// `overlay` laid over `base`: two objects merge member by member (recursively);
// any other pairing gives `overlay` unchanged (arrays are replaced whole).
nlohmann::json merge_settings(const nlohmann::json& base, const nlohmann::json& overlay);

// A write that would leave the document larger than
// MAX_SETTINGS_DOCUMENT_BYTES (settings_schema.h) and larger than it was.
class SettingsTooLarge : public std::runtime_error {
 public:
  SettingsTooLarge();
};

class SettingsStore {
 public:
  // Called with the new document after each change; see subscribe().
  using Listener = std::function<void(const nlohmann::json& document)>;

  // Keeps a listener subscribed while it lives (movable, not copyable). Once
  // it is gone (or reset), its listener is not running and never runs again.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();
    void reset();

   private:
    friend class SettingsStore;
    struct Listeners;
    Subscription(std::weak_ptr<Listeners> listeners, std::uint64_t id);
    std::weak_ptr<Listeners> listeners_;
    std::uint64_t id_ = 0;
  };

  // The store of `data_dir`/settings.json, read now. Never fails: a file
  // that cannot be read leaves the store unreadable.
  explicit SettingsStore(std::filesystem::path data_dir);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // --- Readers: from the cache, never failing ---------------------------------

  // The document as stored: an empty object when there is no file or it is unreadable.
  nlohmann::json document() const;
  // Whether the last reading found a file it could not read as a JSON object.
  bool unreadable() const;
  // The section's default (an empty object when there is none) merged with
  // the stored section (an empty object when the document lacks it).
  nlohmann::json section(std::string_view name) const;
  NetworkSettings network() const;
  FamilyModeSettings family_mode() const;

  // The document as a writer must see it: nothing when there is no file;
  // rethrows the reading's error (config::SettingsFileError) when the store
  // is unreadable.
  std::optional<nlohmann::json> stored() const;

  // --- Writers -------------------------------------------------------------------

  // Reads the file afresh under the writer lock and hands its document (an
  // empty object when there is none) to `change`. When the document differs
  // afterwards it is written, becomes what readers see, and every subscriber
  // is called; otherwise nothing is written. Returns whether it wrote.
  // Throws config::SettingsFileError when the file cannot be read as a JSON
  // object (nothing is written and the cache stays as it was),
  // SettingsTooLarge when the document would grow past its bound (nothing is
  // written), the writer's error when the write fails, and whatever `change`
  // throws. Only the new document is kept; after a large one is replaced the
  // freed memory goes back to the system.
  bool update(const std::function<void(nlohmann::json& document)>& change);

  // Reads the file again, for the moments the user expects settings edited
  // beside the program to apply (a restart of the server). Subscribers are
  // called when what readers see has changed. Never fails.
  void reload();

  // `listener` is called after every change, on the writer's thread with the
  // writer lock held: it may read the store, but must not write settings,
  // subscribe or end a subscription.
  [[nodiscard]] Subscription subscribe(Listener listener);

  // How many times this store has read its file (tests: readers must not).
  std::uint64_t file_reads() const { return file_reads_.load(); }

 private:
  struct Snapshot;

  // Reads the file; the caller holds settings_file_lock().
  std::shared_ptr<const Snapshot> read_file();
  std::shared_ptr<const Snapshot> current() const;
  // Replaces the cache; the caller holds settings_file_lock().
  void publish(std::shared_ptr<const Snapshot> next);

  std::filesystem::path file_;
  mutable std::mutex cache_mutex_;
  std::shared_ptr<const Snapshot> cache_;
  std::shared_ptr<Subscription::Listeners> listeners_;
  std::atomic<std::uint64_t> file_reads_{0};
};

}  // namespace quillmarsh::config
