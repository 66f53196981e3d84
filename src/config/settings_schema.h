// What a settings route may store: the known members of each section of the
// settings document with their JSON types and ranges, the members the program
// writes itself, and the bounds of the saved searches and of the document.
//
// A write through the settings routes passes these checks before anything is
// stored, so the document holds only what the program can read back, and a
// writer on the local network cannot grow it without bound or change the
// library's identity. A check that fails throws util::DomainError Invalid
// (400) with a text that names the member (clipped for echo); nothing is
// stored then.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace quillmarsh::config {

// The largest settings document (as written, pretty-printed) a write may leave
// behind: one that would be larger is refused with "Settings are too large"
// (SettingsTooLarge, settings_store.h) unless it shrinks what is stored.
inline constexpr std::size_t MAX_SETTINGS_DOCUMENT_BYTES = 1024 * 1024;
inline constexpr std::string_view SETTINGS_TOO_LARGE = "Settings are too large";

// Saved searches: how many the document keeps, and how large one may be
// (compact JSON of the whole record).
inline constexpr std::size_t MAX_SAVED_SEARCHES = 200;
inline constexpr std::size_t MAX_SAVED_SEARCH_BYTES = 16 * 1024;

// Whether `key` is a top-level member the program writes itself and no
// settings route may (`library_uuid`, the library's identity, and the legacy
// `jwt_secret`).
bool program_owned_member(std::string_view key);

// The refusal of a write that names a program-owned member: "<key> cannot be changed".
[[noreturn]] void refuse_program_owned(std::string_view key);

// Whether the document has a section of this name.
bool known_section(std::string_view section);

// A patch of one section (a JSON object) as it will be merged into the stored
// section: every member must be one the section knows, of its type and within
// its range; numbers the program clamps (the auto-advance delay to 1-30 s,
// the frame rate to 15-144, fractions to 0-1) come back clamped. Throws
// DomainError Invalid "<what> must be an object" for anything but an object,
// "Unknown setting: <section>.<key>" for an unknown member, and "<key> must
// be ..." for a wrong type or a value out of range.
nlohmann::json checked_section_patch(std::string_view section, nlohmann::json patch);

// A patch of the whole document (POST /api/settings): an object of known
// sections, each checked as above, the saved searches as below. Program-owned
// members are refused ("<key> cannot be changed"); `family_mode` is left out
// (it changes only through its own route, which checks the PIN).
nlohmann::json checked_document_patch(nlohmann::json patch);

// The saved searches as they are to be stored: an array of at most
// MAX_SAVED_SEARCHES objects of at most MAX_SAVED_SEARCH_BYTES each.
// Throws DomainError Invalid "Too many saved searches (at most 200)" or
// "Saved search is too large (at most 16 KiB)".
void check_saved_searches(const nlohmann::json& searches);
// One saved search record, before it is added.
void check_saved_search(const nlohmann::json& search);

}  // namespace quillmarsh::config
