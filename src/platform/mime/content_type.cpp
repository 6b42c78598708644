/*
 * Finds a media type in two independent ways: typeByExtension looks up a file name's last
 * extension in a sorted compile-time table, and detectContentType judges the leading bytes. The
 * sniffer is an ordered chain in which the first match wins: byte order marks, markup after
 * leading whitespace, fixed signatures, the RIFF and ftyp containers, and last a scan for bytes
 * that mark binary data. Both return views of string literals, so a result outlives the input it
 * was derived from.
 */
#include "platform/mime/content_type.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace tolvane::mime {

using namespace std::string_view_literals;

namespace {

// Sorted by extension for binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 52> kTypes = {{
    {".aac", "audio/aac"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m3u", "audio/x-mpegurl"},
    {".m3u8", "application/vnd.apple.mpegurl"},
    {".m4a", "audio/mp4"},
    {".m4s", "video/iso.segment"},
    {".m4v", "video/mp4"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpd", "application/dash+xml"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ts", "video/mp2t"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
}};

// The binary search needs this order, so an entry put in the wrong place stops the build instead
// of making extensions unfindable. Plain byte order applies: ".m3u" comes before ".m3u8", and
// ".mp4" before ".mpd" because digits sort before letters.
static_assert(std::is_sorted(kTypes.begin(), kTypes.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

// Spelled out instead of using std::isspace, which depends on the locale and also accepts 0x0B, a
// byte that isBinaryByte counts as binary.
bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the end of s, so a text shorter than the prefix compares unequal and nothing
  // is read out of bounds.
  return s.substr(0, prefix.size()) == prefix;
}

// A tag name that opens an HTML document, matched case-insensitively and followed by a space
// or ">" (so "<br" does not match "<bread").
bool htmlTag(std::string_view s, std::string_view tag) {
  // The byte after the tag has to exist too: a text ending right after "<html" is no match, and
  // s[tag.size()] below stays in range.
  if (s.size() <= tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Only the input is folded to upper case, so the tags passed in must already be upper case.
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  char next = s[tag.size()];
  return next == ' ' || next == '>';
}

// ISO base media (MP4, M4A, ...): a leading "ftyp" box whose brands include "mp4".
bool isMp4(std::string_view s) {
  // Twelve bytes are the smallest useful box: four of size, four of "ftyp" and four of major
  // brand.
  if (s.size() < 12 || s.substr(4, 4) != "ftyp") return false;
  // The size is big-endian and counts the whole box, header included: 00 00 00 18 gives 24. The
  // casts keep bytes from 0x80 up from being sign-extended.
  std::size_t boxSize = (static_cast<unsigned char>(s[0]) << 24) |
                        (static_cast<unsigned char>(s[1]) << 16) |
                        (static_cast<unsigned char>(s[2]) << 8) | static_cast<unsigned char>(s[3]);
  // Brands are four bytes each, hence the multiple of 4. A box that runs past the bytes at hand is
  // refused, which keeps the loop inside s.
  if (boxSize % 4 != 0 || boxSize < 12 || boxSize > s.size()) return false;
  // For a box of 24 bytes this visits 8, 16 and 20 and skips 12. Three characters are compared, so
  // "mp41" and "mp42" both count.
  for (std::size_t at = 8; at + 3 <= boxSize; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (s.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out because they occur in
// text. Bytes from 0x20 up pass as well, so UTF-8 sequences are not taken for binary.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::optional<std::string_view> typeByExtension(std::string_view fileName) {
  auto slash = fileName.rfind('/');
  // Directories go first, so that a dot in one of them is not taken for an extension:
  // "v1.2/readme" has none.
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Starts at the last dot and keeps it, as the table's keys do: "a.tar.gz" gives ".gz". The copy
  // is needed because the view's characters cannot be lower-cased in place.
  std::string ext(fileName.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it =
      std::lower_bound(kTypes.begin(), kTypes.end(), ext,
                       [](const auto& entry, const std::string& e) { return entry.first < e; });
  // lower_bound returns the first entry not less than ext, which may be another extension: ".jp"
  // lands on ".jpeg". Only equality makes it a hit.
  if (it == kTypes.end() || it->first != ext) return std::nullopt;
  return it->second;
}

std::string_view detectContentType(std::string_view head) {
  // Every later check works on this clipped view. A shorter or empty head is fine, since substr
  // clamps.
  head = head.substr(0, kSniffLength);

  // Byte order marks say text outright.
  if (startsWith(head, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  // UTF-16 text made of ASCII characters is half zero bytes, so without these early returns the
  // scan at the end would call it binary.
  if (startsWith(head, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (startsWith(head, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  // Whitespace is skipped for the markup checks alone. The signatures below are compared with
  // head, because they must start at the very first byte.
  std::string_view text = head;
  while (!text.empty() && isWhitespace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  static constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                                 "<HTML",
                                                                 "<HEAD",
                                                                 "<SCRIPT",
                                                                 "<IFRAME",
                                                                 "<H1",
                                                                 "<DIV",
                                                                 "<FONT",
                                                                 "<TABLE",
                                                                 "<A",
                                                                 "<STYLE",
                                                                 "<TITLE",
                                                                 "<B",
                                                                 "<BODY",
                                                                 "<BR",
                                                                 "<P",
                                                                 "<!--"};
  for (auto tag : kHtmlTags) {
    if (htmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  // Unlike the HTML tags, this is compared case-sensitively and without a look at the byte that
  // follows.
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";

  // The sv suffix carries the literal's length, so the zero byte in "OggS\x00" is part of the
  // signature; a view built from a plain char pointer would end before it.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kSignatures = {{
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\r\n\x1A\n"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"BM"sv, "image/bmp"},
      {"PK\x03\x04"sv, "application/zip"},
      {"\x1F\x8B\x08"sv, "application/gzip"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"OggS\x00"sv, "application/ogg"},
      {"ID3"sv, "audio/mpeg"},
  }};
  for (const auto& [magic, type] : kSignatures) {
    if (startsWith(head, magic)) return type;
  }
  // Bytes 4 to 7 hold the RIFF length and vary from file to file, so a fixed prefix cannot
  // describe this format. The minimum of 14 is offset 8 plus the six characters compared.
  if (head.size() >= 14 && head.substr(0, 4) == "RIFF" && head.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  if (isMp4(head)) return "video/mp4";

  // One binary byte is enough to decide. An empty head has none and so ends up as plain text.
  for (unsigned char c : head) {
    if (isBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tolvane::mime
