/*
 * Checks where a discarded file goes, given its path, the root of its directory and the root of
 * the dumpster. Accepted paths and refusals share one table: a refusal is caught as a DomainError
 * and turned into text before the comparison.
 */
#include "server/app_error.h"
#include "services/curation/discard.h"
#include "util/domain_error.h"

#include <gtest/gtest.h>

#include <string>

using namespace quillmarsh;

TEST(CurationDestination, AFileKeepsItsPlaceBelowTheDirectoryOrOnlyItsName) {
  const struct {
    const char* file;
    const char* expected;  // or the refusal's detail
  } cases[] = {
      {"/w/a.png", "/w/dumpster/a.png"},
      {"/w/photos/2024/a.png", "/w/dumpster/photos/2024/a.png"},
      {"/elsewhere/b.png", "/w/dumpster/b.png"},
      {"/wx/c.png", "/w/dumpster/c.png"},  // a sibling by text only
      {"/w/photos/..", "400 Invalid source path"},
      {"/w/photos/.", "400 Invalid source path"},
      {"/w/", "400 Invalid source path"},
      {"/", "400 Invalid source path"},
  };
  // The root is matched by whole folder names: /wx/c.png begins with the text "/w" but is not
  // below /w, so it keeps its file name alone.
  for (const auto& c : cases) {
    std::string got;
    try {
      got = services::curation::dumpster_destination(c.file, "/w", "/w/dumpster").string();
    } catch (const util::DomainError& refusal) {
      // Status 400 and its message become "400 Invalid source path", the form the table uses.
      const auto error = server::api_error_from_domain(refusal);
      got = std::to_string(error.status()) + " " + error.message();
    }
    EXPECT_EQ(got, c.expected) << c.file;
  }
  // A named dumpster below which the library and directory were already added.
  EXPECT_EQ(services::curation::dumpster_destination("/w/p/a.png", "/w/", "/bin/u/3").string(),
            "/bin/u/3/p/a.png");
}
