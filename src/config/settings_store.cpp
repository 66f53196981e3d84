#include "config/settings_store.h"

#include "config/settings_schema.h"
#include "util/private_file.h"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::config {

// What one reading of the file gave, with the typed sections worked out
// once, so a reader pays for a copy and nothing else.
struct SettingsStore::Snapshot {
  // Always an object: empty when there is no file or it is unreadable.
  nlohmann::json document = nlohmann::json::object();
  bool exists = false;
  // Why the file could not be read as a JSON object.
  std::exception_ptr error;
  NetworkSettings network;
  FamilyModeSettings family_mode;
};

struct SettingsStore::Subscription::Listeners {
  // Held while listeners run, so ending a subscription waits for a running call.
  std::mutex mutex;
  std::map<std::uint64_t, Listener> by_id;
  std::uint64_t next_id = 1;
};

namespace {

// Replacing a document at least this large gives the freed memory back. An
// ordinary document is a few KiB; saved searches make one larger, and a
// document shrinking from its bound frees much of its memory in the writes
// below a quarter of a megabyte, so the bound sits well under that.
constexpr std::size_t RETURN_MEMORY_AFTER_BYTES = 32 * 1024;

// Blocks of 128 KiB and more get mappings of their own, and the threads'
// heaps are shrunk once 128 KiB is free at their top. malloc otherwise raises
// both limits to the largest block freed: after one document of a megabyte
// (its text, the file read, a list answer) the next ones come from the
// blocking threads' heaps, each of which then keeps megabytes resident that
// malloc_trim does not hand back.
void keep_large_blocks_mapped() {
  static const bool done = [] {
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    return true;
  }();
  (void)done;
}

// The longest time limit a setting may ask for; longer ones are cut to it.
constexpr std::int64_t LONGEST_LIMIT_SECONDS = 24 * 3600;

bool is_true(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// A member that is a positive JSON integer.
std::optional<std::int64_t> positive_integer(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value == 0) return std::nullopt;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
  }
  const auto value = found->get<std::int64_t>();
  if (value <= 0) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> port_number(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  const auto value = found->get<std::int64_t>();
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

NetworkSettings network_settings(const nlohmann::json& document) {
  NetworkSettings settings;
  auto network = document.find("network");
  if (network == document.end() || !network->is_object()) return settings;
  settings.local_network_enabled = is_true(*network, "local_network_enabled");
  settings.allow_settings_local_network = is_true(*network, "allow_settings_local_network");
  settings.local_port = port_number(*network, "local_port");
  auto seconds = [&](const char* name, std::int64_t& slot) {
    if (auto value = positive_integer(*network, name)) slot = std::min(*value, LONGEST_LIMIT_SECONDS);
  };
  seconds("header_timeout_seconds", settings.header_timeout_seconds);
  seconds("body_timeout_seconds", settings.body_timeout_seconds);
  seconds("keep_alive_timeout_seconds", settings.keep_alive_timeout_seconds);
  if (auto value = positive_integer(*network, "max_connections_per_peer"))
    settings.max_connections_per_peer = static_cast<std::size_t>(*value);
  return settings;
}

FamilyModeSettings family_mode_settings(const nlohmann::json& document) {
  FamilyModeSettings settings;
  auto family = document.find("family_mode");
  if (family == document.end() || !family->is_object()) return settings;
  settings.enabled = is_true(*family, "enabled");
  auto auto_lock = family->find("auto_lock_on_start");
  settings.auto_lock_on_start = auto_lock == family->end() || !auto_lock->is_boolean() || auto_lock->get<bool>();
  return settings;
}

}  // namespace

nlohmann::json default_settings_document() {
  using nlohmann::json;
  return {
      {"age_detection", {{"enabled", false}}},
      {"auto_tagger",
       {{"character_threshold", 0.75}, {"device", "auto"}, {"general_threshold", 0.35}, {"model", "vit-v3"}}},
      {"cast", {{"enabled", true}}},
      {"family_mode", {{"auto_lock_on_start", true}, {"enabled", false}, {"pin_hash", nullptr}}},
      {"network",
       {
           {"allow_settings_local_network", false},
           {"auth_required_level", "local_network"},
           {"local_network_enabled", false},
           {"local_port", 8790},
           {"public_network_enabled", false},
           {"public_port", 8791},
           {"upnp_enabled", false},
       }},
      {"saved_searches", json::array()},
      {"svp",
       {
           {"artifact_masking", 100},
           {"custom_analyse", nullptr},
           {"custom_smooth", nullptr},
           {"custom_super", nullptr},
           {"enabled", false},
           {"frame_interpolation", 2},
           {"preset", "balanced"},
           {"shader", 23},
           {"target_fps", 60},
           {"use_nvof", true},
       }},
      {"video_playback",
       {
           {"auto_advance_delay", 5},
           {"auto_advance_enabled", false},
           {"desktop_player_mode", "react"},
           {"native_video_diagnostics", false},
           {"native_video_force_copy", false},
       }},
      {"whisper",
       {
           {"auto_generate", false},
           {"beam_size", 8},
           {"cache_subtitles", true},
           {"chunk_duration", 30},
           {"compute_type", "auto"},
           {"device", "auto"},
           {"enabled", false},
           {"language", "ja"},
           {"model_size", "medium"},
           {"subtitle_bg_opacity", 0.75},
           {"subtitle_color", "#ffffff"},
           {"subtitle_font", "Trebuchet MS"},
           {"subtitle_font_size", 1.3},
           {"subtitle_outline_color", "#000000"},
           {"subtitle_style", "outline"},
           {"suppress_nst", true},
           {"task", "translate"},
           {"vad_filter", true},
       }},
  };
}

nlohmann::json merge_settings(const nlohmann::json& base, const nlohmann::json& overlay) {
  if (!base.is_object() || !overlay.is_object()) return overlay;
  nlohmann::json merged = base;
  for (const auto& [key, value] : overlay.items()) {
    auto existing = merged.find(key);
    merged[key] = existing == merged.end() ? value : merge_settings(*existing, value);
  }
  return merged;
}

SettingsTooLarge::SettingsTooLarge() : std::runtime_error(std::string(SETTINGS_TOO_LARGE)) {}

// --- Subscription ------------------------------------------------------------------

SettingsStore::Subscription::Subscription(std::weak_ptr<Listeners> listeners, std::uint64_t id)
    : listeners_(std::move(listeners)), id_(id) {}

SettingsStore::Subscription::Subscription(Subscription&& other) noexcept
    : listeners_(std::move(other.listeners_)), id_(std::exchange(other.id_, 0)) {}

SettingsStore::Subscription& SettingsStore::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    listeners_ = std::move(other.listeners_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

SettingsStore::Subscription::~Subscription() { reset(); }

void SettingsStore::Subscription::reset() {
  if (auto listeners = listeners_.lock()) {
    std::lock_guard lock(listeners->mutex);
    listeners->by_id.erase(id_);
  }
  listeners_.reset();
  id_ = 0;
}

// --- SettingsStore -----------------------------------------------------------------

SettingsStore::SettingsStore(std::filesystem::path data_dir)
    : file_(std::move(data_dir) / "settings.json"), listeners_(std::make_shared<Subscription::Listeners>()) {
  keep_large_blocks_mapped();
  std::lock_guard lock(settings_file_lock());
  cache_ = read_file();
}

SettingsStore::~SettingsStore() = default;

std::shared_ptr<const SettingsStore::Snapshot> SettingsStore::read_file() {
  ++file_reads_;
  auto snapshot = std::make_shared<Snapshot>();
  try {
    auto document = read_settings_object(file_);
    if (document) {
      snapshot->exists = true;
      snapshot->document = std::move(*document);
    }
  } catch (...) {
    snapshot->exists = true;
    snapshot->error = std::current_exception();
    return snapshot;
  }
  snapshot->network = network_settings(snapshot->document);
  snapshot->family_mode = family_mode_settings(snapshot->document);
  return snapshot;
}

std::shared_ptr<const SettingsStore::Snapshot> SettingsStore::current() const {
  std::lock_guard lock(cache_mutex_);
  return cache_;
}

void SettingsStore::publish(std::shared_ptr<const Snapshot> next) {
  {
    std::lock_guard lock(cache_mutex_);
    cache_ = next;
  }
  std::lock_guard lock(listeners_->mutex);
  for (const auto& [id, listener] : listeners_->by_id) listener(next->document);
}

nlohmann::json SettingsStore::document() const { return current()->document; }

bool SettingsStore::unreadable() const { return current()->error != nullptr; }

nlohmann::json SettingsStore::section(std::string_view name) const {
  const auto snapshot = current();
  const auto defaults = default_settings_document();
  const std::string key(name);
  auto default_part = defaults.contains(key) ? defaults.at(key) : nlohmann::json::object();
  auto stored_part = snapshot->document.contains(key) ? snapshot->document.at(key) : nlohmann::json::object();
  return merge_settings(default_part, stored_part);
}

NetworkSettings SettingsStore::network() const {
  std::lock_guard lock(cache_mutex_);
  return cache_->network;
}

FamilyModeSettings SettingsStore::family_mode() const {
  std::lock_guard lock(cache_mutex_);
  return cache_->family_mode;
}

std::optional<nlohmann::json> SettingsStore::stored() const {
  const auto snapshot = current();
  if (snapshot->error) std::rethrow_exception(snapshot->error);
  if (!snapshot->exists) return std::nullopt;
  return snapshot->document;
}

bool SettingsStore::update(const std::function<void(nlohmann::json& document)>& change) {
  std::lock_guard lock(settings_file_lock());
  ++file_reads_;
  const auto found = read_settings_object(file_);
  nlohmann::json document = found.value_or(nlohmann::json::object());
  change(document);
  // Readers rely on an object; a writer that breaks that is a bug, not a setting.
  if (!document.is_object()) throw std::logic_error("settings document is not a JSON object");
  if (found && document == *found) return false;
  if (!found && document == nlohmann::json::object()) return false;
  // Measured as written; a write that shrinks a document already past the
  // bound (one made beside the program) is let through, so it can be cut down.
  const std::string text = settings_document_text(document);
  const std::size_t stored_bytes = found ? settings_document_text(*found).size() : 0;
  if (text.size() > MAX_SETTINGS_DOCUMENT_BYTES && text.size() > stored_bytes) throw SettingsTooLarge();
  util::write_owner_only_file_atomic(file_, text);

  auto next = std::make_shared<Snapshot>();
  next->exists = true;
  next->network = network_settings(document);
  next->family_mode = family_mode_settings(document);
  next->document = std::move(document);
  publish(std::move(next));
  // The old document's nodes are freed by now (readers hold copies only for a
  // request); many small blocks stay with malloc unless it is told to return them.
  if (stored_bytes >= RETURN_MEMORY_AFTER_BYTES) ::malloc_trim(0);
  return true;
}

void SettingsStore::reload() {
  std::lock_guard lock(settings_file_lock());
  auto next = read_file();
  const auto previous = current();
  const bool same = previous->document == next->document && (previous->error == nullptr) == (next->error == nullptr);
  if (same) {
    std::lock_guard cache_lock(cache_mutex_);
    cache_ = std::move(next);
    return;
  }
  publish(std::move(next));
}

SettingsStore::Subscription SettingsStore::subscribe(Listener listener) {
  std::lock_guard lock(listeners_->mutex);
  const auto id = listeners_->next_id++;
  listeners_->by_id.emplace(id, std::move(listener));
  return Subscription(listeners_, id);
}

}  // namespace quillmarsh::config
