/*
 * Reads and changes the network section of the settings, works out the URLs under which other
 * devices reach this server, and tests whether a TCP port can be listened on. Changes go through
 * the settings store in a single update, with defaults laid under the stored members, and failures
 * there are turned into DomainError. The two address answers combine the settings with the
 * outbound lookup and the collected local addresses; the port test uses neither.
 */
#include "services/network/network_settings.h"

#include "config/settings_file.h"
#include "config/settings_store.h"
#include "services/network/settings.h"
#include "util/domain_error.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillmarsh::services::network {

namespace {

// A missing key or a value of another type counts as false, so the text "true" does not switch a
// feature on and a hand-edited file does not throw here.
bool is_true(const nlohmann::json& settings, const char* key) {
  const auto found = settings.find(key);
  return found != settings.end() && found->is_boolean() && found->get<bool>();
}

// The match is exact and case-sensitive: "public" passes, "Public" does not.
bool known_auth_level(const std::string& level) {
  for (const char* known : AUTH_REQUIRED_LEVELS)
    if (level == known) return true;
  return false;
}

// Gives "none, public, local_network, always"; the separator goes before each name but the first.
std::string auth_levels_listed() {
  std::string listed;
  for (const char* known : AUTH_REQUIRED_LEVELS) {
    if (!listed.empty()) listed += ", ";
    listed += known;
  }
  return listed;
}

// The section of `document` over the seven defaults, member by member.
nlohmann::json section_of(const nlohmann::json& document) {
  auto section = config::default_settings_document().at("network");
  const auto stored = document.find("network");
  // Stored members win over the defaults, and members the defaults do not know are kept. A section
  // that is not an object is passed over, so the defaults stand alone.
  if (stored != document.end() && stored->is_object())
    for (const auto& [key, value] : stored->items()) section[key] = value;
  return section;
}

// Why a settings file that the store could not read as an object failed:
// a file the system cannot read (a directory, no permission) is an I/O
// failure; one that reads but is not a JSON object is the user's document,
// which is left alone.
util::DomainError unreadable_settings_error(const std::filesystem::path& file) {
  util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return util::DomainError::internal("IO error: " + os_error_text(errno));
  // On Linux a directory opens read-only without error and fails only at read(), so one byte is
  // read to tell it apart. An empty file returns 0, not an error, and so ends up as "not a JSON
  // object".
  char byte = 0;
  if (::read(fd.get(), &byte, 1) < 0) return util::DomainError::internal("IO error: " + os_error_text(errno));
  return util::DomainError::internal("Settings file is not a JSON object");
}

}  // namespace

// On Linux, error 98 gives "Address already in use (os error 98)".
std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

nlohmann::json network_overview(const config::SettingsStore& store, const OutboundLookup& outbound,
                                std::uint16_t running_port) {
  auto settings = load_network_settings(store);
  const auto local_ip = outbound();
  const auto all_local_ips = collect_local_ips(local_ip);

  nlohmann::json local_url = nullptr;
  // Without an outbound address, or with local networking off or not stored as a boolean,
  // local_url stays null.
  if (local_ip && is_true(settings, "local_network_enabled")) {
    // The stored port as stored (any integer from zero up), else the running one.
    std::uint64_t port = running_port;
    const auto stored = settings.find("local_port");
    if (stored != settings.end()) {
      // The JSON library keeps signed and unsigned integers as separate types, so both are
      // accepted. With 8080 running, a stored 9000 gives 9000, while a stored -1, 80.5 or "9000"
      // leaves 8080.
      if (stored->is_number_unsigned())
        port = stored->get<std::uint64_t>();
      else if (stored->is_number_integer() && stored->get<std::int64_t>() >= 0)
        port = static_cast<std::uint64_t>(stored->get<std::int64_t>());
    }
    local_url = host_url(*local_ip, port);
  }
  nlohmann::json upnp_status = nullptr;
  if (is_true(settings, "upnp_enabled")) upnp_status = {{"external_ip", nullptr}, {"gateway_found", false}};

  // settings is moved into the answer here, so everything that reads it has to come before.
  return {
      {"all_local_ips", all_local_ips},
      {"local_ip", local_ip ? nlohmann::json(*local_ip) : nlohmann::json(nullptr)},
      {"local_url", std::move(local_url)},
      {"public_url", nullptr},
      {"settings", std::move(settings)},
      {"upnp_status", std::move(upnp_status)},
  };
}

