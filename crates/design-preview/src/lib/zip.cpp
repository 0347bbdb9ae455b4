#include "zip.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace design_preview::detail {
namespace {

// ZIP records (APPNOTE), little-endian, unaligned. Each is read field by
// field from its named offsets; fields not listed are ignored.

// End of central directory record, at the very end of the file.
struct EndRecord {
  static constexpr std::uint32_t kSignature = 0x06054b50;
  static constexpr std::size_t kSize = 22;  // before the comment
  static constexpr std::size_t kMaxComment = 0xFFFF;
  std::uint16_t this_disk;         // 4: number of this disk
  std::uint16_t directory_disk;    // 6: disk where the central directory starts
  std::uint16_t disk_entries;      // 8: entries on this disk
  std::uint16_t entries;           // 10: entries in all
  std::uint32_t directory_size;    // 12: bytes of the central directory
  std::uint32_t directory_offset;  // 16: its offset from the start of the file
  std::uint16_t comment_length;    // 20: the comment follows
};

// ZIP64 end locator, right before the end record.
struct Zip64Locator {
  static constexpr std::uint32_t kSignature = 0x07064b50;
  static constexpr std::size_t kSize = 20;
  std::uint32_t end_disk;    // 4: disk holding the ZIP64 end record
  std::uint64_t end_offset;  // 8: its offset
  std::uint32_t disks;       // 16: number of disks
};

// ZIP64 end record; its size field (4), versions (12, 14) and the extensible
// data sector after it are ignored.
struct Zip64End {
  static constexpr std::uint32_t kSignature = 0x06064b50;
  static constexpr std::size_t kSize = 56;
  std::uint32_t this_disk;         // 16
  std::uint32_t directory_disk;    // 20
  std::uint64_t disk_entries;      // 24
  std::uint64_t entries;           // 32
  std::uint64_t directory_size;    // 40
  std::uint64_t directory_offset;  // 48
};

// Central directory header, then name, extra field and comment. Versions
// (4, 6), time and date (12, 14) and the attributes (36, 38) are ignored.
struct CentralHeader {
  static constexpr std::uint32_t kSignature = 0x02014b50;
  static constexpr std::size_t kSize = 46;
  // The most a header with its three variable fields can span.
  static constexpr std::size_t kMaxRecord = kSize + 3 * 0xFFFF;
  // The 16-bit fields are held in 32 bits: the record is built once per
  // entry in a hot loop, and mixed widths cost a store-forwarding stall each.
  std::uint32_t flags;                // 8, 16 bits
  std::uint32_t method;               // 10, 16 bits
  std::uint32_t crc32;                // 16
  std::uint32_t compressed_size;      // 20
  std::uint32_t uncompressed_size;    // 24
  std::uint32_t name_length;          // 28, 16 bits
  std::uint32_t extra_length;         // 30, 16 bits
  std::uint32_t comment_length;       // 32, 16 bits
  std::uint32_t disk_start;           // 34, 16 bits: disk holding the local header
  std::uint32_t local_header_offset;  // 42

