#pragma once

// A process table the test writes: the processes listed, and the ports each one listens on
// (none unless given).

#include <cstdint>
#include <map>
#include <vector>

#include "connectors/dsh/DshWebLocator.hpp"

namespace kestro::testing {

class FakeDshProcessListing : public dsh::DshProcessListing {
public:
  std::vector<dsh::DshProcessInfo> processes() const override { return list; }
  std::vector<std::int64_t> listeningPorts(std::int32_t pid) const override {
    auto found = ports.find(pid);
    return found == ports.end() ? std::vector<std::int64_t>{} : found->second;
  }
  std::vector<dsh::DshProcessInfo> list;
  std::map<std::int32_t, std::vector<std::int64_t>> ports;
};

} // namespace kestro::testing
