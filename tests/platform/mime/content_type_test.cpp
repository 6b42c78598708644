/*
 * Checks two ways of finding a content type: from the extension of a name, and from the leading
 * bytes of the content. The extension lookup may find nothing, so its result is an optional;
 * detection gives a type for each input tried here, the empty one included. The first three tests
 * walk tables and print the failing name or head, and the last one pins where the inspected bytes
 * end.
 */
#include "platform/mime/content_type.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::mime {
namespace {

using namespace std::string_literals;

TEST(TypeByExtension, KnowsCommonTypes) {
  struct Case {
    const char* name;
    const char* type;
  };
  // Case is ignored, and the text after the last dot of the last path segment decides:
  // "archive.tar.gz" goes by "gz", and "dir.m3u8/x.Ts" gives video/mp2t, not the playlist type.
  for (const Case& c : {
           Case{"index.m3u8", "application/vnd.apple.mpegurl"},
           Case{"segment00001.ts", "video/mp2t"},
           Case{"api.yaml", "application/yaml"},
           Case{"content/redoc-standalone.js", "text/javascript; charset=utf-8"},
           Case{"index.html", "text/html; charset=utf-8"},
           Case{"a.json", "application/json"},
           Case{"a.css", "text/css; charset=utf-8"},
           Case{"a.png", "image/png"},
           Case{"a.svg", "image/svg+xml"},
           Case{"notes.txt", "text/plain; charset=utf-8"},
           Case{"movie.mp4", "video/mp4"},
           Case{"LOUD.PNG", "image/png"},
           Case{"archive.tar.gz", "application/gzip"},
           Case{"dir.m3u8/x.Ts", "video/mp2t"},
       }) {
    auto type = typeByExtension(c.name);
    ASSERT_TRUE(type.has_value()) << c.name;
    EXPECT_EQ(*type, c.type) << c.name;
  }
}

TEST(TypeByExtension, UnknownOrMissingExtension) {
  // "dir.png/file" has its dot in the directory part, and "a." has nothing after the dot; neither
  // counts as an extension.
  for (const char* name : {"README", "a.unknownext", "dir.png/file", "a.", ".", ""}) {
    EXPECT_FALSE(typeByExtension(name).has_value()) << name;
  }
}

TEST(DetectContentType, Signatures) {
  struct Case {
    // Holds its own length, because several heads contain zero bytes. Their literals need the s
    // suffix: built from a plain pointer, "GIF89a\x01\0" would lose its last byte.
    std::string head;
    const char* type;
  };
  for (const Case& c : {
           // The mp4 row splits its literal after "\x18" because a hex escape takes in every hex
           // digit that follows, and the "f" of "ftyp" is one.
           Case{"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
           Case{"  \n<html lang=en>", "text/html; charset=utf-8"},
           Case{"<p>hi</p>", "text/html; charset=utf-8"},
           Case{"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
           Case{"%PDF-1.7\n", "application/pdf"},
           Case{"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
           Case{"GIF89a\x01\0"s, "image/gif"},
           Case{"\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
           Case{"PK\x03\x04\x14\0\0\0"s, "application/zip"},
           Case{"\x1f\x8b\x08\0\0\0\0\0"s, "application/gzip"},
           Case{"\0\0\0\x18"
                "ftypmp42\0\0\0\0mp42isom"s,
                "video/mp4"},
           Case{"#EXTM3U\n#EXT-X-VERSION:3\n", "text/plain; charset=utf-8"},
           Case{"", "text/plain; charset=utf-8"},
           Case{"\xef\xbb\xbfhello", "text/plain; charset=utf-8"},
           Case{"text with a \x01 control byte", "application/octet-stream"},
           Case{"\0\1\2\3"s, "application/octet-stream"},
           // A word that only begins like a tag is not HTML.
           Case{"<bread>", "text/plain; charset=utf-8"},
       }) {
    EXPECT_EQ(detectContentType(c.head), c.type) << c.head;
  }
}

TEST(DetectContentType, LooksAtTheFirst512BytesOnly) {
  // The zero byte first sits at index kSniffLength, just past the inspected part, and the text
  // stays text. Moved to the last index inside it, the same byte makes the content binary.
  std::string head(kSniffLength, 'a');
  EXPECT_EQ(detectContentType(head + std::string(1, '\0')), "text/plain; charset=utf-8");
  head.back() = '\0';
  EXPECT_EQ(detectContentType(head), "application/octet-stream");
}

}  // namespace
}  // namespace tolvane::mime
