#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace torvane::testing_support {

// Names the cases of a parameterised test after the `name` field of its case table. Without it,
// GoogleTest numbers the cases and lists each with its parameter's raw bytes, pointers included,
// so the names CTest discovers would change from one build to the next. Letters, digits and '_'
// pass; any other character becomes '_', since GoogleTest refuses it in a name.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    std::string name{std::string_view{info.param.name}};
    for (char& c : name) {
      const bool kept =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!kept) c = '_';
    }
    return name;
  }
};

}  // namespace torvane::testing_support
