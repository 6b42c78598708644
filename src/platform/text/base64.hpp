// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4): the tags handed to the
// transfer client and the data of upload slices.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::text {

std::string base64Encode(std::string_view bytes);

// The decoded bytes, or nothing when the text is not padded standard Base64. Line ends ("\r",
// "\n") anywhere are skipped, as in MIME bodies; every other byte outside the alphabet, padding
// anywhere but at the end of the last quantum, a missing last quantum's padding and text after
// the padding fail, with the complaint "illegal base64 data at input byte N" (N counts from 0 in
// the text as given) when one is asked for. Unused bits of the last quantum are ignored.
std::optional<std::string> base64Decode(std::string_view text, std::string* complaint = nullptr);

// The same into `out`, whose storage is reused (a loop of slices allocates once); false, with
// `out` unspecified, where base64Decode gives nothing.
bool base64DecodeInto(std::string_view text, std::string& out, std::string* complaint = nullptr);

}  // namespace tolvane::text
