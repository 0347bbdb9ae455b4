// Command queues, command buffers and render command encoders: the work a
// program records, run when it commits.
#pragma once

#include "objects.hpp"

namespace standin::metal {

void define_command_classes();

// A new command queue of `device`, owned by the caller.
id make_queue(id device);

}  // namespace standin::metal
