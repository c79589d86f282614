/*
 * Validates a date-time text in one pass from left to right and keeps none of the values it reads.
 * check_rfc3339 sets a Cursor on the text and check drives it; each read moves the position on, so
 * the reads must follow the order of the format. The first failure ends the pass and becomes the
 * result.
 */
#include "update/rfc3339.hpp"

namespace ulmaren::update {
namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // Gives '\0' at the end, so callers can test for a character without an end check first. A zero
  // byte in the text looks the same; at_end tells the two apart.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  // Has no bounds check: call it only once peek has matched a real character. Past the end, at_end
  // would stay false, because it tests for equality.
  void skip() { ++pos_; }

  // Reads exactly `width` digits.
  Result<int> digits(int width) {
    // The callers' widths of 2 and 4 keep the value at 9999 or below, so the int cannot overflow.
    int value = 0;
    for (int i = 0; i < width; ++i) {
      if (at_end()) return make_error("premature end of input");
      char c = text_[pos_];
      if (c < '0' || c > '9') return make_error("input contains invalid characters");
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  Result<void> expect(char c) {
    if (at_end()) return make_error("premature end of input");
    if (text_[pos_] != c) return make_error("input contains invalid characters");
    ++pos_;
    return {};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be within 1 to 12, as it indexes the table.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Leaves the enclosing function with the error of a failed step; the loop that runs once makes the
// macro a single statement.
#define UPDATE_TRY(expr)                          \
  do {                                            \
    if (auto r_ = (expr); !r_) return r_.error(); \
  } while (false)

Result<void> check(Cursor& in) {
  auto year = in.digits(4);
  if (!year) return year.error();
  UPDATE_TRY(in.expect('-'));
  auto month = in.digits(2);
  if (!month) return month.error();
  UPDATE_TRY(in.expect('-'));
  auto day = in.digits(2);
  if (!day) return day.error();
  // The month is tested before days_in_month is called, and the short circuit keeps a bad month
  // away from its table. For 2023-02-29 the limit is 28, so the day is refused; for 2024-02-29 it
  // is 29.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) {
    return make_error("input is out of range");
  }

  // RFC 3339 allows a lower-case separator and, by its note, a space.
  if (in.at_end()) return make_error("premature end of input");
  if (char sep = in.peek(); sep == 'T' || sep == 't' || sep == ' ') {
    in.skip();
  } else {
    return make_error("input contains invalid characters");
  }

  auto hour = in.digits(2);
  if (!hour) return hour.error();
  UPDATE_TRY(in.expect(':'));
  auto minute = in.digits(2);
  if (!minute) return minute.error();
  UPDATE_TRY(in.expect(':'));
  auto second = in.digits(2);
  if (!second) return second.error();
  if (*hour > 23 || *minute > 59 || *second > 60) return make_error("input is out of range");

  if (in.peek() == '.') {
    in.skip();
    // A point needs at least one digit after it: "12:30:00.Z" fails here. Beyond that the fraction
    // may have any length.
    if (in.peek() < '0' || in.peek() > '9') {
      return in.at_end() ? make_error("premature end of input")
                        : make_error("input contains invalid characters");
    }
    while (in.peek() >= '0' && in.peek() <= '9') in.skip();
  }

  if (in.at_end()) return make_error("premature end of input");
  char zone = in.peek();
  if (zone == 'Z' || zone == 'z') {
    in.skip();
  } else if (zone == '+' || zone == '-') {
    in.skip();
    auto off_hour = in.digits(2);
    if (!off_hour) return off_hour.error();
    UPDATE_TRY(in.expect(':'));
    auto off_minute = in.digits(2);
    if (!off_minute) return off_minute.error();
    if (*off_hour > 23 || *off_minute > 59) return make_error("input is out of range");
  } else {
    return make_error("input contains invalid characters");
  }

  if (!in.at_end()) return make_error("trailing input");
  return {};
}

#undef UPDATE_TRY

}  // namespace

Result<void> check_rfc3339(std::string_view text) {
  Cursor in(text);
  return check(in);
}

}  // namespace ulmaren::update
