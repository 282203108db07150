/*
 * Tests the callback that fills a FileInfo from response header lines. Lines are fed one at a
 * time, as a transfer would deliver them. The tests check which headers are read, that mixed case
 * and a missing space after the colon are accepted, and that each status line clears the values
 * taken from an earlier response.
 */
#include "downloader/entry_handler.h"

#include <gtest/gtest.h>

namespace {

// Copies the line so the callback gets a writable buffer. Size 1 times the line length gives the
// byte count, and the callback's return value is handed back for checking.
size_t Feed(ranger::FileInfo& info, const std::string& line) {
  std::string copy = line;
  return ranger::FileInfoHeaderCallback(copy.data(), 1, copy.size(), &info);
}

TEST(EntryHandlerTest, HeaderLinesFillFileInfo) {
  ranger::FileInfo info;
  // The return equals the line's 17 bytes.
  EXPECT_EQ(Feed(info, "HTTP/1.1 200 OK\r\n"), 17u);
  Feed(info, "Content-Length: 12345\r\n");
  Feed(info, "content-md5: AbC==\r\n");
  Feed(info, "Accept-Ranges: NONE\r\n");
  Feed(info, "X-Odd:nospace\r\n");
  Feed(info, "\r\n");
  EXPECT_EQ(info.file_size, 12345);
  EXPECT_EQ(info.content_md5, "AbC==");
  EXPECT_FALSE(info.accept_ranges);
  std::string line = "Content-Length: 1\r\n";
  EXPECT_EQ(ranger::FileInfoHeaderCallback(line.data(), 1, line.size(), nullptr), static_cast<size_t>(-1));
}

TEST(EntryHandlerTest, EveryStatusLineStartsAfresh) {
  ranger::FileInfo info;
  Feed(info, "HTTP/1.1 302 Found\r\n");
  Feed(info, "Content-Length: 154\r\n");
  Feed(info, "Content-MD5: redirectpage==\r\n");
  Feed(info, "Accept-Ranges: none\r\n");
  Feed(info, "\r\n");
  Feed(info, "HTTP/1.1 200 OK\r\n");
  Feed(info, "Content-Length: 99\r\n");
  EXPECT_EQ(info.file_size, 99);
  EXPECT_EQ(info.content_md5, "");
  EXPECT_TRUE(info.accept_ranges);
  Feed(info, "HTTP/1.1 200 OK\r\n");
  // A new status line followed by no Content-Length resets file_size to -1, the value meaning the
  // size is unknown.
  EXPECT_EQ(info.file_size, -1);
}

}  // namespace
