// The machine's clipboard: the X clipboard through xclip when a display
// exists (and xclip is installed), else <sysroot>/clipboard.txt. Opening
// takes the machine's clipboard lock, as only one program at a time may
// have the Windows clipboard open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::clipboard {

class Clipboard {
 public:
  Clipboard() = default;
  ~Clipboard();  // closes when open
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // Takes the clipboard lock: 0, or 5 when another program has it open,
  // or another Windows code.
  uint32_t Open();
  bool is_open() const { return fd_ >= 0; }
  // Replaces the clipboard's text (must be open): 0 or a Windows code.
  uint32_t SetText(std::string_view text);
  void Close();

 private:
  int fd_ = -1;
};

// The clipboard's text as the file fallback holds it ("" when none); the
// X clipboard is not read back.
std::string ReadFallbackText();

}  // namespace platform::clipboard
