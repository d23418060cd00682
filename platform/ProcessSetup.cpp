#include "platform/ProcessSetup.h"

#include <malloc.h>
#include <sys/resource.h>

namespace ProcessSetup {

void ForServing() {
  ::mallopt(M_ARENA_MAX, MallocArenas);
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);  // a refusal leaves the limit as it was
  }
}

}  // namespace ProcessSetup
