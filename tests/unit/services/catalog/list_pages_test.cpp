// Pages of the image list cut from many directory databases at once, held
// against an order the test builds itself: a stable sort of every listed
// image, directory by directory in the order the library lists its
// databases, so that images equal in key and id keep that order. Ties, the
// last page, offsets past the end, filters that only one directory matches,
// hidden directories, and the tags and files each record carries.
#include "db/directory_db.h"
#include "services/catalog/list.h"
#include "services/context.h"
#include "services/visibility.h"
#include "support/image_library.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace quillmarsh;
namespace catalog = services::catalog;
using catalog::ImageSortOrder;
using services::visibility::Viewer;
using Scope = server::middleware::access_control::AccessScope;

namespace {

// What the test knows of one image it expects to be listed.
struct Listed {
  std::int64_t directory = 0;
  std::int64_t id = 0;
  std::string modified;  // one layout throughout, so the text orders as the instant
  std::int64_t size = 0;
  std::string name;  // ASCII, so its lower case is the one the list compares
  std::int64_t pixels = 0;
  std::string file_status;
};

using Key = std::pair<std::int64_t, std::int64_t>;  // (directory, id)

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

struct SortCase {
  const char* name;
  ImageSortOrder order;
  bool ascending;
  std::function<int(const Listed&, const Listed&)> primary;
};

const std::vector<SortCase>& sort_cases() {
  static const std::vector<SortCase> cases = {
      {"newest", ImageSortOrder::Newest, false, [](auto& a, auto& b) { return three_way(a.modified, b.modified); }},
      {"oldest", ImageSortOrder::Oldest, true, [](auto& a, auto& b) { return three_way(a.modified, b.modified); }},
      {"filesize_smallest", ImageSortOrder::FilesizeSmallest, true,
       [](auto& a, auto& b) { return three_way(a.size, b.size); }},
      {"filesize_largest", ImageSortOrder::FilesizeLargest, false,
       [](auto& a, auto& b) { return three_way(a.size, b.size); }},
      {"filename_asc", ImageSortOrder::FilenameAsc, true,
       [](auto& a, auto& b) { return three_way(lower(a.name), lower(b.name)); }},
      {"filename_desc", ImageSortOrder::FilenameDesc, false,
       [](auto& a, auto& b) { return three_way(lower(a.name), lower(b.name)); }},
      {"resolution_high", ImageSortOrder::ResolutionHigh, false,
       [](auto& a, auto& b) { return three_way(a.pixels, b.pixels); }},
  };
  return cases;
}

// `images` in listing order, stably sorted as the list orders them.
std::vector<Listed> expected_order(std::vector<Listed> images, const SortCase& sort) {
  std::stable_sort(images.begin(), images.end(), [&](const Listed& a, const Listed& b) {
    int primary = sort.primary(a, b);
    if (primary == 0) primary = three_way(a.id, b.id);
    return sort.ascending ? primary < 0 : primary > 0;
  });
  return images;
}

catalog::ImageListRequest page_request(ImageSortOrder order, std::int64_t page, std::int64_t per_page) {
  catalog::ImageListRequest request;
  request.sort = order;
  request.page = page;
  request.per_page = per_page;
  // Saturated as the route saturates it: a page past any real one must not overflow here.
  std::int64_t offset = 0;
  if (__builtin_mul_overflow(page - 1, per_page, &offset)) offset = std::numeric_limits<std::int64_t>::max();
  request.offset = offset;
  return request;
}

std::vector<Key> keys_of(const catalog::ImageListPage& page) {
  std::vector<Key> keys;
  for (const auto& record : page.images)
    keys.emplace_back(record.at("directory_id").get<std::int64_t>(), record.at("id").get<std::int64_t>());
  return keys;
}

std::vector<Key> keys_of(const std::vector<Listed>& images, std::size_t from, std::size_t count) {
  std::vector<Key> keys;
  for (std::size_t k = from; k < images.size() && k < from + count; ++k)
    keys.emplace_back(images[k].directory, images[k].id);
  return keys;
}

class ListPages : public ::testing::Test {
 protected:
  // Eight directories of twelve images whose keys repeat across and within
  // directories, and whose ids repeat across them (each database counts
  // from 1), so that most neighbours on a page are ties of key or of key and
  // id. Each directory also holds an image whose only file is missing, one
  // whose file curation discarded, one whose file is offline (listed) and
  // one with a missing and a present file (listed).
  void eight_directories(const std::function<test::FixtureDirectory(std::int64_t)>& settings = nullptr) {
    static const std::vector<std::string> times = {"2024-03-01T10:00:00+00:00", "2024-03-02T10:00:00+00:00",
                                                   "2024-03-03T10:00:00+00:00"};
    static const std::vector<std::string> names = {"a.png", "A.png", "b.png", "B.png", "c.png"};
    static const std::vector<std::pair<std::int64_t, std::int64_t>> sizes = {{640, 480}, {480, 640}, {1920, 1080}};
    std::mt19937 random(11);
    for (std::int64_t d = 1; d <= 8; ++d) {
      images_.add_directory(d, settings ? settings(d) : test::FixtureDirectory{});
      for (int n = 0; n < 12; ++n) {
        test::FixtureImage image;
        image.file_modified_at = times[random() % times.size()];
        image.original_filename = names[random() % names.size()];
        image.file_size = 1000 * static_cast<std::int64_t>(1 + random() % 4);
        const auto [width, height] = sizes[random() % sizes.size()];
        image.width = width;
        image.height = height;
        image.import_source = fmt::format("/photos/{}", d);
        // A record shows the status of its image's first file row.
        std::string status = "available";
        if (n == 3) image.files = {{.status = "missing"}};
        if (n == 5) image.files = {{.discarded = true}};
        if (n == 7) {
          image.files = {{.status = "drive_offline"}};
          status = "drive_offline";
        }
        if (n == 9) {
          image.files = {{.status = "missing"}, {}};
          status = "missing";
        }
        const std::int64_t id = images_.add_image(d, image);
        if (n == 3 || n == 5) continue;
        listed_[d].push_back(
            {d, id, *image.file_modified_at, *image.file_size, *image.original_filename, width * height, status});
      }
    }
  }

