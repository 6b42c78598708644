/*
 * Turns result and error records into compact JSON for clients, or into a braced log line,
 * building each JSON object in a local string through a json::Writer.
 */
#include "models/api_response.hpp"

#include "platform/text/textform.hpp"

namespace tolvane::models {

std::string APIResponse::toJson() const {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("http_status_code").integer(HTTPStatusCode);
  w.key("message_code").string(MessageCode);
  w.key("message_type").string(MessageType);
  // The key goes out first and Message then writes its own value to the same writer, so nothing
  // may come between the two calls.
  w.key("message");
  Message.writeTo(w);
  w.endObject();
  return out;
}

std::string APIResponse::toText() const {
  return text::record({std::to_string(HTTPStatusCode), MessageCode, MessageType, Message.text});
}

std::string TransferResponse::toJson() const {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("message_code").string(MessageCode);
  w.key("message_type").string(MessageType);
  w.key("message");
  Message.writeTo(w);
  w.key("description").string(Description);
  w.endObject();
  return out;
}

}  // namespace tolvane::models
