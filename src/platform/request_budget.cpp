#include "platform/request_budget.h"

namespace platform {
namespace {

// libcurl calls it before each request it sends on the handle, a followed
// redirect's included.
int TakeBeforeRequest(void* budget, char*, char*, int, int) {
  return static_cast<RequestBudget*>(budget)->Take() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace

bool RequestBudget::Take() {
  if (left_.fetch_sub(1) <= 0) {
    left_.fetch_add(1);
    spent_ = true;
    return false;
  }
  ++sent_;
  return true;
}

void RequestBudget::GiveBack(CURL* handle) {
  long redirects = 0;
  if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK || redirects < 0) redirects = 0;
  left_.fetch_add(1 + redirects);
}

void AttachRequestBudget(CURL* handle, RequestBudget* budget) {
  if (budget == nullptr) return;
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &TakeBeforeRequest);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, budget);
}

}  // namespace platform
