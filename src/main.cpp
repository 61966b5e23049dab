#include <cstdlib>
#include <cstring>

#include "app/run.hpp"

int main(int argc, char** argv) {
    // The window's own processes inherit this before any of them starts. They draw WebGL in
    // software and decode 1080p video: blocks of many MiB (a model's textures, converted frames)
    // come and go with every exhibit. Once glibc's allocator has seen such a block freed it
    // serves blocks up to that size (up to 32 MiB) from its heap, which gives memory back only
    // from its top, so a web process in loop playback held 100 to 250 MiB of freed blocks between
    // live ones, more or less from one minute to the next. A fixed threshold keeps every block
    // above 4 MiB a mapping of its own, returned when freed; a decoded frame's planes stay below
    // it and are reused from the heap as before (a lower threshold mapped them anew every frame).
    // A value already set (by an operator or a tool) stays.
    setenv("MALLOC_MMAP_THRESHOLD_", "4194304", 0);
    lmv::app::RunOptions opts;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) opts.automation = true;
    return lmv::app::run(opts);
}
