/*
 * Connects FailureDiagnosis to the shared RecordFields templates for hashing, JSON and text
 * output.
 */
#include "protocol/records/FailureDiagnosis.hpp"

#include "protocol/codec/RecordFields.hpp"

namespace kestro {

// A new field has to be added to this list as well, or reflection over the struct misses it.
BOOST_DESCRIBE_STRUCT(FailureDiagnosis, (), (kind, folder, resetsAt))

std::size_t FailureDiagnosis::hashValue() const { return RecordFields::hash(*this); }

Json FailureDiagnosis::toJSON() const { return RecordFields::toJSON(*this); }

void FailureDiagnosis::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

FailureDiagnosis FailureDiagnosis::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<FailureDiagnosis>(in);
}

} // namespace kestro
