/*
 * Describes the notice's four fields to Boost.Describe and passes hashing, writing and reading on
 * to the RecordFields helpers, adding no check on the texts or on the optional screenshot.
 */
#include "protocol/records/SystemPermissionNotice.hpp"

#include "protocol/codec/RecordFields.hpp"

namespace kestro {

BOOST_DESCRIBE_STRUCT(SystemPermissionNotice, (), (id, detectedAt, dialogText, screenshot))

std::size_t SystemPermissionNotice::hashValue() const { return RecordFields::hash(*this); }

Json SystemPermissionNotice::toJSON() const { return RecordFields::toJSON(*this); }

void SystemPermissionNotice::writeJSON(JSONTextWriter &out) const {
  RecordFields::write(*this, out);
}

SystemPermissionNotice SystemPermissionNotice::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<SystemPermissionNotice>(in);
}

} // namespace kestro
