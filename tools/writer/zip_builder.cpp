/*
 * Assembles ZIP archives in memory from a list of members and then writes them out. Adding a
 * member only stores it; compression, checksums and offsets are worked out in lay_out, which fills
 * one buffer with local records and another with the central directory and end records. build
 * joins the two buffers, while write_sparse runs the layout twice, first to measure and then with
 * the final gap, and seeks between them. Nothing is cached, so a builder can be written repeatedly
 * with different archive options. Sizes that don't fit their field throw instead of being cut.
 */
#include "writer/zip_builder.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace design_writer {
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kWrongSignature = 0x504b0000;  // "PK" then nothing valid

constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kVersionDeflate = 20;
// The high byte 3 tells readers to take the upper half of the external attributes as a Unix mode,
// which kUnixRegularFile supplies.
constexpr std::uint16_t kVersionMadeBy = (3u << 8) | 45;  // Unix, 4.5
constexpr std::uint16_t kDosTime = 0;                     // 00:00:00
// Day is in bits 0-4, month in bits 5-8 and years since 1980 above them, so this is 33. Zero would
// mean month 0, day 0. A constant stamp also keeps the clock out of the output.
constexpr std::uint16_t kDosDate = (1u << 5) | 1;         // 1980-01-01
constexpr std::uint32_t kUnixRegularFile = 0100644u << 16;

constexpr std::uint16_t kMax16 = 0xFFFF;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;

// Appends to a vector it only refers to, so that vector must outlive it. Growth shows at once in
// the vector's size, which lay_out uses for offsets.
class Out {
 public:
  explicit Out(Bytes& bytes) : bytes_(bytes) {}
  void u16(std::uint64_t v) { le(v, 2); }
  void u32(std::uint64_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void raw(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  void raw(std::string_view s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }

 private:
  // Least significant byte first, as ZIP requires: 0x04034b50 comes out as 50 4b 03 04. Bytes of v
  // above the n-th are dropped silently, so callers pass values of uncertain size through narrow32
  // or narrow16 first.
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes& bytes_;
};

std::uint32_t narrow32(std::uint64_t v) {
  if (v > kMax32) throw std::length_error("ZIP field needs ZIP64; set MemberOptions::zip64");
  return static_cast<std::uint32_t>(v);
}

std::uint16_t narrow16(std::size_t v) {
  if (v > kMax16) throw std::length_error("ZIP field longer than 65535 bytes");
  return static_cast<std::uint16_t>(v);
}

// A single write may accept only part of the data, hence the loop. An interrupted call is repeated
// with nothing advanced.
void write_all(int fd, const std::uint8_t* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write " + path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Owns the descriptor. The destructor is for early exits by exception and ignores close errors;
// the normal path calls close() so that they are reported.
class File {
 public:
  explicit File(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  void close() {
    int fd = fd_;
    // Cleared before closing, so the destructor won't close the same descriptor again if the next
    // line throws.
    fd_ = -1;
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + path_);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

Bytes deflate_raw(std::span<const std::uint8_t> bytes, int level) {
  z_stream z{};
  // Negative window bits: raw DEFLATE, as ZIP stores it.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound gives the worst-case size for these settings, so one Z_FINISH call has room to
  // complete; the vector is then cut to the bytes produced.
  Bytes out(deflateBound(&z, static_cast<uLong>(bytes.size())));
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // The zlib state is freed before rc is tested, so the throw below doesn't leak it.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(crc32_z(0, bytes.data(), bytes.size()));
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  File file(path);
  write_all(file.fd(), bytes.data(), bytes.size(), path);
  file.close();
}

ZipBuilder& ZipBuilder::add(std::string name, Bytes content, MemberOptions options) {
  // Checked before anything is stored, so a refused member leaves the builder unchanged, and
  // lay_out may treat every member without raw data that isn't stored as deflated.
  if (!options.raw && options.method != kStored && options.method != kDeflated)
    throw std::invalid_argument("method " + std::to_string(options.method) + " needs raw data");
  members_.push_back({std::move(name), std::move(content), std::move(options)});
  return *this;
}

ZipBuilder& ZipBuilder::add(std::string name, std::string_view content, MemberOptions options) {
  return add(std::move(name), Bytes(content.begin(), content.end()), std::move(options));
}

// Both buffers are built in one pass over the members. `gap` affects only the offsets recorded in
// the tail, never the length of either buffer.
ZipBuilder::Layout ZipBuilder::lay_out(const ArchiveOptions& archive, std::uint64_t gap) const {
  Layout layout;
  Bytes directory;
  Out head(layout.head);
  Out dir(directory);

  for (const Member& m : members_) {
    const MemberOptions& o = m.options;
    // Declared outside the branches because `data` is only a view and may point into it until the
    // member's bytes are copied.
    Bytes compressed_storage;
    std::span<const std::uint8_t> data;
    if (o.raw) {
      data = *o.raw;
    } else if (o.method == kStored) {
      data = m.content;
    } else {
      compressed_storage = deflate_raw(m.content, o.level);
      data = compressed_storage;
    }

    const std::uint32_t crc = o.crc_override.value_or(crc32_of(m.content));
    const std::uint64_t usize = o.uncompressed_size_override.value_or(m.content.size());
    // Counts the bytes really written, unlike the two values above: 100 bytes of content with 40
    // bytes of raw data give sizes of 100 and 40.
    const std::uint64_t csize = o.compressed_size_override.value_or(data.size());
    // Must be read before the header is appended, while head still ends where this record begins.
    // After one stored member named "a" with 5 bytes and no extras, the next offset is 30 + 1 + 5
    // = 36.
    const std::uint64_t offset = o.local_header_offset_override.value_or(layout.head.size());
    const std::uint16_t flags =
        static_cast<std::uint16_t>(o.flags | (o.data_descriptor ? kFlagDataDescriptor : 0));
    const std::uint16_t version =
        o.zip64 ? kVersionZip64 : (o.method == kStored ? 10 : kVersionDeflate);

    // Local header. With a data descriptor its CRC and sizes are zero (or,
    // under ZIP64, the extra field holds zeros).
    const std::string& local_name = o.local_name ? *o.local_name : m.name;
    const std::uint32_t local_crc = o.data_descriptor ? 0 : crc;
    const std::uint64_t local_usize = o.data_descriptor ? 0 : usize;
    const std::uint64_t local_csize = o.data_descriptor ? 0 : csize;
    head.u32(o.bad_local_signature ? kWrongSignature : kLocalSignature);
    head.u16(version);
    head.u16(flags);
    head.u16(o.method);
    head.u16(kDosTime);
    head.u16(kDosDate);
    head.u32(local_crc);
    if (o.zip64) {
      head.u32(kMax32);
      head.u32(kMax32);
    } else {
      head.u32(narrow32(local_csize));
      head.u32(narrow32(local_usize));
    }
    head.u16(narrow16(local_name.size()));
    // Two bytes of id, two of length, then two 8-byte sizes.
    head.u16(o.zip64 ? 4 + 16 : 0);
    head.raw(local_name);
    if (o.zip64) {
      head.u16(kZip64ExtraId);
      head.u16(16);
      // Uncompressed comes first here, the reverse of the 32-bit header fields and of the
      // descriptor.
      head.u64(local_usize);
      head.u64(local_csize);
    }
    head.raw(data);

    if (o.data_descriptor) {
      if (o.descriptor_signature) head.u32(kDescriptorSignature);
      head.u32(crc);
      // A ZIP64 member has 8-byte sizes in its descriptor, so the width must follow the same
      // option as the extra field.
      if (o.zip64) {
        head.u64(csize);
        head.u64(usize);
      } else {
        head.u32(narrow32(csize));
        head.u32(narrow32(usize));
      }
    }

    // Central directory entry.
    dir.u32(o.bad_central_signature ? kWrongSignature : kCentralSignature);
    dir.u16(kVersionMadeBy);
    dir.u16(version);
    dir.u16(flags);
    dir.u16(o.method);
    dir.u16(kDosTime);
    dir.u16(kDosDate);
    dir.u32(crc);
    if (o.zip64) {
      dir.u32(kMax32);
      dir.u32(kMax32);
    } else {
      dir.u32(narrow32(csize));
      dir.u32(narrow32(usize));
    }
    dir.u16(narrow16(m.name.size()));
    // Eight more than in the local header, because the offset is carried here too.
    dir.u16(o.zip64 ? 4 + 24 : 0);
    dir.u16(0);  // comment length
    dir.u16(o.disk_start);
    dir.u16(0);  // internal attributes
    dir.u32(kUnixRegularFile);
    dir.u32(o.zip64 ? kMax32 : narrow32(offset));
    dir.raw(m.name);
    if (o.zip64) {
      // Order fixed by the format: uncompressed, compressed, offset.
      dir.u16(kZip64ExtraId);
      dir.u16(24);
      dir.u64(usize);
      dir.u64(csize);
      dir.u64(offset);
    }
  }

  // Head is complete at this point, so its size plus the gap is where the directory starts in the
  // file.
  const std::uint64_t directory_offset = layout.head.size() + gap;
  const std::uint64_t directory_size = directory.size();
  const std::uint64_t count = members_.size();

  Out tail(layout.tail);
  if (archive.truncate_directory > directory.size())
    throw std::invalid_argument("truncate_directory exceeds the directory");
  // Only the copied bytes shrink; directory_size was taken from the full directory.
  tail.raw(std::span(directory).first(directory.size() - archive.truncate_directory));
  if (!archive.end_record) return layout;

  if (archive.zip64_end) {
    // Uses the tail as written, after any truncation, so the locator points at the real record.
    // With a 36-byte head, no gap and a 47-byte directory this is 83.
    const std::uint64_t zip64_end_offset = directory_offset + layout.tail.size();
    tail.u32(kZip64EndSignature);
    // The record has 56 bytes, and this length leaves out the 4-byte signature and itself, 8
    // bytes.
    tail.u64(44);  // size of the rest of the record
    tail.u16(kVersionMadeBy);
    tail.u16(kVersionZip64);
    tail.u32(archive.zip64_disk_number.value_or(0));
    tail.u32(archive.zip64_directory_disk.value_or(0));
    tail.u64(archive.zip64_entries_on_disk.value_or(count));
    tail.u64(archive.zip64_entries_total.value_or(count));
    tail.u64(archive.zip64_directory_size.value_or(directory_size));
    tail.u64(archive.zip64_directory_offset.value_or(directory_offset));
    tail.u32(kZip64LocatorSignature);
    tail.u32(archive.zip64_directory_disk.value_or(0));  // disk with the ZIP64 end record
    tail.u64(archive.zip64_end_offset.value_or(zip64_end_offset));
    tail.u32(archive.zip64_total_disks.value_or(1));
  }

  tail.u32(kEndSignature);
  tail.u16(archive.disk_number.value_or(archive.zip64_end ? kMax16 : 0));
  tail.u16(archive.directory_disk.value_or(archive.zip64_end ? kMax16 : 0));
  // An override wins, then the ZIP64 marker, then the real count.
  const auto count16 = [&](std::optional<std::uint16_t> v) {
    if (v) return *v;
    if (archive.zip64_end) return kMax16;
    if (count > kMax16) throw std::length_error("more than 65535 members need zip64_end");
    return static_cast<std::uint16_t>(count);
  };
  tail.u16(count16(archive.entries_on_disk));
  tail.u16(count16(archive.entries_total));
  tail.u32(archive.directory_size.value_or(archive.zip64_end ? kMax32 : narrow32(directory_size)));
  tail.u32(
      archive.directory_offset.value_or(archive.zip64_end ? kMax32 : narrow32(directory_offset)));
  tail.u16(archive.comment_length.value_or(narrow16(archive.comment.size())));
  tail.raw(archive.comment);
  return layout;
}

Bytes ZipBuilder::build(const ArchiveOptions& options) const {
  // A gap of 0 puts the directory directly after the last member, so the buffers can simply be
  // joined.
  Layout layout = lay_out(options, 0);
  layout.head.insert(layout.head.end(), layout.tail.begin(), layout.tail.end());
  return std::move(layout.head);
}

void ZipBuilder::write(const std::string& path, const ArchiveOptions& options) const {
  write_file(path, build(options));
}

void ZipBuilder::write_sparse(const std::string& path, std::uint64_t file_size,
                              const ArchiveOptions& options) const {
  // The tail's length does not depend on the gap, only its offsets do.
  const Layout probe = lay_out(options, 0);
  const std::uint64_t used = probe.head.size() + probe.tail.size();
  if (used > file_size) throw std::length_error("archive larger than the requested file size");
  // With 200 bytes used and 1000 requested, the gap is 800. An exact fit gives 0 and no hole.
  const std::uint64_t gap = file_size - used;
  // A directory offset beyond 32 bits throws here unless zip64_end is set or the end record is
  // left out. That happens before the file is opened, so an existing one isn't truncated.
  const Layout layout = lay_out(options, gap);

  File file(path);
  write_all(file.fd(), layout.head.data(), layout.head.size(), path);
  const auto tail_offset = static_cast<off_t>(layout.head.size() + gap);
  if (::lseek(file.fd(), tail_offset, SEEK_SET) != tail_offset)
    throw std::system_error(errno, std::generic_category(), "lseek " + path);
  write_all(file.fd(), layout.tail.data(), layout.tail.size(), path);
  // Seeking alone doesn't lengthen a file. This gives it the requested size even when the tail is
  // empty, as with no members and no end record.
  if (::ftruncate(file.fd(), static_cast<off_t>(file_size)) != 0)
    throw std::system_error(errno, std::generic_category(), "ftruncate " + path);
  file.close();
}

ZipBuilder make_design_document(std::vector<std::pair<std::string, Bytes>> members,
                                std::string_view format) {
  ZipBuilder builder;
  // The format is inserted without JSON escaping, so it must not contain quotes, backslashes or
  // control characters.
  std::string json = std::string(R"({"format":")") + std::string(format) + "\"}";
  builder.add("container.json", json);
  for (auto& [name, content] : members) builder.add(std::move(name), std::move(content));
  return builder;
}

}  // namespace design_writer
