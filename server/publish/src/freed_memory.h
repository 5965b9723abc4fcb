// A state's build allocates and frees the release's records, their stanzas and the index texts
// (hundreds of MiB at 100,000 packages) on several threads. glibc's malloc keeps what is freed for
// later: the tops of its heaps are given back, but not the free pages between the chunks still in
// use, nor those of the other threads' arenas. Without this the server's resident size after a
// first publish would stay near the build's peak.
#pragma once

namespace qserver {
inline namespace publish {

// Gives back to the system the whole free pages of every malloc arena (malloc_trim).
void return_freed_memory();

}  // namespace publish
}  // namespace qserver
