// The central directory as the reader takes it in: in pieces that records
// straddle, with an index of name hashes whose collisions are settled by the
// names' bytes in the file.
#include <map>
#include <set>

#include "fixture.hpp"
#include "lib/system_random.hpp"

namespace archive_test {
namespace {

using design_preview::detail::aes_hash;
using design_preview::detail::aes_hash_available;
using design_preview::detail::AesHashKeys;
using design_preview::detail::kDirectoryChunk;
using design_preview::detail::keyed_name_hash;
using design_preview::detail::siphash;
using design_preview::detail::ZipArchive;
using design_writer::ArchiveOptions;
using design_writer::kStored;
using design_writer::make_design_document;
using design_writer::MemberOptions;

// The whole member through the reader, or the reason it failed.
design_preview::detail::Result<Bytes, Reason> read_all(const ZipArchive& zip,
                                                       std::string_view name) {
  auto stream = zip.find(name);
  if (!stream) return design_preview::detail::fail(stream.reason());
  Bytes out(static_cast<std::size_t>(stream.value().declared_size()));
  std::size_t taken = 0;
  for (;;) {
    std::uint8_t spare;
    std::span<std::uint8_t> room =
        taken < out.size() ? std::span(out).subspan(taken) : std::span(&spare, 1);
    auto got = stream.value().read(room);
    if (!got) return design_preview::detail::fail(got.reason());
    if (got.value() == 0) return out;
    taken += got.value();
  }
}

std::uint64_t same_hash_for_every_name(std::string_view) noexcept {
  return 0x5EED5EED5EED5EEDull;
}

TEST(NameHash, SipHashMatchesTheReferenceVectors) {
  // SipHash-2-4 under the key 00 01 .. 0f, of the messages 00 01 .. (n-1):
  // the published test vectors. The index uses the same code with fewer
  // rounds.
  const std::uint64_t k0 = 0x0706050403020100ull;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ull;
  std::string message;
  for (char c = 0; c < 15; ++c) message.push_back(c);
  auto of_length = [&](std::size_t n) { return siphash(k0, k1, {message.data(), n}, 2, 4); };
  EXPECT_EQ(of_length(0), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(of_length(1), 0x74f839c593dc67fdull);
  EXPECT_EQ(of_length(8), 0x93f5f5799a932462ull);
  EXPECT_EQ(of_length(15), 0xa129ca6149be45e5ull);
}

TEST(NameHash, AesRoundsDependOnEveryByteAndTheLength) {
  if (!aes_hash_available()) GTEST_SKIP() << "the processor has no AES instructions";
  const AesHashKeys key{{1, 2, 3, 4, 5, 6, 7, 8}};
  const AesHashKeys other{{1, 2, 3, 4, 5, 6, 7, 9}};
  // Every length around the 4-, 8- and 16-byte load boundaries, each name
  // with every byte changed in its lowest and its highest bit, and with a
  // zero byte appended: the overlapping loads must not make any two of them
  // equal.
  std::set<std::string> names;
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string base;
    for (std::size_t i = 0; i < n; ++i) base.push_back(static_cast<char>(i * 37 + 11));
    names.insert(base);
    names.insert(base + '\0');
    for (std::size_t i = 0; i < n; ++i)
      for (char bit : {'\x01', '\x80'}) {
        std::string changed = base;
        changed[i] = static_cast<char>(changed[i] ^ bit);
        names.insert(changed);
      }
  }
  std::set<std::uint64_t> hashes;
  for (const std::string& name : names) {
    hashes.insert(aes_hash(key, name));
    EXPECT_NE(aes_hash(key, name), aes_hash(other, name)) << "length " << name.size();
  }
  EXPECT_EQ(hashes.size(), names.size());
}

TEST(NameHash, TagsOfManySimilarNamesSpreadOut) {
  // The index places and tells names apart by the upper 32 bits; 100,000
  // names that differ only in a counter should share about one tag pair.
  std::set<std::uint32_t> tags;
  constexpr std::uint32_t kNames = 100'000;
  for (std::uint32_t i = 0; i < kNames; ++i)
    tags.insert(static_cast<std::uint32_t>(keyed_name_hash("cache/m" + std::to_string(i)) >> 32));
  EXPECT_GE(tags.size(), kNames - 10);
}

TEST(NameHash, KeysComeFromTheSystemGeneratorWhole) {
  // More than one call's worth where the system caps a call (256 bytes on
  // macOS): the tail must be filled too, and two draws must differ.
  Bytes first(1000, 0), second(1000, 0);
  ASSERT_TRUE(design_preview::detail::system_random(first));
  ASSERT_TRUE(design_preview::detail::system_random(second));
  EXPECT_NE(first, second);
  const auto tail = std::span(first).last(200);
  EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 0; }));
}

// Documents whose central records straddle pieces in every way: long and
// empty names, ZIP64 extra fields, a name longer than a piece, listings of
// one name far apart and side by side.
struct Listing {
  std::string name;
  Bytes content;
  MemberOptions options = {.method = kStored};
};
struct Shape {
  const char* name;
  std::vector<Listing> listings;
  ArchiveOptions archive = {};
};
void PrintTo(const Shape& s, std::ostream* os) {
  *os << s.name;
}

