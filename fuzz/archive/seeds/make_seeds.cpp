// Writes the starting corpus of fuzz_archive into the directory named on the
// command line: small documents covering the layouts the reader accepts and
// the faults it refuses, so that fuzzing starts past the end records.
#include <cstdio>
#include <string>

#include "writer/zip_builder.hpp"

using namespace design_writer;

namespace {

Bytes png(std::uint32_t width, std::uint32_t height, std::size_t size) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  while (b.size() < size) b.push_back(static_cast<std::uint8_t>(b.size() * 7));
  return b;
}

Bytes mesh_like(std::size_t floats) {
  Bytes b;
  for (std::size_t i = 0; i < floats; ++i) {
    float f = static_cast<float>(i % 97) * 0.125f;
    const auto* p = reinterpret_cast<const std::uint8_t*>(&f);
    b.insert(b.end(), p, p + 4);
  }
  return b;
}

ZipBuilder full(MemberOptions options = {}) {
  ZipBuilder b = make_design_document();
  b.add("cache/thumbnail.png", png(16, 16, 200), options)
      .add("cache/preview.json", std::string_view(R"({"meshes":[{"offset":0,"length":432}]})"),
           options)
      .add("cache/preview.bin", mesh_like(108), options);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  int written = 0;
  auto seed = [&](const char* name, const Bytes& bytes) {
    write_file(dir + "/seed-" + name, bytes);
    ++written;
  };

  seed("minimal", make_design_document().build());
  seed("tansyquill", make_design_document({}, "tansyquill-container/1").build());
  seed("full", full().build());
  seed("stored", full({.method = kStored}).build());
  seed("descriptor", full({.data_descriptor = true}).build());
  seed("descriptor-unsigned",
       full({.data_descriptor = true, .descriptor_signature = false}).build());
  seed("zip64", full({.zip64 = true}).build({.zip64_end = true}));
  seed("comment", full().build({.comment = "comment"}));
  seed("duplicate", full().add("cache/thumbnail.png", png(4096, 1, 24)).build());
  {
    ZipBuilder b;
    b.add("container.json", std::string_view(R"(["brindlewax-container/1"])"), {.method = kStored});
    b.add("cache/thumbnail.png", png(1, 1, 24), {.method = kStored});
    seed("array-stored", b.build());
  }
  seed("encrypted", full({.flags = kFlagEncrypted}).build());
  seed("method-12",
       make_design_document()
           .add("cache/thumbnail.png", png(1, 1, 24), {.method = 12, .raw = Bytes(24, 1)})
           .build());
  seed("crc-wrong", full({.crc_override = 1}).build());
  seed("size-lies", full({.uncompressed_size_override = 100}).build());
  seed("multi-disk", full().build({.disk_number = 1}));
  seed("truncated-directory", full().build({.truncate_directory = 7}));
  seed("bad-local", full({.bad_local_signature = true}).build());
  {
    // Directories of many records, some with long names, repeated names and
    // ZIP64 extra fields, so that the small pieces the fuzz target reads the
    // directory in cut through records everywhere.
    ZipBuilder b = full({.method = kStored});
    for (int i = 0; i < 40; ++i)
      b.add("cache/" + std::string(static_cast<std::size_t>(i * 7 % 300), 'n') +
                std::to_string(i % 29),
            png(1, 1, 24), {.method = kStored, .zip64 = i % 4 == 0});
    seed("many-names", b.build());
    seed("many-names-zip64", b.build({.zip64_end = true}));
  }
  std::printf("%d seeds written to %s\n", written, dir.c_str());
  return 0;
}
