#include <cstdio>
#include <cstdlib>

#include "worker.h"

int main(int argc, char** argv) {
    int status = zelvar::aec_worker::run(argc, argv);
    // A supervision thread may be blocked reading standard input; end without running exit-time
    // clean-up that could wait on it.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