  std::size_t record_size() const {
    return kSize + std::size_t{name_length} + extra_length + comment_length;
  }
};

// Local file header, then name, extra field and data. Only the lengths are
// used: the central directory is authoritative for flags, method, sizes and
// CRC (a member with a data descriptor has zeros here).
struct LocalHeader {
  static constexpr std::uint32_t kSignature = 0x04034b50;
  static constexpr std::size_t kSize = 30;
  std::uint16_t name_length;   // 26
  std::uint16_t extra_length;  // 28
};

// Extra field holding 64-bit sizes and offset when the 32-bit fields are
// saturated.
constexpr std::uint16_t kZip64ExtraId = 0x0001;

constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagStrongEncryption = 1u << 6;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;

constexpr std::uint16_t kSaturated16 = 0xFFFF;
constexpr std::uint32_t kSaturated32 = 0xFFFFFFFF;

// Compressed input is read in pieces of at most this many bytes.
constexpr std::size_t kInputChunk = 256 * 1024;

// Entries and index slots reserved before the directory is read are sized
// from the declared entry count, but never beyond this: a count is a claim,
// and the many listings of one name need a single entry.
constexpr std::uint64_t kReserveLimit = 16'384;

// Listings hashed ahead of being indexed; see read_central_directory.
constexpr std::size_t kIndexBatch = 32;

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

EndRecord read_end_record(const std::uint8_t* p) {
  return {le16(p + 4),  le16(p + 6),  le16(p + 8), le16(p + 10),
          le32(p + 12), le32(p + 16), le16(p + 20)};
}

Zip64Locator read_zip64_locator(const std::uint8_t* p) {
  return {le32(p + 4), le64(p + 8), le32(p + 16)};
}

Zip64End read_zip64_end_record(const std::uint8_t* p) {
  return {le32(p + 16), le32(p + 20), le64(p + 24), le64(p + 32), le64(p + 40), le64(p + 48)};
}

CentralHeader read_central_header(const std::uint8_t* p) {
  return {le16(p + 8),  le16(p + 10), le32(p + 16), le32(p + 20), le32(p + 24),
          le16(p + 28), le16(p + 30), le16(p + 32), le16(p + 34), le32(p + 42)};
}

LocalHeader read_local_header(const std::uint8_t* p) {
  return {le16(p + 26), le16(p + 28)};
}

enum class ReadStatus { ok, short_read, error };

// Reads exactly `size` bytes at `offset` without touching the file position.
ReadStatus read_at(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::error;
    }
    if (n == 0) return ReadStatus::short_read;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return ReadStatus::ok;
}

Reason read_reason(ReadStatus status, Reason short_read) {
  return status == ReadStatus::error ? Reason::read_failed : short_read;
}

// Replaces the saturated 32-bit fields of one central directory entry from
// its ZIP64 extra field, in the order the format fixes.
bool apply_zip64_extra(const std::uint8_t* extra, std::size_t length, ZipEntry& entry,
                       std::uint32_t& disk) {
  const bool need_uncompressed = entry.uncompressed_size == kSaturated32;
  const bool need_compressed = entry.compressed_size == kSaturated32;
  const bool need_offset = entry.local_header_offset == kSaturated32;
  const bool need_disk = disk == kSaturated16;
  if (!need_uncompressed && !need_compressed && !need_offset && !need_disk) return true;

  while (length >= 4) {
    const std::uint16_t id = le16(extra);
    const std::size_t size = le16(extra + 2);
    if (size > length - 4) return false;
    const std::uint8_t* data = extra + 4;
    if (id == kZip64ExtraId) {
      const std::size_t needed =
          8 * (need_uncompressed + need_compressed + need_offset) + 4 * need_disk;
      if (size < needed) return false;
      auto take64 = [&data](bool needed, std::uint64_t& field) {
        if (!needed) return;
        field = le64(data);
        data += 8;
      };
      take64(need_uncompressed, entry.uncompressed_size);
      take64(need_compressed, entry.compressed_size);
      take64(need_offset, entry.local_header_offset);
      if (need_disk) disk = le32(data);
      return true;
    }
    extra += 4 + size;
    length -= 4 + size;
  }
  return false;  // saturated fields without the record that replaces them
}

// The entry of the central record `header` whose name starts at `name`, the
// record itself at file offset `position`; false with the fault when the
// record contradicts itself or the directory at `directory_offset`. Filled
// in place, field by field: a whole-record copy right after its fields were
// stored stalls on store forwarding, once per entry.
bool fill_entry(const CentralHeader& header, const std::uint8_t* name, std::uint64_t position,
                std::uint64_t directory_offset, ZipEntry& entry, Reason& fault) {
  entry.name_offset = position + CentralHeader::kSize;
  entry.name_length = header.name_length;
  entry.flags = header.flags;
  entry.method = header.method;
  entry.crc32 = header.crc32;
  entry.compressed_size = header.compressed_size;
  entry.uncompressed_size = header.uncompressed_size;
  entry.local_header_offset = header.local_header_offset;
  std::uint32_t disk = header.disk_start;
  if (!apply_zip64_extra(name + header.name_length, header.extra_length, entry, disk)) {
    fault = Reason::damaged_directory;
    return false;
  }
  if (disk != 0) {
    fault = Reason::multi_disk;
    return false;
  }
  // Member data lies between the start of the file and the directory.
  if (entry.local_header_offset > directory_offset ||
      directory_offset - entry.local_header_offset < LocalHeader::kSize ||
      entry.compressed_size > directory_offset - entry.local_header_offset - LocalHeader::kSize) {
    fault = Reason::damaged_directory;
    return false;
  }
  return true;
}

