// The parameter map of one analytics event: name to UTF-8 text, ordered
// byte-wise by name.
#pragma once

#include <map>
#include <string>

using ParamMap = std::map<std::string, std::string>;
