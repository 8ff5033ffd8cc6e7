// The server's status screen: a title box and a table of 17 rows, one per
// node, showing who is registered, in which area, and how many packets wait
// for them. Page 1 shows nodes 0 to 16 at screen lines 7 to 23, page 2
// nodes 17 to 33 on the same lines. Rows are drawn by several threads; each
// drawing is one write, so rows never interleave.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace ombrel {

class StatusScreen {
 public:
  // `out` receives the screen's bytes in code page 437.
  explicit StatusScreen(std::function<void(std::string_view)> out) : out_(std::move(out)) {}

  // Clears the terminal, draws the box, the heading and the empty table of
  // the page (1 or 2), with every row "Waiting for User".
  void Paint(int page);
  // The row of a registered user, when its node belongs to the page shown.
  void DrawUser(uint32_t node, std::string_view name, std::string_view area, uint32_t queued);
  // The row of a user that has gone: node, "Waiting for User", "None", 00.
  void BlankUser(uint32_t node);
  int page() const { return page_.load(); }

  // The screen line of a node on a page, 0 when it has none there.
  static int LineOf(uint32_t node, int page);
  // The bytes of a full paint and of one user row (for the tests).
  static std::string PaintText(int page);
  static std::string UserRowText(int line, uint32_t node, std::string_view name, std::string_view area,
                                 uint32_t queued);

 private:
  void Put(const std::string& text);
  std::function<void(std::string_view)> out_;
  std::mutex mu_;
  std::atomic<int> page_{1};
};

}  // namespace ombrel
