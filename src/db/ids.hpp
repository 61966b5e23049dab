#pragma once
#include <string>

#include "util/expected.hpp"

namespace lmv::db {
// n characters drawn uniformly from "abcdefghijklmnopqrstuvwxyz0123456789" with the calling
// thread's generator, seeded from the operating system; fails when the system gives no seed.
Result<std::string> random_id(int n);
}  // namespace lmv::db
