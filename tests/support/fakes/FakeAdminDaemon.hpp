#pragma once

// A scripted daemon behind an AdminSender: every request is recorded; `reply` answers it at once
// (or, returning nothing, leaves it waiting until the test answers or fails it by index).

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "async/OneShot.hpp"
#include "host_kit/desktop/common/AdminSender.hpp"

namespace kestro::testing {

class FakeAdminDaemon {
public:
  struct Call {
    AdminRequest request;
    Duration timeout{};
    OneShot<AdminResponse> answer;
  };

  // The answer to a request; nothing leaves it waiting.
  std::function<std::optional<AdminResponse>(const AdminRequest &)> reply =
      [](const AdminRequest &) { return std::optional(AdminResponse::success()); };

  AdminSender sender() {
    auto calls = calls_;
    auto self = this;
    return [self, calls](AdminRequest request, Duration timeout) -> Awaitable<AdminResponse> {
      Call call{request, timeout, OneShot<AdminResponse>()};
      auto answer = call.answer;
      calls->push_back(call);
      if (auto immediate = self->reply(request)) {
        answer.resume(*immediate);
      }
      co_return co_await answer.value();
    };
  }

  const std::vector<Call> &calls() const { return *calls_; }
  std::size_t count(std::string_view caseName) const {
    std::size_t n = 0;
    for (const auto &call : *calls_) {
      n += call.request.caseName() == caseName ? 1 : 0;
    }
    return n;
  }
  void answer(std::size_t index, AdminResponse response) {
    (*calls_)[index].answer.resume(std::move(response));
  }
  template <typename E> void fail(std::size_t index, E error) {
    (*calls_)[index].answer.resumeThrowing(std::make_exception_ptr(std::move(error)));
  }

private:
  std::shared_ptr<std::vector<Call>> calls_ = std::make_shared<std::vector<Call>>();
};

} // namespace kestro::testing
