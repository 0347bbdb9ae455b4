/*
 * Reads OBJ, binary STL and ASCII STL into indexed meshes with positions in double. The first 84
 * bytes and the total size go to plan, which chooses the format or throws; read_planned then pulls
 * the data through a Source, as lines or as 50-byte records, into MeshBuilder or StlBuilder.
 * Limits are checked during reading, so a huge file is refused before it fills memory. Reading
 * begins at the first byte again, so the Source must not have been advanced by the look at the
 * head.
 */
#include "writer/mesh_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fast_float/fast_float.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "design_preview/inspect.hpp"
#include "unique_fd.hpp"

namespace design_writer {
namespace {

using design_preview::grouped;
using design_preview::detail::UniqueFd;

// --- reading in pieces ----------------------------------------------------------

class Source {
 public:
  virtual ~Source() = default;
  // Up to `n` bytes into `out`; 0 at the end.
  virtual std::size_t read(char* out, std::size_t n) = 0;
};

// Reads from a buffer it does not own, which has to stay alive as long as the source. The span
// shrinks from the front, so its size is what remains and an empty one gives 0, the sign of the
// end.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t read(char* out, std::size_t n) override {
    n = std::min(n, bytes_.size());
    std::memcpy(out, bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Borrows the descriptor and reads from its current position; closing it is left to the caller.
class FileSource final : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  std::size_t read(char* out, std::size_t n) override {
    // Tries again after an interrupting signal. A short read is passed on as it is, and callers
    // have to cope with it.
    for (;;) {
      const ssize_t got = ::read(fd_, out, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) throw ImportError(std::string("reading failed: ") + std::strerror(errno));
    }
  }

 private:
  int fd_;
};

// Lines of a text file, each without its line feed. A NUL byte means the
// file is not text; the reader says so with `binary_message`.
class LineReader {
 public:
  LineReader(Source& source, std::size_t max_line, std::string binary_message,
             std::string binary_detail = {})
      : source_(source),
        max_line_(max_line),
        binary_message_(std::move(binary_message)),
        binary_detail_(std::move(binary_detail)) {
    // Starts with at most 64 KiB and grows on demand. The byte beyond max_line_ holds the line
    // feed of a line of full length.
    buffer_.resize(std::min<std::size_t>(max_line_ + 1, 1u << 16));
  }

  // Hands out the next line as a view into the buffer. The following call may move or reallocate
  // that buffer, so a caller has to copy whatever it wants to keep.
  bool next(std::string_view& line) {
    for (;;) {
      const std::size_t pending = end_ - begin_;
      const char* start = buffer_.data() + begin_;
      if (const void* feed = std::memchr(start, '\n', pending)) {
        return take(std::string_view(start, static_cast<const char*>(feed) - start), line, 1);
      }
      // A last line without a line feed is still delivered.
      if (eof_) {
        if (pending == 0) return false;
        return take(std::string_view(start, pending), line, 0);
      }
      // No line feed within the permitted length. Binary data often looks like one endless line,
      // so the NUL check comes first and gives the more useful message.
      if (pending > max_line_) {
        refuse_binary(std::string_view(start, pending), number_ + 1);
        throw ImportError("line " + grouped(number_ + 1) + " is longer than " + grouped(max_line_) +
                          " bytes");
      }
      // Moves the unfinished line to the front to free the space of lines already delivered.
      // `start` is out of date after this.
      if (begin_ > 0) {
        std::memmove(buffer_.data(), start, pending);
        begin_ = 0;
        end_ = pending;
      }
      // At this point at most max_line_ bytes are pending, so growing leaves room for at least one
      // more. A read of zero bytes, which would pass for the end of the file, therefore cannot be
      // requested.
      if (end_ == buffer_.size()) buffer_.resize(std::min(buffer_.size() * 2, max_line_ + 1));
      const std::size_t got = source_.read(buffer_.data() + end_, buffer_.size() - end_);
      if (got == 0) eof_ = true;
      end_ += got;
    }
  }

  std::size_t number() const { return number_; }

