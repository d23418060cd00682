#pragma once
// The application's exception hook: nothing raised in a GUI callback leaves it. The
// failure is logged as "[" + sender class + "] Exception: " + message ("Main" when
// there is no sender) and the program goes on.
#include <exception>
#include <string>

// ASender: the class name of the control that raised it, or empty for none.
void OnException(const std::string& ASender, const std::string& AMessage);

template <typename Fn>
void Guarded(const char* ASender, Fn&& AFn) {
  try {
    AFn();
  } catch (const std::exception& e) {
    OnException(ASender != nullptr ? ASender : "", e.what());
  } catch (...) {
    OnException(ASender != nullptr ? ASender : "", "Unknown exception");
  }
}
