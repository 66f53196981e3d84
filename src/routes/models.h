// The tagger and age-detection models, under /api/settings/models (the
// host's settings area):
//
//   GET  /                       {"models":[record...]} in catalogue order
//   POST /download               {"model_name"}: {"model_name","status"} with status
//                                "downloaded" (on disk, nothing fetched) or "downloading"
//   GET  /{model_name}/progress  one record
//
// A record: name, display_name, description, status, progress, on_disk,
// model_dir, files, error (services/models/catalogue.h). An id that is not
// in the catalogue answers 400 "Unknown model '<id>'".
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::models {

server::SubRouter router();

}  // namespace quillmarsh::routes::models
