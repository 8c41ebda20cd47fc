// VelloxModel.fit and VelloxModel.fit_binned: argument checks and copies with
// the interpreter lock held, then the training job on a worker pool built for
// this call, with the lock released.
//
// A failed call leaves the model as it was: the job trains a separate record
// (training_record) that replaces the model's only when the job succeeds and
// the record passes the last guard (it saves, and predicts finite values on
// its training rows).
#include <Python.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "io/fit_guard.h"
#include "model/fit/finite_inputs.h"
#include "model/fit/fit_binned_job.h"
#include "model/fit/fit_inputs.h"
#include "model/fit/fit_pipeline.h"
#include "model/multiclass/multiclass_labels.h"
#include "model/task_kind.h"
#include "python/arg_binder.h"
#include "python/convert.h"
#include "python/dataset_object.h"
#include "python/gil_release.h"
#include "python/model_object.h"
#include "python/numpy_arrays.h"
#include "python/results.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vellox::py {

namespace {

// Raises NotImplementedError naming the setting that first_unsupported_setting returns; a null
// name lets the fit go on.
void refuse_unsupported(const VelloxModel& m) {
  if (const char* name = first_unsupported_setting(m)) {
    throw NotImplementedError(std::string(name) + " is not supported yet");
  }
}

// The pool is built with the interpreter lock held and before any training, so a failure to start
// threads surfaces as RuntimeError and leaves the model as it was.
std::unique_ptr<WorkerPool> build_pool(uint64_t threads) {
  try {
    return std::make_unique<WorkerPool>(static_cast<size_t>(threads));
  } catch (const std::exception& e) {
    throw RuntimeError(std::string("failed to create worker pool: ") + e.what());
  }
}

// init_score: a 1-D float64 array of n_rows values (times the class count
// for "multiclass"); None counts as absent.
std::optional<std::vector<double>> read_init_score(const VelloxModel& m, PyObject* obj,
                                                   const char* name, uint64_t n_rows,
                                                   std::span<const double> labels) {
  // A null obj is the absent or None argument, which means no init_score.
  if (!obj) return std::nullopt;
  if (!is_f64_array(obj, 1)) throw ValueError(std::string(name) + " must be a 1-D float64 numpy array");
  std::vector<double> v = copy_f64_array(obj);
  uint64_t expected = n_rows;
  // For multiclass each row carries one score per class: with 100 rows and labels giving a class
  // count of 3, the expected length is 300.
  if (parse_task(m.task) == TaskKind::Multiclass) {
    const uint64_t k = label_class_count(labels);
    // If n_rows times k overflows, expected becomes UINT64_MAX, which no vector size reaches, so
    // the length check below raises instead of comparing against a wrapped product.
    expected = __builtin_mul_overflow(n_rows, k, &expected) ? UINT64_MAX : expected;
  }
  if (v.size() != expected) {
    throw ValueError(std::string(name) + " length (" + std::to_string(v.size()) +
                     ") must equal expected length (" + std::to_string(expected) + ")");
  }
  return v;
}

// Copies the weights and requires exactly one per training row; absent or None stays nullopt.
std::optional<std::vector<double>> read_sample_weight(PyObject* obj, uint64_t n_rows) {
  if (!obj) return std::nullopt;
  if (!is_f64_array(obj, 1)) throw ValueError("sample_weight must be a 1-D float64 numpy array");
  std::vector<double> v = copy_f64_array(obj);
  if (v.size() != n_rows) {
    throw ValueError("sample_weight length (" + std::to_string(v.size()) + ") must equal n_rows (" +
                     std::to_string(n_rows) + ")");
  }
  return v;
}

// Gives a span over the vector without copying, so the optional must outlive every use of the
// span; in the fit bodies it lives until the body returns.
OptionalValues view(const std::optional<std::vector<double>>& v) {
  if (!v) return std::nullopt;
  return std::span<const double>(*v);
}

// ---- fit(x, y, n_rounds, eval_x=None, eval_y=None, init_score=None,
//          eval_init_score=None, sample_weight=None) ---------------------------

enum : size_t { kX, kY, kRounds, kEvalX, kEvalY, kInitScore, kEvalInitScore, kSampleWeight };

constexpr ParamSpec kFitParams[] = {{"x"},
                                    {"y"},
                                    {"n_rounds"},
                                    {"eval_x", "None"},
                                    {"eval_y", "None"},
                                    {"init_score", "None"},
                                    {"eval_init_score", "None"},
                                    {"sample_weight", "None"}};
constexpr MethodSignature kFit{
    "VelloxModel", "fit", kFitParams,
    "Trains the model on x (2-D float64, rows by features) and y for n_rounds boosting rounds, "
    "replacing any earlier training. eval_x and eval_y (given together) are the evaluation rows "
    "for the validation loss and early stopping."};

// Owned copies of the evaluation rows, moved into FitInputs once the lock is released.
struct EvalArrays {
  std::vector<double> x;
  std::vector<double> y;
  uint64_t n_rows = 0;
};

// Returns nothing unless both arrays are given, and then checks eval_x's width against the
// training width and eval_y's length against eval_x's rows.
std::optional<EvalArrays> read_eval_set(PyObject* eval_x, PyObject* eval_y, uint64_t n_cols) {
  if (!eval_x || !eval_y) return std::nullopt;  // one of the two alone is ignored
  if (!is_f64_array(eval_x, 2)) raise_not_ndarray(eval_x);
  if (!is_f64_array(eval_y, 1)) raise_not_ndarray(eval_y);
  RowMajorMatrix ex = read_f64_matrix(eval_x);
  if (ex.cols != n_cols) {
    throw ValueError("eval_x width (" + std::to_string(ex.cols) + ") must equal X width (" +
                     std::to_string(n_cols) + ")");
  }
  EvalArrays e;
  e.y = copy_f64_array(eval_y);
  if (e.y.size() != ex.rows) {
    throw ValueError("eval_y length (" + std::to_string(e.y.size()) + ") must equal eval_x rows (" +
                     std::to_string(ex.rows) + ")");
  }
  // This test comes after the length match, so an empty eval_x paired with an empty eval_y reaches
  // it and is refused.
  if (ex.rows == 0) throw ValueError("eval_x must have at least one row");
  e.x = std::move(ex.values);
  e.n_rows = ex.rows;
  return e;
}

// Labels of a "multiclass" fit: class labels, evaluation labels also
// classes of the training labels, rows addressable by 32-bit lists.
void check_multiclass_inputs(const VelloxModel& m, uint64_t n_rows, std::span<const double> y,
                             const std::vector<double>* eval_y) {
  if (parse_task(m.task) != TaskKind::Multiclass) return;
  check_multiclass_row_count(n_rows);
  check_multiclass_labels(y, "y");
  if (!eval_y) return;
  check_multiclass_labels(*eval_y, "eval_y");
  // Evaluation labels must lie below the class count derived from y: if that count is 3, an eval_y
  // holding 3 is refused.
  check_labels_below(*eval_y, "eval_y", label_class_count(y));
}

// All argument checks and copies run with the lock held, and training runs only after all of them
// pass, so a bad argument never touches the model.
PyObject* fit_body(VelloxModel& model, const BoundArgs& args) {
  refuse_unsupported(model);
  // n_rounds is converted first, so a bad n_rounds raises before either array is inspected.
  const uint64_t n_rounds = args.take<uint64_t>(kRounds);
  PyObject* x_obj = args.get(kX);
  PyObject* y_obj = args.get(kY);
  if (!is_f64_array(x_obj, 2)) raise_not_ndarray(x_obj);
  if (!is_f64_array(y_obj, 1)) raise_not_ndarray(y_obj);

  // Read in place when the layout allows: training never writes to x, and
  // a copy would double the memory the caller's matrix already takes.
  const RowMatrix x = read_rows(x_obj);
  const uint64_t n_rows = x.n_rows;
  const uint64_t n_cols = x.n_cols;
  std::vector<double> y = copy_f64_array(y_obj);
  if (y.size() != n_rows) {
    throw ValueError("y length (" + std::to_string(y.size()) + ") must equal X rows (" +
                     std::to_string(n_rows) + ")");
  }
  // No rows would train a model that predicts NaN and cannot be saved.
  if (n_rows == 0) throw ValueError("x must have at least one row");
  // The evaluation set is read before the multiclass checks, because those checks also cover
  // eval_y.
  std::optional<EvalArrays> eval = read_eval_set(args.get(kEvalX), args.get(kEvalY), n_cols);
  check_multiclass_inputs(model, n_rows, y, eval ? &eval->y : nullptr);
  const std::optional<std::vector<double>> init_score =
      read_init_score(model, args.get(kInitScore), "init_score", n_rows, y);
  const std::optional<std::vector<double>> sample_weight =
      read_sample_weight(args.get(kSampleWeight), n_rows);
  std::optional<std::vector<double>> eval_init_score;
  // eval_init_score is read only after the evaluation set, since its expected length is the
  // evaluation row count; given without eval_x and eval_y it raises.
  if (PyObject* obj = args.get(kEvalInitScore)) {
    if (!eval) throw ValueError("eval_init_score requires eval_x/eval_y");
    eval_init_score = read_init_score(model, obj, "eval_init_score", eval->n_rows, y);
  }
  // The labels and scores are checked for finite values while the lock is still held, so failures
  // surface as Python exceptions before any worker starts.
  check_finite_fit_inputs(model, y, eval ? OptionalValues(eval->y) : std::nullopt, view(init_score),
                          view(eval_init_score));

  // The class count is passed to fit_worker_count along with the shape and round count.
  const uint64_t threads =
      fit_worker_count(model, n_rows, n_cols, n_rounds, label_class_count(y), available_processors());
  std::unique_ptr<WorkerPool> pool = build_pool(threads);

  without_gil([&] {
    // A separate record is trained so that a throw from the pipeline or the guard leaves model
    // unchanged.
    VelloxModel trained = training_record(model);
    trained.n_features = n_cols;
    FitInputs in;
    if (eval) {
      // The evaluation arrays are moved rather than copied; eval is not read again after this
      // point.
      in.eval_x = std::move(eval->x);
      in.eval_y = std::move(eval->y);
      in.n_eval_rows = eval->n_rows;
    }
    in.model = &trained;
    in.n_rows = n_rows;
    // x is passed as a pointer into the rows read above, so those rows must stay valid until the
    // pool's work ends.
    in.x = x.data();
    in.n_cols = n_cols;
    in.y = y;
    in.n_rounds = n_rounds;
    in.init_score = view(init_score);
    in.sample_weight = view(sample_weight);
    in.eval_init_score = view(eval_init_score);
    // The pipeline and the final guard both run on the pool; a fault from either leaves run and
    // without_gil, which takes the lock back, before the assignment below, so model changes only
    // on success.
    pool->run([&] {
      run_fit_pipeline(in);
      guard_trained_record(trained, x.data(), n_rows, n_cols, view(init_score));
    });
    // The record replaces the model while the exclusive borrow from the trampoline is still held.
    model = std::move(trained);
    // The pool is destroyed while the lock is still released, so waiting for its threads does not
    // hold the interpreter lock.
    pool.reset();
  });
  return none_result();
}

VELLOX_MODEL_METHOD(0, kFit, fit_body);

// ---- fit_binned(dataset, n_rounds, init_score=None, sample_weight=None) ------

enum : size_t { kDataset, kBinnedRounds, kBinnedInitScore, kBinnedSampleWeight };

constexpr ParamSpec kFitBinnedParams[] = {
    {"dataset"}, {"n_rounds"}, {"init_score", "None"}, {"sample_weight", "None"}};
constexpr MethodSignature kFitBinned{
    "VelloxModel", "fit_binned", kFitBinnedParams,
    "Trains the model on the bins a VelloxDataset holds (and its evaluation rows), for "
    "n_rounds boosting rounds. The model's num_bins, max_cat_bins and cat_features must match "
    "the dataset's."};

bool same_flags(const std::vector<bool>& a, const std::vector<bool>& b) { return a == b; }

PyObject* fit_binned_body(VelloxModel& model, const BoundArgs& args) {
  DatasetObject& dataset =
      with_argument_name("dataset", [&]() -> DatasetObject& { return as_dataset(args.get(kDataset)); });
  // The shared borrow keeps the dataset unchanged while the job reads its rows and labels in place
  // without the lock.
  SharedBorrow dataset_borrow(dataset.borrow);
  const DatasetPayload& d = dataset.payload;
  const uint64_t n_rounds = args.take<uint64_t>(kBinnedRounds);

  // These settings are refused before any other check, so their message wins over the bin-count
  // mismatches below.
  if (model.auto_interactions || model.auto_cat_interactions || model.ordered_ctr ||
      model.jit_ltso_enabled) {
    throw ValueError(
        "fit_binned cannot reuse cached bins when auto_interactions, auto_cat_interactions, "
        "ordered_ctr, or jit_ltso_enabled are active; use normal fit() for those configs");
  }
  refuse_unsupported(model);
  if (model.num_bins != d.num_bins) {
    throw ValueError("model num_bins (" + std::to_string(model.num_bins) +
                     ") must match VelloxDataset num_bins (" + std::to_string(d.num_bins) + ")");
  }
  if (model.max_cat_bins != d.max_cat_bins) {
    throw ValueError("model max_cat_bins (" + std::to_string(model.max_cat_bins) +
                     ") must match VelloxDataset max_cat_bins (" + std::to_string(d.max_cat_bins) +
                     ")");
  }
  // An empty model cat_features accepts the dataset's flags, which are copied into the trained
  // record below. A non-empty one must equal them element by element, length included.
  if (!model.cat_features.empty() && !same_flags(model.cat_features, d.cat_features)) {
    throw ValueError("model cat_features must match VelloxDataset cat_features");
  }

  const uint64_t n_rows = d.n_rows;
  // The multiclass and init_score checks use the dataset's stored labels, and its evaluation
  // labels when it holds an evaluation set.
  check_multiclass_inputs(model, n_rows, d.y, d.eval_set ? &d.eval_set->eval_y : nullptr);
  const std::optional<std::vector<double>> init_score =
      read_init_score(model, args.get(kBinnedInitScore), "init_score", n_rows, d.y);
  const std::optional<std::vector<double>> sample_weight =
      read_sample_weight(args.get(kBinnedSampleWeight), n_rows);
  // fit_binned takes no eval_init_score, so nullopt is passed in its place.
  check_finite_fit_inputs(model, d.y,
                          d.eval_set ? OptionalValues(d.eval_set->eval_y) : std::nullopt,
                          view(init_score), std::nullopt);

  // The worker count uses the binned feature count, which may differ from n_features_raw.
  const uint64_t threads = fit_worker_count(model, n_rows, d.binned.n_features, n_rounds,
                                            label_class_count(d.y), available_processors());
  std::unique_ptr<WorkerPool> pool = build_pool(threads);

  // The dataset is immutable and borrowed for the whole call: the job reads
  // its labels, raw rows and evaluation rows in place and trains on a copy of
  // its bins, which ends in the model.
  without_gil([&] {
    VelloxModel trained = training_record(model);
    trained.cat_features = d.cat_features;
    BinnedFitInputs in;
    // in.bins is a copy of the dataset's bins, so the model's split settings written into it below
    // do not change the shared dataset.
    in.bins = d.binned;
    in.bins.split_pessimism = model.split_pessimism;
    in.bins.cat_prototype_bins = model.cat_prototype_bins;
    in.bins.cat_audit_strength = model.cat_audit_strength;
    in.bins.split_contrast_penalty = model.split_contrast_penalty;
    in.bins.signal_gate = model.signal_gate;
    in.model = &trained;
    in.y = d.y;
    in.n_rows = n_rows;
    in.sample_weight = view(sample_weight);
    in.init_score = view(init_score);
    // The raw rows stay in the dataset and are read in place, both by the job and by the final
    // guard.
    in.x = d.x;
    in.n_cols = d.n_features_raw;
    in.n_rounds = n_rounds;
    // The evaluation set is passed by pointer into the dataset; the borrow keeps it alive for the
    // whole section.
    in.eval = d.eval_set ? &*d.eval_set : nullptr;
    pool->run([&] {
      run_fit_binned(in);
      // The guard checks predictions on the dataset's raw rows, using their raw width rather than
      // the binned feature count.
      guard_trained_record(trained, d.x, n_rows, d.n_features_raw, view(init_score));
    });
    model = std::move(trained);
    pool.reset();
  });
  return none_result();
}

VELLOX_MODEL_METHOD(1, kFitBinned, fit_binned_body);

}  // namespace

}  // namespace vellox::py
