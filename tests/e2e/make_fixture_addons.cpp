// Makes the fixture add-ons of the C++ tests in a data directory for the page tests, which cannot write the
// dependency-deployment record a tagger's start checks:
//   quillmarsh_make_fixture_addons <data dir> <add-on id>...
// Each add-on is installed with the test sidecar as its `uvicorn`; the Auto Tagger also gets its stand-in inference
// runtime. The page test writes each add-on's fixture.json itself.
#include "support/addon_fixture.h"

#include <exception>
#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: quillmarsh_make_fixture_addons <data dir> <add-on id>...\n";
    return 2;
  }
  try {
    for (int i = 2; i < argc; ++i) {
      const std::string_view id = argv[i];
      if (id == "auto-tagger")
        quillmarsh::test::make_fixture_tagger(argv[1]);
      else
        quillmarsh::test::make_fixture_addon(argv[1], id);
    }
  } catch (const std::exception& error) {
    std::cerr << "quillmarsh_make_fixture_addons: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
