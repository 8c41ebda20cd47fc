// What a VelloxDataset object holds: the training bins built once at
// construction, the raw rows and labels, and the evaluation rows. The payload
// itself is plain C++ (model/dataset.h) so that it can be built and tested
// without the interpreter; the Python object only wraps it.
#pragma once

#include "model/dataset.h"

namespace vellox::py {

using DatasetPayload = ::vellox::DatasetPayload;

}  // namespace vellox::py
