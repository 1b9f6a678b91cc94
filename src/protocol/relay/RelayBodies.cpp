#include "protocol/relay/RelayBodies.hpp"

#include "protocol/codec/RecordFields.hpp"

namespace kestro {

BOOST_DESCRIBE_STRUCT(AgentRegisterResponse, (), (agentId, agentToken, code, expiresAt))

std::size_t AgentRegisterResponse::hashValue() const { return RecordFields::hash(*this); }

Json AgentRegisterResponse::toJSON() const { return RecordFields::toJSON(*this); }

AgentRegisterResponse AgentRegisterResponse::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<AgentRegisterResponse>(in);
}

BOOST_DESCRIBE_STRUCT(AgentInviteResponse, (), (code, expiresAt))

std::size_t AgentInviteResponse::hashValue() const { return RecordFields::hash(*this); }

Json AgentInviteResponse::toJSON() const { return RecordFields::toJSON(*this); }

AgentInviteResponse AgentInviteResponse::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<AgentInviteResponse>(in);
}

BOOST_DESCRIBE_STRUCT(DeviceRegistration, (), (token, platform, environment, sealedName))

std::size_t DeviceRegistration::hashValue() const { return RecordFields::hash(*this); }

Json DeviceRegistration::toJSON() const { return RecordFields::toJSON(*this); }

DeviceRegistration DeviceRegistration::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<DeviceRegistration>(in);
}

BOOST_DESCRIBE_STRUCT(AgentDevicesResponse::Device, (),
                      (sealedName, platform, lastSeenAt, clientId))

std::size_t AgentDevicesResponse::Device::hashValue() const { return RecordFields::hash(*this); }

Json AgentDevicesResponse::Device::toJSON() const { return RecordFields::toJSON(*this); }

AgentDevicesResponse::Device AgentDevicesResponse::Device::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<AgentDevicesResponse::Device>(in);
}

BOOST_DESCRIBE_STRUCT(AgentDevicesResponse::Client, (), (id, sealedName, addedAt))

std::size_t AgentDevicesResponse::Client::hashValue() const { return RecordFields::hash(*this); }

Json AgentDevicesResponse::Client::toJSON() const { return RecordFields::toJSON(*this); }

AgentDevicesResponse::Client AgentDevicesResponse::Client::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<AgentDevicesResponse::Client>(in);
}

BOOST_DESCRIBE_STRUCT(AgentDevicesResponse, (), (devices, clients))

std::size_t AgentDevicesResponse::hashValue() const { return RecordFields::hash(*this); }

Json AgentDevicesResponse::toJSON() const { return RecordFields::toJSON(*this); }

AgentDevicesResponse AgentDevicesResponse::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<AgentDevicesResponse>(in);
}

BOOST_DESCRIBE_STRUCT(ArtifactUploadResponse, (), (id, size, expiresAt))

std::size_t ArtifactUploadResponse::hashValue() const { return RecordFields::hash(*this); }

Json ArtifactUploadResponse::toJSON() const { return RecordFields::toJSON(*this); }

ArtifactUploadResponse ArtifactUploadResponse::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<ArtifactUploadResponse>(in);
}

BOOST_DESCRIBE_STRUCT(PreviewCreateRequest, (), (title))

std::size_t PreviewCreateRequest::hashValue() const { return RecordFields::hash(*this); }

Json PreviewCreateRequest::toJSON() const { return RecordFields::toJSON(*this); }

PreviewCreateRequest PreviewCreateRequest::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<PreviewCreateRequest>(in);
}

BOOST_DESCRIBE_STRUCT(PreviewCreateResponse, (), (previewId, expiresAt))

std::size_t PreviewCreateResponse::hashValue() const { return RecordFields::hash(*this); }

Json PreviewCreateResponse::toJSON() const { return RecordFields::toJSON(*this); }

PreviewCreateResponse PreviewCreateResponse::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<PreviewCreateResponse>(in);
}

BOOST_DESCRIBE_STRUCT(PairClaimRequest, (), (code, sealedName, keyEnvelope))

std::size_t PairClaimRequest::hashValue() const { return RecordFields::hash(*this); }

Json PairClaimRequest::toJSON() const { return RecordFields::toJSON(*this); }

PairClaimRequest PairClaimRequest::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<PairClaimRequest>(in);
}

BOOST_DESCRIBE_STRUCT(PairClaimResponse, (), (pairId, clientToken, agents))

std::size_t PairClaimResponse::hashValue() const { return RecordFields::hash(*this); }

Json PairClaimResponse::toJSON() const { return RecordFields::toJSON(*this); }

PairClaimResponse PairClaimResponse::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<PairClaimResponse>(in);
}

BOOST_DESCRIBE_STRUCT(PairAgentsResponse, (), (agent))

std::size_t PairAgentsResponse::hashValue() const { return RecordFields::hash(*this); }

Json PairAgentsResponse::toJSON() const { return RecordFields::toJSON(*this); }

PairAgentsResponse PairAgentsResponse::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<PairAgentsResponse>(in);
}

BOOST_DESCRIBE_STRUCT(CommandAccepted, (), (commandId, delivered))

std::size_t CommandAccepted::hashValue() const { return RecordFields::hash(*this); }

Json CommandAccepted::toJSON() const { return RecordFields::toJSON(*this); }

CommandAccepted CommandAccepted::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<CommandAccepted>(in);
}

BOOST_DESCRIBE_STRUCT(PairClientsResponse::Client, (), (id, sealedName, addedAt, current))

std::size_t PairClientsResponse::Client::hashValue() const { return RecordFields::hash(*this); }

Json PairClientsResponse::Client::toJSON() const { return RecordFields::toJSON(*this); }

PairClientsResponse::Client PairClientsResponse::Client::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<PairClientsResponse::Client>(in);
}

BOOST_DESCRIBE_STRUCT(PairClientsResponse, (), (clients))

std::size_t PairClientsResponse::hashValue() const { return RecordFields::hash(*this); }

Json PairClientsResponse::toJSON() const { return RecordFields::toJSON(*this); }

PairClientsResponse PairClientsResponse::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<PairClientsResponse>(in);
}

BOOST_DESCRIBE_STRUCT(PreviewSessionResponse, (), (url, expiresAt))

std::size_t PreviewSessionResponse::hashValue() const { return RecordFields::hash(*this); }

Json PreviewSessionResponse::toJSON() const { return RecordFields::toJSON(*this); }

PreviewSessionResponse PreviewSessionResponse::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<PreviewSessionResponse>(in);
}

} // namespace kestro
