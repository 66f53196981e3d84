// Whether any image of a library still has a content hash, one image of one
// directory left out: the check that decides whether an adjusted or deleted
// image's thumbnail may go.
#include "services/images/adjust_source.h"

#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
using services::images::file_hash_in_use;
using services::images::ImageLocation;

namespace {

const std::string HASH = "89abcdef01234567";
constexpr std::int64_t IMAGE = 7;

// An image row: which directory (1 or 2), its id, its hash.
struct Holder {
  std::int64_t directory;
  std::int64_t image;
  std::string hash = HASH;
};

struct Case {
  std::string name;
  std::vector<Holder> holders;
  std::optional<ImageLocation> excluded;
  bool unreadable_database = false;  // a third directory's database that is no database
  bool expected;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"nobody", {{1, IMAGE, "0000000000000000"}}, std::nullopt, false, false},
      {"the image itself, not left out", {{1, IMAGE}}, std::nullopt, false, true},
      {"only the image left out", {{1, IMAGE}}, ImageLocation{1, IMAGE}, false, false},
      // A directory holds a hash once; another image of it shows the same
      // thumbnail through a hash with the same first 16 characters.
      {"another image of the same directory", {{1, IMAGE}, {1, IMAGE + 1, HASH + "ff"}}, ImageLocation{1, IMAGE},
       false, true},
      {"another directory", {{1, IMAGE}, {2, 99}}, ImageLocation{1, IMAGE}, false, true},
      // The exclusion names one image of one directory: the same id elsewhere counts.
      {"the same id in another directory", {{1, IMAGE}, {2, IMAGE}}, ImageLocation{1, IMAGE}, false, true},
      {"a database that cannot be asked", {{1, IMAGE}}, ImageLocation{1, IMAGE}, true, true},
  };
  return table;
}

class AdjustSourceHashInUse : public ::testing::TestWithParam<Case>, public test::LibraryFixture {};

}  // namespace

TEST_P(AdjustSourceHashInUse, CountsEveryImageButTheOneLeftOut) {
  const auto& c = GetParam();
  test::TempDir other;
  ASSERT_EQ(add_directory(other.path()), 2);
  for (const auto& holder : c.holders) {
    auto connection = directory_db(holder.directory);
    SQLite::Statement insert(*connection,
                             "INSERT INTO images (id, file_hash, filename, created_at) "
                             "VALUES (?1, ?2, 'photo.png', '2024-01-01')");
    insert.bind(1, holder.image);
    insert.bind(2, holder.hash);
    insert.exec();
  }
  if (c.unreadable_database)
    test::write_file(library->directory_dbs().base_dir() / "3.db", std::string(4096, 'x'));

  test::LogCapture log;
  EXPECT_EQ(file_hash_in_use(*library, HASH, c.excluded), c.expected);
  // Holding on a guess is said in the log.
  EXPECT_EQ(log.contains("[Media] Thumbnail " + HASH + " kept: whether another image still shows it could not be "
                         "checked"),
            c.unreadable_database);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdjustSourceHashInUse, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char ch : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });
