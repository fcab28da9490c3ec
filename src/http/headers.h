// An ordered list of header fields whose names match without regard to ASCII case.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// The longest name or value one header field may have. The HTTP library keeps field
// offsets in 16 bits and cannot store a longer one; requests and answers with such a
// field are refused (431, 414) rather than built.
inline constexpr std::size_t kMaxHeaderFieldSize = 65533;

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
