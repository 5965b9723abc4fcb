/*
 * Measures a process and its descendants from what /proc says at the moment of the call. Each
 * measurement first has process_tree pick the pids, then reads their files one by one and sums by
 * command name, so processes that share a name share an entry. Nothing is kept between calls. A
 * process that ends midway just yields empty reads and adds nothing to the sums.
 */
#include "process_tree.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace e2e {
namespace {

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The fields of a stat line after the command name (which may hold blanks and parentheses):
// [0] is the state, [1] the parent, [11] and [12] user and system time in clock ticks.
std::vector<std::string> stat_fields(const std::string& line) {
    std::vector<std::string> fields;
    // The last parenthesis ends the name even if the name holds one: "7 (a) b) S 1" gives S and 1.
    // The length test keeps substr from throwing on a cut-off line.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size())
        return fields;
    std::istringstream rest(line.substr(close + 2));
    for (std::string f; rest >> f;)
        fields.push_back(f);
    return fields;
}

std::vector<int> numbered_entries(const std::string& dir) {
    std::vector<int> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (int n = std::atoi(e->d_name); n > 0)
                out.push_back(n);
        closedir(d);
    }
    return out;
}

}  // namespace

std::vector<int> process_tree(int root) {
    std::map<int, int> parent;
    for (int pid : numbered_entries("/proc")) {
        auto f = stat_fields(first_line("/proc/" + std::to_string(pid) + "/stat"));
        // A process gone since the listing gives an empty line and so no fields; it is left out.
        if (f.size() > 1)
            parent[pid] = std::atoi(f[1].c_str());
    }
    std::vector<int> tree;
    for (const auto& [pid, ppid] : parent) {
        int p = pid;
        // Climbs from each pid towards the root: with root 100, 120 goes to 110, then 100, and is
        // kept. An unknown parent becomes 0 and ends the climb. The parents are read one after
        // another while processes come and go, so the depth limit guarantees an end even if they
        // form a loop. The root itself matches without a step.
        for (int depth = 0; p > 1 && p != root && depth < 64; ++depth) {
            auto it = parent.find(p);
            p = it == parent.end() ? 0 : it->second;
        }
        if (p == root)
            tree.push_back(pid);
    }
    return tree;
}

// Gives the lowest matching pid, as the tree is in pid order, or 0 for none. The kernel cuts comm
// to 15 characters, so a longer name never matches.
int find_in_tree(int root, const std::string& name) {
    for (int pid : process_tree(root))
        if (first_line("/proc/" + std::to_string(pid) + "/comm") == name)
            return pid;
    return 0;
}

std::optional<std::string> started_with(int pid, const std::string& name) {
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    // Entries end in NUL, not newline. The "=" in the prefix keeps HOME from matching HOMEPAGE.
    for (std::string entry; std::getline(environ, entry, '\0');)
        if (entry.rfind(name + "=", 0) == 0)
            return entry.substr(name.size() + 1);
    return std::nullopt;
}

std::map<std::string, long> tree_pss_kib_by_process(int root) {
    std::map<std::string, long> out;
    for (int pid : process_tree(root)) {
        const std::string dir = "/proc/" + std::to_string(pid);
        std::ifstream rollup(dir + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("Pss:", 0) == 0)
                out[first_line(dir + "/comm")] += std::atol(line.c_str() + 4);
    }
    return out;
}

std::map<std::string, MemoryParts> tree_memory_by_process(int root) {
    std::map<std::string, MemoryParts> out;
    for (int pid : process_tree(root)) {
        const std::string dir = "/proc/" + std::to_string(pid);
        // Made before the rollup is read, so a process whose rollup can't be read still has an
        // entry, with nothing added.
        MemoryParts& parts = out[first_line(dir + "/comm")];
        std::ifstream rollup(dir + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);) {
            const long kib = std::atol(line.c_str() + line.find(':') + 1);
            if (line.rfind("Pss:", 0) == 0)
                parts.pss += kib;
            else if (line.rfind("Pss_Anon:", 0) == 0)
                parts.anon += kib;
            else if (line.rfind("Pss_File:", 0) == 0)
                parts.file += kib;
            else if (line.rfind("Pss_Shmem:", 0) == 0)
                parts.shmem += kib;
        }
    }
    return out;
}

long tree_private_kib(int root) {
    long total = 0;
    for (int pid : process_tree(root)) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
                total += std::atol(line.c_str() + line.find(':') + 1);
    }
    return total;
}

long tree_pss_kib(int root) {
    long total = 0;
    for (const auto& [name, kib] : tree_pss_kib_by_process(root))
        total += kib;
    return total;
}

std::map<std::string, double> tree_thread_cpu_seconds(int root) {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::map<std::string, double> out;
    for (int pid : process_tree(root)) {
        const std::string dir = "/proc/" + std::to_string(pid);
        const std::string process = first_line(dir + "/comm");
        for (int tid : numbered_entries(dir + "/task")) {
            const std::string task = dir + "/task/" + std::to_string(tid);
            auto f = stat_fields(first_line(task + "/stat"));
            // Index 12 is read below, so 13 fields are needed.
            if (f.size() < 13)
                continue;
            // With 100 ticks a second, 250 user and 50 system ticks add 3 seconds. Only threads
            // still listed count, so a later total can be lower once a thread has ended.
            out[process + "/" + first_line(task + "/comm")] +=
                (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
        }
    }
    return out;
}

double tree_cpu_seconds(int root) {
    double total = 0;
    for (const auto& [name, seconds] : tree_thread_cpu_seconds(root))
        total += seconds;
    return total;
}

}  // namespace e2e
