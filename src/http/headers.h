// An ordered list of header fields whose names match without regard to ASCII case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every field of this name by one.
  void Set(std::string_view name, std::string_view value);
  // Adds a field, keeping those of the same name.
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  // The first field of this name.
  std::optional<std::string_view> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  void Clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace http
