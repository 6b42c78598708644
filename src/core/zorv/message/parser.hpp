// Parsing the transfer client's management reports: a header line "ZORVMGR 2", a type line
// "Type: <type>", field lines "<key>: <value>" and an end line that is exactly one line feed.
// Lines are split at their first ": "; keys and values lose their white space at both ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/zorv/message/message.hpp"

namespace tolvane::io {
class BufferedReader;
}

namespace tolvane::core::zorv::message {

// Logs and raises (as ZorvTransferError under `operation`) a read failure of the management
// stream other than its end.
[[noreturn]] void raiseReadFailure(std::string_view transferID,
                                   const boost::system::error_code& ec, std::string_view operation);

// Whether the line, trimmed, is the header "ZORVMGR 2".
bool isHeaderLine(std::string_view line);

// The trimmed key and value of a line split at its first ": "; nothing when it has none. The
// views point into line.
std::optional<std::pair<std::string_view, std::string_view>> splitField(std::string_view line);

struct ZorvMessageType {
  std::string type;                  // the trimmed type when the line is a type line
  std::optional<std::string> error;  // otherwise why not
};

// The type of a "Type: <type>" line (line feed included, as read).
ZorvMessageType GetZorvMessageType(std::string_view line);

// Reads field lines up to the end line and returns them; the end of the stream ends them too.
// Any other read failure is logged and raised as a ZorvTransferError. The transfer id is for
// the log only.
boost::asio::awaitable<std::unordered_map<std::string, std::string>> GetZorvMessageFields(
    std::string_view transferID, io::BufferedReader& reader);

// Reads one message after its header line: skips (with a warning each) lines until a type line,
// then reads the fields. The end of the stream before the type line gives the empty message; any
// other read failure is logged and raised as a ZorvTransferError.
boost::asio::awaitable<Message> GetFeedbackMessage(std::string_view transferID,
                                                   io::BufferedReader& reader);

}  // namespace tolvane::core::zorv::message
