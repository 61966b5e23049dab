#include <cstdlib>
#include <cstring>

#include "app/run.hpp"

int main(int argc, char** argv) {
    // The window's own processes inherit this before any of them starts. They draw WebGL in
    // software and decode 1080p video: blocks of several MiB (textures, frames) come and go
    // with every exhibit. Once glibc's allocator has seen such a block freed it serves blocks
    // up to that size from its heap, which gives memory back only from its top, so a web
    // process that ran for hours held a hundred MiB and more of freed blocks between live ones.
    // A fixed threshold keeps each such block a mapping of its own, returned when freed. A
    // value already set (by an operator or a tool) stays.
    setenv("MALLOC_MMAP_THRESHOLD_", "1048576", 0);
    lmv::app::RunOptions opts;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) opts.automation = true;
    return lmv::app::run(opts);
}
