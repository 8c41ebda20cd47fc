/*
 * Collects method entries during static initialisation and turns them, on the first finish call,
 * into one sorted array that ends with an empty entry. Later add calls throw, and repeated finish
 * calls return that same array.
 */
#include "python/method_table.h"

#include <algorithm>

#include "util/errors.h"

namespace vellox::py {

void MethodTable::add(MethodEntry entry) {
  if (finished_) throw InternalError(std::string("method '") + entry.def.ml_name + "' added too late");
  entries_.push_back(std::move(entry));
  MethodEntry& stored = entries_.back();
  // Points the def at the stored copy of doc, whose address stays fixed because entries_ is a
  // deque that only grows at the back.
  stored.def.ml_doc = stored.doc.c_str();
}

PyMethodDef* MethodTable::finish() {
  if (!finished_) {
    std::vector<const MethodEntry*> order;
    for (const MethodEntry& e : entries_) order.push_back(&e);
    std::stable_sort(order.begin(), order.end(),
                     [](const MethodEntry* a, const MethodEntry* b) { return a->position < b->position; });
    // After the stable sort, equal positions sit next to each other, so two entries at position 3
    // are caught here and rejected.
    for (size_t i = 1; i < order.size(); ++i)
      if (order[i]->position == order[i - 1]->position)
        throw InternalError(std::string("methods '") + order[i - 1]->def.ml_name + "' and '" +
                            order[i]->def.ml_name + "' registered at one position");
    for (const MethodEntry* e : order) defs_.push_back(e->def);
    defs_.push_back({nullptr, nullptr, 0, nullptr});
    finished_ = true;
  }
  return defs_.data();
}

MethodTable& module_function_table() {
  static MethodTable* table = new MethodTable;  // used by every execution of the module
  return *table;
}

}  // namespace vellox::py
