// Saved form of the model record (the value of the envelope's "model" key).
#pragma once

#include "io/json_reader.h"
#include "io/json_writer.h"
#include "model/model_record.h"

namespace vellox {

void write_model_record(JsonWriter& w, const VelloxModel& model);
// Object or array form; every field is overwritten.
void read_model_record(JsonReader& r, VelloxModel& model);

}  // namespace vellox
