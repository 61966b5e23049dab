// flock as a file system that locks no folders gives it: NFS hands a flock to the server as a
// lock of the whole file, which it grants only on a file open for writing, and a folder cannot
// be opened for writing at all. Off unless a test turns it on; the lock code is linked into this
// executable, so its calls come here first.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

namespace lmv::test {
std::atomic<bool> g_folder_locks_refused{false};
}

extern "C" int flock(int fd, int operation) {
    using Real = int (*)(int, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "flock"));
    if (lmv::test::g_folder_locks_refused) {
        struct stat st {};
        const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        const bool read_only = (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY;
        if ((operation & LOCK_EX) && (folder || read_only)) {
            errno = EBADF;
            return -1;
        }
    }
    return real(fd, operation);
}
