// Writes quorvel-server's manual page: the page's text with its options marker line replaced by
// the entries of the server's own option table, so that the page and --help cannot disagree.
//
//   server_man_page TEMPLATE OUT
//
// TEMPLATE holds the line `.\" options` exactly once. Exits 1 with a message otherwise, or when a
// file cannot be read or written.
#include "server/top/options.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: server_man_page TEMPLATE OUT\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "server_man_page: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string marker = ".\\\" options";
    std::ostringstream page;
    int markers = 0;
    for (std::string line; std::getline(in, line);) {
        if (line == marker) {
            ++markers;
            page << qserver::man_options();
        } else {
            page << line << '\n';
        }
    }
    if (markers != 1) {
        std::fprintf(stderr, "server_man_page: %s holds the line %s %d times, not once\n", argv[1],
                     marker.c_str(), markers);
        return 1;
    }
    std::ofstream out(argv[2], std::ios::trunc);
    if (!(out << page.str()) || !out.flush()) {
        std::fprintf(stderr, "server_man_page: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
