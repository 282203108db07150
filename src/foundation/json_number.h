// Reading a JSON number into an integer field. The JSON library converts a
// float with a plain cast, which is undefined when the float lies outside
// the integer's range; outside input must not reach that.
#pragma once

#include <limits>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

// `value` as T, as value.get<T>() converts it (integers keep their low bits,
// floats lose their fraction), except that a float outside T's range, or not
// a number at all (NaN), throws json::type_error 302 as a wrong type does.
template <typename T>
T JsonNumberAs(const nlohmann::json& value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (value.is_number_float()) {
    double d = value.get<double>();
    // One past each end of T's range, as near as a double comes.
    const double below = static_cast<double>(std::numeric_limits<T>::min()) - 1.0;
    const double above = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
    if (!(d > below && d < above)) {
      throw nlohmann::json::type_error::create(302, "number " + value.dump() + " is out of the field's range", &value);
    }
  }
  return value.get<T>();
}
