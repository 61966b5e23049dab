#include <cstring>

#include "app/run.hpp"

int main(int argc, char** argv) {
    lmv::app::RunOptions opts;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) opts.automation = true;
    return lmv::app::run(opts);
}
