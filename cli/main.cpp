// pellorin: shares a folder from the terminal until interrupted.
#include "transfercore/TransferServer.hpp"

#include <cstdio>

int main() {
    std::fprintf(stderr, "pellorin: not built yet\n");
    return 1;
}
