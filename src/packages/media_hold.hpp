// The hold that makes a full export one consistent snapshot of the library.
//
// The media tree and the database rows that name its files change together: an upload stores a
// file and then inserts its row, a delete removes the row and then the file. An export that
// walked the tree while such commands went on would write a package whose database names files
// the package does not hold (or holds files no row names). So every command that may change the
// media tree runs inside a `change` hold, and an export takes the `snapshot` hold, which waits
// until the running changes are over and keeps new ones waiting until the package is written;
// the export reads the database under the same hold.
//
// Call commands run one at a time, so they never overlap an export anyway; the hold matters for
// task commands, which run on the pool. A waiting snapshot stops new changes from starting, so a
// steady stream of uploads cannot starve an export.
#pragma once
#include <condition_variable>
#include <mutex>

namespace lmv::packages {

class MediaHold {
public:
    class Change {
    public:
        explicit Change(MediaHold& h) : h_(&h) { h_->begin_change(); }
        Change(Change&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;
        Change& operator=(Change&&) = delete;
        ~Change() {
            if (h_) h_->end_change();
        }

    private:
        MediaHold* h_;
    };

    class Snapshot {
    public:
        explicit Snapshot(MediaHold& h) : h_(&h) { h_->begin_snapshot(); }
        Snapshot(Snapshot&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;
        Snapshot& operator=(Snapshot&&) = delete;
        ~Snapshot() {
            if (h_) h_->end_snapshot();
        }

    private:
        MediaHold* h_;
    };

    Change change() { return Change(*this); }
    Snapshot snapshot() { return Snapshot(*this); }

private:
    void begin_change() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !snapshot_ && snapshots_waiting_ == 0; });
        ++changes_;
    }
    void end_change() {
        std::lock_guard lk(mu_);
        if (--changes_ == 0) cv_.notify_all();
    }
    void begin_snapshot() {
        std::unique_lock lk(mu_);
        ++snapshots_waiting_;
        cv_.wait(lk, [&] { return !snapshot_ && changes_ == 0; });
        --snapshots_waiting_;
        snapshot_ = true;
    }
    void end_snapshot() {
        std::lock_guard lk(mu_);
        snapshot_ = false;
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    int changes_ = 0;
    int snapshots_waiting_ = 0;
    bool snapshot_ = false;
};

// The one hold of this process's library.
inline MediaHold& media_hold() {
    static MediaHold hold;
    return hold;
}

}  // namespace lmv::packages
