// Saving and loading a model record as one compact JSON file: the envelope
// {"format_version":1,"model":{...}} around the record's 230 keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/model_record.h"

namespace vellox {

inline constexpr uint32_t kModelFormatVersion = 1;

// The whole file text of a model. A non-finite float anywhere in the record
// throws RuntimeError "serialize model: non-finite value in field `{name}`".
std::string serialize_model(const VelloxModel& model);

// The field that serialize_model would name in its non-finite-value error,
// or empty when every float of the record has a text. Forms no text.
std::string non_finite_field(const VelloxModel& model);

// Reads file text back into a record. Failures throw RuntimeError:
// "deserialize model '{path}': {message} at line {l} column {c}" for text that
// is not a model file, "unsupported model format version {v} (expected 1)",
// and "deserialize model '{path}': {problem}" for a record whose structure
// prediction could not rely on (see model_check.h).
VelloxModel deserialize_model(std::string_view text, const std::string& path);

// Writes the model to path. A missing or regular target (symbolic links
// followed) is replaced atomically: a temporary file in the same directory is
// written, synced and renamed over it, so a failed save leaves the previous
// file untouched. A target that exists and is anything else (a device, a
// FIFO) is written in place and never replaced. Throws RuntimeError "Model
// not trained yet. Call fit() before save_model()." for a model without
// training bins or trees, the serialize_model error for non-finite floats
// (nothing is written), and IOError "write model '{path}': {os message}
// (os error {n})" when the file system fails.
void save_model_file(const VelloxModel& model, const std::string& path);

// Reads and deserializes the file at path (its descriptor is closed on every
// path, std::bad_alloc included). Throws IOError
// "read model '{path}': {os message} (os error {n})" when the file cannot be
// read, and the deserialize_model errors.
VelloxModel load_model_file(const std::string& path);

}  // namespace vellox
