// Where the hosts write their pictures. The bytes go to a new temporary file
// in the output's folder, and only once it is complete do they reach OUTPUT:
// by rename, or, when OUTPUT is an empty regular file with no other name (a
// placeholder its maker may read through the descriptor it kept), by copying
// them into that file. A failed or killed writer leaves no PNG at OUTPUT that
// was not there before, and nothing but a regular file at OUTPUT is touched.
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
  // Flushes the file to disk and puts it at the output; false with the
  // reason in error() when that fails, and then the output is as it was.
  bool commit();
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& what, int err);
  bool fill(int out);
  void discard();

  std::string path_, directory_, base_;
  std::string temp_;  // name of the temporary file once it has one
  int directory_fd_ = -1;
  int fd_ = -1;
  bool anonymous_ = false;  // O_TMPFILE: no name until commit
  std::string error_;
};

}  // namespace host
