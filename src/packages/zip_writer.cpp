#include "packages/zip_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zopfli/deflate.h>
#include <zopfli/zopfli.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "packages/zip_format.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"

namespace lmv::packages {
namespace {

using zipfmt::put16;
using zipfmt::put32;

// Deflate's back window: every chunk gets this much of the preceding input as dictionary.
constexpr size_t kWindow = 32768;

// Offsets and sizes at or above this need ZIP64 (0xFFFFFFFF itself is ZIP64's "see extra field").
constexpr uint64_t kMax32 = kZipSizeLimit;
constexpr size_t kMaxEntries = kZipMaxEntries;

constexpr uint32_t kUnixFile0755 = 0100755u << 16;
constexpr uint32_t kUnixDir0755 = (040755u << 16) | 0x10;  // plus the MS-DOS directory bit
constexpr uint16_t kMadeByUnix = (3 << 8) | 20;

std::string os_error(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

// One piece of one entry's data: input (with the back window in front of `start`) goes in,
// compressed bytes and the piece's CRC come out.
struct Chunk {
  std::vector<uint8_t> input;
  size_t start = 0;
  bool final = true;
  ZipMethod method = ZipMethod::deflate;
  int iterations = 15;
  int max_blocks = 15;

  std::vector<uint8_t> output;
  uint32_t crc = 0;
  uint64_t in_len = 0;
  bool done = false;
};

void compress_chunk(Chunk& c) {
  const uint8_t* data = c.input.data() + c.start;
  c.in_len = c.input.size() - c.start;
  c.crc = static_cast<uint32_t>(crc32_z(0, data, c.in_len));
  if (c.method == ZipMethod::stored) {
    c.output.assign(data, data + c.in_len);
  } else if (c.in_len == 0) {
    // Zopfli wants input; an empty piece is a single empty block.
    if (c.final)
      c.output = {0x03, 0x00};  // final fixed-Huffman block holding only end-of-block
    else
      c.output = {0x00, 0x00, 0x00, 0xFF, 0xFF};  // empty stored block
  } else {
    ZopfliOptions zo;
    ZopfliInitOptions(&zo);
    zo.numiterations = c.iterations;
    zo.blocksplitting = 1;
    zo.blocksplittingmax = c.max_blocks;
    unsigned char bp = 0;
    unsigned char* out = nullptr;
    size_t outsize = 0;
    ZopfliDeflatePart(&zo, 2, c.final ? 1 : 0, c.input.data(), c.start, c.input.size(), &bp, &out, &outsize);
    c.output.assign(out, out + outsize);
    free(out);
    if (!c.final) {
      // End on a byte boundary so the next piece can be appended as whole bytes: an empty stored
      // block (BFINAL=0, BTYPE=00, pad to the byte, LEN=0, NLEN=0xFFFF), as a zlib sync flush does.
      // bp counts the bits already used in the last byte; 0 means the next bit opens a new byte.
      if (bp == 0 || bp > 5) c.output.push_back(0);
      c.output.insert(c.output.end(), {0x00, 0x00, 0xFF, 0xFF});
    }
  }
  std::vector<uint8_t>().swap(c.input);  // the input is no longer needed; keep memory bounded
}

// Working memory that compressing `c` is expected to take (see ZipWriterOptions::chunk_size).
constexpr size_t kZopfliBytesPerInput = 112;
size_t working_memory(const Chunk& c) {
  return c.method == ZipMethod::deflate ? c.input.size() * kZopfliBytesPerInput : c.input.size();
}

// Worker threads that compress chunks in the order they were queued, starting one only while the
// working memory of those running fits the budget.
class Pool {
 public:
  Pool(unsigned n, size_t budget) : budget_(budget) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Pool() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      queue_.clear();
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void submit(std::shared_ptr<Chunk> c) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(c));
    }
    work_cv_.notify_one();
  }
  void wait(const Chunk& c) {
    std::unique_lock lk(mu_);
    done_cv_.wait(lk, [&] { return c.done; });
  }
  bool is_done(const Chunk& c) {
    std::lock_guard lk(mu_);
    return c.done;
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<Chunk> c;
      size_t cost = 0;
      {
        std::unique_lock lk(mu_);
        work_cv_.wait(lk, [&] {
          if (stop_) return true;
          if (queue_.empty()) return false;
          size_t need = working_memory(*queue_.front());
          return running_ == 0 || need <= budget_ - std::min(budget_, running_);
        });
        if (stop_) return;
        c = std::move(queue_.front());
        queue_.pop_front();
        cost = working_memory(*c);
        running_ += cost;
      }
      compress_chunk(*c);
      {
        std::lock_guard lk(mu_);
        c->done = true;
        running_ -= cost;
      }
      done_cv_.notify_all();
      work_cv_.notify_all();  // a compression held back by the budget may start now
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<std::shared_ptr<Chunk>> queue_;
  size_t budget_;
  size_t running_ = 0;  // estimated working memory of the compressions under way
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

unsigned thread_count(unsigned requested) {
  if (requested) return requested;
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Supplies an entry's bytes piece by piece.
class Source {
 public:
  virtual ~Source() = default;
  // Fills `dst` with up to `n` bytes; returns how many (less than `n` only at the end).
  virtual lmv::expected<size_t, std::string> fill(uint8_t* dst, size_t n) = 0;
};

class FileSource final : public Source {
 public:
  // `label` names the file in a read error.
  FileSource(int fd, std::string label) : fd_(fd), label_(std::move(label)) {}
  ~FileSource() override { ::close(fd_); }
  lmv::expected<size_t, std::string> fill(uint8_t* dst, size_t n) override {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, dst + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        return lmv::fail(label_ + ": " + os_error(errno));
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

 private:
  int fd_;
  std::string label_;
};

class BytesSource final : public Source {
 public:
  explicit BytesSource(std::span<const uint8_t> d) : d_(d) {}
  lmv::expected<size_t, std::string> fill(uint8_t* dst, size_t n) override {
    size_t k = std::min(n, d_.size() - pos_);
    if (k) std::memcpy(dst, d_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

// Cuts a source into chunks, each carrying the back window it needs; calls `emit(chunk)` in order.
// Stops with kLargeFileNotSet as soon as the entry reaches 4 GiB.
template <class Emit>
lmv::expected<void, std::string> split_source(Source& src, ZipMethod method, const ZipWriterOptions& o, Emit&& emit) {
  const size_t chunk_size = std::max<size_t>(o.chunk_size, 1);
  const size_t window = method == ZipMethod::deflate ? kWindow : 0;
  auto make = [&](const std::vector<uint8_t>* prev) {
    auto c = std::make_shared<Chunk>();
    c->method = method;
    c->iterations = o.zopfli_iterations;
    c->max_blocks = o.zopfli_max_blocks;
    size_t tail = prev ? std::min(window, prev->size()) : 0;
    c->input.resize(tail + chunk_size);
    if (tail) std::memcpy(c->input.data(), prev->data() + prev->size() - tail, tail);
    c->start = tail;
    return c;
  };
  auto fill = [&](Chunk& c) -> lmv::expected<size_t, std::string> {
    auto n = src.fill(c.input.data() + c.start, chunk_size);
    if (!n) return n;
    c.input.resize(c.start + *n);
    if (*n < chunk_size / 2) c.input.shrink_to_fit();  // small files must not hold a whole chunk each
    return n;
  };

  uint64_t total = 0;
  auto cur = make(nullptr);
  LMV_TRY(size_t n, fill(*cur));
  for (;;) {
    total += n;
    if (total >= kMax32) return lmv::fail(std::string(kLargeFileNotSet));
    if (n < chunk_size) {
      cur->final = true;
      LMV_TRY_VOID(emit(std::move(cur)));
      return {};
    }
    auto next = make(&cur->input);
    LMV_TRY(size_t n2, fill(*next));
    cur->final = (n2 == 0);
    LMV_TRY_VOID(emit(std::move(cur)));
    if (n2 == 0) return {};
    cur = std::move(next);
    n = n2;
  }
}

}  // namespace

DosDateTime dos_date_time_utc(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!gmtime_r(&tt, &tm)) return {};
  int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107) return {};
  DosDateTime d;
  d.date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  d.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return d;
}

struct ZipWriter::Impl {
  struct Entry {
    std::string name;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t version_needed = 20;
    uint32_t external = 0;
    uint32_t crc = 0;
    uint64_t csize = 0, usize = 0;
    uint64_t offset = 0;
  };
  struct Pending {
    size_t entry;
    bool first, last;
    std::shared_ptr<Chunk> chunk;  // null for an entry without data
  };

  int fd = -1;
  ZipWriterOptions opt;
  Pool pool;
  size_t max_in_flight;        // pieces queued or waiting to be written...
  uint64_t max_in_flight_bytes;  // ...and their input bytes: what bounds memory
  uint64_t in_flight_bytes = 0;
  std::vector<Entry> entries;
  std::deque<Pending> pending;
  std::vector<uint8_t> buf;  // bytes [flushed, pos) not yet written to the file
  uint64_t flushed = 0, pos = 0;
  std::string failed;  // the first failure; the writer refuses everything after it
  bool finished = false;

  Impl(int f, ZipWriterOptions o)
      : fd(f),
        opt(o),
        pool(thread_count(o.threads), o.memory_budget),
        // Many small pieces may run ahead of a slow large one; large pieces are capped by bytes.
        max_in_flight(16 * thread_count(o.threads) + 2),
        max_in_flight_bytes(uint64_t{4 * thread_count(o.threads) + 2} * std::max<size_t>(o.chunk_size, kWindow)) {}
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  lmv::unexpected<std::string> fail(std::string text) {
    if (failed.empty()) failed = std::move(text);
    return lmv::unexpected<std::string>(failed);
  }

  lmv::expected<void, std::string> write_all(uint64_t at, const uint8_t* p, size_t n) {
    while (n) {
      ssize_t r = ::pwrite(fd, p, n, static_cast<off_t>(at));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
      }
      p += r;
      n -= static_cast<size_t>(r);
      at += static_cast<uint64_t>(r);
    }
    return {};
  }

  lmv::expected<void, std::string> flush() {
    if (buf.empty()) return {};
    LMV_TRY_VOID(write_all(flushed, buf.data(), buf.size()));
    flushed += buf.size();
    buf.clear();
    return {};
  }

  lmv::expected<void, std::string> append(const uint8_t* p, size_t n) {
    if (n >= (size_t{1} << 20)) {  // large pieces go straight to the file
      LMV_TRY_VOID(flush());
      LMV_TRY_VOID(write_all(flushed, p, n));
      flushed += n;
      pos += n;
      return {};
    }
    buf.insert(buf.end(), p, p + n);
    pos += n;
    if (buf.size() >= (size_t{1} << 20)) return flush();
    return {};
  }

  // Rewrites bytes that were already appended (the local header's CRC and sizes).
  lmv::expected<void, std::string> patch(uint64_t at, const uint8_t* p, size_t n) {
    if (at >= flushed) {
      std::memcpy(buf.data() + (at - flushed), p, n);
      return {};
    }
    return write_all(at, p, n);
  }

  lmv::expected<void, std::string> write_front() {
    Pending pd = std::move(pending.front());
    pending.pop_front();
    Entry& e = entries[pd.entry];
    if (pd.first) {
      if (pos >= kMax32) return fail(std::string(kLargeFileNotSet));
      e.offset = pos;
      std::vector<uint8_t> h;
      put32(h, zipfmt::kLocalSig);
      put16(h, e.version_needed);
      put16(h, e.flags);
      put16(h, e.method);
      put16(h, opt.modified.time);
      put16(h, opt.modified.date);
      put32(h, 0);  // CRC and sizes are patched in when the entry's last piece is written
      put32(h, 0);
      put32(h, 0);
      put16(h, static_cast<uint16_t>(e.name.size()));
      put16(h, 0);
      h.insert(h.end(), e.name.begin(), e.name.end());
      LMV_TRY_VOID(append(h.data(), h.size()));
    }
    if (pd.chunk) {
      const Chunk& c = *pd.chunk;
      in_flight_bytes -= c.in_len;
      e.crc = pd.first ? c.crc : static_cast<uint32_t>(crc32_combine64(e.crc, c.crc, static_cast<z_off64_t>(c.in_len)));
      e.csize += c.output.size();
      e.usize += c.in_len;
      if (e.csize >= kMax32 || e.usize >= kMax32) return fail(std::string(kLargeFileNotSet));
      LMV_TRY_VOID(append(c.output.data(), c.output.size()));
    }
    if (pd.last && (e.crc || e.csize || e.usize)) {
      std::vector<uint8_t> f;
      put32(f, e.crc);
      put32(f, static_cast<uint32_t>(e.csize));
      put32(f, static_cast<uint32_t>(e.usize));
      LMV_TRY_VOID(patch(e.offset + 14, f.data(), f.size()));
    }
    return {};
  }

  // Writes finished pieces in order; waits for the oldest while too many are in flight (or
  // always, when `all`).
  lmv::expected<void, std::string> drain(bool all) {
    while (!pending.empty()) {
      const auto& c = pending.front().chunk;
      if (c && !pool.is_done(*c)) {
        if (!all && pending.size() < max_in_flight && in_flight_bytes < max_in_flight_bytes) break;
        pool.wait(*c);
      }
      LMV_TRY_VOID(write_front());
    }
    return {};
  }

  lmv::expected<size_t, std::string> new_entry(std::string name, bool dir, ZipMethod method) {
    if (!failed.empty()) return lmv::fail(failed);
    if (finished) return fail("the archive is already finished");
    if (entries.size() >= kMaxEntries) return fail(std::string(kLargeFileNotSet));
    if (name.size() > 0xFFFF) return fail("entry name too long: " + name);
    Entry e;
    e.flags = is_ascii(name) ? 0 : zipfmt::kFlagUtf8;
    e.method = static_cast<uint16_t>(method);
    e.version_needed = (method == ZipMethod::deflate || dir) ? 20 : 10;
    e.external = dir ? kUnixDir0755 : kUnixFile0755;
    e.name = std::move(name);
    entries.push_back(std::move(e));
    return entries.size() - 1;
  }

  lmv::expected<void, std::string> add_data(std::string_view name, Source& src, ZipMethod method) {
    LMV_TRY(size_t idx, new_entry(std::string(name), false, method));
    bool first = true;
    auto r = split_source(src, method, opt, [&](std::shared_ptr<Chunk> c) -> lmv::expected<void, std::string> {
      bool last = c->final;
      in_flight_bytes += c->input.size() - c->start;
      pool.submit(c);
      pending.push_back({idx, first, last, std::move(c)});
      first = false;
      return drain(false);
    });
    if (!r) return fail(std::move(r).error());
    return {};
  }

  lmv::expected<void, std::string> finish() {
    if (!failed.empty()) return lmv::fail(failed);
    if (finished) return {};
    LMV_TRY_VOID(drain(true));
    uint64_t cd_start = pos;
    if (cd_start >= kMax32) return fail(std::string(kLargeFileNotSet));
    std::vector<uint8_t> h;
    for (const Entry& e : entries) {
      h.clear();
      put32(h, zipfmt::kCentralSig);
      put16(h, kMadeByUnix);
      put16(h, e.version_needed);
      put16(h, e.flags);
      put16(h, e.method);
      put16(h, opt.modified.time);
      put16(h, opt.modified.date);
      put32(h, e.crc);
      put32(h, static_cast<uint32_t>(e.csize));
      put32(h, static_cast<uint32_t>(e.usize));
      put16(h, static_cast<uint16_t>(e.name.size()));
      put16(h, 0);  // extra
      put16(h, 0);  // comment
      put16(h, 0);  // disk
      put16(h, 0);  // internal attributes
      put32(h, e.external);
      put32(h, static_cast<uint32_t>(e.offset));
      h.insert(h.end(), e.name.begin(), e.name.end());
      LMV_TRY_VOID(append(h.data(), h.size()));
    }
    uint64_t cd_size = pos - cd_start;
    if (cd_size >= kMax32 || pos >= kMax32) return fail(std::string(kLargeFileNotSet));
    h.clear();
    put32(h, zipfmt::kEndSig);
    put16(h, 0);
    put16(h, 0);
    put16(h, static_cast<uint16_t>(entries.size()));
    put16(h, static_cast<uint16_t>(entries.size()));
    put32(h, static_cast<uint32_t>(cd_size));
    put32(h, static_cast<uint32_t>(cd_start));
    put16(h, 0);
    LMV_TRY_VOID(append(h.data(), h.size()));
    LMV_TRY_VOID(flush());
    int f = fd;
    fd = -1;
    if (::close(f) != 0) return fail(os_error(errno));
    finished = true;
    return {};
  }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

lmv::expected<ZipWriter, std::string> ZipWriter::create(const std::filesystem::path& out, ZipWriterOptions options) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return lmv::fail(os_error(errno));
  return ZipWriter(std::make_unique<Impl>(fd, options));
}

ZipWriter ZipWriter::create_fd(int fd, ZipWriterOptions options) {
  return ZipWriter(std::make_unique<Impl>(fd, options));
}

lmv::expected<void, std::string> ZipWriter::add_directory(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::string n(name);
  n.push_back('/');
  LMV_TRY(size_t idx, impl_->new_entry(std::move(n), true, ZipMethod::stored));
  impl_->pending.push_back({idx, true, true, nullptr});
  return impl_->drain(false);
}

lmv::expected<void, std::string> ZipWriter::add_file(std::string_view name, const std::filesystem::path& source,
                                                     ZipMethod method) {
  if (!impl_->failed.empty()) return lmv::fail(impl_->failed);
  int err = 0;
  const std::string label = util::path_text(source);
  int fd = util::open_regular_fd(source, err);
  if (fd < 0) return impl_->fail(label + ": " + util::os_error_text(err));
  FileSource src(fd, label);
  // Refuse a file that is already too large before spending time (and output) on it; a file that
  // grows while it is read is caught by the running count.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= kMax32)
    return impl_->fail(std::string(kLargeFileNotSet));
  return impl_->add_data(name, src, method);
}

lmv::expected<void, std::string> ZipWriter::add_bytes(std::string_view name, std::span<const uint8_t> data,
                                                      ZipMethod method) {
  BytesSource src(data);
  return impl_->add_data(name, src, method);
}

lmv::expected<void, std::string> ZipWriter::finish() { return impl_->finish(); }

std::vector<uint8_t> deflate_chunked(std::span<const uint8_t> data, const ZipWriterOptions& options) {
  Pool pool(thread_count(options.threads), options.memory_budget);
  const size_t limit = 2 * thread_count(options.threads) + 2;
  std::deque<std::shared_ptr<Chunk>> q;
  std::vector<uint8_t> out;
  auto pop = [&] {
    pool.wait(*q.front());
    out.insert(out.end(), q.front()->output.begin(), q.front()->output.end());
    q.pop_front();
  };
  BytesSource src(data);
  (void)split_source(src, ZipMethod::deflate, options, [&](std::shared_ptr<Chunk> c) -> lmv::expected<void, std::string> {
    pool.submit(c);
    q.push_back(std::move(c));
    while (q.size() >= limit) pop();
    return {};
  });
  while (!q.empty()) pop();
  return out;
}

}  // namespace lmv::packages
