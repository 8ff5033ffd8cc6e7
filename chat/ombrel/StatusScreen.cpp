/*
 * Builds the status screen as ANSI text in code page 437 and writes it from a painter thread that
 * each StatusScreen owns. Static helpers build a whole page frame or a single row as
 * cursor-positioned escape strings, with columns that match the drawn table. Paint, DrawUser and
 * BlankUser only change rows_, full_ and page_ under mu_ and then notify changed_. The painter
 * wakes, builds one frame under the lock and calls out_ after releasing it. A frame the console
 * refuses leads to a full repaint after kRetryMs.
 */
#include "chat/ombrel/StatusScreen.h"

#include <chrono>
#include <cstdio>

#include "chat/ombrel/OmbrelLog.h"

namespace ombrel {

namespace {

// Single-line box characters of code page 437.
constexpr char kH = '\xC4', kV = '\xB3';
constexpr char kTL = '\xDA', kTR = '\xBF', kBL = '\xC0', kBR = '\xD9';
constexpr char kTDown = '\xC2', kTUp = '\xC1';

constexpr int kFirstRowLine = 7;
constexpr int kRows = 17;
// Widths of the table's columns: number, name, area, queue, spare.
constexpr int kCols[] = {2, 21, 13, 4, 33};

// Each column adds its width in horizontal bars followed by a junction. The last column gets
// `right` instead of `mid`, so the rule is 1 + 73 + 5 = 79 characters long.
std::string Edge(char left, char mid, char right) {
  std::string s(1, left);
  for (size_t i = 0; i < std::size(kCols); ++i) {
    s.append(static_cast<size_t>(kCols[i]), kH);
    s += (i + 1 < std::size(kCols)) ? mid : right;
  }
  return s + "\r\n";
}

// Builds the ANSI cursor-position sequence with 1-based line and column, for example At(7, 2)
// gives "\033[7;2H".
std::string At(int line, int col) { return "\033[" + std::to_string(line) + ";" + std::to_string(col) + "H"; }

// Pads or truncates to exactly `width`, so a shorter new value fully overwrites a longer old one.
// For example, "Bob" at width 20 becomes "Bob" followed by 17 spaces.
std::string Cut(std::string_view text, size_t width) {
  std::string s = Printable(text).substr(0, width);
  s.resize(width, ' ');
  return s;
}

// Keeps only the last two decimal digits with a leading zero, so 7 gives "07" and 123 gives "23".
std::string TwoDigits(uint32_t n) {
  char b[16];
  snprintf(b, sizeof b, "%02u", n % 100);
  return b;
}

std::string EmptyRow(int line, uint32_t number, bool withCount) {
  std::string s = At(line, 2) + TwoDigits(number) + At(line, 6) + Cut("Waiting for User", 20) + At(line, 28) +
                  Cut("None", 10);
  if (withCount) s += At(line, 42) + "00";
  return s + At(kFirstRowLine, 6);
}

}  // namespace

int StatusScreen::LineOf(uint32_t node, int page) {
  if (page == 1 && node <= 16) return static_cast<int>(node) + kFirstRowLine;
  if (page == 2 && node >= 17 && node <= 33) return static_cast<int>(node) - 10;
  return 0;
}

std::string StatusScreen::PaintText(int page) {
  std::string s = "\033[0m\033[2J\033[0;1m";
  s += kTL + std::string(77, kH) + kTR + "\r\n";
  std::string title = "  Welka Plax/2 Chat Server Version 8.00";
  // Padding to 77 characters puts the right bar directly under kTR.
  title.resize(77, ' ');
  s += kV + title + kV + "\r\n";
  s += kBL + std::string(77, kH) + kBR + "\r\n";
  s += "\r\n";
  // The cursor-forward moves place the headings at columns 6, 28 and 42. Starting at column 1: +5
  // gives 6, "User Name" ends at 15, +13 gives 28, "In Room" ends at 35, and +7 gives 42, matching
  // the row writers.
  s += "\033[5CUser Name\033[13CIn Room\033[7CMQ\r\n";
  s += Edge(kTL, kTDown, kTR);
  for (int r = 0; r < kRows; ++r) {
    std::string row(1, kV);
    for (const int w : kCols) row.append(static_cast<size_t>(w), ' ') += kV;
    s += row + "\r\n";
  }
  s += Edge(kBL, kTUp, kBR);
  s += "\033[0m";
  const uint32_t first = page == 2 ? 17 : 0;
  for (int r = 0; r < kRows; ++r) s += EmptyRow(kFirstRowLine + r, first + static_cast<uint32_t>(r), false);
  return s;
}

std::string StatusScreen::UserRowText(int line, uint32_t node, std::string_view name, std::string_view area,
                                      uint32_t queued) {
  return At(line, 2) + TwoDigits(node) + At(line, 6) + Cut(name, 20) + At(line, 28) +
         Cut(area.empty() ? std::string_view("None") : area, 10) + At(line, 42) + TwoDigits(queued) +
         At(kFirstRowLine, 6);
}

// The thread starts in the constructor body, so every member it reads is already initialised.
StatusScreen::StatusScreen(std::function<bool(std::string_view)> out) : out_(std::move(out)) {
  painter_ = std::thread([this] { Painter(); });
}

// stop_ is set under the lock so that both of the painter's waits see it. join then also waits for
// any out_ call in progress.
StatusScreen::~StatusScreen() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  painter_.join();
}

