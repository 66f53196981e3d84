/*
 * Lifts the soft descriptor limit to the hard one, and reports the value read beforehand when the
 * system refuses the change.
 */
#include "util/open_files.h"

#include <sys/resource.h>

namespace quillmarsh::util {

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return limit.rlim_cur;
  return raised.rlim_cur;
}

}  // namespace quillmarsh::util
