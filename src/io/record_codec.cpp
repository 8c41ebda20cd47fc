/*
 * Formats the length error that read_record raises when an array-form record ends before a
 * required field.
 */
#include "io/record_codec.h"

#include "io/value_codec.h"

namespace vellox {

std::string invalid_length_message(size_t i, const char* expected, size_t n) {
  return "invalid length " + std::to_string(i) + ", expected " + expected + " with " +
         std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace vellox
