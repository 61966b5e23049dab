// One running instance per application data directory. A second lumivane or lmv-invoke on the
// same directory would apply a staged import under the first one's feet and write the same
// database and media tree; it stops at start instead, before it has touched anything.
#pragma once
#include <filesystem>
#include <string>

namespace lmv::app {

// The lock file inside the application data directory.
inline constexpr const char* kInstanceLockName = "lumivane.lock";

enum class LockOutcome {
    held,         // this process holds the lock until it ends
    taken,        // another process holds it: this one must not start
    refused,      // something other than a regular file sits at the lock's name: must not start either
    unavailable,  // the directory or the lock file cannot be made; start-up reports the directory's own error
};

struct InstanceLock {
    LockOutcome outcome = LockOutcome::unavailable;
    std::string text;  // for every outcome but `held`: what to tell the operator
};

// Takes the exclusive lock on the data directory's lock file (creating the directory and the file
// when missing) and holds it until the process ends: the kernel releases it then, kill -9
// included, so the next start after any end finds it free. Children never inherit it. Calling it
// again in the same process gives `held` again.
InstanceLock acquire_instance_lock(const std::filesystem::path& app_data_dir);

}  // namespace lmv::app
