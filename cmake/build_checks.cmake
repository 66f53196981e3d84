# Build checks, each a cache option of its own:
#   QUILLMARSH_WERROR    compiler warnings fail the build (the `make test` path turns it on).
#   QUILLMARSH_SANITIZE  a list for -fsanitize= ("address,undefined" or "thread"), for a build
#                        directory of its own (`make test` runs build-asan, `make tsan` build-tsan).
# Included after the warning flags and before any target, so every target of the tree gets them.

option(QUILLMARSH_WERROR "Treat compiler warnings as errors" OFF)
if(QUILLMARSH_WERROR)
  add_compile_options(-Werror)
endif()

set(QUILLMARSH_SANITIZE "" CACHE STRING "Sanitizers to build with, as given to -fsanitize= (empty: none)")
if(QUILLMARSH_SANITIZE)
  # A finding ends the test that made it, with the report in its output, so CTest sees a failure.
  add_compile_options(-fsanitize=${QUILLMARSH_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # GCC's flow analysis misreads the sanitizers' instrumentation (libstdc++'s own <regex> warns): the
  # normal build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=${QUILLMARSH_SANITIZE})
  # The sanitizers' instrumentation holds millions of pointers in writable data (UBSan's check sites, ASan's
  # global descriptors). In a position-independent executable each is a load-time relocation: the test binary
  # wrote 350 MB of pages and spent almost 3 s of processor time before main, once per test. Linked at a fixed
  # address they are resolved by the linker and only the pages a test touches are read in.
  add_link_options(-no-pie)
endif()