// The end record and where it lies.
struct FoundEnd {
  EndRecord record;
  std::uint64_t offset;
};

// The end record sits at the very end, after a comment of at most 64 KiB:
// search backwards for a signature whose comment length reaches exactly to
// the end of the file, so that a signature inside the comment is passed over.
// Evidence of no_end_record: the file's size in `found`, where the search
// began in `at`, the end record's size in `limit`.
Result<FoundEnd, Reason> find_end_record(int fd, std::uint64_t file_size) {
  if (file_size < EndRecord::kSize)
    return fail(Reason::no_end_record, {.found = file_size, .limit = EndRecord::kSize});
  const std::size_t tail_size = static_cast<std::size_t>(
      std::min<std::uint64_t>(file_size, EndRecord::kSize + EndRecord::kMaxComment));
  const std::uint64_t tail_offset = file_size - tail_size;
  const Evidence searched{.at = tail_offset, .found = file_size, .limit = EndRecord::kSize};
  auto tail = std::make_unique_for_overwrite<std::uint8_t[]>(tail_size);
  if (auto status = read_at(fd, tail.get(), tail_size, tail_offset); status != ReadStatus::ok)
    return fail(read_reason(status, Reason::no_end_record), searched);

  for (std::size_t i = tail_size - EndRecord::kSize + 1; i-- > 0;) {
    if (le32(&tail[i]) != EndRecord::kSignature) continue;
    const EndRecord end = read_end_record(&tail[i]);
    if (end.comment_length == tail_size - EndRecord::kSize - i)
      return FoundEnd{end, tail_offset + i};
  }
  return fail(Reason::no_end_record, searched);
}

}  // namespace

// The directory's place and counts, from the end record or, where it is
// saturated, from the ZIP64 end record.
struct CentralDirectory {
  std::uint64_t this_disk;
  std::uint64_t directory_disk;
  std::uint64_t disk_entries;
  std::uint64_t entries;
  std::uint64_t size;
  std::uint64_t offset;
  std::uint64_t end;  // where the records after the directory begin
};

namespace {

// With a ZIP64 locator right before the end record, its end record replaces
// the saturated fields; a 32-bit field must either be saturated or agree with
// its 64-bit twin.
Result<CentralDirectory, Reason> read_zip64_end(int fd, const FoundEnd& found) {
  const EndRecord& end = found.record;
  CentralDirectory dir{end.this_disk,      end.directory_disk,   end.disk_entries, end.entries,
                       end.directory_size, end.directory_offset, found.offset};
  if (found.offset < Zip64Locator::kSize) return dir;
  const std::uint64_t locator_offset = found.offset - Zip64Locator::kSize;
  std::uint8_t bytes[Zip64End::kSize];
  if (auto status = read_at(fd, bytes, Zip64Locator::kSize, locator_offset);
      status != ReadStatus::ok)
    return fail(read_reason(status, Reason::damaged_directory));
  if (le32(bytes) != Zip64Locator::kSignature) return dir;

  const Zip64Locator locator = read_zip64_locator(bytes);
  if (locator.end_disk != 0 || locator.disks > 1) return fail(Reason::multi_disk);
  if (locator.end_offset > locator_offset || locator_offset - locator.end_offset < Zip64End::kSize)
    return fail(Reason::damaged_directory);
  if (auto status = read_at(fd, bytes, Zip64End::kSize, locator.end_offset);
      status != ReadStatus::ok)
    return fail(read_reason(status, Reason::damaged_directory));
  if (le32(bytes) != Zip64End::kSignature) return fail(Reason::damaged_directory);
  const Zip64End end64 = read_zip64_end_record(bytes);

  auto agrees = [](std::uint64_t narrow, std::uint64_t wide, std::uint64_t saturated) {
    return narrow == saturated || narrow == wide;
  };
  if (!agrees(dir.this_disk, end64.this_disk, kSaturated16) ||
      !agrees(dir.directory_disk, end64.directory_disk, kSaturated16))
    return fail(Reason::multi_disk);
  if (!agrees(dir.disk_entries, end64.disk_entries, kSaturated16) ||
      !agrees(dir.entries, end64.entries, kSaturated16) ||
      !agrees(dir.size, end64.directory_size, kSaturated32) ||
      !agrees(dir.offset, end64.directory_offset, kSaturated32))
    return fail(Reason::damaged_directory);
  return CentralDirectory{end64.this_disk,   end64.directory_disk, end64.disk_entries,
                          end64.entries,     end64.directory_size, end64.directory_offset,
                          locator.end_offset};
}

// Refuses a directory that cannot be what the end record says before any of
// it is read: it must lie within the file before the end records, and its
// size must be reachable by the declared number of entries, each between the
// smallest and the largest a header can be.
std::optional<Reason> check_directory(const CentralDirectory& dir) {
  if (dir.this_disk != 0 || dir.directory_disk != 0 || dir.disk_entries != dir.entries)
    return Reason::multi_disk;
  if (dir.offset > dir.end || dir.size > dir.end - dir.offset) return Reason::damaged_directory;
  if (dir.entries > dir.size / CentralHeader::kSize) return Reason::damaged_directory;
  const std::uint64_t fewest_entries =
      dir.size / CentralHeader::kMaxRecord + (dir.size % CentralHeader::kMaxRecord != 0);
  if (dir.entries < fewest_entries) return Reason::damaged_directory;
  return std::nullopt;
}

}  // namespace

