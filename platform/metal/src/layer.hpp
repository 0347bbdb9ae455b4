// CAMetalLayer and its drawables.
#pragma once

#include "objects.hpp"

namespace standin::metal {

void define_layer_classes();

// Shows `drawable` on its layer, as its command buffer completes.
void present(id drawable);

}  // namespace standin::metal
