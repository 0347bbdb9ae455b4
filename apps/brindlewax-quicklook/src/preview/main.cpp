/*
 * Hands preview class registration to macos::run, whose result becomes the exit status.
 */
#include "macos/foundation.hpp"
#include "preview/controller.hpp"

int main(int argc, char** argv) {
  return macos::run(&preview::register_classes, argc, argv);
}