// The central directory, read front to back in pieces and never held whole.
// Bytes already passed stay readable until the next piece replaces them, so
// that a recent listing's name can be compared without reading it again.
class DirectoryReader {
 public:
  DirectoryReader(int fd, const CentralDirectory& dir, std::size_t chunk)
      : fd_(fd),
        next_read_(dir.offset),
        unread_(dir.size),
        chunk_(static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max<std::size_t>(chunk, 1), dir.size))) {}

  // The next `n` bytes of the directory, contiguous, without passing them;
  // nullptr when they cannot be had, with the reason in fault(). A plain
  // pointer: this runs twice per entry, and a returned variant costs more
  // than the rest of the check.
  bool holds(std::size_t n) const { return end_ - begin_ >= n; }

  const std::uint8_t* peek(std::size_t n) {
    const std::size_t have = end_ - begin_;
    if (have >= n) [[likely]]
      return buffer_.get() + begin_;
    return refill(n);
  }

  Reason fault() const { return fault_; }

  void pass(std::size_t n) { begin_ += n; }

  // File offset of the next byte not yet passed.
  std::uint64_t position() const { return next_read_ - (end_ - begin_); }

  // Directory bytes not yet passed.
  std::uint64_t left() const { return unread_ + (end_ - begin_); }

  // The `n` bytes at file offset `at` if the buffer still holds them.
  const std::uint8_t* buffered(std::uint64_t at, std::size_t n) const {
    const std::uint64_t first = next_read_ - end_;
    if (at < first || at - first > end_ || n > end_ - (at - first)) return nullptr;
    return buffer_.get() + (at - first);
  }

 private:
  const std::uint8_t* refill(std::size_t n) {
    const std::size_t have = end_ - begin_;
    if (n - have > unread_) {
      fault_ = Reason::damaged_directory;
      return nullptr;
    }
    if (capacity_ < n) {
      // Only a record longer than one piece grows the buffer, up to the
      // largest a header can be.
      const std::size_t capacity = std::max(n, chunk_);
      auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      if (have > 0) std::memcpy(larger.get(), buffer_.get() + begin_, have);
      buffer_ = std::move(larger);
      capacity_ = capacity;
    } else if (have > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, have);
    }
    begin_ = 0;
    end_ = have;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(unread_, capacity_ - end_));
    if (auto status = read_at(fd_, buffer_.get() + end_, want, next_read_);
        status != ReadStatus::ok) {
      fault_ = read_reason(status, Reason::damaged_directory);
      return nullptr;
    }
    end_ += want;
    next_read_ += want;
    unread_ -= want;
    return buffer_.get();
  }

  int fd_;
  std::uint64_t next_read_;  // file offset of the first byte not yet read
  std::uint64_t unread_;     // directory bytes not yet read
  std::size_t chunk_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first byte not yet passed
  std::size_t end_ = 0;    // end of the bytes read
  Reason fault_ = Reason::damaged_directory;
};

