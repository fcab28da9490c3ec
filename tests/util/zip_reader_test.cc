/*
 * Checks that the zip reader lists and unpacks archives built in memory, including ones with bytes
 * in front, Zip64 records or damage, and that the block cache returns the same bytes as its
 * source. Zip tests build bytes with BuildZip, may patch or prefix them, open them and read
 * entries through EntryContent or ReadAll. Cache tests compare each ReadAt with a slice of known
 * data. The last test stacks both: a ZipArchive reads through a CachedReaderAt whose source counts
 * its reads.
 */
#include "util/zip_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_packages.h"
#include "util/cached_reader_at.h"
#include "util/signed_package.h"

namespace util {
namespace {

using testsupport::BuildZip;
using testsupport::MemoryReaderAt;
using testsupport::RandomBytes;
using testsupport::SetDeclaredEntry;
using testsupport::SignedPackage;
using testsupport::TempDir;
using testsupport::TestKey;
using testsupport::TestZipEntry;
using testsupport::ZipFile;

// Reads until the reader reports an error, since the end of the data is itself an error, ErrEOF.
// That one is not passed on; any other goes to `failure`. With a null `failure` a broken read
// returns its partial text and looks just like a complete one.
std::string ReadAll(Reader& reader, Error* failure = nullptr) {
  std::string out;
  char buffer[4096];
  while (true) {
    const ReadResult read = reader.Read(buffer);
    out.append(buffer, read.count);
    if (read.error) {
      if (!Is(read.error, ErrEOF()) && failure != nullptr) *failure = read.error;
      return out;
    }
  }
}

// Returns the first entry with this name; a later duplicate is not looked at. Failures are
// recorded without stopping the test, so the caller goes on with an empty or partial string.
std::string EntryContent(const ZipArchive& archive, const std::string& name) {
  for (const ZipEntry& entry : archive.entries()) {
    if (entry.name != name) continue;
    Result<std::unique_ptr<ZipEntryReader>> reader = archive.OpenEntry(entry);
    EXPECT_TRUE(reader.ok()) << reader.error().Message();
    if (!reader.ok()) return {};
    Error failure;
    std::string content = ReadAll(**reader, &failure);
    EXPECT_FALSE(failure) << failure.Message();
    return content;
  }
  ADD_FAILURE() << "no entry " << name;
  return {};
}

// The archive has to share ownership of the reader, as nothing else holds it once this call
// returns.
Result<std::unique_ptr<ZipArchive>> OpenBytes(std::string bytes) {
  return ZipArchive::Open(std::make_shared<MemoryReaderAt>(std::move(bytes)));
}

TEST(ZipReaderTest, ListsEntriesWithRawNamesModesAndSizes) {
  const std::string big(200'000, 'b');
  const std::vector<TestZipEntry> inputs = {
      ZipFile("manifest.json", R"({"name":"x"})"),
      ZipFile("bin/run", "#!/bin/sh\n", 0100755),
      ZipFile("setuid", "s", 0104755),
      ZipFile("caf\xe9.txt", "latin-1 name"),
      ZipFile("link", "manifest.json", 0120777),
      ZipFile("big.bin", big),
      {"dos-readonly.txt", "r", 0, 0x01, false},
      {"dos-archive.txt", "a", 0, 0x20, false},
      {"dos-dir", "", 0, 0x10, false},
      {"unix-dir", "", 3, 040750u << 16, false},
      {"icons/", "", 3, 040755u << 16, true},
      {"unix-no-mode.txt", "n", 3, 0, false},
  };
  Result<std::unique_ptr<ZipArchive>> archive = OpenBytes(BuildZip(inputs));
  ASSERT_TRUE(archive.ok()) << archive.error().Message();
  const auto& entries = (*archive)->entries();
  ASSERT_EQ(entries.size(), inputs.size());

  struct Expected {
    std::string name;
    uint32_t mode;
    bool directory;
    bool symlink;
  };
  // Modes keep only the nine permission bits: 0104755 comes back as 0755, and 0120777 as 0777 with
  // the symlink flag carrying the type. DOS entries have no mode, so one is made from their
  // attributes: read-only gives 0444, a directory 0777, a plain file 0666. A Unix entry without
  // mode bits also ends at 0666. The name byte 0xE9 stays as it is, not turned into UTF-8.
  const std::vector<Expected> expected = {
      {"manifest.json", 0644, false, false},
      {"bin/run", 0755, false, false},
      {"setuid", 0755, false, false},
      {"caf\xe9.txt", 0644, false, false},
      {"link", 0777, false, true},
      {"big.bin", 0644, false, false},
      {"dos-readonly.txt", 0444, false, false},
      {"dos-archive.txt", 0666, false, false},
      {"dos-dir", 0777, true, false},
      {"unix-dir", 0750, true, false},
      {"icons/", 0755, true, false},
      {"unix-no-mode.txt", 0666, false, false},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(entries[i].index, i);
    EXPECT_EQ(entries[i].name, expected[i].name);
    EXPECT_EQ(entries[i].mode, expected[i].mode);
    EXPECT_EQ(entries[i].is_directory, expected[i].directory);
    EXPECT_EQ(entries[i].is_symlink, expected[i].symlink);
    EXPECT_EQ(entries[i].uncompressed_size, inputs[i].data.size());
  }
  EXPECT_LT(entries[5].compressed_size, big.size());
  EXPECT_EQ(EntryContent(**archive, "big.bin"), big);
  EXPECT_EQ(EntryContent(**archive, "link"), "manifest.json");
  EXPECT_EQ(EntryContent(**archive, "caf\xe9.txt"), "latin-1 name");
}

// Offsets inside a zip count from its own start, so bytes put in front shift each record by the
// same amount, which the reader has to work out. It reports the shift as archive_offset: 0 for the
// bare zip, 100,000 for the filler, 2 for the lone "PK", which resembles a record signature
// without being one.
TEST(ZipReaderTest, AcceptsDataInFrontOfTheArchive) {
  const std::string zip = BuildZip({ZipFile("manifest.json", "{}"), ZipFile("a/b.txt", "bee")});
  const TestKey key = TestKey::RSA(1024);
  const std::string signed_package = SignedPackage(key, zip);
  TempDir dir;

  for (const std::string& bytes :
       {zip, signed_package, std::string(100'000, '\x07') + zip, std::string("PK") + zip}) {
    const std::string path = dir.WriteFile("package.kuv", bytes);
    Result<std::unique_ptr<ZipArchive>> archive = ZipArchive::OpenFile(path);
    ASSERT_TRUE(archive.ok()) << archive.error().Message();
    EXPECT_EQ((*archive)->archive_offset(), static_cast<int64_t>(bytes.size() - zip.size()));
    ASSERT_EQ((*archive)->entries().size(), 2u);
    EXPECT_EQ(EntryContent(**archive, "a/b.txt"), "bee");
  }
}

TEST(ZipReaderTest, Zip64ArchiveWithDataInFront) {
  // More entries than the classic end record can count makes libzip write Zip64 records.
  std::vector<TestZipEntry> inputs;
  // The classic end record counts entries in 16 bits, at most 65,535; this makes 0x10000 + 5 =
  // 65,541. Only the last entry has content, so reading it back tests the far end of the
  // directory.
  for (int i = 0; i < 0x10000 + 5; ++i) inputs.push_back(ZipFile("f" + std::to_string(i), ""));
  inputs.back().data = "last";
  const std::string zip = BuildZip(inputs);
  // Guards the premise: without a Zip64 end record the checks below would pass on a classic
  // archive.
  ASSERT_NE(zip.find(std::string("PK\x06\x06", 4)), std::string::npos);

  Result<std::unique_ptr<ZipArchive>> archive = OpenBytes(std::string(333, 'h') + zip);
  ASSERT_TRUE(archive.ok()) << archive.error().Message();
  EXPECT_EQ((*archive)->archive_offset(), 333);
  EXPECT_EQ((*archive)->entries().size(), inputs.size());
  EXPECT_EQ(EntryContent(**archive, inputs.back().name), "last");
}

TEST(ZipReaderTest, BadArchivesFailCleanly) {
  const std::string zip = BuildZip({ZipFile("manifest.json", std::string(5000, 'm'))});
  // With a single entry there is one directory header, found here from the back. Breaking its
  // signature leaves the end record intact, so the failure has to come from reading the directory
  // itself.
  const size_t directory = zip.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(directory, std::string::npos);
  std::string bad_directory = zip;
  bad_directory[directory + 1] = 'X';

  // In order: no bytes, an end signature without its record, no signature anywhere, and archives
  // cut in half or by one byte, which damages the end record that sits last.
  for (const std::string& bytes :
       {std::string(), std::string("PK\x05\x06"), std::string(4096, 'z'),
        zip.substr(0, zip.size() / 2), zip.substr(0, zip.size() - 1), bad_directory}) {
    Result<std::unique_ptr<ZipArchive>> archive = OpenBytes(bytes);
    EXPECT_FALSE(archive.ok()) << bytes.size();
  }
  Result<std::unique_ptr<ZipArchive>> not_zip = OpenBytes(std::string(4096, 'z'));
  EXPECT_EQ(not_zip.error().Message(), "not a zip archive");
  EXPECT_EQ(ZipArchive::OpenFile("/nonexistent/p.zip").error().Message(),
            "open /nonexistent/p.zip: no such file or directory");
}

// The directory and the local header stay intact, so Open and OpenEntry succeed and the damage can
// show only when the content is read.
TEST(ZipReaderTest, CorruptContentFailsWhileReading) {
  const std::string content(5000, 'c');
  std::string zip = BuildZip({ZipFile("data.bin", content)});
  // Stored data starts after the 30-byte local header and the name; flip a byte in it.
  zip[30 + 8 + 10] ^= 0x55;
  Result<std::unique_ptr<ZipArchive>> archive = OpenBytes(zip);
  ASSERT_TRUE(archive.ok()) << archive.error().Message();
  Result<std::unique_ptr<ZipEntryReader>> reader =
      (*archive)->OpenEntry((*archive)->entries().front());
  ASSERT_TRUE(reader.ok());
  Error failure;
  ReadAll(**reader, &failure);
  EXPECT_TRUE(failure);
}

// Deflated data carries its own end, so what it inflates to can differ from what the
// directory declares. Such an entry must fail, and never hand out more than declared.
TEST(ZipReaderTest, DeflatedEntryMustMatchItsDeclaredSizeAndCrc) {
  // An empty optional leaves the declared value as BuildZip wrote it, which is how the last case
  // keeps its size right.
  struct Case {
    const char* what;
    std::string content;
    std::optional<uint32_t> crc;
    std::optional<uint32_t> size;
  };
  const std::string large(100'000, 'x');
  // The large content really has 100,000 bytes, so 99,999 and 100,001 miss by one in either
  // direction. 0xFFFFFFF0 stays just below 0xFFFFFFFF, the value that would refer to a Zip64 size
  // field instead.
  const std::vector<Case> cases = {
      {"much larger than declared", large, std::nullopt, 1},
      {"one byte larger", large, std::nullopt, 99'999},
      {"much shorter than declared", "abc", std::nullopt, 0xFFFF'FFF0},
      {"one byte shorter", large, std::nullopt, 100'001},
      {"empty but declared", "", std::nullopt, 10},
      {"size right, crc wrong", large, 0x1234'5678, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string zip =
        SetDeclaredEntry(BuildZip({ZipFile("data.bin", c.content)}), "data.bin", c.crc, c.size);
    Result<std::unique_ptr<ZipArchive>> archive = OpenBytes(zip);
    ASSERT_TRUE(archive.ok()) << archive.error().Message();
    const ZipEntry& entry = (*archive)->entries().front();
    Result<std::unique_ptr<ZipEntryReader>> reader = (*archive)->OpenEntry(entry);
    ASSERT_TRUE(reader.ok()) << reader.error().Message();
    Error failure;
    const std::string read = ReadAll(**reader, &failure);
    EXPECT_TRUE(failure);
    // The bound is the declared size, not the real one: the first case may hand out at most 1 of
    // its 100,000 bytes.
    EXPECT_LE(read.size(), entry.uncompressed_size);
  }
}

// The Zip64 end record may carry an extensible data sector, so it does not always sit a
// fixed distance before its locator; the locator records where it is.
TEST(ZipReaderTest, Zip64EndRecordWithExtensibleDataAndDataInFront) {
  std::vector<TestZipEntry> inputs;
  for (int i = 0; i < 0x10000 + 2; ++i) inputs.push_back(ZipFile("f" + std::to_string(i), ""));
  inputs.back().data = "last";
  std::string zip = BuildZip(inputs);
  const size_t record = zip.rfind(std::string("PK\x06\x06", 4));
  ASSERT_NE(record, std::string::npos);
  const std::string sector = "\x01\x00\x06\x00sector";  // one tagged field of 6 bytes
  // The record's size field is 8 bytes, little-endian, right after the 4-byte signature. It counts
  // only what follows it, so it has to grow by the length that is inserted below.
  uint64_t record_size = 0;
  for (int i = 0; i < 8; ++i) {
    record_size |= static_cast<uint64_t>(static_cast<unsigned char>(zip[record + 4 + i]))
                   << (8 * i);
  }
  record_size += sector.size();
  for (int i = 0; i < 8; ++i) zip[record + 4 + i] = static_cast<char>(record_size >> (8 * i));
  // The fixed part of the record takes 56 bytes, so the insertion goes right behind it, before the
  // locator. The start of the record does not move, which keeps the position stored in the locator
  // true.
  zip.insert(record + 56, sector);

  for (const size_t in_front : {size_t{0}, size_t{77}}) {
    Result<std::unique_ptr<ZipArchive>> archive = OpenBytes(std::string(in_front, 'h') + zip);
    ASSERT_TRUE(archive.ok()) << in_front << ": " << archive.error().Message();
    EXPECT_EQ((*archive)->archive_offset(), static_cast<int64_t>(in_front));
    EXPECT_EQ((*archive)->entries().size(), inputs.size());
    EXPECT_EQ(EntryContent(**archive, inputs.back().name), "last");
  }
}

TEST(ZipReaderTest, SourceFailuresComeBackUnchanged) {
  auto source = std::make_shared<MemoryReaderAt>(BuildZip({ZipFile("a.txt", "alpha")}));
  const Error canceled = NewError("context canceled");
  Result<std::unique_ptr<ZipArchive>> archive = ZipArchive::Open(source);
  ASSERT_TRUE(archive.ok());

  // The source starts to fail only after the directory was read, so OpenEntry meets the error when
  // it goes back for the entry.
  source->FailWith(canceled);
  Result<std::unique_ptr<ZipEntryReader>> reader =
      (*archive)->OpenEntry((*archive)->entries().front());
  ASSERT_FALSE(reader.ok());
  EXPECT_TRUE(Is(reader.error(), canceled));
  EXPECT_TRUE(Is(ZipArchive::Open(source).error(), canceled));
}

TEST(CachedReaderAtTest, ServesAnyRangeLikeTheSource) {
  const std::string data = RandomBytes(300'000, 7);
  const auto source = std::make_shared<MemoryReaderAt>(data);
  const CachedReaderAt cached(source, 4096, 16);

  struct Case {
    int64_t offset;
    size_t length;
  };
  for (const Case& c : std::vector<Case>{{0, 1},
                                         {4095, 2},  // across a block edge
                                         {10, 4096 * 3},
                                         {299'990, 10},      // to the very end
                                         {299'990, 50},      // past the end: short
                                         {300'000, 1},       // at the end
                                         {123'456, 40'000},  // bigger than the cache
                                         {0, 0}}) {
    std::string got(c.length, '\0');
    const ReadResult read = cached.ReadAt(got, c.offset);
    // What the source can still give: for offset 299,990 and length 50 that is min(50, 300,000 -
    // 299,990) = 10. The inner min caps the offset at the data size; without it an offset past the
    // end would make the unsigned subtraction wrap around.
    const size_t available =
        std::min<size_t>(c.length, data.size() - std::min<size_t>(data.size(), c.offset));
    ASSERT_EQ(read.count, available) << c.offset;
    EXPECT_EQ(got.substr(0, read.count),
              data.substr(std::min<size_t>(c.offset, data.size()), available));
    // An error comes exactly with a short answer: 10 bytes from 299,990 reach the end and succeed,
    // while 50 deliver 10 and report one.
    EXPECT_EQ(static_cast<bool>(read.error), available < c.length) << c.offset;
  }
}

// A source that cannot tell its size (a server that announced no length): the end of
// the data is learnt from a short answer, and later reads around it stay right.
TEST(CachedReaderAtTest, FindsTheEndOfASourceOfUnknownSize) {
  const std::string data = RandomBytes(10'000, 3);
  const auto source = std::make_shared<MemoryReaderAt>(data, /*size_known=*/false);
  const CachedReaderAt cached(source, 4096, 16);
  EXPECT_EQ(cached.Size(), -1);

  struct Case {
    int64_t offset;
    size_t length;
  };
  // The cases share one cache, so their order matters: the first meets the end, with 10 of its 50
  // bytes left, and the others run after that. With 4,096-byte blocks the last one starts at 8,192
  // and holds 1,808 bytes.
  for (const Case& c : std::vector<Case>{{9'990, 50},    // across the end: learns it
                                         {9'000, 1000},  // up to the end, from the cache
                                         {8'000, 100},   // inside the cached last block
                                         {4'000, 6'500},
                                         {10'000, 1},   // at the end
                                         {20'000, 10},  // far past it
                                         {0, 4096 * 3}}) {
    std::string got(c.length, '\0');
    const ReadResult read = cached.ReadAt(got, c.offset);
    const size_t available =
        std::min<size_t>(c.length, data.size() - std::min<size_t>(data.size(), c.offset));
    ASSERT_EQ(read.count, available) << c.offset;
    EXPECT_EQ(got.substr(0, read.count),
              data.substr(std::min<size_t>(c.offset, data.size()), available));
    EXPECT_EQ(static_cast<bool>(read.error), available < c.length) << c.offset;
  }
}

TEST(CachedReaderAtTest, ConcurrentReadersSeeTheSourceBytes) {
  const std::string data = RandomBytes(200'000, 5);
  const auto source = std::make_shared<MemoryReaderAt>(data);
  // A cache far smaller than what is read, so blocks are evicted while others are used.
  const CachedReaderAt cached(source, 1024, 8);
  std::atomic<int> mismatches{0};
  {
    // The jthreads join when this vector goes out of scope, so the reads have finished before the
    // counter is checked.
    std::vector<std::jthread> readers;
    for (uint32_t t = 0; t < 8; ++t) {
      readers.emplace_back([&, t] {
        std::mt19937 random(t);
        for (int i = 0; i < 500; ++i) {
          const size_t offset = random() % data.size();
          // 1 to 3,000 bytes, so one read may touch up to four 1,024-byte blocks and run past the
          // end of the data.
          std::string got(1 + random() % 3000, '\0');
          const ReadResult read = cached.ReadAt(got, static_cast<int64_t>(offset));
          const size_t available = std::min(got.size(), data.size() - offset);
          if (read.count != available || got.compare(0, available, data, offset, available) != 0) {
            ++mismatches;
          }
        }
      });
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(CachedReaderAtTest, ShortAnswersAreFailuresAndNotCached) {
  const std::string data(10'000, 'd');
  const auto source = std::make_shared<MemoryReaderAt>(data);
  const CachedReaderAt cached(source, 4096, 4);
  std::string buffer(100, '\0');

  // The source knows its size of 10,000, so an answer cut to 1,000 bytes cannot mean the end of
  // the data. The cache must report a failure and hand out nothing.
  source->LimitReads(1000);
  ReadResult read = cached.ReadAt(buffer, 5000);
  EXPECT_EQ(read.count, 0u);
  EXPECT_TRUE(read.error);

  // The same range again without the limit: it can succeed only if the short answer was not kept
  // as the block.
  source->LimitReads(SIZE_MAX);
  read = cached.ReadAt(buffer, 5000);
  EXPECT_EQ(read.count, buffer.size());
  EXPECT_FALSE(read.error);
}

TEST(CachedReaderAtTest, ManySmallReadsCostFewSourceReads) {
  // About a megabyte that does not compress, the manifest far from the directory.
  std::vector<TestZipEntry> inputs = {ZipFile("manifest.json", R"({"name":"many"})")};
  for (int i = 0; i < 500; ++i) {
    inputs.push_back(ZipFile("files/entry-" + std::to_string(i) + ".js",
                             RandomBytes(2000, static_cast<uint32_t>(i))));
  }
  const std::string package = SignedPackage(TestKey::RSA(1024), BuildZip(inputs));

  const auto direct = std::make_shared<MemoryReaderAt>(package);
  Result<std::unique_ptr<ZipArchive>> uncached = ZipArchive::Open(direct);
  ASSERT_TRUE(uncached.ok());
  EXPECT_EQ(EntryContent(**uncached, "manifest.json"), R"({"name":"many"})");

  const auto counted = std::make_shared<MemoryReaderAt>(package);
  const auto cached = std::make_shared<CachedReaderAt>(counted);
  // The validator reads the package header through the same cache, so the archive opened next can
  // reuse what it loaded.
  ASSERT_TRUE(NewValidatorFromSignedReaderAt(*cached).ok());
  Result<std::unique_ptr<ZipArchive>> archive = ZipArchive::Open(cached);
  ASSERT_TRUE(archive.ok()) << archive.error().Message();
  EXPECT_EQ(EntryContent(**archive, "manifest.json"), R"({"name":"many"})");
  // The first block (header and manifest) and the tail with the directory.
  EXPECT_EQ(counted->reads(), 2);
  EXPECT_LT(counted->reads(), direct->reads());
}

}  // namespace
}  // namespace util
