// The verdicts come from the very functions the extensions call (open_archive,
// read_part, decode_meshes, assemble, read_picture), so an inspection cannot
// disagree with what a preview or thumbnail gets. The numbers in a sentence
// are re-derived here, on the failing path only, from the same bytes: the
// readers report why, not where.
#include "design_preview/inspect.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include <nlohmann/json.hpp>

#include "lib/container.hpp"
#include "model/preview.hpp"
#include "reasons.hpp"

namespace design_preview {

std::string grouped(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

namespace {

// The code point of the UTF-8 sequence at the start of `bytes` and its
// length; length 0 when the sequence is not well-formed (overlong, a
// surrogate, past U+10FFFF, or cut short).
std::pair<char32_t, std::size_t> next_code_point(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || bytes.size() < length) return {0, 0};
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, length};
}

// Characters that reorder or break the line around them without showing.
bool steers(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string terminal_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char escape[12];
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        std::snprintf(escape, sizeof escape, "\\x%02x", c);
        out += escape;
      } else {
        if (c == '\\') out += '\\';
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const auto [cp, length] = next_code_point(bytes.substr(i));
    if (length == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
      ++i;
    } else if (steers(cp)) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
      out += escape;
      i += length;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string quoted(std::string_view bytes, std::size_t most) {
  std::size_t cut = std::min(bytes.size(), most);
  // Back to the start of a character, unless the bytes are no UTF-8 anyway.
  for (std::size_t back = 0; back < 3 && cut < bytes.size() && cut > 0 &&
                             (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80;
       ++back)
    --cut;
  std::string out = "\"";
  for (char c : terminal_text(bytes.substr(0, cut))) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  if (cut < bytes.size())
    out.insert(out.size() - 1, "...")
        .append(" (first " + grouped(cut) + " of " + grouped(bytes.size()) + " bytes)");
  return out;
}

namespace detail {
namespace {

std::string printable(std::string_view bytes, std::size_t most = 64) {
  return quoted(bytes, most);
}

// A count as a sentence says it: past 2^53 no file could hold that many of
// anything, and the digits would only hide it.
std::string amount(std::uint64_t value) {
  return value > (std::uint64_t{1} << 53) ? "more than the file could hold" : grouped(value);
}

std::string count_of(std::uint64_t n, std::string_view one, std::string_view many) {
  return amount(n) + " " + std::string(n == 1 ? one : many);
}

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Refusal refusal(std::string_view family, std::string_view name, std::string sentence) {
  std::string code(family);
  code += '.';
  code += name;
  return {std::move(code), std::move(sentence)};
}

std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

template <class T>
T load(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// --- the file -----------------------------------------------------------------

struct FileCheck {
  FileFacts facts;
  int error = 0;  // errno of a failed open or status query
  mode_t mode = 0;
};

// The same open as the reader's: read-only, never waiting on a FIFO.
FileCheck check_file(std::string_view path) {
  FileCheck check;
  if (path.find('\0') != std::string_view::npos) return check;
  const std::string terminated(path);
  UniqueFd file(::open(terminated.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) {
    check.error = errno;
    return check;
  }
  struct stat status;
  if (::fstat(file.get(), &status) != 0) {
    check.error = errno;
    return check;
  }
  check.facts.opened = true;
  check.facts.regular = S_ISREG(status.st_mode);
  check.facts.size = static_cast<std::uint64_t>(status.st_size);
  check.mode = status.st_mode;
  return check;
}

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// The archive without the container check, to look at what open_archive
// refused. Nothing when the file or its directory cannot be read.
std::optional<DesignArchive> raw_archive(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(path);
  UniqueFd file(::open(terminated.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat status;
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > kMaxFileSize)
    return std::nullopt;
  auto zip = ZipArchive::open(std::move(file), static_cast<std::uint64_t>(status.st_size),
                              {.max_names = kMaxMemberNames});
  if (!zip) return std::nullopt;
  return DesignArchive(std::move(zip).value());
}

// --- members ------------------------------------------------------------------

struct Declared {
  bool known = false;
  std::uint64_t size = 0;
};

Declared declared_size(DesignArchive* archive, std::string_view name) {
  if (!archive) return {};
  auto stream = archive->zip().find(name);
  if (!stream) return {};
  return {true, stream.value().declared_size()};
}

// Why reading `name` with `limit` failed, as a member of the archive.
Refusal member_refusal(Reason reason, DesignArchive* archive, std::string_view name,
                       std::uint64_t limit) {
  const Declared declared = declared_size(archive, name);
  const ZipEntry* listing = archive ? archive->zip().entry(name) : nullptr;
  const std::string size = declared.known ? amount(declared.size) + " bytes" : "size";
  std::string s(name);
  switch (reason) {
    case Reason::missing_member:
      s += " is not in the archive";
      break;
    case Reason::encrypted:
      s += " is encrypted, and no password is ever given";
      break;
    case Reason::unsupported_method:
      s += " is compressed by method " +
           (listing ? std::to_string(listing->method) : std::string("other")) +
           "; only stored (0) and DEFLATE (8) are read";
      break;
    case Reason::bad_local_header:
      s += ": its local header" +
           (listing ? " at offset " + amount(listing->local_header_offset) : std::string()) +
           " is missing, malformed or names another member";
      break;
    case Reason::over_limit:
      if (declared.known && declared.size > limit) {
        s += ": declared size " + size + " is over the " + grouped(limit) + "-byte limit";
      } else {
        s += ": more than the " + grouped(limit) + "-byte limit came out of it";
      }
      break;
    case Reason::corrupt_deflate:
      s += ": its DEFLATE data is corrupt";
      break;
    case Reason::longer_than_declared:
      s += ": more than the declared " + size + " came out of it";
      break;
    case Reason::shorter_than_declared:
      s += ": fewer than the declared " + size + " came out of it";
      break;
    case Reason::crc_mismatch: {
      char recorded[16];
      std::snprintf(recorded, sizeof recorded, "%08x", listing ? listing->crc32 : 0u);
      s += ": the CRC-32 of its " + size + " differs from the one the archive records" +
           (listing ? std::string(" (") + recorded + ")" : std::string());
      break;
    }
    case Reason::out_of_memory:
      s += ": out of memory reading its " + size;
      break;
    case Reason::read_failed:
      s += ": reading it from the file failed";
      break;
    default:
      s += ": " + std::string(sentence_of(reason));
      break;
  }
  return refusal(family_of(reason), name_of(reason), std::move(s));
}

std::string json_sentence(json::Error error) {
  return std::string(sentence_of(error));
}

// --- the document ---------------------------------------------------------------

std::string formats_text() {
  std::string out;
  for (std::string_view format : kContainerFormats)
    out += (out.empty() ? "" : " or ") + std::string(format);
  return out;
}

Refusal container_refusal(Reason reason, std::string_view path) {
  std::optional<DesignArchive> archive = raw_archive(path);
  const std::string member(kContainerMember);
  if (!archive) return refusal("container", name_of(reason), member + " could not be read");
  auto bytes = read_part(*archive, kContainerMember, kContainerLimit);
  if (!bytes) return member_refusal(bytes.reason(), &*archive, kContainerMember, kContainerLimit);
  auto container = json::read<Container>(bytes.value());
  if (!container)
    return refusal("container", name_of(container.reason()),
                   member + " (" + grouped(bytes.value().size()) + " bytes) " +
                       json_sentence(container.reason()));
  return refusal("container", name_of(Reason::unknown_format),
                 member + ": \"format\" is " + printable(container.value().format) +
                     ", not a known container (" + formats_text() + ")");
}

Refusal document_refusal(Reason reason, std::string_view path, const FileCheck& file) {
  const std::string_view family = family_of(reason);
  const std::string_view name = name_of(reason);
  switch (reason) {
    case Reason::path_has_nul:
    case Reason::read_failed:
    case Reason::multi_disk:
    case Reason::damaged_directory:
      return refusal(family, name, std::string(sentence_of(reason)));
    case Reason::open_failed:
      return refusal(family, name,
                     std::string("cannot open the file: ") + std::strerror(file.error));
    case Reason::stat_failed:
      return refusal(family, name,
                     std::string("cannot query the file's status: ") + std::strerror(file.error));
    case Reason::too_large:
      return refusal(family, name,
                     "the file is " + grouped(file.facts.size) + " bytes, over the " +
                         grouped(kMaxFileSize) + "-byte limit");
    case Reason::not_regular:
      return refusal(family, name,
                     "the path names " + std::string(kind_of(file.mode)) + ", not a regular file");
    case Reason::no_end_record:
      if (file.facts.size == 0) return refusal(family, name, "the file is empty");
      if (file.facts.size < 22)
        return refusal(family, name,
                       "not a ZIP archive: the file is " +
                           count_of(file.facts.size, "byte", "bytes") +
                           ", shorter than the 22-byte end-of-central-directory record");
      return refusal(family, name,
                     "not a ZIP archive: no end-of-central-directory record in the last " +
                         grouped(std::min<std::uint64_t>(file.facts.size, 22 + 0xFFFF)) +
                         " bytes of the file");
    case Reason::too_many_names:
      return refusal(
          family, name,
          "the archive lists more than " + grouped(kMaxMemberNames) + " distinct member names");
    case Reason::container_unreadable:
    case Reason::container_invalid:
    case Reason::unknown_format:
      return container_refusal(reason, path);
    default:
      return member_refusal(reason, nullptr, kContainerMember, kContainerLimit);
  }
}

// --- the model ------------------------------------------------------------------

// The "name" of entry `index`, which the format leaves to the writer and the
// reader skips; only for the sentence, so any trouble just means no name.
std::optional<std::string> mesh_name(std::span<const std::uint8_t> manifest, std::size_t index) {
  const nlohmann::json doc = nlohmann::json::parse(manifest.begin(), manifest.end(), nullptr,
                                                   /*allow_exceptions=*/false);
  const nlohmann::json* meshes = nullptr;
  if (doc.is_object() && doc.contains("meshes")) meshes = &doc["meshes"];
  if (doc.is_array() && doc.size() >= 2) meshes = &doc[1];
  if (!meshes || !meshes->is_array() || index >= meshes->size()) return std::nullopt;
  const nlohmann::json& entry = (*meshes)[index];
  if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string())
    return std::nullopt;
  return entry["name"].get<std::string>();
}

std::string mesh_label(std::span<const std::uint8_t> manifest, std::size_t index) {
  std::string label = "mesh " + grouped(index);
  if (auto name = mesh_name(manifest, index)) label += " (" + printable(*name, 40) + ")";
  return label;
}

// The numbers behind a record's refusal, from the record's own bytes.
std::string record_sentence(RecordReason reason, std::span<const std::uint8_t> r) {
  const std::uint64_t size = r.size();
  const bool v2 = size >= 8 && r[7] == '2';
  const std::uint64_t header = v2 ? kMeshHeaderV2 : kMeshHeaderV1;
  const std::uint64_t p = size >= 24 ? load_u64(&r[8]) : 0;
  const std::uint64_t i = size >= 24 ? load_u64(&r[16]) : 0;
  const std::uint64_t n = v2 && size >= 32 ? load_u64(&r[24]) : 0;
  const std::string counts =
      "P = " + amount(p) + ", I = " + amount(i) + (v2 ? ", N = " + amount(n) : std::string());
  switch (reason) {
    case RecordReason::too_short:
      return "the record is " + count_of(size, "byte", "bytes") + ", shorter than its " +
             (size < 8 ? std::string("8-byte magic") : grouped(header) + "-byte header");
    case RecordReason::bad_magic:
      return "the record starts with " + printable(text_of(r.first(7))) + ", not \"BWMESH0\"";
    case RecordReason::bad_version:
      return "the version byte is " + printable(text_of(r.subspan(7, 1))) +
             ", neither \"1\" nor \"2\"";
    case RecordReason::size_overflow:
      return "the header's counts (" + counts + ") describe a record more than any file could hold";
    case RecordReason::not_multiple_of_three:
      return p % 3 != 0 ? "P = " + amount(p) + " position values is not a multiple of 3"
                        : "I = " + amount(i) + " indices is not a multiple of 3";
    case RecordReason::length_mismatch:
      return "header and arrays (" + counts + ") take " + grouped(header + 8 * p + 4 * i + 8 * n) +
             " bytes, but the entry's length is " + grouped(size);
    case RecordReason::normal_count:
      return "N = " + amount(n) + " normal values is neither 0 nor 3 x I = " + amount(3 * i);
    case RecordReason::position_out_of_range:
      for (std::uint64_t k = 0; k < p; ++k) {
        const double value = load<double>(&r[header + 8 * k]);
        if (!(std::fabs(value) <= kMaxCoordinate))
          return "vertex " + grouped(k / 3) + " has the coordinate " + number_text(value) +
                 ", not finite or beyond 1e9 in magnitude";
      }
      break;
    case RecordReason::index_out_of_range:
      for (std::uint64_t k = 0; k < i; ++k) {
        const std::uint32_t index = load<std::uint32_t>(&r[header + 8 * p + 4 * k]);
        if (index >= p / 3)
          return "triangle " + grouped(k / 3) + " refers to vertex " + grouped(index) + " of " +
                 grouped(p / 3);
      }
      break;
    case RecordReason::normal_not_finite:
      for (std::uint64_t k = 0; k < n; ++k) {
        const double value = load<double>(&r[header + 8 * p + 4 * i + 8 * k]);
        if (!std::isfinite(value))
          return "the normal of corner " + grouped(k / 3) + " has the value " + number_text(value);
      }
      break;
    case RecordReason::out_of_memory:
      return "out of memory copying the record's arrays (" + counts + ")";
  }
  return std::string(sentence_of(reason));
}

// Walks the entries as decode_meshes does, to the one that failed.
Refusal walk_refusal(std::span<const std::uint8_t> manifest_bytes,
                     std::span<const std::uint8_t> stream) {
  const std::string member(kManifestMember);
  auto manifest = read_manifest(manifest_bytes);
  if (!manifest) return refusal("manifest", "unknown", member + " could not be read");
  std::uint64_t cursor = 0;
  std::uint64_t triangles = 0;
  const auto& entries = manifest.value().meshes;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const Entry& entry = entries[k];
    if (entry.offset != cursor)
      return refusal(
          "manifest", name_of(PreviewReason::not_at_cursor),
          mesh_label(manifest_bytes, k) + " starts at offset " + amount(entry.offset) +
              ", not at " + grouped(cursor) + ", where " +
              (k == 0 ? std::string("the stream starts") : "mesh " + grouped(k - 1) + " ends"));
    if (entry.length > stream.size() - cursor)
      return refusal("manifest", name_of(PreviewReason::past_end),
                     mesh_label(manifest_bytes, k) + ": offset " + amount(entry.offset) +
                         " + length " + amount(entry.length) + " runs past the end of the " +
                         grouped(stream.size()) + "-byte " + std::string(kStreamMember));
    const auto record = stream.subspan(cursor, entry.length);
    auto mesh = decode_record(record);
    if (!mesh)
      return refusal("mesh", name_of(mesh.reason()),
                     std::string(kStreamMember) + ", " + mesh_label(manifest_bytes, k) + ": " +
                         record_sentence(mesh.reason(), record));
    cursor += entry.length;
    triangles += mesh.value().indices.size() / 3;
    if (triangles > kMaxTriangles)
      return refusal("manifest", name_of(PreviewReason::too_many_triangles),
                     mesh_label(manifest_bytes, k) + " brings the triangle total to " +
                         grouped(triangles) + ", over the " + grouped(kMaxTriangles) + " limit");
  }
  return refusal("manifest", "unknown", member + " is refused");
}

Refusal model_refusal(const ModelFault& fault, std::span<const std::uint8_t> manifest_bytes,
                      std::span<const std::uint8_t> stream, std::uint64_t meshes) {
  const std::string member(kManifestMember);
  if (const auto* error = std::get_if<json::Error>(&fault))
    return refusal(
        "manifest", name_of(*error),
        member + " (" + grouped(manifest_bytes.size()) + " bytes) " + json_sentence(*error));
  if (const auto* reason = std::get_if<Reason>(&fault))
    return refusal(family_of(*reason), name_of(*reason), member + ": refused");
  if (std::holds_alternative<RecordReason>(fault)) return walk_refusal(manifest_bytes, stream);
  const PreviewReason reason = std::get<PreviewReason>(fault);
  const std::string_view name = name_of(reason);
  switch (reason) {
    case PreviewReason::unknown_format: {
      auto manifest = read_manifest(manifest_bytes);
      const std::string format = manifest ? manifest.value().format : std::string();
      if (format.empty())
        return refusal("manifest", name,
                       member + " has no \"format\", or an empty one; \"" +
                           std::string(kPreviewFormat) + "\" is required");
      return refusal("manifest", name,
                     member + ": \"format\" is " + printable(format) + ", not \"" +
                         std::string(kPreviewFormat) + "\"");
    }
    case PreviewReason::mesh_count: {
      auto manifest = read_manifest(manifest_bytes);
      const std::uint64_t count = manifest ? manifest.value().meshes.size() : 0;
      return refusal("manifest", name,
                     member + " lists " + count_of(count, "mesh", "meshes") + "; " +
                         grouped(kMinMeshes) + " to " + grouped(kMaxMeshes) + " are allowed");
    }
    case PreviewReason::not_at_cursor:
    case PreviewReason::past_end:
    case PreviewReason::too_many_triangles:
      return walk_refusal(manifest_bytes, stream);
    case PreviewReason::no_triangles:
      return refusal(
          "manifest", name,
          (meshes == 1 ? "the only mesh in " + std::string(kStreamMember) + " has no triangle"
                       : "none of the " + grouped(meshes) + " meshes in " +
                             std::string(kStreamMember) + " has a triangle"));
    case PreviewReason::out_of_memory:
      break;
  }
  return refusal("manifest", name, std::string(sentence_of(reason)));
}

PartReport<ModelFacts> inspect_model(DesignArchive& archive) {
  PartReport<ModelFacts> part;
  auto manifest = read_part(archive, kManifestMember, kManifestLimit);
  if (!manifest) {
    part.refusal = member_refusal(manifest.reason(), &archive, kManifestMember, kManifestLimit);
    return part;
  }
  auto stream = read_part(archive, kStreamMember, kStreamLimit);
  if (!stream) {
    part.refusal = member_refusal(stream.reason(), &archive, kStreamMember, kStreamLimit);
    return part;
  }
  const std::vector<std::uint8_t>& m = manifest.value();
  const std::vector<std::uint8_t>& s = stream.value();
  auto list = decode_meshes(m, s);
  if (!list) {
    part.refusal = model_refusal(list.reason(), m, s, 0);
    return part;
  }
  auto model = assemble(list.value());
  if (!model) {
    part.refusal = model_refusal(model.reason(), m, s, list.value().meshes.size());
    return part;
  }
  ModelFacts facts;
  facts.meshes = list.value().meshes.size();
  facts.triangles = list.value().triangles;
  facts.vertices = model.value().vertices.size();
  facts.radius = model.value().radius;
  // The records tile the stream in manifest order, so each version byte sits
  // at its entry's offset + 7.
  if (auto entries = read_manifest(m)) {
    for (const Entry& entry : entries.value().meshes)
      (s[entry.offset + 7] == '2' ? facts.v2_records : facts.v1_records) += 1;
  }
  part.facts = facts;
  return part;
}

// --- the picture ------------------------------------------------------------------

Refusal picture_refusal(Reason reason, DesignArchive& archive) {
  if (family_of(reason) != "picture")
    return member_refusal(reason, &archive, kThumbnailMember, kThumbnailLimit);
  const std::string member(kThumbnailMember);
  auto bytes = read_part(archive, kThumbnailMember, kThumbnailLimit);
  if (!bytes) return member_refusal(bytes.reason(), &archive, kThumbnailMember, kThumbnailLimit);
  const std::vector<std::uint8_t>& b = bytes.value();
  const std::string_view name = name_of(reason);
  switch (reason) {
    case Reason::picture_too_short:
      return refusal("picture", name,
                     member + " is " + count_of(b.size(), "byte", "bytes") +
                         ", shorter than the 24-byte " + "PNG signature and header");
    case Reason::picture_signature: {
      std::string first;
      for (std::size_t i = 0; i < 8 && i < b.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%s%02X", i ? " " : "", b[i]);
        first += hex;
      }
      return refusal("picture", name,
                     member + " does not start with the PNG signature 89 50 4E 47 0D 0A 1A 0A " +
                         "but with " + first);
    }
    case Reason::picture_no_ihdr:
      return refusal("picture", name,
                     member + ": bytes 12 to 15 are " +
                         printable(text_of(std::span(b).subspan(12, 4))) + ", not \"IHDR\"");
    case Reason::picture_size: {
      auto be32 = [&b](std::size_t at) {
        return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
               (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
      };
      return refusal("picture", name,
                     member + " is " + grouped(be32(16)) + " x " + grouped(be32(20)) +
                         " pixels; each side must be " + grouped(kMinThumbnailSide) + " to " +
                         grouped(kMaxThumbnailSide));
    }
    default:
      return refusal("picture", name, member + ": " + std::string(sentence_of(reason)));
  }
}

// Where a PNG whose pixels did not decode stops making sense, from its
// chunks: the verdict is the decoder's, this only says what the bytes show.
std::string undecodable_sentence(std::span<const std::uint8_t> b) {
  auto be32 = [&b](std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
  };
  const std::string member(kThumbnailMember);
  const std::string lead = member + ": the header is valid but the pixels do not decode";
  bool image_data = false;
  for (std::size_t at = 8; at < b.size();) {
    if (b.size() - at < 12)
      return lead + ": the file ends " + count_of(b.size() - at, "byte", "bytes") +
             " into a chunk header at byte " + grouped(at);
    const std::uint32_t length = be32(at);
    const std::string type = printable(text_of(b.subspan(at + 4, 4)));
    if (length > b.size() - at - 12)
      return lead + ": the " + type + " chunk at byte " + grouped(at) + " declares " +
             count_of(length, "byte", "bytes") + " but the file ends " +
             count_of(b.size() - at - 12, "byte", "bytes") + " into it";
    image_data = image_data || std::memcmp(&b[at + 4], "IDAT", 4) == 0;
    if (std::memcmp(&b[at + 4], "IEND", 4) == 0)
      return lead + (image_data ? ": its image data (IDAT) is damaged or too short"
                                : ": it has no image data (IDAT)");
    at += 12 + std::size_t{length};
  }
  return lead + ": it ends without an IEND chunk" +
         (image_data ? std::string(", its image data cut short") : ", with no image data (IDAT)");
}

PartReport<PictureFacts> inspect_picture(std::string_view path, DesignArchive& archive,
                                         const PixelDecoder& decoder) {
  PartReport<PictureFacts> part;
  auto picture = read_picture(path);
  if (!picture) {
    part.refusal = picture_refusal(picture.reason(), archive);
    return part;
  }
  const std::vector<std::uint8_t>& bytes = picture.value().bytes;
  if (decoder && !decoder(bytes)) {
    part.refusal = refusal("picture", "undecodable", undecodable_sentence(bytes));
    return part;
  }
  part.facts = PictureFacts{picture.value().width, picture.value().height, bytes.size(),
                            static_cast<bool>(decoder)};
  return part;
}

// Names may be 64 KiB each and 10,000 of them; a report keeps enough of each
// to recognise it.
constexpr std::size_t kMaxReportedName = 1'024;

void list_members(Report& report, const ZipArchive& zip) {
  report.members.reserve(zip.entries().size());
  for (const ZipEntry& entry : zip.entries()) {
    auto name = zip.read_name(entry, kMaxReportedName);
    report.members.push_back({name ? std::move(name).value() : std::string(), entry.name_length,
                              static_cast<std::uint16_t>(entry.method),
                              (entry.flags & 0x41u) != 0,  // traditional or strong encryption
                              entry.uncompressed_size, entry.compressed_size});
  }
}

void inspect_into(Report& report, std::string_view path, const PixelDecoder& decoder) {
  const FileCheck file = check_file(path);
  report.file = file.facts;
  auto archive = open_archive(path);
  if (!archive) {
    report.document = document_refusal(archive.reason(), path, file);
    report.model.refusal = report.document;
    report.picture.refusal = report.document;
    return;
  }
  report.member_names = archive.value().zip().name_count();
  list_members(report, archive.value().zip());
  if (auto bytes = read_part(archive.value(), kContainerMember, kContainerLimit))
    if (auto container = json::read<Container>(bytes.value()))
      report.container = std::move(container.value().format);
  report.model = inspect_model(archive.value());
  report.picture = inspect_picture(path, archive.value(), decoder);
}

}  // namespace
}  // namespace detail

Report inspect(std::string_view path, const PixelDecoder& decoder) noexcept {
  Report report;
  try {
    detail::inspect_into(report, path, decoder);
  } catch (const std::bad_alloc&) {
    // Most likely while describing; the verdict is what matters.
    try {
      Report bare;
      bare.document = Refusal{"archive.out_of_memory", "out of memory while inspecting"};
      bare.model.refusal = bare.document;
      bare.picture.refusal = bare.document;
      return bare;
    } catch (const std::bad_alloc&) {
      return Report{};
    }
  }
  return report;
}

}  // namespace design_preview
