// A throw-away Linux user for tests that act as another user of the machine:
// made with useradd (its own group, one more supplementary group and a home
// folder of its own) and removed with the object. Needs root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace testing_support {

class TestUser {
 public:
  TestUser();
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  // False when the user could not be made (not root, no useradd).
  bool ok() const { return uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  gid_t extra_gid() const { return extra_gid_; }
  const std::string& name() const { return name_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  std::string name_;
  std::string extra_group_;
  std::filesystem::path home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  gid_t extra_gid_ = 0;
};

}  // namespace testing_support
