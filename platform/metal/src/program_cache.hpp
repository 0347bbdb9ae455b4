// Where compiled programs are kept: the programs shipped with the product
// and the user's cache. Each object is named by its digest and found
// through a key file that records what it was built from, its size and its
// digest; nothing is used before the object matches its record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "private_files.hpp"

namespace swgpu {

struct CacheSettings {
  std::string cache, shipped;
  std::chrono::milliseconds limit;
};
CacheSettings cache_settings();

// What decides the compiled object, apart from the compiler: the generator,
// the flags, both headers and the full text.
std::string program_key(const std::string& full_source);

// The user's cache also names the compiler, so an upgraded one rebuilds.
std::string user_cache_key(const std::string& key);

// A key file: what the object was built from, the object's size and digest,
// and which compiler built it.
struct Record {
  std::uint64_t size = 0;
  std::string sha256;
  std::string built_by;

  std::string file(const std::string& key) const;
  // The record of a key file, if the file is one for exactly `key`.
  static std::optional<Record> parse(const std::string& file, const std::string& key);
};

// An object's bytes with their digest, read through the one descriptor
// that was checked.
struct CheckedObject {
  std::string bytes;
  std::string sha256;
};
std::optional<CheckedObject> read_object(int dir, const std::string& name, Owner owner);

std::string object_name(const std::string& sha256);
std::string key_name(const std::string& key);

// A folder of compiled programs, open and checked.
struct ProgramFolder {
  UniqueFd fd;
  std::string path;
  Owner owner;
};

// Whether the product allows the shipped object of this digest.
bool shipped_object_allowed(const std::string& sha256);

// The shipped programs, or nothing when there are none we can trust.
std::optional<ProgramFolder> open_shipped_programs(const CacheSettings& s);
// The user's cache, made first with `create` (and the cache base above it
// when that is missing); nothing when it is not ours alone.
std::optional<ProgramFolder> open_user_cache(const CacheSettings& s, bool create);

// The object that `folder` holds for `key`, when the key file is one for
// exactly `key` and the object matches its record. With `repair`, a key or
// object that fails is removed, so the next compile replaces it.
std::optional<CheckedObject> lookup(const ProgramFolder& folder, const std::string& key,
                                    bool repair);

// Puts `object` in `folder` under `key`: the object first, so a key on disk
// always names one.
bool store(const ProgramFolder& folder, const std::string& key, const Record& record,
           std::string_view object, mode_t mode);

// Work folders ("<work_prefix><pid>-…") and temporary files
// ("<name>.<pid>.<n>.tmp") of ours in `dir`, left by processes that were
// killed while compiling.
void remove_leftovers(int dir, std::string_view work_prefix);

// Entries of the cache that no look-up will ever find again: names of an
// earlier layout, keys of another generator, and objects no key names
// (once they are old enough not to be one that is being published).
void remove_old_entries(const ProgramFolder& cache);

}  // namespace swgpu
