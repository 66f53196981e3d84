// The tag routes, under /api/tags: the tags of one library's library.db
// (`library_id`, the primary library when absent) with their categories and
// counts.
//
//   GET   /                       {"page","per_page","tags":[{"category","id","name","post_count"}],"total"}
//                                 q (LIKE fragment), category, page, per_page (1..200), sort (count, newest, name)
//   GET   /autocomplete           [{"category","name","post_count"}]: names beginning with q, then
//                                 names containing it, the most used first; limit 1..50, 10 by default
//   GET   /stats/overview         {"by_category":{category: tags},"top_tags":[{"count","name"}],"total"}
//   GET   /{tag_name}             {"category","created_at","id","name","post_count"}
//   PATCH /{tag_name}/category    ?category=  {"category","name"}
//
// Names and typed texts are normalised as the tags table stores them
// (services::catalog::normalize_tag_name); `q` keeps '%' and '_' as LIKE
// wildcards.
//
// Who sees what: the unrestricted caller (the host machine, family mode
// unlocked) reads the tags table as stored, without opening any directory
// database. Any other caller sees only the tags that at least one image it
// may see carries (its visible directories, its ratings), with the counts the
// tag service keeps for its scope (services/tags/visible_counts.h, counted
// again only after a change); every route answers with those counts,
// and a tag only hidden images carry is "Tag not found" to it, also for a
// category change. Such a caller never causes a database file to be made.
// The queries and their rules are the tag service's (services/tags/tag_catalog.h).
#pragma once

#include "routes/visibility.h"
#include "server/router.h"


namespace quillmarsh::routes::tags {

// The entries above, relative to "/api/tags".
server::SubRouter router();

}  // namespace quillmarsh::routes::tags
