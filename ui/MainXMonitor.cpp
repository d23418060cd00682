// The window's Start/Stop button, its monitor timer and the log view.
#include "ui/MainX.h"

#include <glib.h>

#include "core/MainControl.h"
#include "platform/MainThread.h"

// ---- Start/Stop and the monitor ----

void TMainForm::StartButtonClick() { MainControl().StartButtonClick(); }

void TMainForm::MonitorTimerTimer() { MainControl().MonitorTimerTimer(); }

// ---- log view ----

void TMainForm::LogMemoLine(const std::string& ALine) {
  if (MainThread::IsMainThread()) {
    AppendLogLine(ALine);
    return;
  }
  MainThread::Synchronize([this, &ALine] { AppendLogLine(ALine); });
}

void TMainForm::AppendLogLine(const std::string& ALine) {
  auto buffer = LogMemo.get_buffer();
  std::string text = ALine;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
    g_free(valid);
  }
  // A new last line: after a line break when the view holds a line already.
  if (buffer->size() > 0 || FLogLines > 0) text = "\n" + text;
  buffer->insert(buffer->end(), text);
  ++FLogLines;
  // A text that ends in CR LF loses exactly those two characters.
  Gtk::TextIter end = buffer->end();
  Gtk::TextIter from = end;
  if (from.backward_chars(2) && buffer->get_text(from, end, true) == "\r\n") buffer->erase(from, end);
  // Only the most recent lines stay in the view (the log file keeps them all): the
  // oldest go from its start, which costs no more than the line itself.
  while (buffer->get_line_count() > MaxLogLines) {
    Gtk::TextIter second = buffer->begin();
    second.forward_line();
    buffer->erase(buffer->begin(), second);
  }
  FLogAtEnd = true;
  ScrollLogToEnd();
}

bool TMainForm::StopFollowingLog() {
  FLogAtEnd = false;
  return false;  // the view scrolls as the user asks
}

void TMainForm::ScrollLogToEnd() {
  auto adjustment = LogMemoScroll.get_vadjustment();
  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
}

std::string TMainForm::LogText() const {
  auto buffer = const_cast<Gtk::TextView&>(LogMemo).get_buffer();
  return buffer->get_text(true);
}

void TMainForm::ClearButtonClick() {
  LogMemo.get_buffer()->set_text("");
  FLogLines = 0;
}
