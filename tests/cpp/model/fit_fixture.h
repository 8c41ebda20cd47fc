// Runs the fit job on a worker pool of the given size, as `fit` does.
#pragma once

#include <cstdint>
#include <span>

#include "model/fit/fit_pipeline.h"
#include "util/parallel.h"

namespace vellox {

inline void run_fit(VelloxModel& m, std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                    std::span<const double> y, uint64_t n_rounds, size_t threads = 2) {
  WorkerPool pool(threads);
  FitInputs in;
  in.model = &m;
  in.n_rows = n_rows;
  in.x = x;
  in.n_cols = n_cols;
  in.y = y;
  in.n_rounds = n_rounds;
  pool.run([&] { run_fit_pipeline(in); });
}

}  // namespace vellox
