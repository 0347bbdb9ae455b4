// What every request NSExtensionMain serves has in common: the command
// line's fixed words, the file URL handed to the extension, how the
// extension's answer turns into the exit status and its message, and the
// bound on the request's time.
#pragma once

#include <objc/runtime.h>

#include <string>

#include "standin/runtime.hpp"

namespace host {

class OutputFile;

// The program's name and version, from the product's build.
const char* product_version();

// What a command line asks before any request: `--help` or `--version`
// anywhere before `--` (which ends the options) answer on standard output.
enum class Front { request, help, version };
Front front(int argc, char** argv);

// One request's identity in messages: "<name>: <input>: <text>".
struct Request {
  std::string name;
  const char* input = nullptr;

  // One line on standard error, printf-style.
  [[gnu::format(printf, 2, 3)]] void say(const char* format, ...) const;
};

// The URL of a file as Quick Look hands it to an extension.
standin::Retained file_url(const char* path);

// Whether `object`'s class implements `selector`.
inline bool responds(id object, const char* selector) {
  return class_respondsToSelector(object_getClass(object), standin::selector(selector));
}

// Whether `object` is an instance of the class named `name` or of a subclass.
inline bool is_kind(id object, const char* name) {
  const Class wanted = objc_getClass(name);
  for (Class c = object_getClass(object); c != Nil; c = class_getSuperclass(c)) {
    if (c == wanted) return true;
  }
  return false;
}

// What the extension handed its completion handler: how often it was
// called, and the first call's reply (thumbnails) and error.
struct Answer {
  int calls = 0;
  standin::Retained reply;
  standin::Retained error;

  void take(id reply_object, id error_object);
};

// The exit status of a request as the answer alone decides it: 0 when the
// extension completed once without error (and with a reply where one is
// due); otherwise the message is printed, with `refusal`'s account of what
// is wrong with the document after an error.
int answer_status(const Request& request, const Answer& answer, bool reply_due,
                  std::string (*refusal)(const char* input));

// The bound on a request's wall-clock time: past it the process says so and
// exits 1, and nothing is written to the output from then on. The limit is
// 20 s; BRINDLEWAX_REQUEST_TIME_LIMIT_MS may lower it, never raise it.
void limit_request_time(const Request& request);
// Commits `file` unless the time is up (then false, and the process is on
// its way out); the limit cannot strike between the check and the rename.
// `last`: this is the request's output, after which the limit is lifted.
bool commit_in_time(OutputFile& file, bool last);

}  // namespace host