std::vector<Listing> many_names() {
  std::vector<Listing> l;
  for (int i = 0; i < 300; ++i)
    l.push_back({"cache/" + std::string(static_cast<std::size_t>(i % 37), 'n') + std::to_string(i),
                 noise(static_cast<std::size_t>(i % 5), static_cast<std::uint32_t>(i)),
                 {.method = kStored, .zip64 = i % 3 == 0}});
  return l;
}

std::vector<Listing> repeated_listings() {
  std::vector<Listing> l;
  for (int i = 0; i < 400; ++i)
    l.push_back({"cache/" + std::to_string(i % 7), bytes_of(std::to_string(i))});
  return l;
}

const Shape kShapes[] = {
    {"many_names", many_names()},
    {"many_names_zip64_end", many_names(), {.zip64_end = true}},
    {"long_names",
     {{std::string(65535, 'L'), bytes_of("longest"), {}},
      {"", bytes_of("empty name")},
      {std::string(5000, 'M'), bytes_of("long"), {.zip64 = true}},
      {std::string(65535, 'L'), bytes_of("longest again")}}},
    {"repeated_listings", repeated_listings()},
};

class Straddling : public ArchiveTest, public ::testing::WithParamInterface<Shape> {};

// Whatever the piece size, and whether or not every name hashes alike, the
// same distinct names are indexed and each reads back from its last listing;
// pieces smaller than a record header included.
TEST_P(Straddling, EveryPieceSizeReadsTheSameArchive) {
  const Shape& shape = GetParam();
  ZipBuilder builder = make_design_document();
  std::map<std::string, Bytes> last{{"container.json", {}}};
  for (const Listing& l : shape.listings) {
    builder.add(l.name, l.content, l.options);
    last[l.name] = l.content;
  }
  const std::string p = write(builder, shape.archive);

  for (std::size_t chunk : {std::size_t{1}, std::size_t{45}, std::size_t{46}, std::size_t{47},
                            std::size_t{100}, std::size_t{4096}, kDirectoryChunk}) {
    for (auto* hash : {&design_preview::detail::keyed_name_hash, &same_hash_for_every_name}) {
      const bool colliding = hash == &same_hash_for_every_name;
      SCOPED_TRACE(testing::Message()
                   << "chunk " << chunk << (colliding ? ", colliding hash" : ", keyed hash"));
      auto zip = open_zip(p, {.directory_chunk = chunk, .name_hash = hash});
      ASSERT_TRUE(succeeds(zip));
      EXPECT_EQ(zip.value()->name_count(), last.size());
      for (const auto& [name, content] : last) {
        if (name == "container.json") continue;
        auto bytes = read_all(*zip.value(), name);
        ASSERT_TRUE(succeeds(bytes)) << name.substr(0, 20);
        EXPECT_EQ(*bytes, content);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Directory, Straddling, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

class NameIndex : public ArchiveTest {};

// With every hash equal, only the names' bytes tell members apart: the count
// stays exact, the last listing of each name wins, and a name that is not
// there is not found, whether the earlier listing is still in the buffer or
// must be read back from the file.
TEST_F(NameIndex, CollidingHashesAreToldApartByTheNames) {
  ZipBuilder b = make_design_document();
  for (int i = 0; i < 40; ++i)
    b.add("cache/" + std::to_string(i), bytes_of("first " + std::to_string(i)),
          {.method = kStored});
  for (int i = 0; i < 40; i += 3)
    b.add("cache/" + std::to_string(i), bytes_of("last " + std::to_string(i)), {.method = kStored});
  const std::string p = write(b);

  for (std::size_t chunk : {std::size_t{64}, kDirectoryChunk}) {
    SCOPED_TRACE(chunk);
    auto zip = open_zip(p, {.directory_chunk = chunk, .name_hash = same_hash_for_every_name});
    ASSERT_TRUE(succeeds(zip));
    EXPECT_EQ(zip.value()->name_count(), 41u);
    for (int i = 0; i < 40; ++i) {
      auto bytes = read_all(*zip.value(), "cache/" + std::to_string(i));
      ASSERT_TRUE(succeeds(bytes));
      EXPECT_EQ(*bytes, bytes_of((i % 3 == 0 ? "last " : "first ") + std::to_string(i)));
    }
    EXPECT_TRUE(fails_with(read_all(*zip.value(), "cache/40"), Reason::missing_member));
    EXPECT_TRUE(fails_with(read_all(*zip.value(), "cache/4 "), Reason::missing_member));
  }
}

// Only distinct names count against the limit, and the refusal comes with
// the first name beyond it, however the names collide.
TEST_F(NameIndex, LimitCountsDistinctNamesOnly) {
  ZipBuilder b = make_design_document();
  for (int i = 0; i < 2000; ++i)
    b.add("cache/" + std::to_string(i % 4), bytes_of("x"), {.method = kStored});
  b.add("cache/extra", bytes_of("y"), {.method = kStored});
  const std::string p = write(b);
  for (auto* hash : {&design_preview::detail::keyed_name_hash, &same_hash_for_every_name}) {
    EXPECT_TRUE(succeeds(open_zip(p, {.max_names = 6, .name_hash = hash})));
    EXPECT_TRUE(
        fails_with(open_zip(p, {.max_names = 5, .name_hash = hash}), Reason::too_many_names));
  }
}

}  // namespace
}  // namespace archive_test
