/*
 * Reads and changes the stored settings through the settings store and shapes them for answers.
 * Section updates go through write_settings_file, which runs the caller's edit inside the store's
 * update and turns the store's exceptions into HTTP errors. Defaults are merged in only on the way
 * out, so an update does not write them to the file. The public views work on copies and leave the
 * stored document untouched.
 */
#include "routes/settings/document.h"

#include "config/settings_schema.h"

#include <string>
#include <system_error>

namespace quillmarsh::routes::settings {

using nlohmann::json;
using server::AppError;

namespace {

constexpr const char* LEGACY_SECRET = "jwt_secret";

json section_of(const json& document, const std::string& name) {
  if (document.is_object()) {
    auto found = document.find(name);
    if (found != document.end()) return *found;
  }
  return json::object();
}

}  // namespace

json default_settings() { return config::default_settings_document(); }

json read_settings_file(const config::SettingsStore& store) { return store.document(); }

json settings_with_defaults(const json& stored) { return merge_settings(default_settings(), stored); }

json load_settings_section(const config::SettingsStore& store, std::string_view section) {
  return store.section(section);
}

void write_settings_file(config::SettingsStore& store, const std::function<void(json&)>& change) {
  try {
    store.update([&](json& document) {
      change(document);
      // Erased after the caller's edit, so the key is gone from the result even if the edit put it
      // there.
      document.erase(LEGACY_SECRET);
    });
  } catch (const config::SettingsFileError&) {
    throw AppError::internal(std::string(NOT_AN_OBJECT));
  } catch (const config::SettingsTooLarge&) {
    throw server::RequestRejection(settings_too_large());
  } catch (const std::system_error& error) {
    // Only the error code's message is passed on; what() may carry further context, which stays
    // out of the answer.
    throw AppError::internal("IO error: " + error.code().message());
  }
}

server::Response settings_too_large() {
  return server::Response::json({{"detail", config::SETTINGS_TOO_LARGE}}, server::http::status::payload_too_large);
}

json update_settings_section(config::SettingsStore& store, std::string_view section, const json& patch) {
  const std::string name(section);
  const json checked = config::checked_section_patch(section, patch);
  json merged;
  write_settings_file(store, [&](json& document) {
    // Merged from the document as it stands inside the update, so members that the patch does not
    // name keep their stored values. The result is kept outside the lambda for the return value
    // below.
    merged = merge_settings(section_of(document, name), checked);
    document[name] = merged;
  });
  return merge_settings(section_of(default_settings(), name), merged);
}

bool has_pin(const json& family_section) {
  if (!family_section.is_object()) return false;
  auto found = family_section.find("pin_hash");
  return found != family_section.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

json public_family_section(json section) {
  if (!section.is_object()) return section;
  const bool pin = has_pin(section);
  // The member is written even when the section had none, so readers find either "set" or null.
  // Applying this twice changes nothing, since "set" itself counts as a PIN and null does not.
  section["pin_hash"] = pin ? json("set") : json(nullptr);
  return section;
}

json public_view(json document) {
  if (!document.is_object()) return document;
  document.erase(LEGACY_SECRET);
  auto family = document.find("family_mode");
  if (family != document.end()) *family = public_family_section(std::move(*family));
  return document;
}

}  // namespace quillmarsh::routes::settings
