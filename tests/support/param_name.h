#pragma once
// Names of value-parameterised test rows: the row's `name`, with every character GoogleTest does
// not allow in a test name turned into '_'.

#include <cctype>
#include <string>

namespace qx14::testing {

struct RowName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    std::string name = info.param.name;
    for (char& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
  }
};

}  // namespace qx14::testing
