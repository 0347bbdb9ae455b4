// The requests NSExtensionMain serves, one per extension point.
#pragma once

#include <string>

namespace host {

// A preview request from the command line for the principal class named
// `principal`; the process's exit status.
int serve_preview(const std::string& name, const char* principal, int argc, char** argv);

}  // namespace host
