// A number of requests that one task (one package's download, over all its
// tries, slices and its fallback) may send without getting anywhere. Every
// request a budgeted libcurl handle sends takes one, each redirect hop too;
// a transfer that did its job gives its requests back, so only requests
// that brought nothing use the budget up. Shared by the task's handles on
// any thread.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>

namespace platform {

class RequestBudget {
 public:
  explicit RequestBudget(int64_t requests) : left_(requests) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Takes one request; false when none is left (spent() is true from then on).
  bool Take();
  // Gives back the requests of the transfer `handle` has just finished (the
  // first and one per redirect followed): it did its job.
  void GiveBack(CURL* handle);
  // A request was refused for want of budget.
  bool spent() const { return spent_; }
  // Requests sent so far, given back or not.
  int64_t sent() const { return sent_; }

 private:
  std::atomic<int64_t> left_;
  std::atomic<int64_t> sent_{0};
  std::atomic<bool> spent_{false};
};

// Makes every request of `handle` take one from `budget` before it is sent
// (null: no budget); one that finds none left is not sent, and the transfer
// ends with CURLE_ABORTED_BY_CALLBACK. Set again after curl_easy_reset.
void AttachRequestBudget(CURL* handle, RequestBudget* budget);

}  // namespace platform
