// pip's failed installs in words: an index out of reach is said first, with
// pip's text after it; any other failure keeps pip's words.
#include "addons/install_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmarsh::addons {
namespace {

// The warning keeps its line feed because the expected texts go on with the next pip line straight
// after it. On its own it proves nothing: the passing hiccup row has it too and is still an
// ordinary failure.
const std::string RETRY =
    "WARNING: Retrying (Retry(total=0, connect=None, read=None, redirect=None, status=None)) after connection broken "
    "by 'NewConnectionError('<pip._vendor.urllib3.connection.HTTPConnection object at 0x7f80b164bd50>: Failed to "
    "establish a new connection: [Errno 111] Connection refused')': /simple/fastapi/\n";
// "from versions: none" also appears when a reachable index lacks the package, so these lines give
// the unreachable message only together with RETRY. The expected texts cut the last character,
// since the final line feed is dropped from the result.
const std::string NOTHING =
    "ERROR: Could not find a version that satisfies the requirement fastapi (from versions: none)\n"
    "ERROR: No matching distribution found for fastapi\n";
// Comes in on pip's standard output, while the errors come on standard error. Only the address of
// the first line may reach the message, not the links folder of the second.
const std::string LOOKING = "Looking in indexes: http://127.0.0.1:9/simple/\nLooking in links: /opt/wheels\n";

// Without a "Looking in indexes" line the message names the default index, and with two indexes it
// repeats both as pip listed them.
TEST(PipInstallFailure, AnUnreachableIndexIsSaidFirstWithPipsTextAfter) {
  const struct {
    std::string name;
    std::string out;
    std::string err;
    std::string expected;
  } cases[] = {
      {"an index of its own", LOOKING, RETRY + NOTHING,
       "Cannot reach the package index at http://127.0.0.1:9/simple/\n" + RETRY + NOTHING.substr(0, NOTHING.size() - 1)},
      {"the default index", "", RETRY + NOTHING,
       "Cannot reach the package index at https://pypi.org/simple/\n" + RETRY + NOTHING.substr(0, NOTHING.size() - 1)},
      {"two indexes", "Looking in indexes: https://a.example/simple, https://b.example/simple\n", RETRY + NOTHING,
       "Cannot reach the package index at https://a.example/simple, https://b.example/simple\n" + RETRY +
           NOTHING.substr(0, NOTHING.size() - 1)},
      {"the pool's last word",
       "", "ERROR: Could not install packages due to an OSError: HTTPSConnectionPool(host='pypi.org', port=443): "
           "Max retries exceeded with url: /simple/fastapi/\n",
       "Cannot reach the package index at https://pypi.org/simple/\nERROR: Could not install packages due to an "
       "OSError: HTTPSConnectionPool(host='pypi.org', port=443): Max retries exceeded with url: /simple/fastapi/"},
      // Retried, then answered: the requirement is simply not there.
      {"a passing hiccup", LOOKING,
       RETRY + "ERROR: Could not find a version that satisfies the requirement fastapi==9 (from versions: 0.110.0)\n",
       "pip install failed: " + RETRY +
           "ERROR: Could not find a version that satisfies the requirement fastapi==9 (from versions: 0.110.0)"},
      {"a requirement the index lacks", LOOKING, NOTHING,
       "pip install failed: " + NOTHING.substr(0, NOTHING.size() - 1)},
      {"nothing said", "", "", "pip install failed: "},
  };
  // The row's name is added to a failure, since all rows share this one check.
  for (const auto& c : cases) EXPECT_EQ(pip_install_failure(c.out, c.err), c.expected) << c.name;
}

}  // namespace
}  // namespace quillmarsh::addons
