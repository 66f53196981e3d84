// Which image records of every library are of one media type: a typed
// collection holds only those. Computed afresh on each call, over every
// directory database of every mounted library; nothing is cached, since a
// file added, discarded or gone changes the answer and nothing here hears of
// it.
#pragma once

#include "services/context.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::collections {

inline constexpr std::array<std::string_view, 6> IMAGE_EXTENSIONS = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
inline constexpr std::array<std::string_view, 5> VIDEO_EXTENSIONS = {".webm", ".mp4", ".mov", ".avi", ".mkv"};

// "video" chooses the video table; any other text the image table.
std::span<const std::string_view> extensions_for(std::string_view media_type);

// The type's extensions as an SQL list: 'png','jpg',... (no dots, no blanks).
std::string extension_list_sql(std::string_view media_type);

// The statement run on each directory database: the ids of images with at
// least one file of the type that is neither missing nor discarded.
std::string allowlist_sql(std::string_view media_type);

// Loaded on every request that filters by type, over every record of every
// library: kept as one sorted id list per directory, which costs a copy of
// the ids and a sort, where a set of (library, directory, id) keys cost a
// hashed and allocated key per record.
struct MediaTypeAllowlist {
  // The allowed image ids of each directory database (sorted, distinct), by
  // library uuid and directory id.
  std::map<std::string, std::map<std::int64_t, std::vector<std::int64_t>>, std::less<>> libraries;
  // The primary library's uuid: a member stored as "primary" names it.
  std::string primary_uuid;

  // Rows written by other versions name the primary library "primary";
  // it is the same library as its uuid.
  bool contains_member(std::string_view library_id, std::int64_t directory_id, std::int64_t image_id) const;
  // Whether some directory of some library allows the id: the test of a
  // member stored by bare id.
  bool contains_image(std::int64_t image_id) const;
  // The number of allowed records.
  std::size_t size() const;
};

// A directory database that cannot be opened, give a connection or run
// the statement is left out with one warning naming its library and
// directory: its records then count as not of the type. Blocking.
MediaTypeAllowlist load_media_type_allowlist(const ServiceContext& context, std::string_view media_type);

}  // namespace quillmarsh::services::collections
