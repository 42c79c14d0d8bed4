// Serves the main thread's messages and synchronised calls until a condition holds.
#pragma once

#include <windows.h>

#include <functional>

namespace tovi::test {

// Answers whether Cond became true before TimeoutMs passed.
bool PumpUntil(const std::function<bool()>& Cond, DWORD TimeoutMs = 5000);
// Serves messages for the given time.
void PumpFor(DWORD Ms);

}  // namespace tovi::test
