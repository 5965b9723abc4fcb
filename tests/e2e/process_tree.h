// A program and the processes it started (the engine's web and network processes among them),
// read from /proc: their memory and the processor time they used.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// `root` and every process descended from it.
std::vector<int> process_tree(int root);

// The first process of the tree with this name ("WebKitWebProces", ...), or 0.
int find_in_tree(int root, const std::string& name);

// The value of `name` in the environment a process was started with, or nullopt.
std::optional<std::string> started_with(int pid, const std::string& name);

// Proportional set size of the whole tree, in KiB: each shared page counted once, split among
// the processes that map it (the Pss lines of /proc/<pid>/smaps_rollup).
long tree_pss_kib(int root);

// Where a process's PSS lies: its anonymous memory (heaps), file-backed pages (libraries, fonts)
// and shared memory (buffers shared with the display or between the engine's processes), in KiB.
struct MemoryParts {
    long pss = 0, anon = 0, file = 0, shmem = 0;
};

// The parts of PSS, by process name.
std::map<std::string, MemoryParts> tree_memory_by_process(int root);

// Memory of the whole tree that no process outside it shares (Private_Clean + Private_Dirty),
// in KiB: unlike PSS, it does not fall when other programs map the same libraries.
long tree_private_kib(int root);

// The PSS, by process name ("quorvel", "WebKitWebProces", ...).
std::map<std::string, long> tree_pss_kib_by_process(int root);

// Processor time (user + system) the tree's threads have used so far, in seconds, by
// "process name/thread name".
std::map<std::string, double> tree_thread_cpu_seconds(int root);

// The sum of tree_thread_cpu_seconds.
double tree_cpu_seconds(int root);

}  // namespace e2e
