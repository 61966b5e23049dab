// One running instance per application data directory. A second lumivane or lmv-invoke on the
// same directory would apply a staged import under the first one's feet and write the same
// database and media tree; it stops at start instead, before it has touched anything.
#pragma once
#include <filesystem>
#include <string>

namespace lmv::app {

// The lock file inside the application data directory.
inline constexpr const char* kInstanceLockName = "lumivane.lock";

// An instance that runs without the lock could apply a staged import under another one's feet,
// so `taken`, `refused` and `unavailable` stop the start.
enum class LockOutcome {
    held,          // this process holds the lock until it ends
    taken,         // another process holds it
    refused,       // something other than a regular file sits at the lock's name
    unavailable,   // the directory or the lock file cannot be opened or locked
    no_directory,  // the data directory cannot be made: there is no library to protect, and setup
                   // fails on it in its own words
};

struct InstanceLock {
    LockOutcome outcome = LockOutcome::unavailable;
    std::string text;  // what to tell the operator: why the start stops, or for `held` what it lacks
};

// Takes the exclusive lock on the data directory itself and on its lock file (creating the
// directory and the file when missing; a lock file that can only be read serves as well) and
// holds both until the process ends: the kernel releases them then, kill -9 included, so the next
// start after any end finds them free. Removing the lock file while an instance runs lets no
// second one in, except where the file system locks no folders (NFS): there the lock file alone
// is held, and `text` says so. Children never inherit them. Calling it again in the same process
// gives `held` again.
InstanceLock acquire_instance_lock(const std::filesystem::path& app_data_dir);

}  // namespace lmv::app