 private:
  // `feed` is 1 when a line feed has to be skipped and 0 for an unterminated last line. The count
  // goes up first, so number() names the line just returned.
  bool take(std::string_view text, std::string_view& line, std::size_t feed) {
    ++number_;
    if (text.size() > max_line_)
      throw ImportError("line " + grouped(number_) + " is longer than " + grouped(max_line_) +
                        " bytes");
    refuse_binary(text, number_);
    begin_ += text.size() + feed;
    line = text;
    return true;
  }

  void refuse_binary(std::string_view text, std::size_t number) const {
    if (text.find('\0') != std::string_view::npos)
      throw ImportError(binary_message_ + " (a NUL byte on line " + grouped(number) + ")" +
                        binary_detail_);
  }

  Source& source_;
  std::size_t max_line_;
  std::string binary_message_;
  std::string binary_detail_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t number_ = 0;
  bool eof_ = false;
};

// --- text --------------------------------------------------------------------

[[noreturn]] void broken(std::size_t line, const std::string& what) {
  throw ImportError("line " + grouped(line) + ": " + what);
}

// Also strips the carriage return that CRLF files leave at the end of a line.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Splits on spaces and tabs.
void split_words(std::string_view s, std::vector<std::string_view>& out) {
  // The words are views into `s` and die with it. The vector is passed in so that its storage is
  // reused from line to line.
  out.clear();
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\r') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
}

// fast_float: std::from_chars has no floating point in LLVM's libc++ before 17.
std::optional<double> number(std::string_view s) {
  double value = 0;
  auto [end, ec] = fast_float::from_chars(s.data(), s.data() + s.size(), value);
  // The whole word has to be consumed, so "1.5x" is no number. Infinity and NaN do pass here;
  // design-pack refuses them later in check_mesh.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<long long> integer(std::string_view s) {
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::array<double, 3> triple(std::span<const std::string_view> w, std::size_t line) {
  // Word 0 is the keyword and the numbers are words 1 to 3. Further words are ignored, such as a
  // fourth coordinate on a "v" line.
  if (w.size() < 4) broken(line, "expected three numbers");
  std::array<double, 3> out{};
  for (int k = 0; k < 3; ++k) {
    auto value = number(w[1 + k]);
    if (!value) broken(line, "not a number: " + std::string(w[1 + k]));
    out[k] = *value;
  }
  return out;
}

// OBJ indices are 1-based, negative ones count back from the latest.
std::size_t resolve(std::string_view text, std::size_t count, std::size_t line) {
  auto value = integer(text);
  if (!value || *value == 0) broken(line, "bad index: " + std::string(text));
  // With 10 vertices read so far, "1" gives 0, "-1" gives 9 and "-10" gives 0, while "11" and
  // "-11" fall outside. The count is the one at this line, so a face cannot refer to a vertex
  // defined further down.
  long long index = *value > 0 ? *value - 1 : static_cast<long long>(count) + *value;
  if (index < 0 || static_cast<std::size_t>(index) >= count)
    broken(line, "index out of range: " + std::string(text));
  return static_cast<std::size_t>(index);
}

std::string stopped_at(std::size_t line) {
  return " (reading stopped at line " + grouped(line) + ")";
}

// --- OBJ ---------------------------------------------------------------------

// Builds one output mesh, giving each distinct source vertex one local number.
class MeshBuilder {
 public:
  explicit MeshBuilder(std::string name) { mesh_.name = std::move(name); }

  // Source vertices 7, 3, 7 get the local numbers 0, 1, 0, and the position is appended on first
  // use only. Vertices are told apart by their index in the file, so two with equal coordinates
  // remain two.
  std::uint32_t vertex(std::size_t source, const std::array<double, 3>& position) {
    auto [it, added] = local_.try_emplace(source, static_cast<std::uint32_t>(local_.size()));
    if (added) mesh_.positions.insert(mesh_.positions.end(), position.begin(), position.end());
    return it->second;
  }

  // Normals are kept for all corners of a mesh or for none. The first corner without one clears
  // the flag, and no normal is collected for this mesh after that.
  void corner(std::uint32_t index, const std::optional<std::array<double, 3>>& normal) {
    mesh_.indices.push_back(index);
    if (normal && all_normals_) {
      normals_.insert(normals_.end(), normal->begin(), normal->end());
    } else {
      all_normals_ = false;
      normals_ = {};
    }
  }

  bool empty() const { return mesh_.indices.empty(); }

  // Moves the mesh out, so the builder must be replaced before it is used for another. Normals are
  // either empty or three numbers per index, in the order of the indices.
  ImportedMesh finish() {
    if (all_normals_) mesh_.normals = std::move(normals_);
    return std::move(mesh_);
  }

 private:
  ImportedMesh mesh_;
  // From the vertex's index in the file to its number in this mesh.
  std::unordered_map<std::size_t, std::uint32_t> local_;
  std::vector<double> normals_;
  bool all_normals_ = true;
};

// Positions and normals are gathered for the whole file, because OBJ indices run on across groups,
// while faces go to the current mesh. Faces before the first "o" or "g" line belong to "default",
// and a name that comes again starts another mesh. Keywords not handled here are passed over.
std::vector<ImportedMesh> parse_obj(LineReader& lines, const ImportLimits& limits) {
  std::vector<std::array<double, 3>> positions;
  std::vector<std::array<double, 3>> normals;
  std::vector<ImportedMesh> meshes;
  MeshBuilder current("default");
  std::uint64_t triangles = 0;
  std::vector<std::string_view> w;
  struct Corner {
    std::uint32_t index;
    std::optional<std::array<double, 3>> normal;
  };
  std::vector<Corner> corners;
  auto finish_mesh = [&](std::size_t line_number) {
    // Skips names without faces, so "o body" followed directly by "g left" yields one mesh, called
    // "left". Such names do not count towards the limit either.
    if (current.empty()) return;
    if (meshes.size() + 1 > limits.max_meshes)
      throw ImportLimitError(
          ImportLimitError::Limit::meshes,
          "more than " + grouped(limits.max_meshes) + " meshes" + stopped_at(line_number));
    meshes.push_back(current.finish());
  };
  std::string_view line;
  while (lines.next(line)) {
    const std::size_t line_number = lines.number();
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    split_words(line, w);
    if (w.empty()) continue;
    if (w[0] == "v") {
      if (positions.size() + 1 > limits.max_vertices)
        throw ImportLimitError(
            ImportLimitError::Limit::vertices,
            "more than " + grouped(limits.max_vertices) + " vertices" + stopped_at(line_number));
      positions.push_back(triple(w, line_number));
    } else if (w[0] == "vn") {
      // The lines are not even parsed then, and the faces ignore their normal indices to match.
      if (!limits.keep_normals) continue;
      if (normals.size() + 1 > limits.max_vertices)
        throw ImportLimitError(
            ImportLimitError::Limit::vertices,
            "more than " + grouped(limits.max_vertices) + " normals" + stopped_at(line_number));
      normals.push_back(triple(w, line_number));
    } else if (w[0] == "o" || w[0] == "g") {
      finish_mesh(line_number);
      // Takes the rest of the line, not just the next word, so "g left arm" names the mesh "left
      // arm".
      std::string_view name = trim(line.substr(line.find(w[0]) + w[0].size()));
      current = MeshBuilder(std::string(name.empty() ? "default" : name));
    } else if (w[0] == "f") {
      if (w.size() < 4) broken(line_number, "a face needs at least three corners");
      // A face of n corners makes n - 2 triangles, and `w` also holds the "f": a quad has 5 words
      // and adds 2. The limit is tested before the corners are stored.
      triangles += w.size() - 3;
      if (triangles > limits.max_triangles)
        throw ImportLimitError(
            ImportLimitError::Limit::triangles,
            "more than " + grouped(limits.max_triangles) + " triangles" + stopped_at(line_number));
      corners.clear();
      for (std::size_t k = 1; k < w.size(); ++k) {
        // v, v/vt, v//vn or v/vt/vn
        std::string_view token = w[k];
        const auto slash = token.find('/');
        // Without a slash the position is npos, and substr then returns the whole word.
        const std::size_t v = resolve(token.substr(0, slash), positions.size(), line_number);
        std::optional<std::array<double, 3>> normal;
        if (slash != std::string_view::npos && limits.keep_normals) {
          // The normal follows the second slash, so "3/4" has none and "3//5" uses normal 5. The
          // texture index in between is not looked at.
          const auto second = token.find('/', slash + 1);
          if (second != std::string_view::npos && second + 1 < token.size())
            normal = normals[resolve(token.substr(second + 1), normals.size(), line_number)];
        }
        corners.push_back({current.vertex(v, positions[v]), normal});
      }
      // Splits the polygon into a fan around its first corner: 0 1 2 3 becomes 0 1 2 and 0 2 3.
      // Each triangle keeps the winding of the face.
      for (std::size_t k = 1; k + 1 < corners.size(); ++k) {
        for (const Corner& c : {corners[0], corners[k], corners[k + 1]})
          current.corner(c.index, c.normal);
      }
    }
  }
  // The last mesh has no "o" or "g" line after it to close it.
  finish_mesh(lines.number());
  return meshes;
}

// --- STL ---------------------------------------------------------------------

float load_f32(const std::uint8_t* p) {
  std::uint32_t bits = 0;
  // Puts the little-endian value together byte by byte, so neither the machine's byte order nor
  // the alignment matters; the fields of 50-byte records are not all aligned.
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | p[i];
  return std::bit_cast<float>(bits);
}

// Mixes the three coordinates' bit patterns. The map compares whole keys, so a collision costs
// time but never merges two vertices.
struct PositionHash {
  std::size_t operator()(const std::array<std::uint64_t, 3>& k) const {
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t v : k) h = (h ^ v) * 0xFF51AFD7ED558CCDull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// STL repeats the corner positions in every facet. This joins equal ones into shared vertices,
// comparing exactly and without a tolerance.
class StlBuilder {
 public:
  explicit StlBuilder(const ImportLimits& limits) : limits_(limits) {}

  void facet(const std::array<double, 3>& normal, const std::array<std::array<double, 3>, 3>& v) {
    for (const auto& position : v) {
      // Keys are compared by their bits, in which -0.0 and 0.0 differ. Adding 0.0 turns -0.0 into
      // 0.0, so that both find the same vertex.
      const std::array<std::uint64_t, 3> key{std::bit_cast<std::uint64_t>(position[0] + 0.0),
                                             std::bit_cast<std::uint64_t>(position[1] + 0.0),
                                             std::bit_cast<std::uint64_t>(position[2] + 0.0)};
      // The size is read before the insertion, so a new vertex gets the next free number, starting
      // from 0.
      auto [it, added] = index_.try_emplace(key, static_cast<std::uint32_t>(index_.size()));
      if (added) {
        if (index_.size() > limits_.max_vertices)
          throw ImportLimitError(
              ImportLimitError::Limit::vertices,
              "more than " + grouped(limits_.max_vertices) + " distinct vertices");
        mesh_.positions.insert(mesh_.positions.end(), position.begin(), position.end());
      }
      mesh_.indices.push_back(it->second);
      // A facet has one normal, but meshes hold one per corner, so it is stored three times.
      if (limits_.keep_normals)
        mesh_.normals.insert(mesh_.normals.end(), normal.begin(), normal.end());
    }
  }

  std::vector<ImportedMesh> finish() {
    mesh_.name = "stl";
    std::vector<ImportedMesh> out;
    // Without any facet the result is an empty list and not a mesh without triangles.
    if (!mesh_.indices.empty()) out.push_back(std::move(mesh_));
    return out;
  }

 private:
  // Held by reference, so the limits must outlive the builder.
  const ImportLimits& limits_;
  ImportedMesh mesh_;
  std::unordered_map<std::array<std::uint64_t, 3>, std::uint32_t, PositionHash> index_;
};

std::uint32_t stl_count(std::span<const std::uint8_t> head) {
  std::uint32_t count = 0;
  // A little-endian count at bytes 80 to 83, so `head` must hold at least 84 bytes.
  for (int i = 3; i >= 0; --i) count = (count << 8) | head[80 + i];
  return count;
}

bool binary_stl(std::span<const std::uint8_t> head, std::uint64_t size) {
  // An exact match of the size is the test: a header counting 2 triangles needs a file of 184
  // bytes. The 64-bit factor keeps the product of a large count from wrapping round.
  return head.size() >= 84 && size == 84 + 50ull * stl_count(head);
}

bool starts_with_solid(std::span<const std::uint8_t> head) {
  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  const auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text.substr(first).starts_with("solid");
}

// What a binary STL with this header and size should have been.
std::string binary_mismatch(std::span<const std::uint8_t> head, std::uint64_t size) {
  const std::uint64_t count = stl_count(head);
  return "as a binary STL, its header counts " + grouped(count) + " triangle" +
         (count == 1 ? "" : "s") + ", which take 84 + 50 × " + grouped(count) + " = " +
         grouped(84 + 50 * count) + " bytes, but the file is " + grouped(size) + " bytes";
}

// `corner` is the state: -1 outside a facet, 0 to 2 while vertices are awaited, 3 when the facet
// is complete. Lines such as "outer loop" and "endsolid" are passed over.
std::vector<ImportedMesh> parse_ascii_stl(LineReader& lines, const ImportLimits& limits) {
  StlBuilder builder(limits);
  std::array<double, 3> normal{};
  std::array<std::array<double, 3>, 3> corners{};
  int corner = -1;  // -1: outside a facet
  std::uint64_t triangles = 0;
  std::vector<std::string_view> w;
  std::string_view line;
  while (lines.next(line)) {
    const std::size_t line_number = lines.number();
    split_words(line, w);
    if (w.empty()) continue;
    if (w[0] == "facet") {
      if (w.size() != 5 || w[1] != "normal") broken(line_number, "expected 'facet normal x y z'");
      // Drops the first word, so that "normal" stands where triple expects the keyword.
      normal = triple(std::span(w).subspan(1), line_number);
      corner = 0;
    } else if (w[0] == "vertex") {
      // The upper bound refuses a fourth vertex, which would otherwise be written past the end of
      // `corners`.
      if (corner < 0 || corner >= 3) broken(line_number, "vertex outside a triangle facet");
      corners[corner++] = triple(w, line_number);
    } else if (w[0] == "endfacet") {
      if (corner != 3) broken(line_number, "facet without three vertices");
      if (++triangles > limits.max_triangles)
        throw ImportLimitError(
            ImportLimitError::Limit::triangles,
            "more than " + grouped(limits.max_triangles) + " triangles" + stopped_at(line_number));
      builder.facet(normal, corners);
      corner = -1;
    }
  }
  return builder.finish();
}

std::vector<ImportedMesh> parse_binary_stl(Source& source, std::uint32_t count,
                                           const ImportLimits& limits) {
  // The header's count is enough to refuse the file before any triangle is read.
  if (count > limits.max_triangles)
    throw ImportLimitError(ImportLimitError::Limit::triangles,
                           "more than " + grouped(limits.max_triangles) +
                               " triangles (the binary STL's header counts " + grouped(count) +
                               ")");
  StlBuilder builder(limits);
  char header[84];
  std::vector<char> block(50 * 1024);
  auto read_exactly = [&](char* out, std::size_t n) {
    // A source may return less than it was asked for, so reading goes on until the block is full.
    // Reaching the end first means the data is shorter than the header promised.
    for (std::size_t done = 0; done < n;) {
      const std::size_t got = source.read(out + done, n - done);
      if (got == 0) throw ImportError("the binary STL ends early");
      done += got;
    }
  };
  // The source starts at the first byte, so the header already seen by plan has to be read past.
  read_exactly(header, sizeof header);
  for (std::uint32_t done = 0; done < count;) {
    // Works in blocks of up to 1,024 triangles: 2,500 are read as 1,024, 1,024 and 452.
    const std::uint32_t now = std::min<std::uint32_t>(count - done, 1024);
    read_exactly(block.data(), 50u * now);
    for (std::uint32_t t = 0; t < now; ++t) {
      // A record is a normal of 12 bytes, three corners of 12 bytes and 2 more bytes that are not
      // used. Coordinate 1 of corner 2 lies at 12 + 24 + 4 = 40.
      const auto* p = reinterpret_cast<const std::uint8_t*>(block.data()) + 50 * t;
      std::array<double, 3> normal{load_f32(p), load_f32(p + 4), load_f32(p + 8)};
      std::array<std::array<double, 3>, 3> corners{};
      for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) corners[c][k] = load_f32(p + 12 + 12 * c + 4 * k);
      builder.facet(normal, corners);
    }
    done += now;
  }
  return builder.finish();
}

// --- what a file is ------------------------------------------------------------

enum class Expected { obj, stl, any };

std::string expected_text(Expected expected) {
  switch (expected) {
    case Expected::obj:
      return "an OBJ file";
    case Expected::stl:
      return "an STL file";
    case Expected::any:
      break;
  }
  return "an OBJ or STL file";
}

// Formats people hand over by mistake, by their first bytes.
std::optional<std::string> recognised(std::span<const std::uint8_t> head) {
  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  if (text.starts_with("\x89PNG\r\n\x1a\n")) return "a PNG picture";
  if (text.starts_with("\xff\xd8\xff")) return "a JPEG picture";
  if (text.starts_with("ply\n") || text.starts_with("ply\r\n")) return "a PLY file";
  if (text.starts_with("PK\x03\x04") || text.starts_with("PK\x05\x06"))
    return "a ZIP archive (a design document?)";
  if (text.starts_with("glTF")) return "a binary glTF file";
  if (text.starts_with("\x1f\x8b")) return "a gzip-compressed file";
  if (text.starts_with("%PDF")) return "a PDF document";
  // The literal is split because a hex escape takes all the hex digits that follow, and E and F
  // are such digits.
  if (text.starts_with("\x7f"
                       "ELF"))
    return "an executable program";
  if (text.starts_with("OFF\n") || text.starts_with("OFF\r\n")) return "an OFF file";
  return std::nullopt;
}

// The two messages are for the line reader, so they stay empty for a binary STL.
struct Plan {
  MeshFormat format;
  std::string binary_message;  // what a NUL byte in a text file means
  std::string binary_detail;   // and what follows from it
};

// The contents decide before the file's name does: an STL called "part.obj" is read as STL. The
// size test comes first because a binary STL may also begin with "solid". What nothing recognises
// is read as OBJ, unless STL was expected.
Plan plan(std::span<const std::uint8_t> head, std::uint64_t size, Expected expected) {
  if (binary_stl(head, size)) return {MeshFormat::binary_stl, {}, {}};
  if (auto what = recognised(head))
    throw ImportError("expected " + expected_text(expected) + ", found " + *what);
  if (starts_with_solid(head)) {
    // A binary STL of the wrong size whose header begins with "solid" ends up here too. Its first
    // NUL byte then raises the message with the size comparison added.
    return {MeshFormat::ascii_stl,
            "expected an ASCII STL (the file starts with \"solid\"), found binary data",
            head.size() >= 84 ? ": " + binary_mismatch(head, size) : std::string()};
  }
  if (expected == Expected::stl) {
    // A shorter file has no complete header, so there is no count to compare with its size.
    if (size < 84)
      throw ImportError("expected an STL file, found " + grouped(size) + " byte" +
                        (size == 1 ? "" : "s") + " not starting with \"solid\" (a binary STL " +
                        "has an 84-byte header)");
    throw ImportError("expected an STL file, but " + binary_mismatch(head, size));
  }
  return {
      MeshFormat::obj, "expected " + expected_text(expected) + " (text), found binary data", {}};
}

std::vector<ImportedMesh> read_planned(const Plan& p, Source& source,
                                       std::span<const std::uint8_t> head,
                                       const ImportLimits& limits) {
  if (p.format == MeshFormat::binary_stl) return parse_binary_stl(source, stl_count(head), limits);
  LineReader lines(source, limits.max_line, p.binary_message, p.binary_detail);
  return p.format == MeshFormat::obj ? parse_obj(lines, limits) : parse_ascii_stl(lines, limits);
}

Expected expected_from(const std::string& path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: "v1.2/part" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return Expected::any;
  std::string ext = path.substr(dot + 1);
  // Lowers ASCII letters by hand, so the locale has no influence.
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == "obj") return Expected::obj;
  if (ext == "stl") return Expected::stl;
  return Expected::any;
}

}  // namespace

std::string_view format_name(MeshFormat format) {
  switch (format) {
    case MeshFormat::obj:
      return "OBJ";
    case MeshFormat::binary_stl:
      return "binary STL";
    case MeshFormat::ascii_stl:
      return "ASCII STL";
  }
  return "mesh";
}

ImportedFile read_mesh_file(const std::string& path, const ImportLimits& limits) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) throw ImportError(std::string("cannot open it: ") + std::strerror(errno));
  struct stat status;
  if (::fstat(file.get(), &status) != 0)
    throw ImportError(std::string("cannot query it: ") + std::strerror(errno));
  // The format test relies on the size and the look ahead on pread, and neither works for a pipe
  // or a terminal.
  if (!S_ISREG(status.st_mode)) throw ImportError("not a regular file");
  const auto size = static_cast<std::uint64_t>(status.st_size);
  std::array<std::uint8_t, 84> head_bytes{};
  std::size_t head_size = 0;
  // pread leaves the file position at 0, so FileSource still delivers the file from its first
  // byte. The loop gathers short reads and stops early when the file has fewer than 84 bytes.
  while (head_size < head_bytes.size()) {
    const ssize_t got = ::pread(file.get(), head_bytes.data() + head_size,
                                head_bytes.size() - head_size, static_cast<off_t>(head_size));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ImportError(std::string("reading failed: ") + std::strerror(errno));
    if (got == 0) break;
    head_size += static_cast<std::size_t>(got);
  }
  const std::span<const std::uint8_t> head(head_bytes.data(), head_size);
  const Expected expected = expected_from(path);
  const Plan p = plan(head, size, expected);
  FileSource source(file.get());
  ImportedFile out{p.format, read_planned(p, source, head, limits)};
  // Here a file without triangles is an error. The functions below that read from memory return an
  // empty list instead.
  if (out.meshes.empty()) {
    if (p.format == MeshFormat::obj)
      throw ImportError(size == 0 ? "expected " + expected_text(expected) + ", found an empty file"
                                  : "the OBJ file has no faces (\"f\" lines)");
    throw ImportError("the " + std::string(format_name(p.format)) + " file has no triangles");
  }
  return out;
}

std::vector<ImportedMesh> read_obj(std::string_view text, const ImportLimits& limits) {
  // No format detection: the text is parsed as OBJ whatever it begins with.
  MemorySource source({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  LineReader lines(source, limits.max_line, "expected an OBJ file (text), found binary data");
  return parse_obj(lines, limits);
}

std::vector<ImportedMesh> read_stl(std::span<const std::uint8_t> bytes,
                                   const ImportLimits& limits) {
  const auto head = bytes.first(std::min<std::size_t>(bytes.size(), 84));
  MemorySource source(bytes);
  // With STL expected, plan returns one of the two STL formats or throws; it never falls back to
  // OBJ.
  return read_planned(plan(head, bytes.size(), Expected::stl), source, head, limits);
}

std::vector<ImportedMesh> read_mesh(std::span<const std::uint8_t> bytes,
                                    const ImportLimits& limits) {
  const auto head = bytes.first(std::min<std::size_t>(bytes.size(), 84));
  MemorySource source(bytes);
  // The same detection as for a file whose name gives no hint, so text without any known mark is
  // parsed as OBJ.
  return read_planned(plan(head, bytes.size(), Expected::any), source, head, limits);
}

}  // namespace design_writer