// Any page other than 2 becomes 1. Only the request is stored here, and the painter draws it.
void StatusScreen::Paint(int page) {
  {
    std::lock_guard lock(mu_);
    page_ = page == 2 ? 2 : 1;
    full_ = true;
  }
  changed_.notify_all();
}

// Nodes of 34 and above are ignored. Several notes before the painter runs collapse into the last
// one.
void StatusScreen::Note(uint32_t node, const Row& row) {
  if (node >= kNodes) return;
  {
    std::lock_guard lock(mu_);
    Row& r = rows_[node];
    r = row;
    r.dirty = true;
  }
  changed_.notify_all();
}

void StatusScreen::DrawUser(uint32_t node, std::string_view name, std::string_view area, uint32_t queued) {
  Note(node, Row{true, true, std::string(name), std::string(area), queued, true});
}

// Unlike the initial paint, a blanked row carries withCount, so it shows "00".
void StatusScreen::BlankUser(uint32_t node) { Note(node, Row{false, true, {}, {}, 0, true}); }

std::string StatusScreen::RowText(uint32_t node, const Row& row, int page) const {
  const int line = LineOf(node, page);
  if (line == 0) return {};
  if (row.user) return UserRowText(line, node, row.name, row.area, row.queued);
  return EmptyRow(line, node, row.withCount);
}

// A frame is built only from what is pending under the lock. dirty and full_ are cleared before
// out_ runs, so notes made during the write start a new frame.
void StatusScreen::Painter() {
  std::unique_lock lock(mu_);
  bool retry = false;  // the last frame was not taken whole
  for (;;) {
    const auto pending = [this] {
      if (stop_ || full_) return true;
      for (const Row& r : rows_)
        if (r.dirty) return true;
      return false;
    };
    if (retry) {
      // Wait a little whatever comes, then paint everything again.
      changed_.wait_for(lock, std::chrono::milliseconds(kRetryMs), [this] { return stop_; });
      // A refused frame may have been partly taken, leaving the screen unknown, so everything is
      // redrawn.
      full_ = true;
    } else {
      changed_.wait(lock, pending);
    }
    if (stop_) return;
    // Copied under the lock because Paint may change page_ while out_ runs unlocked.
    const int page = page_;
    std::string frame;
    if (full_) frame = PaintText(page);
    for (uint32_t node = 0; node < kNodes; ++node) {
      Row& r = rows_[node];
      // A full paint shows the empty table: only rows with users are drawn on it.
      if (r.dirty || (full_ && r.user)) frame += RowText(node, r, page);
      // Cleared even for rows of the other page, whose text is empty here. A later full paint of
      // that page redraws them only if they hold a user.
      r.dirty = false;
    }
    full_ = false;
    lock.unlock();
    // A frame that comes out empty never counts as refused.
    retry = !frame.empty() && !out_(frame);
    lock.lock();
  }
}


}  // namespace ombrel
