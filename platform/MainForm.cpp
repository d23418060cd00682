/*
 * Keeps one non-owning window pointer, null until set, replaced and read atomically.
 */
#include "platform/MainForm.h"

#include <atomic>

namespace {
std::atomic<IMainForm*> TheForm{nullptr};
}

IMainForm* MainForm() { return TheForm.load(); }
void SetMainForm(IMainForm* AForm) { TheForm.store(AForm); }
