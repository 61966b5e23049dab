// A byte range of an open regular file as a GInputStream: the body of an asset: answer.
//
// WebKit pulls a scheme's body in 8 KiB reads, one main-loop turn and one message to the web
// process each, whatever the stream. A plain descriptor stream sends each of those reads of a
// regular file to a worker thread and back: a 20 MB model costs some 2,400 thread hops before
// the page has it. This stream reads the file on a worker thread in pieces of up to 1 MiB and
// answers the 8 KiB reads from the piece in memory on the calling thread, so the disk is never
// read on the main loop and only one read in 128 leaves it.
//
// Answered that fast, the reads can outrun the web process, and WebKit then queues what it has
// not sent yet in this process: at most the whole range, which is why only ranges up to
// kFileStreamQuick are served so. A longer range is paced as a descriptor stream is, each read
// through a worker thread, which the web process keeps up with; so what waits in this process
// stays bounded whatever the size of the file (a 300 MiB model is not held here a second time).
//
// The stream gives exactly `length` bytes. A file that ends before them (cut short while it is
// served) fails the read that reaches the missing part instead of ending the body early: the
// page's load fails rather than a short model passing for the whole one. Bytes the file gained
// after the answer promised its length are not sent.
#pragma once
#include <gio/gio.h>

#include <cstddef>
#include <cstdint>

#include "util/files.hpp"

namespace lmv::shell::gtk {

// The largest piece the stream holds, and the longest range whose reads are answered from
// memory at once.
inline constexpr std::size_t kFileStreamPiece = 1 << 20;
inline constexpr std::uint64_t kFileStreamQuick = 32 << 20;

// The `length` bytes of `fd` from `offset` on; the stream owns the descriptor and closes it.
GInputStream* file_range_stream_new(util::Fd fd, std::uint64_t offset, std::uint64_t length);

}  // namespace lmv::shell::gtk