  // The listed images of the directories `shown` lets through, in the order
  // the library lists its databases.
  std::vector<Listed> in_listing_order(const std::function<bool(const Listed&)>& shown = nullptr) const {
    std::vector<Listed> out;
    for (const std::int64_t d : db::directory_db::list_directory_db_ids(library_->directory_dbs().base_dir())) {
      const auto found = listed_.find(d);
      if (found == listed_.end()) continue;
      for (const auto& image : found->second)
        if (!shown || shown(image)) out.push_back(image);
    }
    return out;
  }

  catalog::ImageListPage list(const catalog::ImageListRequest& request, const Viewer& viewer = HOST) {
    return catalog::list_images(context_, viewer, request, std::chrono::system_clock::now());
  }

  // Pages through `request` (its page and offset replaced) at `per_page`
  // and expects exactly `expected`, then a page past the end.
  void expect_pages(catalog::ImageListRequest request, std::int64_t per_page, const std::vector<Listed>& expected,
                    const std::string& label, const Viewer& viewer = HOST) {
    const auto total = static_cast<std::int64_t>(expected.size());
    const std::int64_t pages = (total + per_page - 1) / per_page;
    request.per_page = per_page;
    for (std::int64_t page = 1; page <= pages + 1; ++page) {
      request.page = page;
      // Saturated as the route saturates it: a page past any real one must not overflow here.
  std::int64_t offset = 0;
  if (__builtin_mul_overflow(page - 1, per_page, &offset)) offset = std::numeric_limits<std::int64_t>::max();
  request.offset = offset;
      const auto answer = list(request, viewer);
      EXPECT_EQ(answer.total, total) << label << " page " << page;
      EXPECT_EQ(keys_of(answer), keys_of(expected, static_cast<std::size_t>(request.offset),
                                         static_cast<std::size_t>(per_page)))
          << label << " per_page " << per_page << " page " << page;
      for (std::size_t k = 0; k < answer.images.size(); ++k) {
        const auto& image = expected[static_cast<std::size_t>(request.offset) + k];
        if (image.file_status.empty()) continue;
        EXPECT_EQ(answer.images[k].at("file_status"), image.file_status) << label << " page " << page << " " << k;
      }
    }
  }

  static constexpr Viewer HOST{Scope::Localhost, false};

