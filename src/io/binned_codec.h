// Saved form of the training bins and of the vertical-initialisation prior.
#pragma once

#include "io/json_reader.h"
#include "io/json_writer.h"
#include "model/fit/encoding_tables.h"
#include "tree/bins/binned_data.h"

namespace vellox {

// The row-major cache is neither written nor read; a read record has it empty.
void write_binned_data(JsonWriter& w, const BinnedData& bins);
void read_binned_data(JsonReader& r, BinnedData& bins);

void write_vertical_prior(JsonWriter& w, const VerticalPrior& prior);
void read_vertical_prior(JsonReader& r, VerticalPrior& prior);

}  // namespace vellox
