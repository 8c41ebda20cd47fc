/*
 * Empties the tables a fit derives from data, such as interaction pairs and edges, ordered
 * statistics and fold-evidence tables, so that a new fit starts fresh.
 */
#include "model/learned_state.h"

#include "model/encodings/ordered_ctr.h"

namespace vellox {

void reset_engineered_state(VelloxModel& m) {
  m.numeric_interaction_pairs.clear();
  m.numeric_interaction_edges.clear();
  m.categorical_interaction_pairs.clear();
  m.categorical_interaction_edges.clear();
  m.sumdiff_pairs.clear();
  m.sumdiff_edges.clear();
  m.feature_usage_ema.clear();
  clear_ordered_ctr(m);
  m.cfe_tuples.clear();
  m.cfe_tables.clear();
  m.cfe_prior.clear();
  // The output count is reset together with its tables.
  m.cfe_n_out = 0;
  m.cfe_resid_tables.clear();
  m.cfe_resid_prior = 0.0;
}

}  // namespace vellox