// ---------------------------------------------------------------------------

Result<std::unique_ptr<ZipArchive>, Reason> ZipArchive::open(UniqueFd file, std::uint64_t file_size,
                                                             const ZipOptions& options) {
  std::unique_ptr<ZipArchive> archive(new ZipArchive);
  archive->file_ = std::move(file);
  archive->name_hash_ =
      options.name_hash == &keyed_name_hash ? name_hash_function() : options.name_hash;
  const int fd = archive->file_.get();

  auto end = find_end_record(fd, file_size);
  if (!end) return end.failure();
  auto dir = read_zip64_end(fd, end.value());
  if (!dir) return dir.failure();
  if (auto fault = check_directory(dir.value())) return fail(*fault);
  if (auto read = archive->read_central_directory(dir.value(), options); !read)
    return read.failure();
  return archive;
}

Result<bool, Reason> ZipArchive::read_central_directory(const CentralDirectory& dir,
                                                        const ZipOptions& options) {
  directory_offset_ = dir.offset;
  reserve_index(static_cast<std::size_t>(
      std::min<std::uint64_t>({dir.entries, options.max_names, kReserveLimit})));

  // Listings are indexed in small batches: with their hashes taken first,
  // the slots they probe are fetched from memory side by side rather than
  // one after another. A batch's names stay in the reader's buffer until
  // the next refill, so the batch is indexed before each refill.
  struct Listing {
    ZipEntry entry;
    std::string_view name;
    std::uint32_t tag;
  };
  std::array<Listing, kIndexBatch> batch{};
  std::size_t batched = 0;
  DirectoryReader reader(file_.get(), dir, options.directory_chunk);
  Reason fault = Reason::damaged_directory;
  // Evidence of too_many_names: the most names read, in `limit`.
  const auto refused = [&options](Reason reason) {
    return fail(reason, reason == Reason::too_many_names ? Evidence{.limit = options.max_names}
                                                         : Evidence{});
  };
  auto index_batch = [&] {
    for (std::size_t k = 0; k < batched; ++k) {
      const Listing& listing = batch[k];
      if (!add_name(listing.entry, listing.name, listing.tag, reader, options.max_names, fault))
        return false;
    }
    batched = 0;
    return true;
  };

  for (std::uint64_t i = 0; i < dir.entries; ++i) {
    if (!reader.holds(CentralHeader::kSize) && !index_batch()) return refused(fault);
    const std::uint8_t* fixed = reader.peek(CentralHeader::kSize);
    if (fixed == nullptr) return fail(reader.fault());
    if (le32(fixed) != CentralHeader::kSignature) return fail(Reason::damaged_directory);
    const CentralHeader header = read_central_header(fixed);
    if (!reader.holds(header.record_size()) && !index_batch()) return refused(fault);
    const std::uint8_t* record = reader.peek(header.record_size());
    if (record == nullptr) return fail(reader.fault());
    const std::uint8_t* name = record + CentralHeader::kSize;

    Listing& listing = batch[batched];
    if (!fill_entry(header, name, reader.position(), dir.offset, listing.entry, fault))
      return fail(fault);
    const std::string_view name_view(reinterpret_cast<const char*>(name), header.name_length);
    listing.name = name_view;
    listing.tag = tag_of(name_view);
    __builtin_prefetch(&slots_[listing.tag & (slots_.size() - 1)]);
    ++batched;
    reader.pass(header.record_size());
    if (batched == batch.size() && !index_batch()) return refused(fault);
  }
  if (reader.left() != 0) return fail(Reason::damaged_directory);
  if (!index_batch()) return refused(fault);
  return true;
}

