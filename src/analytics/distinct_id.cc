#include "analytics/distinct_id.h"

#include <uuid/uuid.h>

#include <random>
#include <string_view>

namespace analytics {

util::Result<std::string> NewUUIDv4() {
  uuid_t id;
  uuid_generate_random(id);
  // The version and variant bits make the text a version-4 UUID; anything else is
  // refused rather than passed on as one.
  if (uuid_type(id) != UUID_TYPE_DCE_RANDOM || uuid_variant(id) != UUID_VARIANT_DCE) {
    return util::NewError("uuid generator returned no version 4 uuid");
  }
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

std::string RandomLetters36() {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  thread_local std::mt19937_64 source{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  std::string id(36, ' ');
  for (char& letter : id) letter = kLetters[pick(source)];
  return id;
}

}  // namespace analytics
