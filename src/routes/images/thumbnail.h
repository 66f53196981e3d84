// GET /api/images/{image_id}/thumbnail: the small WebP of one content
// version, answered as immutable, and made on the spot (300 pixels) when
// the library has none for it, from the image's first live file that
// curation has not discarded and whose content still matches.
//
// A thumbnail made here is written under a work name in the thumbnails
// folder and renamed into place only while its source still holds the
// content, so readers see no thumbnail or a whole one of the right
// version. Concurrent requests for the same missing thumbnail each make
// their own and all answer 200; no work file is left behind. Content that
// makes no thumbnail is remembered (importer/thumbnails.h), and answered at
// once, without decoding it again, until the file changes.
#pragma once

#include "server/http.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::routes::images {

// GET /api/images/{image_id}/thumbnail: 400 "directory_id is required", then
// "library_id is required"; the resolution's 404s; 404 "Image file not
// found" when every live file was discarded; 404 "Thumbnail version is no
// longer current"; 404 "Thumbnail could not be made" when the content makes
// none (now or remembered from before); 404 "Thumbnail not found" when none
// could be made otherwise.
boost::asio::awaitable<server::Response> get_image_thumbnail(server::RequestContext& context);

enum class OnDemandThumbnail {
  Made,     // the thumbnail exists afterwards, made by this call or by another writer
  Refused,  // none was made and a source holding the content was refused: remembered
  NotMade,  // none was made for another reason (no source holds the content, a failed write)
};

// Makes the thumbnail of `file_hash` in `thumbnails_folder` from the first of
// `sources` (in order) that is a regular file still holding that content;
// videos through ffmpeg. Blocking.
OnDemandThumbnail make_thumbnail_on_demand(const std::filesystem::path& thumbnails_folder, std::string_view file_hash,
                                           const std::vector<std::string>& sources);

}  // namespace quillmarsh::routes::images