bool ZipArchive::add_name(const ZipEntry& entry, std::string_view name, std::uint32_t tag,
                          const DirectoryReader& reader, std::size_t max_names, Reason& fault) {
  // Linear probing stays short below seven tenths full.
  if (10 * (entries_.size() + 1) > 7 * slots_.size()) grow_slots();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = tag & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.entry == 0) {
      if (entries_.size() >= max_names) {
        fault = Reason::too_many_names;
        return false;
      }
      entries_.push_back(entry);
      slot = {tag, static_cast<std::uint32_t>(entries_.size())};
      return true;
    }
    if (slot.tag != tag) continue;
    ZipEntry& known = entries_[slot.entry - 1];
    const Match match = compare_name(known, name, &reader);
    if (match == Match::unreadable) {
      fault = *reader_fault_;
      return false;
    }
    if (match == Match::same) {
      known = entry;  // the later listing wins
      return true;
    }
  }
}

void ZipArchive::reserve_index(std::size_t expected) {
  entries_.reserve(expected);
  std::size_t slots = 16;
  while (7 * slots < 10 * expected) slots *= 2;
  slots_.assign(slots, Slot{0, 0});
}

void ZipArchive::grow_slots() {
  std::vector<Slot> old(slots_.size() * 2, Slot{0, 0});
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.entry == 0) continue;
    std::size_t at = slot.tag & mask;
    while (slots_[at].entry != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

ZipArchive::Match ZipArchive::compare_name(const ZipEntry& entry, std::string_view name,
                                           const DirectoryReader* reader) const {
  if (entry.name_length != name.size()) return Match::differs;
  if (name.empty()) return Match::same;
  if (reader != nullptr) {
    if (const std::uint8_t* bytes = reader->buffered(entry.name_offset, name.size()))
      return std::memcmp(bytes, name.data(), name.size()) == 0 ? Match::same : Match::differs;
  }
  // Read back from the file in pieces, so that a long name costs no
  // allocation.
  std::uint8_t piece[4096];
  for (std::size_t done = 0; done < name.size();) {
    const std::size_t n = std::min(sizeof piece, name.size() - done);
    if (auto status = read_at(file_.get(), piece, n, entry.name_offset + done);
        status != ReadStatus::ok) {
      reader_fault_ = read_reason(status, Reason::damaged_directory);
      return Match::unreadable;
    }
    if (std::memcmp(piece, name.data() + done, n) != 0) return Match::differs;
    done += n;
  }
  return Match::same;
}

Result<std::string, Reason> ZipArchive::read_name(const ZipEntry& entry, std::size_t most) const {
  std::string name(std::min<std::size_t>(entry.name_length, most), '\0');
  if (auto status = read_at(file_.get(), reinterpret_cast<std::uint8_t*>(name.data()), name.size(),
                            entry.name_offset);
      status != ReadStatus::ok)
    return fail(read_reason(status, Reason::damaged_directory));
  return name;
}

const ZipEntry* ZipArchive::lookup(std::string_view name) const {
  const std::uint32_t tag = tag_of(name);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = tag & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.entry == 0) return nullptr;
    if (slot.tag != tag) continue;
    const ZipEntry& entry = entries_[slot.entry - 1];
    const Match match = compare_name(entry, name, nullptr);
    if (match == Match::unreadable) return nullptr;
    if (match == Match::same) return &entry;
  }
}

Result<ZipStream, Reason> ZipArchive::find(std::string_view name) const {
  reader_fault_.reset();
  const ZipEntry* found = lookup(name);
  if (reader_fault_) return fail(*reader_fault_);
  if (found == nullptr) return fail(Reason::missing_member);
  const ZipEntry& entry = *found;
  if (encrypted(entry)) return fail(Reason::encrypted);
  if (entry.method != kMethodStored && entry.method != kMethodDeflate)
    return fail(Reason::unsupported_method, {.found = entry.method});

  // The local header must be there and name the same member.
  const Evidence local_at{.at = entry.local_header_offset};
  std::uint8_t fixed[LocalHeader::kSize];
  if (auto status = read_at(file_.get(), fixed, sizeof fixed, entry.local_header_offset);
      status != ReadStatus::ok)
    return fail(read_reason(status, Reason::bad_local_header), local_at);
  if (le32(fixed) != LocalHeader::kSignature) return fail(Reason::bad_local_header, local_at);
  const LocalHeader local = read_local_header(fixed);
  if (local.name_length != name.size()) return fail(Reason::bad_local_header, local_at);
  const std::uint64_t data_offset =
      entry.local_header_offset + LocalHeader::kSize + name.size() + local.extra_length;
  if (data_offset > directory_offset_ || entry.compressed_size > directory_offset_ - data_offset)
    return fail(Reason::bad_local_header, local_at);
  std::string local_name(name.size(), '\0');
  if (auto status = read_at(file_.get(), reinterpret_cast<std::uint8_t*>(local_name.data()),
                            name.size(), entry.local_header_offset + LocalHeader::kSize);
      status != ReadStatus::ok)
    return fail(read_reason(status, Reason::bad_local_header), local_at);
  if (local_name != name) return fail(Reason::bad_local_header, local_at);

  return ZipStream(*this, entry, data_offset);
}