nlohmann::json update_network_settings(config::SettingsStore& store, const NetworkConfigUpdate& update) {
  // Checked before the store is touched, so a refused level also stops the other members of the
  // same update.
  if (update.auth_required_level && !known_auth_level(*update.auth_required_level))
    throw util::DomainError::invalid("Invalid auth_required_level: " + *update.auth_required_level +
                                     ". Must be one of: " + auth_levels_listed());

  nlohmann::json written;
  try {
    store.update([&](nlohmann::json& document) {
      // The section as the file holds it now, under the writer lock, so a
      // change made meanwhile by another writer is not lost.
      auto current = section_of(document);
      if (update.local_network_enabled) current["local_network_enabled"] = *update.local_network_enabled;
      if (update.public_network_enabled) current["public_network_enabled"] = *update.public_network_enabled;
      if (update.local_port) current["local_port"] = *update.local_port;
      if (update.public_port) current["public_port"] = *update.public_port;
      if (update.auth_required_level) current["auth_required_level"] = *update.auth_required_level;
      if (update.upnp_enabled) current["upnp_enabled"] = *update.upnp_enabled;
      if (update.allow_settings_local_network)
        current["allow_settings_local_network"] = *update.allow_settings_local_network;
      // Copied first and moved on the next line; the other way round, the document would receive a
      // moved-from value. written then holds exactly the section put into the document.
      document["network"] = current;
      written = std::move(current);
    });
  } catch (const config::SettingsFileError&) {
    // The file is opened again to choose the message, so the answer reflects its state after the
    // failure.
    throw unreadable_settings_error(store.file());
  } catch (const std::system_error& error) {
    throw util::DomainError::internal("IO error: " + os_error_text(error.code().value()));
  }
  return {{"restart_required", true}, {"settings", std::move(written)}, {"success", true}};
}

nlohmann::json network_addresses(const config::SettingsStore& store, const OutboundLookup& outbound,
                                 const std::string& server_id, std::uint16_t running_port) {
  const auto addresses = collect_local_ips(outbound());
  const auto settings = load_network_settings(store);

  nlohmann::json local_url = nullptr;
  // This URL carries the running port even when another local_port is stored, unlike the one in
  // network_overview(). The lookup is made again here, so it may differ from the address collected
  // above.
  if (is_true(settings, "local_network_enabled"))
    if (const auto address = outbound()) local_url = host_url(*address, running_port);
  nlohmann::json tailscale_url = nullptr;
  // Does not depend on local_network_enabled: an overlay address gives a URL even while local_url
  // is null.
  if (const auto overlay = first_overlay_address(addresses)) tailscale_url = host_url(*overlay, running_port);

  return {
      {"local_url", std::move(local_url)},
      {"server_id", server_id},
      {"server_port", running_port},
      {"tailscale_url", std::move(tailscale_url)},
  };
}

nlohmann::json test_port(std::uint16_t port) {
  // errno is copied into the argument at each call below, before the socket is closed on return,
  // so closing it cannot change the reported error.
  const auto answer = [port](const std::optional<int>& error_number) {
    return nlohmann::json{
        {"available", !error_number},
        {"error", error_number ? nlohmann::json(os_error_text(*error_number)) : nlohmann::json(nullptr)},
        {"port", port},
    };
  };
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return answer(errno);
  const int reuse = 1;
  // Has to come before bind(), which is where address reuse takes effect.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return answer(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 asks the system to pick a free port, so testing 0 reports it as available.
  address.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return answer(errno);
  // On Linux, two sockets with address reuse may both be bound to one port while neither listens,
  // so a successful bind() is not enough. The socket closes on return, which frees the port again.
  if (::listen(fd.get(), 128) != 0) return answer(errno);
  return answer(std::nullopt);
}

}  // namespace quillmarsh::services::network
