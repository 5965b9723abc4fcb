#include "freed_memory.h"

#include <malloc.h>

namespace qserver {
inline namespace publish {

void return_freed_memory() {
    // 0: keep no padding at the top of the main heap; every arena's free pages are advised away.
    ::malloc_trim(0);
}

}  // namespace publish
}  // namespace qserver
