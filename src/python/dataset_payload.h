// What a VelloxDataset object holds: the training bins built once at
// construction and the evaluation rows. Empty until the dataset constructor
// is built; the object layout, type and borrow rules do not depend on it.
#pragma once

namespace vellox::py {

struct DatasetPayload {};

}  // namespace vellox::py
