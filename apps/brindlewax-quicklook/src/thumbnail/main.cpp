/*
 * Passes the thumbnail provider's register_classes, uncalled, to macos::run and exits with its
 * result.
 */
#include "macos/foundation.hpp"
#include "thumbnail/provider.hpp"

int main(int argc, char** argv) {
  return macos::run(&thumbnail::register_classes, argc, argv);
}
