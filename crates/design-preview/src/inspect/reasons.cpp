/*
 * Turns a reason code and the evidence left by the step that refused into a Refusal: an identifier
 * of the form "family.name" and one English sentence. Four constant tables, one for each reason
 * enum, hold the rows, and a reason's numeric value is its row index, so table order must follow
 * enum order. Each describe overload picks its table and hands over to describe_in, which finds
 * the row and runs its sentence function on the Scene. Evidence fields such as found, at and limit
 * change meaning from row to row, so a sentence is right only for evidence filled in for that same
 * reason. The name_of overloads return just the second half of the identifier and build no
 * strings.
 */
#include "reasons.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "design_preview/archive.hpp"
#include "words.hpp"

namespace design_preview::detail {
namespace {

// Makes an owned string, because joining with + needs a std::string on one side and the sentence
// functions must all return one.
std::string text(std::string_view view) {
  return std::string(view);
}

// The sentence as said of the member read, or of the archive itself.
std::string in_member(const Scene& s, std::string_view sentence) {
  // An empty member means the archive as a whole is at fault, so the sentence stands alone with no
  // "name: " in front.
  return s.member.empty() ? text(sentence) : text(s.member) + ": " + text(sentence);
}

// A member's declared size as the sentences name it.
std::string size_of(const Scene& s) {
  // The size is quoted only when sized says it is known. Callers word their sentences so that both
  // results fit: "more than the declared 500 bytes came out of it" or "more than the declared size
  // came out of it".
  return s.seen.sized ? amount(s.seen.size) + " bytes" : "size";
}

// Borrows the evidence's bytes without copying, so the span must not outlive them.
std::span<const std::uint8_t> bytes_of(const Evidence& e) {
  return {e.bytes, e.byte_count};
}

// Takes the mode bits of a status query. The macros compare the whole file type field, so at most
// one test matches and their order does not matter. The results are views of literals and stay
// valid.
std::string_view kind_of(std::uint64_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// Here found is the file's size, limit the size of the smallest end record and at the offset where
// the search began. The empty file is tested first because it would also pass the test for a short
// one. With found 100000 and at 34443, the last sentence speaks of the final 65557 bytes.
std::string no_end_record(const Scene& s) {
  const Evidence& e = s.seen;
  if (e.found == 0) return "the file is empty";
  if (e.found < e.limit)
    return "not a ZIP archive: the file is " + count_of(e.found, "byte", "bytes") +
           ", shorter than the " + grouped(e.limit) + "-byte end-of-central-directory record";
  return "not a ZIP archive: no end-of-central-directory record in the last " +
         grouped(e.found - e.at) + " bytes of the file";
}

// Built from the list of accepted formats, so a format added there appears in the message too. The
// separator is skipped while the output is still empty, which gives "a or b" with no leading " or
// ".
std::string formats_text() {
  std::string out;
  for (std::string_view format : kContainerFormats)
    out += (out.empty() ? "" : " or ") + text(format);
  return out;
}

// Tells a member that declares too much from one that yields too much. With a limit of 65536, a
// known size of 70000 gives the first sentence. A known size of 100, or no known size, gives the
// second, since the excess then showed only in the bytes that came out.
std::string over_limit(const Scene& s) {
  const std::string limit = grouped(s.seen.limit);
  if (s.seen.sized && s.seen.size > s.seen.limit)
    return text(s.member) + ": declared size " + size_of(s) + " is over the " + limit +
           "-byte limit";
  return text(s.member) + ": more than the " + limit + "-byte limit came out of it";
}

// Here found is the checksum recorded in the archive, not the computed one. Eight hex digits and
// the terminator need 9 of the 16 bytes, and the zero padding keeps short values at full width:
// 0x1a2b prints as 00001a2b.
std::string crc_mismatch(const Scene& s) {
  char recorded[16];
  std::snprintf(recorded, sizeof recorded, "%08x", static_cast<unsigned>(s.seen.found));
  return text(s.member) + ": the CRC-32 of its " + size_of(s) +
         " differs from the one the archive records (" + recorded + ")";
}

// Each round writes at most a space, two hex digits and the terminator, which fills hex exactly.
// The space is left out while first is empty, so FF followed by D8 reads "FF D8".
std::string picture_signature(const Scene& s) {
  std::string first;
  for (std::uint8_t byte : bytes_of(s.seen)) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%s%02X", first.empty() ? "" : " ", byte);
    first += hex;
  }
  return text(s.member) +
         " does not start with the PNG signature 89 50 4E 47 0D 0A 1A 0A but with " + first;
}

// Rows must stay in the order of the enumerators. The family is set for each row because this one
// enum covers the file, the archive, the container and the picture. The identifier
// "archive.out_of_memory" is also written out literally in inspect.cpp for the report made when
// memory runs out, so renaming that row means changing it there as well.
constexpr ReasonRow<Reason> kReasons[] = {
    {Reason::path_has_nul, "file", "path_has_nul",
     [](const Scene&) { return text("the path contains a NUL byte"); }},
    {Reason::open_failed, "file", "open_failed",
     [](const Scene& s) {
       // Here found carries the errno value. The message is copied at once because a later
       // strerror call may overwrite its buffer.
       return "cannot open the file: " + text(std::strerror(static_cast<int>(s.seen.found)));
     }},
    {Reason::stat_failed, "file", "stat_failed",
     [](const Scene& s) {
       return "cannot query the file's status: " +
              text(std::strerror(static_cast<int>(s.seen.found)));
     }},
    {Reason::too_large, "file", "too_large",
     [](const Scene& s) {
       // This limit applies to the whole document file; a single member that is too big is
       // reported by the over_limit row instead.
       return "the file is " + grouped(s.seen.size) + " bytes, over the " + grouped(s.seen.limit) +
              "-byte limit";
     }},
    {Reason::not_regular, "file", "not_regular",
     [](const Scene& s) {
       // Here found holds the file's mode bits, the same field that file_facts in inspect.cpp
       // tests with S_ISREG.
       return "the path names " + text(kind_of(s.seen.found)) + ", not a regular file";
     }},
    {Reason::read_failed, "file", "read_failed",
     [](const Scene& s) {
       // The member is empty when the failure came before any member was being read, as in
       // document_refusal, so the directory is named instead.
       return s.member.empty() ? text("reading the archive's directory from the file failed")
                               : text(s.member) + ": reading it from the file failed";
     }},
    {Reason::no_end_record, "archive", "no_end_record", no_end_record},
    {Reason::multi_disk, "archive", "multi_disk",
     [](const Scene& s) { return in_member(s, "the archive spans several disks"); }},
    {Reason::damaged_directory, "archive", "damaged_directory",
     [](const Scene& s) {
       return in_member(
           s, "the archive's central directory is damaged or disagrees with its end record");
     }},
    {Reason::too_many_names, "archive", "too_many_names",
     [](const Scene& s) {
       return "the archive lists more than " + grouped(s.seen.limit) + " distinct member names";
     }},
    {Reason::container_unreadable, "container", "unreadable",
     [](const Scene&) { return text(kContainerMember) + " could not be read"; }},
    {Reason::container_invalid, "container", "invalid",
     [](const Scene&) { return text(kContainerMember) + " is not a valid record"; }},
    {Reason::unknown_format, "container", "unknown_format",
     [](const Scene& s) {
       // The scene for this reason carries only the format text, so the member's name comes from
       // the constant and not from s.member. The text comes from the document, hence printable.
       return text(kContainerMember) + ": \"format\" is " + printable(s.text) +
              ", not a known container (" + formats_text() + ")";
     }},
    {Reason::missing_member, "archive", "missing_member",
     [](const Scene& s) { return text(s.member) + " is not in the archive"; }},
    {Reason::encrypted, "archive", "encrypted",
     [](const Scene& s) {
       return text(s.member) + " is encrypted, and no password is ever given";
     }},
    {Reason::unsupported_method, "archive", "unsupported_method",
     [](const Scene& s) {
       // Here found is the compression method number from the ZIP entry.
       return text(s.member) + " is compressed by method " + std::to_string(s.seen.found) +
              "; only stored (0) and DEFLATE (8) are read";
     }},
    {Reason::bad_local_header, "archive", "bad_local_header",
     [](const Scene& s) {
       return text(s.member) + ": its local header at offset " + amount(s.seen.at) +
              " is missing, malformed or names another member";
     }},
    {Reason::over_limit, "archive", "over_limit", over_limit},
    {Reason::corrupt_deflate, "archive", "corrupt_deflate",
     [](const Scene& s) { return text(s.member) + ": its DEFLATE data is corrupt"; }},
    {Reason::longer_than_declared, "archive", "longer_than_declared",
     [](const Scene& s) {
       return text(s.member) + ": more than the declared " + size_of(s) + " came out of it";
     }},
    {Reason::shorter_than_declared, "archive", "shorter_than_declared",
     [](const Scene& s) {
       return text(s.member) + ": fewer than the declared " + size_of(s) + " came out of it";
     }},
    {Reason::crc_mismatch, "archive", "crc_mismatch", crc_mismatch},
    {Reason::out_of_memory, "archive", "out_of_memory",
     [](const Scene& s) { return text(s.member) + ": out of memory reading its " + size_of(s); }},
    {Reason::picture_too_short, "picture", "too_short",
     [](const Scene& s) {
       return text(s.member) + " is " + count_of(s.seen.found, "byte", "bytes") +
              ", shorter than the " + grouped(s.seen.limit) + "-byte PNG signature and header";
     }},
    {Reason::picture_signature, "picture", "signature", picture_signature},
    {Reason::picture_no_ihdr, "picture", "no_ihdr",
     [](const Scene& s) {
       // Both ends of the range are inclusive, hence the minus one: four bytes at offset 12 read
       // "bytes 12 to 15". The evidence must therefore hold at least one byte.
       return text(s.member) + ": bytes " + grouped(s.seen.at) + " to " +
              grouped(s.seen.at + s.seen.byte_count - 1) + " are " + printable(bytes_of(s.seen)) +
              ", not \"IHDR\"";
     }},
    {Reason::picture_size, "picture", "size",
     [](const Scene& s) {
       // The first two counts are reused here for the picture's sides. The upper bound comes from
       // the evidence, the lower one from the constant.
       return text(s.member) + " is " + grouped(s.seen.counts[0]) + " x " +
              grouped(s.seen.counts[1]) + " pixels; each side must be " +
              grouped(kMinThumbnailSide) + " to " + grouped(s.seen.limit);
     }},
};

// The JSON reader's errors, said of the member they were found in.
std::string json_said(const Scene& s, std::string_view words) {
  // Here size is the length of the JSON text itself and is printed without looking at sized, so
  // whoever builds the scene must fill it in.
  return text(s.member) + " (" + grouped(s.seen.size) + " bytes) " + text(words);
}

// The family is left empty because the same errors can arise in two members: describe_in then
// takes the scene's family, giving "container.json_syntax" or "manifest.json_syntax". The json_
// prefix keeps names apart within a family; without it, running out of memory here would share
// "manifest.out_of_memory" with the preview table.
constexpr ReasonRow<json::Error> kJsonErrors[] = {
    {json::Error::syntax, "", "json_syntax",
     [](const Scene& s) {
       return json_said(
           s, "is not one well-formed JSON value (syntax, UTF-8, or bytes after the value)");
     }},
    {json::Error::byte_order_mark, "", "json_byte_order_mark",
     [](const Scene& s) { return json_said(s, "starts with a byte order mark"); }},
    {json::Error::wrong_type, "", "json_wrong_type",
     [](const Scene& s) {
       return json_said(s, "holds a value of the wrong JSON type for a known key (null included)");
     }},
    {json::Error::duplicate_key, "", "json_duplicate_key",
     [](const Scene& s) { return json_said(s, "names a known key twice in one object"); }},
    {json::Error::missing_key, "", "json_missing_key",
     [](const Scene& s) { return json_said(s, "lacks a required key or array element"); }},
    {json::Error::too_many_elements, "", "json_too_many_elements",
     [](const Scene& s) {
       return json_said(s, "has an array with more elements than its record takes");
     }},
    {json::Error::number_too_large, "", "json_number_too_large",
     [](const Scene& s) { return json_said(s, "holds a number too large for a 32-bit float"); }},
    {json::Error::out_of_memory, "", "json_out_of_memory",
     [](const Scene& s) { return json_said(s, "could not be read: out of memory"); }},
};

// Here found is the offset the entry gives and at the one it had to have, because records follow
// each other without gaps. For mesh 2 with found 100 and at 96 it says that mesh 2 starts at 100,
// not at 96, where mesh 1 ends. Mesh 0 has no predecessor, so it is handled apart, which also
// avoids computing 0 - 1.
std::string not_at_cursor(const Scene& s) {
  const Evidence& e = s.seen;
  return s.mesh + " starts at offset " + amount(e.found) + ", not at " + grouped(e.at) +
         ", where " +
         (e.mesh == 0 ? text("the stream starts") : "mesh " + grouped(e.mesh - 1) + " ends");
}

// An absent format and an empty one both arrive as empty text, so one sentence covers the two.
std::string unknown_preview_format(const Scene& s) {
  if (s.text.empty())
    return text(s.member) + " has no \"format\", or an empty one; \"" + text(kPreviewFormat) +
           "\" is required";
  return text(s.member) + ": \"format\" is " + printable(s.text) + ", not \"" +
         text(kPreviewFormat) + "\"";
}

constexpr ReasonRow<PreviewReason> kPreviewReasons[] = {
    {PreviewReason::unknown_format, "manifest", "unknown_format", unknown_preview_format},
    {PreviewReason::mesh_count, "manifest", "mesh_count",
     [](const Scene& s) {
       return text(s.member) + " lists " + count_of(s.seen.found, "mesh", "meshes") + "; " +
              grouped(kMinMeshes) + " to " + grouped(kMaxMeshes) + " are allowed";
     }},
    {PreviewReason::not_at_cursor, "manifest", "not_at_cursor", not_at_cursor},
    {PreviewReason::past_end, "manifest", "past_end",
     [](const Scene& s) {
       // Offset and length are shown separately and not as a sum, since adding two arbitrary
       // 64-bit values could wrap around to a small, misleading number.
       return s.mesh + ": offset " + amount(s.seen.at) + " + length " + amount(s.seen.found) +
              " runs past the end of the " + grouped(s.seen.limit) + "-byte " + text(kStreamMember);
     }},
    {PreviewReason::too_many_triangles, "manifest", "too_many_triangles",
     [](const Scene& s) {
       // Here found is the running total with this mesh included, not the mesh's own count.
       return s.mesh + " brings the triangle total to " + grouped(s.seen.found) + ", over the " +
              grouped(s.seen.limit) + " limit";
     }},
    {PreviewReason::no_triangles, "manifest", "no_triangles",
     [](const Scene& s) {
       // Here found is the number of meshes, and a single one gets its own wording.
       return s.seen.found == 1 ? "the only mesh in " + text(kStreamMember) + " has no triangle"
                                : "none of the " + grouped(s.seen.found) + " meshes in " +
                                      text(kStreamMember) + " has a triangle";
     }},
    {PreviewReason::out_of_memory, "manifest", "out_of_memory",
     [](const Scene&) { return text("out of memory assembling the model"); }},
};

// A mesh record's counts as its header gives them: P, I, and N in version 2.
std::string counts(const Evidence& e) {
  // N is printed only for the 32-byte header, because a version 1 record has no such field.
  return "P = " + amount(e.counts[0]) + ", I = " + amount(e.counts[1]) +
         (e.header == kMeshHeaderV2 ? ", N = " + amount(e.counts[2]) : std::string());
}

// The limit tells how far reading got: below 24 it can only be the magic that did not fit,
// otherwise it is a full header. A record of 28 bytes against a limit of 32 is thus "shorter than
// its 32-byte header".
std::string record_too_short(const Scene& s) {
  const Evidence& e = s.seen;
  return "the record is " + count_of(e.found, "byte", "bytes") + ", shorter than its " +
         grouped(e.limit) + (e.limit < kMeshHeaderV1 ? "-byte magic" : "-byte header");
}

std::string not_multiple_of_three(const Scene& s) {
  const std::uint64_t p = s.seen.counts[0];
  return p % 3 != 0 ? "P = " + amount(p) + " position values is not a multiple of 3"
                    : "I = " + amount(s.seen.counts[1]) + " indices is not a multiple of 3";
}

// These sentences leave out the stream and the mesh, because the describe overload for records
// puts both in front.
constexpr ReasonRow<RecordReason> kRecordReasons[] = {
    {RecordReason::too_short, "mesh", "too_short", record_too_short},
    {RecordReason::bad_magic, "mesh", "bad_magic",
     [](const Scene& s) {
       return "the record starts with " + printable(bytes_of(s.seen)) + ", not \"" +
              text(kMeshMagicPrefix) + "\"";
     }},
    {RecordReason::bad_version, "mesh", "bad_version",
     [](const Scene& s) {
       return "the version byte is " + printable(bytes_of(s.seen)) + ", neither \"1\" nor \"2\"";
     }},
    {RecordReason::size_overflow, "mesh", "size_overflow",
     [](const Scene& s) {
       return "the header's counts (" + counts(s.seen) +
              ") describe a record more than any file could hold";
     }},
    {RecordReason::not_multiple_of_three, "mesh", "not_multiple_of_three", not_multiple_of_three},
    {RecordReason::length_mismatch, "mesh", "length_mismatch",
     [](const Scene& s) {
       // Here limit is the size worked out from the counts and found the length in the manifest.
       // In version 1, P = 9 and I = 3 take 24 + 72 + 12 = 108 bytes, so an entry length of 112 is
       // refused.
       return "header and arrays (" + counts(s.seen) + ") take " + grouped(s.seen.limit) +
              " bytes, but the entry's length is " + grouped(s.seen.found);
     }},
    {RecordReason::normal_count, "mesh", "normal_count",
     [](const Scene& s) {
       // Normals belong to corners, three values for each index, so I = 3 allows N = 0 or N = 9.
       return "N = " + amount(s.seen.counts[2]) +
              " normal values is neither 0 nor 3 x I = " + amount(3 * s.seen.counts[1]);
     }},
    {RecordReason::position_out_of_range, "mesh", "position_out_of_range",
     [](const Scene& s) {
       // The bound is spelled out in the text and must be kept in step with kMaxCoordinate by
       // hand.
       return "vertex " + grouped(s.seen.at) + " has the coordinate " + number_text(s.seen.value) +
              ", not finite or beyond 1e9 in magnitude";
     }},
    {RecordReason::index_out_of_range, "mesh", "index_out_of_range",
     [](const Scene& s) {
       // Here limit is the number of vertices and found a zero-based index, so "vertex 3 of 3" is
       // already one too far.
       return "triangle " + grouped(s.seen.at) + " refers to vertex " + grouped(s.seen.found) +
              " of " + grouped(s.seen.limit);
     }},
    {RecordReason::normal_not_finite, "mesh", "normal_not_finite",
     [](const Scene& s) {
       // The position is that of a corner in the index list, not of a vertex, as vertices shared
       // between triangles can have different normals.
       return "the normal of corner " + grouped(s.seen.at) + " has the value " +
              number_text(s.seen.value);
     }},
    {RecordReason::out_of_memory, "mesh", "out_of_memory",
     [](const Scene& s) {
       return "out of memory copying the record's arrays (" + counts(s.seen) + ")";
     }},
};

// row_of takes row i to be enumerator i without comparing the two, so a misplaced row would pair a
// reason with another one's sentence. These checks stop the build instead, and a new enumerator
// needs its row in the same place.
static_assert(lists_every_reason_in_order<Reason>(kReasons));
static_assert(lists_every_reason_in_order<json::Error>(kJsonErrors));
static_assert(lists_every_reason_in_order<PreviewReason>(kPreviewReasons));
static_assert(lists_every_reason_in_order<RecordReason>(kRecordReasons));

// Only values from the library reach here; anything else is a row of none.
template <class R, std::size_t N>
const ReasonRow<R>* row_of(const ReasonRow<R> (&rows)[N], R reason) noexcept {
  // A negative value becomes a huge one in this cast, so the single comparison covers both ends.
  // With the seven preview rows, 6 finds the last one and 7 gives null.
  const auto i = static_cast<std::size_t>(reason);
  return i < N ? &rows[i] : nullptr;
}

// Leaves out the family, so equal names from different tables, such as out_of_memory, cannot be
// told apart by the result.
template <class R, std::size_t N>
std::string_view name_in(const ReasonRow<R> (&rows)[N], R reason) noexcept {
  const ReasonRow<R>* row = row_of(rows, reason);
  return row ? row->name : "unknown";
}

// A row's own family wins over the argument, which serves rows without one and values that have no
// row. Such a value still yields a usable refusal, for example "manifest.unknown" with the
// sentence "refused". Building the strings can throw std::bad_alloc, which inspect catches.
template <class R, std::size_t N>
Refusal describe_in(const ReasonRow<R> (&rows)[N], R reason, std::string_view family,
                    const Scene& scene) {
  const ReasonRow<R>* row = row_of(rows, reason);
  if (!row) return {text(family) + ".unknown", "refused"};
  return {text(row->family.empty() ? family : row->family) + "." + text(row->name),
          row->sentence(scene)};
}

}  // namespace

std::string_view name_of(Reason reason) noexcept {
  return name_in(kReasons, reason);
}
std::string_view name_of(json::Error error) noexcept {
  return name_in(kJsonErrors, error);
}
std::string_view name_of(PreviewReason reason) noexcept {
  return name_in(kPreviewReasons, reason);
}
std::string_view name_of(RecordReason reason) noexcept {
  return name_in(kRecordReasons, reason);
}

// Each row of this table has a family, so "archive" is used only for a value without a row.
Refusal describe(Reason reason, const Scene& scene) {
  return describe_in(kReasons, reason, "archive", scene);
}
Refusal describe(json::Error error, const Scene& scene) {
  // The scene must carry a family here, or the identifier would begin with a dot.
  return describe_in(kJsonErrors, error, scene.family, scene);
}
Refusal describe(PreviewReason reason, const Scene& scene) {
  return describe_in(kPreviewReasons, reason, "manifest", scene);
}
// A record's sentence says which member and mesh it is in.
Refusal describe(RecordReason reason, const Scene& scene) {
  Refusal refusal = describe_in(kRecordReasons, reason, "mesh", scene);
  // The stream is named from the constant because the scene that model_refusal builds has the
  // manifest as its member. The result reads like "cache/preview.bin, mesh 2: the record is ...".
  refusal.sentence = text(kStreamMember) + ", " + scene.mesh + ": " + refusal.sentence;
  return refusal;
}

}  // namespace design_preview::detail
