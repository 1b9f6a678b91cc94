/*
 * Converts the bodies exchanged with the relay to and from JSON objects. Each toJSON chains its
 * fields into a JSONObjectWriter, and each fromJSON returns a braced list of reads from the
 * JSONReader. That list is matched to the members by position, so where neighbours share a type, a
 * swap would compile and exchange their values. A braced list is evaluated from left to right,
 * which makes the first broken key in it the one reported.
 */
#include "protocol/RelayBodies.hpp"

namespace kestro {

Json AgentRegisterResponse::toJSON() const {
  return JSONObjectWriter()
      .set("agentId", agentId)
      .set("agentToken", agentToken)
      .set("code", code)
      .set("expiresAt", expiresAt)
      .take();
}

AgentRegisterResponse AgentRegisterResponse::fromJSON(const JSONReader &in) {
  // Four strings in a row, so nothing but the order ties a key to its member. If code and
  // expiresAt are both missing, the error names code.
  return {in.required<std::string>("agentId"), in.required<std::string>("agentToken"),
          in.required<std::string>("code"), in.required<std::string>("expiresAt")};
}

Json AgentInviteResponse::toJSON() const {
  return JSONObjectWriter().set("code", code).set("expiresAt", expiresAt).take();
}

AgentInviteResponse AgentInviteResponse::fromJSON(const JSONReader &in) {
  return {in.required<std::string>("code"), in.required<std::string>("expiresAt")};
}

Json DeviceRegistration::toJSON() const {
  return JSONObjectWriter()
      .set("token", token)
      .set("platform", platform)
      .set("environment", environment)
      .set("sealedName", sealedName)
      .take();
}

DeviceRegistration DeviceRegistration::fromJSON(const JSONReader &in) {
  // sealedName is required at registration, unlike in PairClaimRequest, where it may be missing.
  return {in.required<std::string>("token"), in.required<Platform>("platform"),
          in.required<PushEnvironment>("environment"), in.required<Sealed>("sealedName")};
}

Json AgentDevicesResponse::Device::toJSON() const {
  return JSONObjectWriter()
      .set("sealedName", sealedName)
      .set("platform", platform)
      .set("lastSeenAt", lastSeenAt)
      .set("clientId", clientId)
      .take();
}

AgentDevicesResponse::Device AgentDevicesResponse::Device::fromJSON(const JSONReader &in) {
  // platform has the type used by DeviceRegistration, so a change to that type affects what both
  // records can read.
  return {in.required<Sealed>("sealedName"), in.required<DeviceRegistration::Platform>("platform"),
          in.required<std::string>("lastSeenAt"), in.optional<std::string>("clientId")};
}

Json AgentDevicesResponse::Client::toJSON() const {
  return JSONObjectWriter()
      .set("id", id)
      .set("sealedName", sealedName)
      .set("addedAt", addedAt)
      .take();
}

AgentDevicesResponse::Client AgentDevicesResponse::Client::fromJSON(const JSONReader &in) {
  // A client without a sealedName is valid and is written back without the key, whereas a Device
  // must have one.
  return {in.required<std::string>("id"), in.optional<Sealed>("sealedName"),
          in.required<std::string>("addedAt")};
}

Json AgentDevicesResponse::toJSON() const {
  return JSONObjectWriter().set("devices", devices).set("clients", clients).take();
}

AgentDevicesResponse AgentDevicesResponse::fromJSON(const JSONReader &in) {
  // One broken element fails the whole response: if the second client lacks addedAt, the error
  // path is clients, index 1, addedAt. An empty list is fine, but leaving out either key is not.
  return {in.required<std::vector<Device>>("devices"), in.required<std::vector<Client>>("clients")};
}

Json ArtifactUploadResponse::toJSON() const {
  return JSONObjectWriter().set("id", id).set("size", size).set("expiresAt", expiresAt).take();
}

ArtifactUploadResponse ArtifactUploadResponse::fromJSON(const JSONReader &in) {
  // The integer codec takes 5 and 5.0 alike; 5.5 or a number beyond the signed 64-bit range fails
  // as data-corrupted.
  return {in.required<std::string>("id"), in.required<std::int64_t>("size"),
          in.required<std::string>("expiresAt")};
}

// Without a title this gives an empty object and not null, because the writer starts from an empty
// object.
Json PreviewCreateRequest::toJSON() const { return JSONObjectWriter().set("title", title).take(); }

PreviewCreateRequest PreviewCreateRequest::fromJSON(const JSONReader &in) {
  // An empty object and a null title both read as no title, but the body itself still has to be an
  // object, or contains() throws.
  return {in.optional<std::string>("title")};
}

Json PreviewCreateResponse::toJSON() const {
  return JSONObjectWriter().set("previewId", previewId).set("expiresAt", expiresAt).take();
}

PreviewCreateResponse PreviewCreateResponse::fromJSON(const JSONReader &in) {
  return {in.required<std::string>("previewId"), in.required<std::string>("expiresAt")};
}

Json PairClaimRequest::toJSON() const {
  return JSONObjectWriter()
      .set("code", code)
      .set("sealedName", sealedName)
      .set("keyEnvelope", keyEnvelope)
      .take();
}

PairClaimRequest PairClaimRequest::fromJSON(const JSONReader &in) {
  // Only code is required. A sealedName or keyEnvelope that is present and not null must still
  // decode as its type; a broken one fails the claim and is not treated as missing.
  return {in.required<std::string>("code"), in.optional<Sealed>("sealedName"),
          in.optional<KeyEnvelope>("keyEnvelope")};
}

Json PairClaimResponse::toJSON() const {
  return JSONObjectWriter()
      .set("pairId", pairId)
      .set("clientToken", clientToken)
      .set("agents", agents)
      .take();
}

PairClaimResponse PairClaimResponse::fromJSON(const JSONReader &in) {
  return {in.required<std::string>("pairId"), in.required<std::string>("clientToken"),
          in.required<std::vector<SealedAgent>>("agents")};
}

Json PairAgentsResponse::toJSON() const { return JSONObjectWriter().set("agent", agent).take(); }

PairAgentsResponse PairAgentsResponse::fromJSON(const JSONReader &in) {
  // A single agent under a singular key, unlike the agents list of PairClaimResponse.
  return {in.required<SealedAgent>("agent")};
}

Json CommandAccepted::toJSON() const {
  return JSONObjectWriter().set("commandId", commandId).set("delivered", delivered).take();
}

CommandAccepted CommandAccepted::fromJSON(const JSONReader &in) {
  // delivered must be a JSON boolean: 1 or "true" fails with type-mismatch, and a missing key is
  // an error, not false.
  return {in.required<std::string>("commandId"), in.required<bool>("delivered")};
}

Json PairClientsResponse::Client::toJSON() const {
  return JSONObjectWriter()
      .set("id", id)
      .set("sealedName", sealedName)
      .set("addedAt", addedAt)
      .set("current", current)
      .take();
}

PairClientsResponse::Client PairClientsResponse::Client::fromJSON(const JSONReader &in) {
  // Not interchangeable with AgentDevicesResponse::Client: that type writes no current, so reading
  // its output here fails with key-not-found.
  return {in.required<std::string>("id"), in.optional<Sealed>("sealedName"),
          in.required<std::string>("addedAt"), in.required<bool>("current")};
}

Json PairClientsResponse::toJSON() const {
  return JSONObjectWriter().set("clients", clients).take();
}

PairClientsResponse PairClientsResponse::fromJSON(const JSONReader &in) {
  return {in.required<std::vector<Client>>("clients")};
}

Json PreviewSessionResponse::toJSON() const {
  return JSONObjectWriter().set("url", url).set("expiresAt", expiresAt).take();
}

PreviewSessionResponse PreviewSessionResponse::fromJSON(const JSONReader &in) {
  // Both stay text as received; code that needs a parsed URL or a point in time has to convert
  // them and handle failure there.
  return {in.required<std::string>("url"), in.required<std::string>("expiresAt")};
}

} // namespace kestro
