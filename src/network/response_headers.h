// Response header lines as they arrive from a server: how much of them a
// request accepts, and the facts the fallback client reads from them, found
// by a plain scan (no regular expression runs over what a server sent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace network {

// The longest header line a request accepts, line end included.
inline constexpr size_t kMaxHeaderLine = 16u * 1024;
// The most header text a request accepts, over every response it follows.
inline constexpr size_t kMaxHeaderBlock = 64u * 1024;

// True when a line of `line_size` bytes may join `block_size` bytes already
// received: the line and the block stay within their limits. A request ends
// (as a write error) at the first line that does not fit.
bool HeaderLineFits(size_t block_size, size_t line_size);

// What the fallback client reads from the raw header text.
struct HeaderFacts {
  std::optional<std::string> charset;      // first "charset=" value
  std::optional<uint64_t> content_length;  // first "Content-Length: " digits
};

// Scans `headers` as the patterns "charset={[A-Za-z0-9\-_]+}" and
// "Content-Length: {[0-9]+}" would, without regard to case: the first place
// where the name is followed by at least one allowed character gives the
// longest run of them. A length too large for 64 bits is left unknown.
HeaderFacts ScanHeaderFacts(std::string_view headers);

}  // namespace network
