// ZIP writer and reader: round trips, interchange with Info-ZIP and Python's zipfile, archives built
// by hand for what those tools do not make (Zstandard, ZIP64 fields, damaged records), and the
// chunked parallel Deflate stream.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "packages/zip_reader.hpp"
#include "packages/zip_writer.hpp"
#include "support/hand_zip.hpp"

namespace fs = std::filesystem;
using namespace lmv::packages;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A file that cannot be opened reads as empty bytes and raises no error, so a missing output shows
// up as a mismatch with its non-empty content.
Bytes slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Missing parent folders are created first, so a tree can be written file by file in any order. An
// existing file is replaced.
void spit(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Text that compresses but not trivially: repeated lines with random words in between.
Bytes semi_compressible(size_t n, unsigned seed) {
  // The fixed seed makes each call with the same arguments return the same bytes. Tests depend on
  // this, because they call sample_files() again to get the expected content instead of keeping
  // the first copy.
  std::mt19937 rng(seed);
  const char* words[] = {"exhibit ", "model ", "preview ", "video ", "audio ", "sitepack ", "thumb_ ", "\n"};
  Bytes out;
  while (out.size() < n) {
    // About one draw in eight adds six random letters, which keeps the repeated words from
    // compressing to almost nothing.
    if (rng() % 8 == 0) {
      for (int i = 0; i < 6; ++i) out.push_back(static_cast<uint8_t>('a' + rng() % 26));
    } else {
      std::string_view w = words[rng() % 8];
      out.insert(out.end(), w.begin(), w.end());
    }
  }
  // The last word can overshoot n by up to 8 bytes ("sitepack " is 9 long and may start at n - 1),
  // so the tail is cut to give exactly n.
  out.resize(n);
  return out;
}

// Independent random bytes leave Deflate nothing to gain, which covers the case where compression
// does not shrink the input.
Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

struct Cmd {
  // The raw wait status from pclose, not the plain exit code: 0 means the command succeeded, and
  // -1 stays when the shell could not be started.
  int status;
  std::string output;
};

Cmd run(const std::string& cmd) {
  Cmd r{-1, {}};
  // The redirection is appended to the text, so in a chain such as "cd x && unzip y" it applies to
  // the last command only.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // The pipe is read to its end before this call, so a command with much output cannot block on a
  // full pipe while the test waits for it to exit.
  r.status = pclose(p);
  return r;
}

std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

bool have_tool(const std::string& name) { return run("command -v " + name).status == 0; }

// Quotes a path for the shell, which the sample names need for their spaces. The path must not
// itself contain a single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Decodes one raw Deflate stream and checks that it is complete. It uses zlib directly, so the
// writer's output is judged by an independent decoder and not by ZipReader.
Bytes inflate_raw(const Bytes& in) {
  z_stream z{};
  // Negative window bits tell zlib to expect bare Deflate data, without the zlib header and
  // checksum.
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  Bytes out;
  Bytes buf(1 << 16);
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc;
  // Z_OK means progress with more to come. If the input runs out before a final block, inflate
  // returns Z_BUF_ERROR, which ends the loop and fails the check below instead of spinning.
  do {
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << "the chunks must form one complete stream";
  EXPECT_EQ(z.avail_in, 0u) << "nothing may follow the final block";
  inflateEnd(&z);
  return out;
}

using lmv::test::build_zip;
using lmv::test::HandEntry;

// Builds an entry whose size and CRC agree with its data. Tests that need damage start from such a
// consistent entry and change one thing, so the refusal can be traced to that change.
HandEntry stored_entry(std::string name, std::string_view content) {
  HandEntry e;
  e.name = std::move(name);
  e.data = to_bytes(content);
  e.size = content.size();
  e.crc = crc32(0, e.data.data(), static_cast<uInt>(e.data.size()));
  return e;
}

Bytes read_entry(const ZipReader& r, size_t i) {
  auto d = r.read(i, size_t{1} << 30);
  // The message operands are evaluated only when the check fails, so d.error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(d.has_value()) << r.entries()[i].name << ": " << d.error();
  // Returning empty bytes after a failure lets the calling test go on to its other entries.
  return d ? *d : Bytes{};
}

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs apart. A parameterized test's name
    // contains a slash, so the path may gain a level, which create_directories copes with.
    dir_ = fs::path(testing::TempDir()) / ("lmv_zip_" + std::to_string(::getpid()) + "_" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The fixture tree the interchange tests share: nested folders, an empty folder, a non-ASCII
// name, an empty file, and files of one and several chunks.
struct TreeFile {
  // Path below the tree's root, in UTF-8 with forward slashes. It serves both as the entry name
  // and, through u8path, as the file name on disk.
  std::string name;
  Bytes content;
};
// The order matters: write_sample takes the last element as lmv.db, and the round trip test takes
// element 3 as big.bin. With 64 KiB chunks, 40000 bytes make one chunk, 70000 make two and 300000
// make five.
std::vector<TreeFile> sample_files() {
  return {
      {"sitepack/a.txt", to_bytes("hello, exhibit\n")},
      {"sitepack/empty.bin", {}},
      {"sitepack/展品 1/模型.glb", semi_compressible(40000, 1)},
      {"sitepack/.assets/big.bin", semi_compressible(300000, 2)},
      {"sitepack/.assets/noise.bin", random_bytes(70000, 3)},
      {"lmv.db", semi_compressible(5000, 4)},
  };
}

// Writes the sample tree with small chunks, so that the multi-chunk path is exercised quickly.
void write_sample(const fs::path& zip_path, const fs::path& src_dir) {
  for (const auto& f : sample_files()) spit(src_dir / fs::u8path(f.name), f.content);
  ZipWriterOptions o;
  o.chunk_size = 64 * 1024;
  o.zopfli_iterations = 2;
  // The 9 seconds are odd on purpose for the checks: DOS time counts in steps of two seconds, so 9
  // is kept as 4 and reads back as 8.
  o.modified = dos_date_time_utc(std::chrono::sys_days(std::chrono::year(2024) / 5 / 17) + std::chrono::hours(13) +
                                 std::chrono::minutes(7) + std::chrono::seconds(9));
  auto w = ZipWriter::create(zip_path, o);
  // A failed ASSERT leaves only this helper, not the calling test, and such macros need a function
  // that returns void.
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(w->add_directory("sitepack/"));
  // One name ends in two slashes and the next in none. The round trip test expects both to be
  // stored with exactly one.
  ASSERT_TRUE(w->add_directory("sitepack/展品 1//"));
  ASSERT_TRUE(w->add_directory("sitepack/empty dir"));
  for (const auto& f : sample_files()) {
    // lmv.db is left for add_bytes below, so both ways of adding content are covered and it
    // becomes the last entry.
    if (f.name == "lmv.db") continue;
    auto r = w->add_file(f.name, src_dir / fs::u8path(f.name));
    ASSERT_TRUE(r) << r.error();
  }
  auto r = w->add_bytes("lmv.db", sample_files().back().content);
  ASSERT_TRUE(r) << r.error();
  auto done = w->finish();
  ASSERT_TRUE(done) << done.error();
}

TEST_F(ZipTest, RoundTripKeepsNamesContentAndEntrySettings) {
  fs::path zip = dir_ / "out.zip";
  write_sample(zip, dir_ / "src");
  auto r = ZipReader::open(zip);
  ASSERT_TRUE(r) << r.error();
  const auto& es = r->entries();
  std::vector<std::string> names;
  for (const auto& e : es) names.push_back(e.name);
  // Entries must come back in the order they were added: the three directories, then the files,
  // with lmv.db at the end.
  EXPECT_EQ(names, (std::vector<std::string>{"sitepack/", "sitepack/展品 1/", "sitepack/empty dir/", "sitepack/a.txt",
                                             "sitepack/empty.bin", "sitepack/展品 1/模型.glb", "sitepack/.assets/big.bin",
                                             "sitepack/.assets/noise.bin", "lmv.db"}));
  auto files = sample_files();
  for (size_t i = 0; i < es.size(); ++i) {
    const auto& e = es[i];
    SCOPED_TRACE(e.name);
    // The raw bytes are tested, not the decoded name, because the flag describes how the stored
    // bytes are to be read.
    bool ascii = std::all_of(e.raw_name.begin(), e.raw_name.end(), [](char c) { return (unsigned char)c < 0x80; });
    EXPECT_EQ((e.flags & 0x0800) != 0, !ascii) << "UTF-8 flag only on non-ASCII names";
    EXPECT_EQ(e.flags & ~0x0800, 0) << "no data descriptor, no encryption";
    // A DOS date packs the years since 1980 from bit 9, the month from bit 5 and the day below:
    // 44, 5 and 17 give 22705.
    EXPECT_EQ(e.dos_date, ((2024 - 1980) << 9) | (5 << 5) | 17);
    EXPECT_EQ(e.dos_time, (13 << 11) | (7 << 5) | 4);
    // The high byte names the host system. The value 3 is what gives the upper half of the
    // external attributes its meaning as a Unix mode, checked below.
    EXPECT_EQ(e.made_by >> 8, 3) << "Unix attributes";
    if (e.is_dir) {
      EXPECT_EQ(e.method, 0);
      EXPECT_EQ(e.size, 0u);
      // Octal 040000 marks a directory and 0100000 a regular file; both carry permissions 0755.
      EXPECT_EQ(e.external_attributes >> 16, 040755u);
    } else {
      EXPECT_EQ(e.method, 8) << "every file is deflated, the empty one too";
      EXPECT_EQ(e.external_attributes >> 16, 0100755u);
      auto it = std::find_if(files.begin(), files.end(), [&](const TreeFile& f) { return f.name == e.name; });
      ASSERT_NE(it, files.end());
      EXPECT_EQ(read_entry(*r, i), it->content);
    }
  }
  // Extraction to a file streams the same bytes.
  ASSERT_TRUE(r->extract_to(6, dir_ / "big.out"));
  // Entry 6 is big.bin because three directories come first, which makes it element 3 of the
  // sample files. Its five chunks exercise extraction of a multi-chunk entry.
  EXPECT_EQ(slurp(dir_ / "big.out"), files[3].content);

  // No extra fields: a local header is exactly 30 bytes plus the name.
  Bytes raw = slurp(zip);
  // The first local header starts at byte 0. Its name length is the little-endian pair at 26 and
  // its extra field length the pair at 28.
  EXPECT_EQ(raw[26] | (raw[27] << 8), 9);  // "sitepack/"
  EXPECT_EQ(raw[28] | (raw[29] << 8), 0);
}

TEST_F(ZipTest, OurArchivesPassInfoZipAndPython) {
  if (!have_tool("unzip")) GTEST_SKIP() << "unzip not installed";
  fs::path zip = dir_ / "out.zip";
  write_sample(zip, dir_ / "src");
  // unzip -t decompresses each entry and compares its CRC without writing files.
  auto t = run("unzip -t " + q(zip));
  EXPECT_EQ(t.status, 0) << t.output;
  EXPECT_NE(t.output.find("No errors detected"), std::string::npos) << t.output;

  // testzip() returns None only if each member reads with a correct CRC. The printed lines then
  // let the test compare mode, time, method and length as Python sees them.
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print(i.filename, oct(i.external_attr >> 16), i.date_time, i.compress_type, len(z.read(i)))\n";
  fs::path py = dir_ / "check.py";
  spit(py, to_bytes(script));
  auto p = run(python() + " " + q(py) + " " + q(zip));
  ASSERT_EQ(p.status, 0) << p.output;
  // The seconds read 8 rather than 9 because of the two-second steps, and 8 after the date is the
  // Deflate method number.
  EXPECT_NE(p.output.find("sitepack/展品 1/模型.glb 0o100755 (2024, 5, 17, 13, 7, 8) 8 40000"), std::string::npos)
      << p.output;
  EXPECT_NE(p.output.find("sitepack/empty dir/ 0o40755 (2024, 5, 17, 13, 7, 8) 0 0"), std::string::npos) << p.output;

  // Info-ZIP unpacks it to the same bytes.
  auto x = run("cd " + q(dir_) + " && mkdir -p un && cd un && unzip -q ../out.zip");
  ASSERT_EQ(x.status, 0) << x.output;
  for (const auto& f : sample_files()) EXPECT_EQ(slurp(dir_ / "un" / fs::u8path(f.name)), f.content) << f.name;
  // An empty folder has no file that would create it, so it exists here only if its own directory
  // entry was written and understood.
  EXPECT_TRUE(fs::is_directory(dir_ / "un/sitepack/empty dir"));
}

struct ToolCase {
  // Becomes the suffix of the test name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* label;
  const char* tool;     // "zip" or "python"
  const char* options;  // zip options, or the zipfile compression constant
  // ZIP method number that at least one file in the archive must use.
  uint16_t method;
};

class ReadsForeignArchives : public ZipTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ReadsForeignArchives, ContentMatchesTheSourceTree) {
  const ToolCase& c = GetParam();
  fs::path src = dir_ / "src";
  for (const auto& f : sample_files()) spit(src / fs::u8path(f.name), f.content);
  fs::path zip = dir_ / "foreign.zip";
  if (std::string(c.tool) == "zip") {
    if (!have_tool("zip")) GTEST_SKIP() << "zip not installed";
    // Running inside the source folder makes the stored names relative, so they match the names in
    // sample_files().
    auto z = run("cd " + q(src) + " && zip -q -r " + c.options + " " + q(zip) + " sitepack lmv.db");
    ASSERT_EQ(z.status, 0) << z.output;
  } else {
    // The options text is pasted in as a Python expression, so it must name a zipfile constant.
    // os.walk visits each folder, and z.write(root) gives it a directory entry of its own.
    std::string script = std::string("import sys, zipfile, os\n") +
                         "z = zipfile.ZipFile(sys.argv[1], 'w', " + c.options + ")\n"
                         "os.chdir(sys.argv[2])\n"
                         "for root, dirs, files in os.walk('sitepack'):\n"
                         "    z.write(root)\n"
                         "    for f in files: z.write(os.path.join(root, f))\n"
                         "z.write('lmv.db')\n"
                         "z.close()\n";
    fs::path py = dir_ / "make.py";
    spit(py, to_bytes(script));
    auto p = run(python() + " " + q(py) + " " + q(zip) + " " + q(src));
    ASSERT_EQ(p.status, 0) << p.output;
  }
  auto r = ZipReader::open(zip);
  ASSERT_TRUE(r) << r.error();
  size_t files_seen = 0;
  bool method_seen = false;
  for (size_t i = 0; i < r->entries().size(); ++i) {
    const auto& e = r->entries()[i];
    SCOPED_TRACE(e.name);
    if (e.is_dir) continue;
    // One match is enough, since a tool may store a file it cannot shrink, such as the empty one
    // or the noise, whatever method was asked for.
    method_seen |= e.method == c.method;
    auto files = sample_files();
    // Info-ZIP stores the bytes of a UTF-8 name without the UTF-8 flag; by the format's rule such
    // a name is code page 437, so the name reads as what those bytes mean in that code page.
    bool raw_names = std::string(c.tool) == "zip";
    auto f = std::find_if(files.begin(), files.end(), [&](const TreeFile& t) {
      return (raw_names ? cp437_to_utf8(t.name) : t.name) == e.name;
    });
    ASSERT_NE(f, files.end()) << "name decoded as " << e.name;
    EXPECT_EQ(read_entry(*r, i), f->content);
    ++files_seen;
  }
  // The loop only checks entries that are present, so the count is what catches a file the reader
  // left out.
  EXPECT_EQ(files_seen, sample_files().size());
  EXPECT_TRUE(method_seen) << "the archive should use method " << c.method;
}

INSTANTIATE_TEST_SUITE_P(Tools, ReadsForeignArchives,
                         ::testing::Values(ToolCase{"zip_deflate", "zip", "-9", 8}, ToolCase{"zip_stored", "zip", "-0", 0},
                                           ToolCase{"zip_bzip2", "zip", "-Z bzip2", 12},
                                           ToolCase{"py_deflate", "python", "zipfile.ZIP_DEFLATED", 8},
                                           ToolCase{"py_bzip2", "python", "zipfile.ZIP_BZIP2", 12},
                                           ToolCase{"py_stored", "python", "zipfile.ZIP_STORED", 0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ZipTest, ReadsZstandardEntries) {
  Bytes content = semi_compressible(200000, 9);
  HandEntry e;
  e.name = "sitepack/m.glb";
  e.method = 93;
  e.size = content.size();
  e.crc = crc32(0, content.data(), static_cast<uInt>(content.size()));
  // The buffer is first sized for the worst case, then cut to the length ZSTD_compress returns.
  e.data.resize(ZSTD_compressBound(content.size()));
  e.data.resize(ZSTD_compress(e.data.data(), e.data.size(), content.data(), content.size(), 3));
  // Two frames in a row are one entry's data as well.
  HandEntry two = e;
  two.name = "two.bin";
  two.data.insert(two.data.end(), e.data.begin(), e.data.end());
  Bytes doubled = content;
  doubled.insert(doubled.end(), content.begin(), content.end());
  two.size = doubled.size();
  // Size and CRC cover both copies, 400000 bytes, so a decoder that stops after the first frame
  // fails the entry.
  two.crc = crc32(0, doubled.data(), static_cast<uInt>(doubled.size()));
  auto r = ZipReader::open_memory(build_zip({e, two}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_entry(*r, 0), content);
  EXPECT_EQ(read_entry(*r, 1), doubled);
}

// Input that expands a thousandfold: the decoders are used up long before their output is, and
// what they still hold must come out, not be taken for a truncated stream.
TEST_F(ZipTest, ReadsHighlyCompressedEntriesOfEveryMethod) {
  Bytes zeros(8 << 20, 0);
  // A single non-zero byte makes output of the right length but with shifted content differ from
  // the input.
  zeros[12345] = 7;
  uint32_t crc = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
  std::vector<HandEntry> es;
  {
    HandEntry e{"deflate.bin", 8, {}, zeros.size(), crc};
    uLongf n = compressBound(zeros.size());
    Bytes zl(n);
    ASSERT_EQ(compress2(zl.data(), &n, zeros.data(), zeros.size(), 9), Z_OK);
    // The zlib wrapper is a 2-byte header in front and a 4-byte Adler-32 at the end. ZIP stores
    // only what lies between them.
    e.data.assign(zl.begin() + 2, zl.begin() + static_cast<long>(n) - 4);  // raw deflate inside the zlib wrapper
    es.push_back(e);
  }
  {
    HandEntry e{"bzip2.bin", 12, {}, zeros.size(), crc};
    unsigned n = static_cast<unsigned>(zeros.size());
    // A buffer as large as the input is ample here, because nearly constant data shrinks
    // enormously.
    e.data.resize(n);
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(e.data.data()), &n, reinterpret_cast<char*>(zeros.data()),
                                       static_cast<unsigned>(zeros.size()), 9, 0, 0), BZ_OK);
    e.data.resize(n);
    es.push_back(e);
  }
  {
    HandEntry e{"zstd.bin", 93, {}, zeros.size(), crc};
    e.data.resize(ZSTD_compressBound(zeros.size()));
    e.data.resize(ZSTD_compress(e.data.data(), e.data.size(), zeros.data(), zeros.size(), 19));
    es.push_back(e);
  }
  auto r = ZipReader::open_memory(build_zip(es));
  ASSERT_TRUE(r) << r.error();
  for (size_t i = 0; i < es.size(); ++i) {
    SCOPED_TRACE(es[i].name);
    // Guards the premise of the test. Deflate expands at most about 1032 to 1, so 8 MiB of zeros
    // needs roughly 8 KB of input, which is used up while megabytes of output are still due.
    EXPECT_LT(es[i].data.size(), 64u * 1024) << "the whole entry fits one read";
    EXPECT_EQ(read_entry(*r, i), zeros);
  }
}

TEST_F(ZipTest, ReadsZip64Records) {
  // Hand-made: sizes and offsets only in ZIP64 extra fields, counts only in the ZIP64 end record.
  auto a = stored_entry("a.txt", "first");
  auto b = stored_entry("dir/b.txt", "second entry");
  a.zip64 = b.zip64 = true;
  auto r = ZipReader::open_memory(build_zip({a, b}, true));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->entries().size(), 2u);
  EXPECT_EQ(r->entries()[1].size, 12u);
  EXPECT_EQ(read_entry(*r, 1), to_bytes("second entry"));

  // Python: more than 65535 entries need the ZIP64 end record; force_zip64 adds local extras.
  fs::path zip = dir_ / "many.zip";
  std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    with z.open('forced.txt', 'w', force_zip64=True) as f: f.write(b'forced zip64' * 100)\n"
      "    for i in range(70000): z.writestr('e/%d' % i, str(i))\n";
  fs::path py = dir_ / "many.py";
  spit(py, to_bytes(script));
  auto p = run(python() + " " + q(py) + " " + q(zip));
  ASSERT_EQ(p.status, 0) << p.output;
  auto m = ZipReader::open(zip);
  ASSERT_TRUE(m) << m.error();
  // 70000 numbered entries plus forced.txt. A 16-bit count would have wrapped to 70001 - 65536 =
  // 4465, so this total shows that the ZIP64 record was used.
  ASSERT_EQ(m->entries().size(), 70001u);
  Bytes forced;
  for (int i = 0; i < 100; ++i) forced.insert(forced.end(), {'f','o','r','c','e','d',' ','z','i','p','6','4'});
  EXPECT_EQ(read_entry(*m, 0), forced);
  // forced.txt takes index 0, so e/i sits at index i + 1 and the last entry is e/69999.
  EXPECT_EQ(m->entries()[70000].name, "e/69999");
  EXPECT_EQ(read_entry(*m, 70000), to_bytes("69999"));
}

TEST_F(ZipTest, DecodesNamesByTheirFlag) {
  auto cp = stored_entry("\x80\x81\xE4.txt", "x");  // no UTF-8 flag: code page 437
  auto utf = stored_entry("\xE6\xA8\xA1.glb", "x");  // flag set: UTF-8
  utf.flags = 0x0800;
  auto bad = stored_entry("a\xFF.txt", "x");  // flag set, invalid UTF-8
  bad.flags = 0x0800;
  auto r = ZipReader::open_memory(build_zip({cp, utf, bad}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->entries()[0].name, "ÇüΣ.txt");
  EXPECT_EQ(r->entries()[1].name, "模.glb");
  // The invalid byte turns into U+FFFD, spelled here as its three UTF-8 bytes, and the rest of the
  // name survives.
  EXPECT_EQ(r->entries()[2].name, "a\xEF\xBF\xBD.txt");
  // raw_name keeps the stored bytes undecoded, whatever the flag says.
  EXPECT_EQ(r->entries()[0].raw_name, "\x80\x81\xE4.txt");
}

// Damage of every kind is refused with a clear text, at open or at read, never with wrong data.
TEST_F(ZipTest, RefusesDamagedAndUnsupportedArchives) {
  auto good = stored_entry("a.txt", "some content here");
  Bytes deflated(64);
  {
    Bytes plain = to_bytes("deflated content, deflated content, deflated content");
    uLongf n = 0;
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // An output buffer of deflateBound size lets a single deflate call with Z_FINISH complete the
    // stream.
    deflated.resize(deflateBound(&z, plain.size()));
    z.next_in = plain.data(); z.avail_in = plain.size(); z.next_out = deflated.data(); z.avail_out = deflated.size();
    deflate(&z, Z_FINISH);
    n = z.total_out;
    deflateEnd(&z);
    deflated.resize(n);
    good.method = 8;
    good.data = deflated;
    good.size = plain.size();
    good.crc = crc32(0, plain.data(), static_cast<uInt>(plain.size()));
  }
  // The undamaged archive must read first; otherwise the refusals below could come from a bad
  // fixture rather than from the damage.
  ASSERT_TRUE(ZipReader::open_memory(build_zip({good}))->read(0, 1 << 20));

  struct Case {
    const char* label;
    Bytes archive;
    const char* expect;  // part of the error text
  };
  std::vector<Case> cases;
  cases.push_back({"not a zip", to_bytes("this is a text file, not an archive at all............"), "invalid Zip archive"});
  cases.push_back({"empty file", {}, "invalid Zip archive"});
  {
    // Each case works on its own copy, so the damage does not carry over to the next one.
    auto e = good; e.crc ^= 1;
    cases.push_back({"bad crc", build_zip({e}), "Invalid checksum"});
  }
  {
    // Bit 0 of the flags marks an entry as encrypted. The data itself is unchanged, so the refusal
    // must come from the flag.
    auto e = good; e.flags |= 1;
    cases.push_back({"encrypted", build_zip({e}), "is encrypted"});
  }
  {
    auto e = good; e.method = 14;
    cases.push_back({"lzma method", build_zip({e}), "compression method 14"});
  }
  {
    auto e = good; e.data.resize(e.data.size() / 2);
    cases.push_back({"deflate data cut short", build_zip({e}), "damaged or truncated"});
  }
  {
    auto e = good; e.data[0] ^= 0xFF; e.data[1] ^= 0x5A;
    cases.push_back({"deflate data garbled", build_zip({e}), "invalid Zip archive"});
  }
  {
    auto e = good; e.size -= 5;
    cases.push_back({"more data than recorded", build_zip({e}), "more data than its recorded size"});
  }
  {
    auto e = good; e.size += 5;
    cases.push_back({"less data than recorded", build_zip({e}), "less data than its recorded size"});
  }
  {
    // A stored entry has equal compressed and uncompressed sizes by definition; here 6 bytes of
    // data are recorded as 3.
    auto e = stored_entry("s.txt", "stored"); e.size = 3;
    cases.push_back({"stored sizes differ", build_zip({e}), "different sizes"});
  }
  {
    Bytes z = build_zip({good});
    z[z.size() - 6] = 0x40;  // central directory offset far beyond the file
    cases.push_back({"central directory out of range", z, "outside the archive"});
  }
  {
    Bytes z = build_zip({good, good});
    // The end record is 22 bytes long and holds two entry counts, for this disk at offset 8 and in
    // total at offset 10. Both are raised from 2 to 3 so that they still agree and only the
    // directory contradicts them.
    z[z.size() - 12] = 3;  // claims three entries
    z[z.size() - 14] = 3;
    cases.push_back({"entry count too high", z, "central directory is truncated"});
  }
  {
    Bytes z = build_zip({good});
    z[0] = 'X';  // local header signature destroyed
    cases.push_back({"bad local header", z, "bad offset"});
  }
  {
    auto e = good; e.zip64 = true;
    Bytes z = build_zip({e});
    // Shorten the ZIP64 extra's declared length so it cannot hold the offset it must carry.
    size_t cd = z.size() - 22 - (46 + e.name.size() + 28);
    // The length follows the 2-byte id of the extra field. Lowering it from 24 to 16 leaves room
    // for the two sizes but not for the offset.
    z[cd + 46 + e.name.size() + 2] = 16;
    cases.push_back({"short zip64 extra", z, "invalid Zip archive"});
  }
  // Every cut of a real archive loses the end record or the data and must be refused.
  {
    fs::path zip = dir_ / "cut.zip";
    write_sample(zip, dir_ / "src");
    Bytes full = slurp(zip);
    // Cutting 23 bytes removes the whole 22-byte end record and one byte before it, while cutting
    // 1 leaves an end record that is one byte short.
    for (size_t cut : {size_t{0}, size_t{10}, full.size() / 3, full.size() / 2, full.size() - 23, full.size() - 1})
      cases.push_back({"truncated", Bytes(full.begin(), full.begin() + cut), "invalid Zip archive"});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = ZipReader::open_memory(c.archive);
    std::string err;
    if (!r) {
      err = r.error();
    } else {
      // An archive may open and fail only when an entry is read, so entries are read until the
      // first error, and that text is compared.
      for (size_t i = 0; i < r->entries().size() && err.empty(); ++i) {
        auto d = r->read(i, 1 << 20);
        if (!d) err = d.error();
      }
    }
    // If nothing was refused, err stays empty and the search finds nothing, so an accepted archive
    // fails the case too.
    EXPECT_NE(err.find(c.expect), std::string::npos) << "got: " << (err.empty() ? "(accepted)" : err);
  }

  // A refused entry creates no output file.
  auto enc = good;
  enc.flags |= 1;
  auto r = ZipReader::open_memory(build_zip({enc}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->extract_to(0, dir_ / "never.out"));
  EXPECT_FALSE(fs::exists(dir_ / "never.out"));
}

TEST_F(ZipTest, WriterRefusesWhatNeedsZip64) {
  // A sparse file of 4 GiB: refused before any of it is read.
  fs::path big = dir_ / "big.bin";
  { std::ofstream(big).close(); }
  // Four GiB is 4294967296, one more than a 32-bit size field can hold. Growing the file leaves a
  // hole, which takes almost no disk space where the file system supports sparse files.
  fs::resize_file(big, uint64_t{4} << 30);
  auto w = ZipWriter::create(dir_ / "big.zip");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->add_directory("sitepack"));
  auto r = w->add_file("sitepack/big.bin", big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Large file option has not been set");
  EXPECT_FALSE(w->finish()) << "the writer stays failed";

  // The entry count of a plain end record ends at 65534 usable entries.
  auto w2 = ZipWriter::create(dir_ / "many.zip");
  ASSERT_TRUE(w2);
  // Indexes 0 to 65534 make 65535 accepted entries, the largest number a 16-bit count can hold.
  // The one added after the loop must be refused.
  for (int i = 0; i < 65535; ++i) ASSERT_TRUE(w2->add_directory("d" + std::to_string(i))) << i;
  auto r2 = w2->add_directory("one-too-many");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "Large file option has not been set");
}

TEST_F(ZipTest, WriterReportsFileSystemErrors) {
  auto w = ZipWriter::create(dir_ / "missing-folder" / "out.zip");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().find("No such file or directory"), std::string::npos) << w.error();
  // The writer must report the missing folder and not create it.
  EXPECT_FALSE(fs::exists(dir_ / "missing-folder"));

  auto ok = ZipWriter::create(dir_ / "out.zip");
  ASSERT_TRUE(ok);
  auto r = ok->add_file("x", dir_ / "no-such-file");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
}

TEST(DosTime, ClampsYearsTheFormatCannotHold) {
  using namespace std::chrono;
  // The last moment the format can hold: the 7-bit year ends at 1980 + 127 = 2107, and 59 seconds
  // are kept as 29 steps of two.
  auto t = sys_days(year(2107) / 12 / 31) + hours(23) + minutes(59) + seconds(59);
  EXPECT_EQ(dos_date_time_utc(t).date, (127 << 9) | (12 << 5) | 31);
  EXPECT_EQ(dos_date_time_utc(t).time, (23 << 11) | (59 << 5) | 29);
  // One time just before the range and one just after it. Both must become 1980-01-01 00:00, whose
  // date value is (0 << 9) | (1 << 5) | 1 = 33.
  for (auto out : {sys_days(year(1979) / 12 / 31) + hours(12), sys_days(year(2108) / 1 / 1) + hours(1)}) {
    EXPECT_EQ(dos_date_time_utc(out).date, (1 << 5) | 1);
    EXPECT_EQ(dos_date_time_utc(out).time, 0);
  }
}

// The chunks of one entry, compressed apart and concatenated, must be one valid stream equal to
// the input — including boundaries that cut through long repeats and sizes at chunk multiples.
TEST(ChunkedDeflate, ConcatenatedChunksInflateToTheInput) {
  constexpr size_t kChunk = 64 * 1024;
  Bytes runs;  // long repeats that span several chunk boundaries, then text and noise
  // The run is 196708 bytes long, so it crosses three boundaries and ends 100 bytes into the
  // fourth chunk.
  runs.insert(runs.end(), 3 * kChunk + 100, 'a');
  auto text = semi_compressible(2 * kChunk + 7, 5);
  runs.insert(runs.end(), text.begin(), text.end());
  auto noise = random_bytes(kChunk / 2, 6);
  runs.insert(runs.end(), noise.begin(), noise.end());
  // A pattern whose repeats reach back across the boundary (period 1000 < window).
  for (size_t i = 0; i < 2 * kChunk; ++i) runs.push_back(static_cast<uint8_t>((i % 1000) * 7));

  struct Case {
    const char* label;
    Bytes data;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", {42}},
      {"exactly one chunk", semi_compressible(kChunk, 7)},
      {"exactly three chunks", semi_compressible(3 * kChunk, 8)},
      {"three chunks and one byte", semi_compressible(3 * kChunk + 1, 8)},
      {"runs, text and noise", runs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The memory budget holds compressions back: one that fits nothing must still run on its
    // own, and pieces finishing out of order must still come out in order.
    struct Run {
      unsigned threads;
      size_t budget;
    };
    // Each input is compressed under all four settings. One thread with the default budget is the
    // plain case, and a budget of 1 byte is less than any piece needs.
    const Run runs_of[] = {{1, ZipWriterOptions{}.memory_budget},
                           {4, ZipWriterOptions{}.memory_budget},
                           {4, 1},
                           {4, 2 * 120 * (kChunk + 32768)}};
    for (auto [threads, budget] : runs_of) {
      SCOPED_TRACE(testing::Message() << threads << " threads, budget " << budget);
      ZipWriterOptions o;
      o.chunk_size = kChunk;
      o.zopfli_iterations = 1;
      o.threads = threads;
      o.memory_budget = budget;
      Bytes z = deflate_chunked(c.data, o);
      EXPECT_EQ(inflate_raw(z), c.data);
      // Only the mixed input, at 491627 bytes, is larger than four chunks. Its 32768 bytes of
      // noise cannot shrink, so staying under half depends on the runs, the text and the repeating
      // pattern compressing well.
      if (c.data.size() > 4 * kChunk) {
        EXPECT_LT(z.size(), c.data.size() / 2) << "repeats across chunks are found";
      }
    }
  }
}

}  // namespace
