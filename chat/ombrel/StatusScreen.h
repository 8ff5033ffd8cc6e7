// The server's status screen: a title box and a table of 17 rows, one per
// node, showing who is registered, in which area, and how many packets wait
// for them. Page 1 shows nodes 0 to 16 at screen lines 7 to 23, page 2
// nodes 17 to 33 on the same lines. The server's threads only note what a
// row shows; a painter thread of the screen's own writes the changes, so no
// thread that serves callers ever waits for the console. A console that
// takes nothing (a terminal not drained) loses frames: the painter tries
// again a little later, with the whole screen.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ombrel {

class StatusScreen {
 public:
  // `out` receives the screen's bytes in code page 437, on the painter
  // thread; it must not block, and says false when the console did not
  // take them whole.
  explicit StatusScreen(std::function<bool(std::string_view)> out);
  ~StatusScreen();  // ends the painter
  StatusScreen(const StatusScreen&) = delete;
  StatusScreen& operator=(const StatusScreen&) = delete;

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
  static constexpr uint32_t kNodes = 34;  // nodes 0 to 33 have rows
  static constexpr uint32_t kRetryMs = 250;  // a console that took nothing is tried again after
  struct Row {
    bool user = false;  // false: "Waiting for User"
    bool withCount = false;  // a blanked row shows a count of 00
    std::string name, area;
    uint32_t queued = 0;
    bool dirty = false;
  };
  void Note(uint32_t node, const Row& row);
  void Painter();
  std::string RowText(uint32_t node, const Row& row, int page) const;

  std::function<bool(std::string_view)> out_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::array<Row, kNodes> rows_;
  bool full_ = false;  // the whole page is to be painted
  bool stop_ = false;
  std::atomic<int> page_{1};
  std::thread painter_;
};

}  // namespace ombrel
