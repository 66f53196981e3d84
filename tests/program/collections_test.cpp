// Collections live in the primary library's database: the real program,
// stopped in order and started again on the same data directory, shows every
// collection, its members and the order the user gave them as before.
#include "program/program_run.h"
#include "shell/reports.h"
#include "support/eventually.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::test;
using nlohmann::json;

namespace {

using Api = ProgramApi;

// Each picture is noise around its own mean: with three per folder, a first shade of 60 gives 60,
// 67 and 74, and 150 gives 150, 157 and 164, so no mean occurs twice across the two folders.
void make_pictures(const std::filesystem::path& folder, int count, int first_shade) {
  std::filesystem::create_directories(folder);
  for (int k = 0; k < count; ++k) {
    const auto file = folder / ("pic-" + std::to_string(k) + ".png");
    command_output({"vips", "gaussnoise", file.string(), "64", "48", "--mean", std::to_string(first_shade + k * 7),
                    "--sigma", "20"});
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
  }
}

// Turns an image record into the form the collection requests take: the record's id becomes
// image_id, and the directory and library go along because the id alone does not single out an
// image here.
json locator(const json& record) {
  return {{"image_id", record["id"]}, {"directory_id", record["directory_id"]}, {"library_id", record["library_id"]}};
}

// "directory_id/id" of each entry of a collection page, in order.
std::vector<std::string> shown_order(const json& detail) {
  std::vector<std::string> out;
  // An answer without images, such as an error, gives an empty list, so the caller's comparison
  // fails and prints the answer instead of throwing here.
  if (!detail.contains("images")) return out;
  for (const auto& image : detail["images"])
    out.push_back(image.value("directory_id", json(nullptr)).dump() + "/" + image.value("id", json(nullptr)).dump());
  return out;
}

// Returns only once the process has ended, so the next program never shares the data directory
// with a running one. Exit code 0 is what shows the stop was an orderly one.
void stop(ProgramRun& program) {
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}

}  // namespace

TEST(ProgramCollections, ARestartOnTheSameDataDirectoryKeepsCollectionsMembersAndTheirOrder) {
  ProgramHome home;
  TempDir media;
  constexpr int PER_FOLDER = 3;
  make_pictures(media / "coast", PER_FOLDER, 60);
  make_pictures(media / "hills", PER_FOLDER, 150);

  json list_before;
  json trip_before;
  json mixed_before;
  std::int64_t trip = 0;
  std::int64_t mixed = 0;
  std::vector<std::string> custom_order;
  {
    ProgramRun program(home);
    const Api api(program.port());
    for (const char* folder : {"coast", "hills"}) {
      const auto added = api.call("POST", "/api/directories", {{"path", (media / folder).string()}});
      ASSERT_EQ(added.value("message", ""), "Directory added, initial scan queued") << added;
    }
    json records;
    // Imports run after the directories are accepted, so the listing is polled until it counts all
    // six pictures; the answer is kept in records for building the members.
    ASSERT_TRUE(eventually_is([&] { return api.call("GET", "/api/images?per_page=100"); },
                              [](const json& page) { return page.value("total", 0) == 2 * PER_FOLDER; }, 60s,
                              &records));
    // Both directories number their images from 1: the members are told apart
    // by their directory.
    std::vector<json> items;
    for (const auto& record : records["images"]) items.push_back(locator(record));
    ASSERT_EQ(items.size(), 2u * PER_FOLDER);

    trip = api.call("POST", "/api/collections", {{"name", "Trip"}, {"description", "Coast and hills"},
                                                  {"media_type", "image"}})
               .value("id", std::int64_t{0});
    ASSERT_GT(trip, 0);
    const auto path = "/api/collections/" + std::to_string(trip);
    ASSERT_EQ(api.call("POST", path + "/items", {{"items", items}}),
              (json{{"added", items.size()}, {"success", true}}));
    // The user's order: every other member first, then the rest backwards.
    std::vector<json> order;
    // With six members this gives indexes 0, 2, 4 and then 5, 3, 1. That is neither the order they
    // were added in nor its reverse, so a listing that ignored the stored order would not match.
    for (std::size_t k = 0; k < items.size(); k += 2) order.push_back(items[k]);
    // The test comes before the decrement, so the body sees 5 down to 0 and the unsigned index
    // never wraps inside it.
    for (std::size_t k = items.size(); k-- > 0;)
      if (k % 2 == 1) order.push_back(items[k]);
    ASSERT_EQ(order.size(), items.size());
    ASSERT_EQ(api.call("PATCH", path + "/items/reorder", {{"items", order}}), (json{{"success", true}}));
    for (const auto& item : order)
      custom_order.push_back(item["directory_id"].dump() + "/" + item["image_id"].dump());

    // An untyped collection with a member stored by bare id beside an exact one.
    mixed = api.call("POST", "/api/collections", {{"name", "Mixed"}}).value("id", std::int64_t{0});
    ASSERT_GT(mixed, 0);
    ASSERT_EQ(api.call("POST", "/api/collections/" + std::to_string(mixed) + "/items",
                       {{"items", json::array({items[1]})}, {"image_ids", json::array({2})}}),
              (json{{"added", 2}, {"success", true}}));

    // Taken after the last change and with the same queries as after the restart, page size
    // included, because the answers are later compared whole.
    list_before = api.call("GET", "/api/collections");
    trip_before = api.call("GET", path + "?per_page=200");
    mixed_before = api.call("GET", "/api/collections/" + std::to_string(mixed));
    // Checks the order before the restart too, so that a later mismatch points to the restart and
    // not to the reordering.
    ASSERT_EQ(shown_order(trip_before), custom_order) << trip_before;
    ASSERT_EQ(list_before["collections"].size(), 2u) << list_before;
    ASSERT_EQ(mixed_before["item_count"], 2) << mixed_before;
    stop(program);
  }

  ProgramRun again(home);
  const Api api(again.port());
  const auto trip_after = api.call("GET", "/api/collections/" + std::to_string(trip) + "?per_page=200");
  // Compared ahead of the whole answer, so a lost order shows up as a short list of ids.
  EXPECT_EQ(shown_order(trip_after), custom_order) << trip_after;
  EXPECT_EQ(trip_after, trip_before);
  EXPECT_EQ(api.call("GET", "/api/collections/" + std::to_string(mixed)), mixed_before);
  EXPECT_EQ(api.call("GET", "/api/collections"), list_before);
  // Paged, the order holds across the pages too.
  std::vector<std::string> paged;
  // Six members at two a page fill exactly three pages. Joined, they must equal the full order, so
  // a member repeated or skipped at a page boundary fails the comparison.
  for (int page = 1; page <= 3; ++page) {
    const auto one_page = shown_order(
        api.call("GET", "/api/collections/" + std::to_string(trip) + "?per_page=2&page=" + std::to_string(page)));
    paged.insert(paged.end(), one_page.begin(), one_page.end());
  }
  EXPECT_EQ(paged, custom_order);
  stop(again);
}
