/*
 * Converts a failure diagnosis to and from a JSON object in which kind must be present, while
 * folder and resetsAt may be missing or null.
 */
#include "protocol/FailureDiagnosis.hpp"

namespace kestro {

Json FailureDiagnosis::toJSON() const {
  return JSONObjectWriter()
      .set("kind", kind)
      .set("folder", folder)
      .set("resetsAt", resetsAt)
      .take();
}

FailureDiagnosis FailureDiagnosis::fromJSON(const JSONReader &in) {
  FailureDiagnosis diagnosis;
  diagnosis.kind = in.required<Kind>("kind");
  diagnosis.folder = in.optional<Folder>("folder");
  diagnosis.resetsAt = in.optional<std::string>("resetsAt");
  return diagnosis;
}

} // namespace kestro
