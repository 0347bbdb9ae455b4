// Where the hosts write their pictures. The bytes go to a new temporary file
// in the output's folder, which replaces OUTPUT by rename only once it is
// complete: a failed or killed writer leaves OUTPUT as it was, and nothing
// but a regular file at OUTPUT is ever replaced.
#pragma once

#include <string>

namespace host {

class OutputFile {
 public:
  // Refuses (with the reason in error()) when something other than a regular
  // file is at `path` or no temporary file can be made beside it.
  explicit OutputFile(std::string path);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The temporary file to write to; -1 when opening failed.
  int fd() const { return fd_; }
  // Flushes the file to disk and renames it over the output; false with the
  // reason in error() when that fails, and then the output is untouched.
  bool commit();
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& what, int err);
  void discard();

  std::string path_, directory_, base_;
  std::string temp_;  // name of the temporary file once it has one
  int directory_fd_ = -1;
  int fd_ = -1;
  bool anonymous_ = false;  // O_TMPFILE: no name until commit
  std::string error_;
};

}  // namespace host
