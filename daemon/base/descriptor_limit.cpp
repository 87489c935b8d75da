#include "base/descriptor_limit.hpp"

#include <sys/resource.h>

namespace descriptor_limit {
namespace {

// Written once before any thread exists, read only in forked children.
bool raised = false;
rlimit original{};

}  // namespace

void raise() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    original = lim;
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) == 0) raised = true;
}

void restore_in_child() {
    if (raised) setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace descriptor_limit
