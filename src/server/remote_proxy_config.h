// The relay target of /remote, set by the desktop page and read per request.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>

namespace quillmarsh::server {

struct RemoteProxyConfig {
  std::string url;
  std::optional<std::string> fallback_url;
  std::optional<std::string> token;  // never logged
};

struct RemoteProxySlot {
  mutable std::shared_mutex mutex;
  std::optional<RemoteProxyConfig> config;
};

}  // namespace quillmarsh::server
