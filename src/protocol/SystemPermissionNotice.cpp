/*
 * Converts a SystemPermissionNotice to and from JSON; id, detectedAt and dialogText must be
 * present when reading, while the screenshot may be missing and then stays empty.
 */
#include "protocol/SystemPermissionNotice.hpp"

namespace kestro {

Json SystemPermissionNotice::toJSON() const {
  return JSONObjectWriter()
      .set("id", id)
      .set("detectedAt", detectedAt)
      .set("dialogText", dialogText)
      .set("screenshot", screenshot)
      .take();
}

SystemPermissionNotice SystemPermissionNotice::fromJSON(const JSONReader &in) {
  SystemPermissionNotice notice;
  notice.id = in.required<std::string>("id");
  notice.detectedAt = in.required<std::string>("detectedAt");
  notice.dialogText = in.required<std::string>("dialogText");
  notice.screenshot = in.optional<Artifact>("screenshot");
  return notice;
}

} // namespace kestro
