// The relay target of /remote, set by the desktop page and read per request.
// Held in memory only: every start of the program begins without one.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace quillmarsh::server {

struct RemoteProxyConfig {
  std::string url;                     // primary base URL, used as a plain text prefix
  std::optional<std::string> fallback_url;  // tried only when the primary cannot be reached
  std::optional<std::string> token;    // sent upstream as a bearer credential; never logged

  bool operator==(const RemoteProxyConfig&) const = default;
};

// The lock is only ever held to copy or replace the three texts, never
// across network work, so a plain reader-writer mutex never stalls the
// async runtime for long.
struct RemoteProxySlot {
  mutable std::shared_mutex mutex;
  std::optional<RemoteProxyConfig> config;

  // A copy of the current configuration (nothing when none is set).
  std::optional<RemoteProxyConfig> snapshot() const {
    std::shared_lock lock(mutex);
    return config;
  }
};

}  // namespace quillmarsh::server