  test::TempDir root_;
  db::library::LibraryHandle library_ = db::library::Library::open(root_.path(), "Pages");
  services::ServiceContext context_{library_, nullptr, 4};
  test::ImageLibrary images_{*library_};
  std::map<std::int64_t, std::vector<Listed>> listed_;
};

TEST_F(ListPages, EveryPageOfEveryOrderIsCutFromOneStableSortOfAllDirectories) {
  eight_directories();
  const auto all = in_listing_order();
  ASSERT_EQ(all.size(), 8u * 10u);
  for (const auto& sort : sort_cases()) {
    const auto expected = expected_order(all, sort);
    // Pages smaller than one directory's share make every directory count
    // its matches apart from its candidates; 100 takes them all at once.
    for (const std::int64_t per_page : {1, 7, 13, 100})
      expect_pages(page_request(sort.order, 1, per_page), per_page, expected, sort.name);
  }
}

TEST_F(ListPages, OffsetsPastTheEndKeepTheTotal) {
  eight_directories();
  struct Case {
    std::int64_t page;
    std::int64_t per_page;
    std::int64_t offset;
    std::size_t size;
  };
  const Case cases[] = {
      {8, 10, 70, 10},                                                     // the last full page
      {6, 15, 75, 5},                                                      // a last page cut short
      {9, 10, 80, 0},                                                      // just past the end
      {1000, 50, 49950, 0},                                                // far past it
      {2, 400, 400, 0},                                                    // the largest page, past the end
      {std::numeric_limits<std::int64_t>::max(), 400, std::numeric_limits<std::int64_t>::max(), 0},  // saturated
  };
  const auto expected = expected_order(in_listing_order(), sort_cases().front());
  for (const auto& c : cases) {
    auto request = page_request(ImageSortOrder::Newest, c.page, c.per_page);
    request.offset = c.offset;
    const auto answer = list(request);
    EXPECT_EQ(answer.total, 80) << c.offset;
    EXPECT_EQ(answer.images.size(), c.size) << c.offset;
    EXPECT_EQ(keys_of(answer), keys_of(expected, static_cast<std::size_t>(std::min<std::int64_t>(c.offset, 80)),
                                       static_cast<std::size_t>(c.per_page)))
        << c.offset;
  }
}

TEST_F(ListPages, AFilterThatOnlyOneDirectoryMatchesPagesThatDirectoryAlone) {
  eight_directories();
  // A tag on three images of directory 6 only; and a folder that only
  // directory 3's images have.
  std::vector<Listed> tagged;
  for (int n = 0; n < 3; ++n) {
    const auto id = images_.add_image(
        6, {.original_filename = "rare.png", .file_size = 5, .file_modified_at = "2024-03-02T10:00:00+00:00",
            .tags = {"rare"}});
    tagged.push_back({6, id, "2024-03-02T10:00:00+00:00", 5, "rare.png", 0, ""});
  }
  catalog::ImageListRequest rare = page_request(ImageSortOrder::Newest, 1, 2);
  rare.filter.tags = {"rare"};
  expect_pages(rare, 2, expected_order(tagged, sort_cases().front()), "tags=rare");

  for (const auto& sort : sort_cases()) {
    catalog::ImageListRequest folder = page_request(sort.order, 1, 4);
    folder.filter.import_source = "/photos/3";
    const auto expected = expected_order(in_listing_order([](const Listed& i) { return i.directory == 3; }), sort);
    ASSERT_EQ(expected.size(), 10u);
    expect_pages(folder, 4, expected, std::string("import_source, ") + sort.name);
  }
}

TEST_F(ListPages, HiddenDirectoriesAreLeftOutOfEveryPageAndTotal) {
  // Directories 2 and 5 are private to this machine; 3 and 5 are not for
  // the family.
  eight_directories([](std::int64_t d) {
    test::FixtureDirectory directory;
    directory.lan_visible = d != 2 && d != 5;
    directory.family_safe = d != 3 && d != 5;
    return directory;
  });
  struct Case {
    const char* name;
    Viewer viewer;
    std::function<bool(const Listed&)> shown;
  };
  const Case cases[] = {
      {"local network", {Scope::LocalNetwork, false}, [](const Listed& i) { return i.directory != 2 && i.directory != 5; }},
      {"family mode", {Scope::Localhost, true}, [](const Listed& i) { return i.directory != 3 && i.directory != 5; }},
      {"local network in family mode",
       {Scope::LocalNetwork, true},
       [](const Listed& i) { return i.directory != 2 && i.directory != 3 && i.directory != 5; }},
      {"public", {Scope::Public, false}, [](const Listed&) { return false; }},
  };
  for (const auto& c : cases) {
    for (const auto* sort : {&sort_cases()[0], &sort_cases()[4]}) {
      const auto expected = expected_order(in_listing_order(c.shown), *sort);
      expect_pages(page_request(sort->order, 1, 9), 9, expected, std::string(c.name) + ", " + sort->name, c.viewer);
    }
    // Naming a hidden directory answers as if it held nothing.
    catalog::ImageListRequest hidden = page_request(ImageSortOrder::Newest, 1, 50);
    hidden.filter.directory_id = 5;
    const auto answer = list(hidden, c.viewer);
    EXPECT_EQ(answer.total, 0) << c.name;
    EXPECT_TRUE(answer.images.empty()) << c.name;
  }
}

TEST_F(ListPages, RecordsCarryTheTagsAndFilesOfTheirOwnDirectoryAndLibrary) {
  // The same ids in three directories of this library and in one of a
  // mounted library, whose tag ids name other tags than this library's.
  test::TempDir other_root;
  auto other = db::library::Library::open(other_root.path(), "Mounted");
  context_.libraries.register_mounted(other);
  test::ImageLibrary mounted(*other);
  for (const auto* name : {"sea", "sky", "sand", "gone"}) images_.tag_id(name);
  for (const auto* name : {"forest", "moss"}) mounted.tag_id(name);

  using Expected = std::pair<std::vector<std::string>, std::string>;  // tag names, file path
  std::map<std::tuple<std::string, std::int64_t, std::int64_t>, Expected> expected;
  const std::vector<std::vector<std::string>> tag_sets = {{"sea", "sky"}, {}, {"sand"}, {"sea", "sand", "gone"}};
  for (std::int64_t d = 1; d <= 3; ++d) {
    images_.add_directory(d);
    for (int n = 0; n < 4; ++n) {
      const auto& tags = tag_sets[static_cast<std::size_t>((n + d) % 4)];
      const std::string path = fmt::format("/photos/{}/{}.png", d, n);
      const auto id = images_.add_image(d, {.files = {{.path = path}, {.status = "missing"}}, .tags = tags});
      std::vector<std::string> named;
      for (const auto& tag : tags)
        if (tag != "gone") named.push_back(tag);
      expected[{library_->uuid(), d, id}] = {named, path};
    }
  }
  mounted.add_directory(1);
  for (int n = 0; n < 4; ++n) {
    const std::vector<std::string> tags = n % 2 ? std::vector<std::string>{"forest", "moss"}
                                                : std::vector<std::string>{"moss"};
    const std::string path = fmt::format("/mounted/{}.png", n);
    const auto id = mounted.add_image(1, {.files = {{.path = path}}, .tags = tags});
    expected[{other->uuid(), 1, id}] = {tags, path};
  }
  // A link to a tag that no longer exists names nothing.
  library_->pool().get()->exec("DELETE FROM tags WHERE name = 'gone'");

  for (const std::int64_t per_page : {3, 100}) {
    std::size_t seen = 0;
    for (std::int64_t page = 1; page <= (16 + per_page - 1) / per_page; ++page) {
      const auto answer = list(page_request(ImageSortOrder::FilenameAsc, page, per_page));
      EXPECT_EQ(answer.total, 16);
      for (const auto& record : answer.images) {
        const auto key = std::tuple{record.at("library_id").get<std::string>(),
                                    record.at("directory_id").get<std::int64_t>(), record.at("id").get<std::int64_t>()};
        const auto found = expected.find(key);
        ASSERT_NE(found, expected.end()) << record.dump();
        std::vector<std::string> names;
        for (const auto& tag : record.at("tags")) names.push_back(tag.at("name"));
        EXPECT_EQ(names, found->second.first) << record.dump();
        EXPECT_EQ(record.at("file_path"), found->second.second) << record.dump();
        EXPECT_EQ(record.at("file_status"), "available") << record.dump();
        ++seen;
      }
    }
    EXPECT_EQ(seen, 16u) << per_page;
  }
}

TEST_F(ListPages, ALibraryWhoseTagsCannotBeNamedIsLeftOutOfPageAndTotal) {
  images_.add_directory(1);
  images_.add_directory(2);
  for (int n = 0; n < 5; ++n) {
    images_.add_image(1, {.tags = {"sea"}});
    images_.add_image(2, {});
  }
  library_->pool().get()->exec("ALTER TABLE tags RENAME TO tags_gone");
  test::LogCapture log;
  const auto answer = list(page_request(ImageSortOrder::Newest, 1, 50));
  // Directory 2's images have no tags to name, so it still answers.
  EXPECT_EQ(answer.total, 5);
  ASSERT_EQ(answer.images.size(), 5u);
  for (const auto& record : answer.images) EXPECT_EQ(record.at("directory_id"), 2);
  EXPECT_TRUE(log.contains("[Images] Error querying directory 1: ")) << "no warning for directory 1";
}

}  // namespace
