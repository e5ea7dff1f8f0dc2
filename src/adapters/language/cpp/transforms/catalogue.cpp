/*
 * Keeps one const instance of each rule in a function-local static: the first call builds them,
 * C++ guards concurrent first calls, and later calls return a reference to the same vector.
 */
#include "adapters/language/cpp/transforms/catalogue.hpp"

namespace quorvane::adapters::cpp::transforms {

const std::vector<std::shared_ptr<const Transform>>& ALL() {
  static const std::vector<std::shared_ptr<const Transform>> all = {
      std::make_shared<const ReserveBeforePushback>(), std::make_shared<const ReserveString>(),
      std::make_shared<const ReserveUnorderedMap>(),   std::make_shared<const MapToUnorderedMap>(),
      std::make_shared<const ListToVector>(),          std::make_shared<const FuseMapLookup>(),
      std::make_shared<const PassByConstRef>()};
  return all;
}

}  // namespace quorvane::adapters::cpp::transforms