bool encrypted(const ZipEntry& entry) noexcept {
  return (entry.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0;
}

// ---------------------------------------------------------------------------

ZipStream::ZipStream(const ZipArchive& archive, const ZipEntry& entry, std::uint64_t data_offset)
    : archive_(&archive),
      entry_(&entry),
      next_input_(data_offset),
      input_left_(entry.compressed_size) {
  if (entry.method == kMethodDeflate) {
    inflater_ = std::make_unique<Inflater>();
    input_ = std::make_unique_for_overwrite<std::uint8_t[]>(
        static_cast<std::size_t>(std::min<std::uint64_t>(kInputChunk, input_left_)));
  }
}

ZipStream::ZipStream(ZipStream&&) noexcept = default;
ZipStream::~ZipStream() = default;

Result<std::size_t, Reason> ZipStream::read(std::span<std::uint8_t> out) {
  if (ended_ || out.empty()) return std::size_t{0};
  return inflater_ ? read_deflated(out) : read_stored(out);
}

Result<std::size_t, Reason> ZipStream::read_stored(std::span<std::uint8_t> out) {
  if (input_left_ == 0) return finish();
  const std::uint64_t room = entry_->uncompressed_size - delivered_;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), input_left_));
  if (n > room) return fail(Reason::longer_than_declared);
  if (auto status = read_at(archive_->file_.get(), out.data(), n, next_input_);
      status != ReadStatus::ok)
    return fail(read_reason(status, Reason::shorter_than_declared));
  crc_ = update_crc32(crc_, out.data(), n);
  next_input_ += n;
  input_left_ -= n;
  delivered_ += n;
  return n;
}

Result<std::size_t, Reason> ZipStream::read_deflated(std::span<std::uint8_t> out) {
  Inflater& inflater = *inflater_;
  for (;;) {
    if (inflater.finished()) return finish();
    if (inflater.input_left() == 0 && input_left_ > 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kInputChunk, input_left_));
      if (auto status = read_at(archive_->file_.get(), input_.get(), n, next_input_);
          status != ReadStatus::ok)
        return fail(read_reason(status, Reason::corrupt_deflate));
      next_input_ += n;
      input_left_ -= n;
      inflater.give(input_.get(), static_cast<std::uint32_t>(n));
    }
    const std::size_t in_before = inflater.input_left();
    std::size_t produced = 0;
    const Inflater::Status status = inflater.run(out, produced);
    if (status == Inflater::Status::corrupt) return fail(Reason::corrupt_deflate);
    delivered_ += produced;
    if (delivered_ > entry_->uncompressed_size) return fail(Reason::longer_than_declared);
    if (produced > 0) return produced;
    if (status == Inflater::Status::finished) return finish();
    // Both backends answer "go on" when the input runs out mid-stream;
    // without more input, or without any progress, the stream is broken.
    if (inflater.input_left() == in_before && (in_before > 0 || input_left_ == 0))
      return fail(Reason::corrupt_deflate);
  }
}

Result<std::size_t, Reason> ZipStream::finish() {
  if (delivered_ != entry_->uncompressed_size) return fail(Reason::shorter_than_declared);
  const std::uint32_t crc = inflater_ ? inflater_->crc() : crc_;
  if (crc != entry_->crc32) return fail(Reason::crc_mismatch, {.found = entry_->crc32});
  ended_ = true;
  return std::size_t{0};
}

}  // namespace design_preview::detail
