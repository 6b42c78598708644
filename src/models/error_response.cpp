/*
 * Writes the API's error body as one compact JSON object, skipping empty members, so an
 * ErrorResponse with nothing set becomes {}.
 */
#include "models/error_response.hpp"

#include "platform/json/writer.hpp"

namespace tolvane::models {

std::string ErrorResponse::MarshalBinary() const {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  if (!Code.empty()) w.key("code").string(Code);
  if (!Description.empty()) w.key("description").string(Description);
  if (!Message.empty()) w.key("message").string(Message);
  w.endObject();
  return out;
}

}  // namespace tolvane::models
