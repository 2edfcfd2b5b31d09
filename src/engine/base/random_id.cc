/*
 * Builds an id from four 32-bit draws of std::random_device. Each draw becomes eight hex digits.
 */
#include "engine/base/random_id.h"

#include <cstdio>
#include <random>

namespace flowloom {

std::string random_id() {
  std::random_device source;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char word[9];
    // %08x zero-pads each draw, so the id is always 32 characters long.
    std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(source()));
    id += word;
  }
  return id;
}

}  // namespace flowloom
