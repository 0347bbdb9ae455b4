// The document file: its path, type and size, and the member-name count.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "fixture.hpp"

namespace archive_test {
namespace {

using design_preview::kMaxFileSize;
using design_preview::kMaxMemberNames;
using design_preview::detail::open_archive;
using design_preview::detail::read_part;
using design_writer::kStored;
using design_writer::make_design_document;

// container.json plus `others` further distinct names, stored so that ten
// thousand members build quickly.
ZipBuilder with_names(std::size_t others) {
  ZipBuilder builder = make_design_document();
  for (std::size_t i = 0; i < others; ++i)
    builder.add("m/" + std::to_string(i), std::string_view("x"), {.method = kStored});
  return builder;
}

class Names : public ArchiveTest {};

TEST_F(Names, ExactlyTheLimitOpens) {
  auto archive = open_archive(write(with_names(kMaxMemberNames - 1)));
  ASSERT_TRUE(succeeds(archive));
  auto last = read_part(*archive, "m/9998", 1);
  ASSERT_TRUE(succeeds(last));
  EXPECT_EQ(*last, bytes_of("x"));
}

TEST_F(Names, OneOverTheLimitIsRefused) {
  EXPECT_TRUE(fails_with(open_archive(write(with_names(kMaxMemberNames))), Reason::too_many_names));
}

TEST_F(Names, ListingsOfOneNameCountOnce) {
  ZipBuilder builder = with_names(kMaxMemberNames - 1);
  builder.add("m/0", std::string_view("y"), {.method = kStored})
      .add("container.json", std::string_view(R"({"format":"tansyquill-container/1"})"));
  auto archive = open_archive(write(builder));
  ASSERT_TRUE(succeeds(archive));
  auto again = read_part(*archive, "m/0", 1);
  ASSERT_TRUE(succeeds(again));
  EXPECT_EQ(*again, bytes_of("y"));
}

class DocumentFile : public ArchiveTest {};

TEST_F(DocumentFile, PathWithNul) {
  const std::string good = write(make_design_document());
  const std::string with_nul = good + std::string("\0.other", 7);
  EXPECT_TRUE(fails_with(open_archive(with_nul), Reason::path_has_nul));
  EXPECT_FALSE(design_preview::open(with_nul).has_value());
}

TEST_F(DocumentFile, Missing) {
  EXPECT_TRUE(fails_with(open_archive(path("absent.bwx")), Reason::open_failed));
  EXPECT_TRUE(fails_with(open_archive(""), Reason::open_failed));
}

TEST_F(DocumentFile, NoPermission) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their mode";
  const std::string p = write(make_design_document());
  ASSERT_EQ(chmod(p.c_str(), 0), 0);
  EXPECT_TRUE(fails_with(open_archive(p), Reason::open_failed));
}

TEST_F(DocumentFile, Directory) {
  EXPECT_TRUE(fails_with(open_archive(dir_.string()), Reason::not_regular));
}

TEST_F(DocumentFile, FifoIsRefusedWithoutWaitingForAWriter) {
  const std::string p = path("fifo");
  ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer comes, unless the
  // reader asks not to; run it aside so a regression fails instead of hanging.
  auto result = std::async(std::launch::async, [&] { return open_archive(p); });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "open blocked on a FIFO";
  EXPECT_TRUE(fails_with(result.get(), Reason::not_regular));
}

TEST_F(DocumentFile, DeviceIsRefused) {
  EXPECT_TRUE(fails_with(open_archive("/dev/null"), Reason::not_regular));
}

TEST_F(DocumentFile, SymbolicLinkToADocumentOpensIt) {
  const std::string target = write(make_design_document({{"cache/m", bytes_of("linked")}}));
  const std::string link = path("link.bwx");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  auto archive = open_archive(link);
  ASSERT_TRUE(succeeds(archive));
  auto bytes = read_part(*archive, "cache/m", 100);
  ASSERT_TRUE(succeeds(bytes));
  EXPECT_EQ(*bytes, bytes_of("linked"));
}

TEST_F(DocumentFile, SymbolicLinkToADirectoryIsRefused) {
  const std::string link = path("dirlink");
  ASSERT_EQ(symlink(dir_.c_str(), link.c_str()), 0);
  EXPECT_TRUE(fails_with(open_archive(link), Reason::not_regular));
}

TEST_F(DocumentFile, PathThatIsNotUtf8) {
  const std::string p = write(make_design_document(), {}, "doc-\xFF\xFE\xC3(.bwx");
  EXPECT_TRUE(succeeds(open_archive(p)));
}

// A valid document padded by a hole to exactly `size` bytes, the directory
// and end record at the very end, so the reader has to seek near 2 GiB.
class LargeFile : public ArchiveTest {
 protected:
  std::string sparse(std::uint64_t size) {
    const std::string p = path("large.bwx");
    make_design_document({{"cache/m", bytes_of("far apart")}}).write_sparse(p, size);
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);
    return p;
  }
};

TEST_F(LargeFile, ExactlyTheLimitOpens) {
  auto archive = open_archive(sparse(kMaxFileSize));
  ASSERT_TRUE(succeeds(archive));
  auto bytes = read_part(*archive, "cache/m", 100);
  ASSERT_TRUE(succeeds(bytes));
  EXPECT_EQ(*bytes, bytes_of("far apart"));
}

TEST_F(LargeFile, OneByteOverIsRefusedBeforeReading) {
  // The same valid archive, one byte longer: only the size check can refuse it.
  EXPECT_TRUE(fails_with(open_archive(sparse(kMaxFileSize + 1)), Reason::too_large));
}

}  // namespace
}  // namespace archive_test
