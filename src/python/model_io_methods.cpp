// VelloxModel.save_model and the static VelloxModel.load_model: the Python
// side of the saved-model file (io/model_file.h does the work).
//
// Both keep the interpreter lock for the whole call and use no worker
// threads: a model method called from another thread waits for the save to
// finish rather than failing on the borrow.
#include <Python.h>

#include <string>
#include <utility>

#include "io/model_file.h"
#include "python/model_object.h"
#include "python/results.h"

namespace vellox::py {
namespace {

constexpr ParamSpec kPathParams[] = {{"path"}};

constexpr MethodSignature kSaveModel{
    "VelloxModel", "save_model", kPathParams,
    "Write the trained model to `path` as one JSON file, replacing any previous file at once "
    "(a failed save leaves it as it was). A device or FIFO at `path` is written in place."};

constexpr MethodSignature kLoadModel{
    "VelloxModel", "load_model", kPathParams,
    "Read a model written by save_model and return it as a new VelloxModel. Call it on the "
    "class: VelloxModel.load_model(path)."};

PyObject* save_model_body(const VelloxModel& model, const BoundArgs& args) {
  const std::string path = args.take<std::string>(0);
  save_model_file(model, path);
  return none_result();
}

PyObject* load_model_body(const BoundArgs& args) {
  const std::string path = args.take<std::string>(0);
  VelloxModel record = load_model_file(path);
  return new_model_object(model_type(), std::move(record));
}

}  // namespace

VELLOX_MODEL_METHOD(12, kSaveModel, save_model_body);
VELLOX_MODEL_METHOD(13, kLoadModel, load_model_body);

}  // namespace vellox::py
