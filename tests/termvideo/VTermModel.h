// libvterm, the independent terminal emulator the tests hold the library
// against: an 80 x 25 screen fed with bytes, read back as PC cells.
#pragma once
#include <vterm.h>

#include <cstdint>
#include <string_view>

namespace kurtest {

class VTermModel {
 public:
  explicit VTermModel(bool utf8 = false) : vt_(vterm_new(25, 80)) {
    vterm_set_utf8(vt_, utf8 ? 1 : 0);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~VTermModel() { vterm_free(vt_); }
  VTermModel(const VTermModel&) = delete;
  VTermModel& operator=(const VTermModel&) = delete;

  void Feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  // The character (Unicode; 0 for a cell never written) and the PC
  // attribute of a cell.
  struct Cell {
    uint32_t ch;
    uint8_t attr;
  };
  Cell At(int row, int col) const {
    VTermScreenCell c;
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
    uint8_t attr = static_cast<uint8_t>(PcColour(c.fg, 7) | (PcColour(c.bg, 0) << 4));
    if (c.attrs.bold) attr |= 0x08;
    if (c.attrs.blink) attr |= 0x80;
    return Cell{c.chars[0], attr};
  }
  VTermPos Cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos;
  }

 private:
  static int PcColour(const VTermColor& c, int byDefault) {
    static constexpr int kPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return byDefault;
    if (VTERM_COLOR_IS_INDEXED(&c)) return kPc[c.indexed.idx & 7];
    return -1;
  }

  VTerm* vt_;
  VTermScreen* screen_;
};

}  // namespace kurtest
